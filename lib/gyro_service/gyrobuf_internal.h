/*
 * gyrobuf_internal.h - internals of the gyro sample ring: the index search
 * and the atomic accessors that let one sensor thread update a ring while one
 * frame thread fetches from it.
 *
 * Threading model of a ring (single producer, single consumer, no lock):
 * - The producer (gyrobuf_vek_update) is the only writer of head, tail and
 *   the entries. It publishes every store with release semantics: head (when
 *   the ring is full) before the entry, the entry's four words, then tail.
 * - The consumer (gyrobuf_vek_fetch_data) takes a snapshot (head, fill) that
 *   existed at one moment, searches and copies with acquire loads, then
 *   re-reads head. The producer moves head past a sample before it starts
 *   overwriting that sample's slot, so a head that has not passed the oldest
 *   position the attempt relied on proves that everything it read was whole
 *   and belonged to the snapshot. Otherwise the attempt is discarded and
 *   repeated on a fresh snapshot.
 * Standalone fences are deliberately not used: every ordering goes through
 * release/acquire operations on the data themselves, which ThreadSanitizer
 * understands.
 */
#ifndef OSTREL_GYRO_SERVICE_GYROBUF_INTERNAL_H
#define OSTREL_GYRO_SERVICE_GYROBUF_INTERNAL_H

#include <stdint.h>

#include "ostrel/gyro_service.h"

namespace ostrel {
namespace gyro {

/* ---- Atomic accessors on the plain record fields ----
 * The exported records keep their plain field types; the accesses are made
 * atomic here. On 32-bit ARMv7-A, gcc implements the 64-bit ones inline with
 * ldrexd/strexd (no libatomic), so a 64-bit value is never seen half-written. */
template <typename T>
inline T load_acquire(const T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <typename T>
inline T load_relaxed(const T *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <typename T>
inline void store_release(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <typename T>
inline void store_relaxed(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

/* Slot mask of the 512-slot ring: counters are taken modulo 512. */
constexpr uint16_t kSlotMask = 0x1FF;
/* A full ring holds 511 samples; one slot stays free. */
constexpr uint16_t kMaxFill = 511;
/* Attempts of one fetch before it gives up because the producer kept
 * overwriting the samples it needed (see gyrobuf_vek_fetch_data). */
constexpr int kFetchAttempts = 4;

/* A consistent view of the ring: the counter of the oldest sample and the
 * number of samples, as they were at one moment. */
struct RingView {
    uint16_t head;
    uint16_t fill;
};

/* Takes a view of the ring as it was when the tail it reads was published.
 * Head is read before tail, so the distance can only be too large (updates
 * ran in between), never wrap below zero; a distance above 511 means the
 * ring was full, and the view is then the 511 samples before that tail. (A
 * fill computed as (tail - head) mod 512 from two loads in the other order
 * could see a full ring as nearly empty.) */
RingView take_view(const gyrobuf_state_t *ring);

/* The index search on a view. Same contract as gyrobuf_find_index; in
 * addition *lowest receives the lowest position whose time decided the
 * result, which is what a fetch must prove unchanged afterwards. */
int32_t search_view(const gyrobuf_state_t *ring, RingView view, uint32_t t, int is_start, uint16_t *pos,
                    uint16_t *lowest);

}  // namespace gyro
}  // namespace ostrel

/*
 * Finds a position in the ring for the relative time t.
 *
 * With is_start non-zero: the last sample strictly before t. With is_start
 * zero: the first sample at or after t. A time after the newest sample gives
 * the newest position (n - 1), a time before the oldest gives position 0, for
 * either flag. Returns 0 and writes *pos, or -1 (leaving *pos untouched) when
 * the ring is empty or an argument is null.
 *
 * The 32-bit wrap: times are ordered relative to the newest stored sample,
 * as signed 32-bit differences (serial-number arithmetic). Stored times and
 * requested times up to 2^31 us (about 35.8 minutes) before the newest sample
 * count as earlier, anything else as later. So a ring whose samples straddle
 * the wrap, and requests on either side of it, are ordered as on an unwrapped
 * time line, as long as the ring's span is below 2^31 us (511 samples at any
 * plausible gyro rate span seconds). Without a wrap and for requests within
 * that window, the result equals a plain unsigned comparison.
 *
 * The positions scan from the newest pair backwards, so a time near the
 * newest sample is found in a few steps. Stored times must rise in arrival
 * order (the service guarantees it); for other rings the result is some
 * position in [0, n - 1], never a fault.
 */
int32_t gyrobuf_find_index(uint16_t *pos, const gyrobuf_state_t *ring, uint32_t t, int is_start);

#endif /* OSTREL_GYRO_SERVICE_GYROBUF_INTERNAL_H */
