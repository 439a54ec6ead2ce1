// The 512-slot gyro sample ring: update, index search, fetch, request queue.
#include <string.h>

#include "gyrobuf_internal.h"
#include "platform.h"

namespace ostrel {
namespace gyro {
namespace {

constexpr const char *kTag = "eis_algo";
constexpr uint32_t kRingBytes = 8264;
static_assert(sizeof(gyrobuf_state_t) == kRingBytes, "ring record size");

inline int32_t as_signed(uint32_t v) {
    return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v)
                            : static_cast<int32_t>(v - 0x80000000u) - 0x7FFFFFFF - 1;
}

inline uint16_t add16(uint16_t a, uint32_t b) { return static_cast<uint16_t>(a + b); }
inline uint16_t sub16(uint16_t a, uint16_t b) { return static_cast<uint16_t>(a - b); }

inline const gyrobuf_entry_t *slot(const gyrobuf_state_t *ring, uint16_t counter) {
    return &ring->entries[counter & kSlotMask];
}

// Time of the sample at view position p.
inline uint32_t time_at(const gyrobuf_state_t *ring, RingView v, uint32_t p) {
    return load_acquire(&slot(ring, add16(v.head, p))->time);
}

void log_no_indices() { log_error(kTag, "Cannot report data,) cannot compute indices"); }

}  // namespace

RingView take_view(const gyrobuf_state_t *ring) {
    // Head first: the producer moved head only after publishing every tail
    // up to the one before, so the tail read next is at least head's partner.
    const uint16_t h = load_acquire(&ring->head);
    const uint16_t t = load_acquire(&ring->tail);
    RingView v;
    if (sub16(t, h) > kMaxFill) {
        // Updates ran in between, and a full ring drops one sample per
        // update: as tail t was published, the ring held the 511 before it.
        v.head = sub16(t, kMaxFill);
        v.fill = kMaxFill;
    } else {
        v.head = h;
        v.fill = sub16(t, h);
    }
    return v;
}

int32_t search_view(const gyrobuf_state_t *ring, RingView v, uint32_t t, int is_start, uint16_t *pos,
                    uint16_t *lowest) {
    const uint32_t n = v.fill;
    if (n == 0) return -1;
    // Keys: signed distance to the newest sample. Stored keys rise to 0.
    const uint32_t newest = time_at(ring, v, n - 1);
    const int32_t kt = as_signed(t - newest);
    if (kt > 0) {
        *pos = static_cast<uint16_t>(n - 1);
        *lowest = static_cast<uint16_t>(n - 1);
        return 0;
    }
    if (kt < as_signed(time_at(ring, v, 0) - newest)) {
        // Trust the oldest time only if its slot was not being recycled when
        // it was read; else the scan below decides from intact pairs.
        if (load_acquire(&ring->head) == v.head) {
            *pos = 0;
            *lowest = 0;
            return 0;
        }
    }
    int32_t b = 0;  // key of the newer sample of the pair
    for (uint32_t i = n - 1; i >= 1; --i) {
        const int32_t a = as_signed(time_at(ring, v, i - 1) - newest);
        if (a < kt && kt <= b) {
            *pos = static_cast<uint16_t>(is_start ? i - 1 : i);
            *lowest = static_cast<uint16_t>(i - 1);
            return 0;
        }
        b = a;
    }
    // Only t equal to the oldest time gets here.
    *pos = 0;
    *lowest = 0;
    return 0;
}

}  // namespace gyro
}  // namespace ostrel

using namespace ostrel::gyro;

int32_t gyrobuf_find_index(uint16_t *pos, const gyrobuf_state_t *ring, uint32_t t, int is_start) {
    if (pos == nullptr || ring == nullptr) return -1;
    uint16_t p = 0, lowest = 0;
    if (search_view(ring, take_view(ring), t, is_start, &p, &lowest) != 0) return -1;
    *pos = p;
    return 0;
}

extern "C" {

uint32_t gyrobuf_vek_mem_req(void) { return static_cast<uint32_t>(sizeof(gyrobuf_state_t)); }

gyrobuf_state_t *gyrobuf_vek_state_reset(const gyrobuf_config_t *config, gyrobuf_state_t *state) {
    if (config == nullptr || state == nullptr) return nullptr;
    state->config = *config;
    const uint32_t hz = config->rate_q16 >> 16;
    state->period_us = hz != 0 ? 1000000u / hz : 0u;
    store_release(&state->head, static_cast<uint16_t>(0));
    store_release(&state->tail, static_cast<uint16_t>(0));
    memset(state->entries, 0, sizeof state->entries);
    state->req_count = 0;
    memset(state->reqs, 0, sizeof state->reqs);
    return state;
}

void gyrobuf_vek_update(gyrobuf_state_t *state, const gyrobuf_entry_t *entry, gyrobuf_output_t *out) {
    if (state == nullptr || entry == nullptr) return;
    const gyrobuf_entry_t e = *entry;
    if (out != nullptr) store_release(&out->ring, state);
    // This thread is the only writer of the counters.
    const uint16_t h = load_relaxed(&state->head);
    const uint16_t t = load_relaxed(&state->tail);
    if ((sub16(t, h) & kSlotMask) == kMaxFill) {
        // Drop the oldest before touching its slot's successor: a reader that
        // still sees the old head knows the slot it copies is intact.
        store_release(&state->head, add16(h, 1));
    }
    gyrobuf_entry_t *dst = &state->entries[t & kSlotMask];
    // Release on every word keeps the head move above ordered before each.
    store_release(&dst->rate[0], e.rate[0]);
    store_release(&dst->rate[1], e.rate[1]);
    store_release(&dst->rate[2], e.rate[2]);
    store_release(&dst->time, e.time);
    store_release(&state->tail, add16(t, 1));
    if (out != nullptr) store_relaxed(&out->end, e.time);
}

int32_t gyrobuf_vek_fetch_data(gyrobuf_output_t *out, uint32_t start, uint32_t end, uint32_t max) {
    if (out == nullptr) {
        ostrel::log_error(kTag, "output pointer is NULL");
        return GYROBUF_FETCH_FAILED;
    }
    const gyrobuf_state_t *ring = load_acquire(&out->ring);
    if (ring == nullptr) {
        log_no_indices();
        return GYROBUF_FETCH_FAILED;
    }
    const uint32_t limit = max < GYROBUF_MAX_FETCH ? max : GYROBUF_MAX_FETCH;
    gyrobuf_entry_t run[GYROBUF_MAX_FETCH];
    for (int attempt = 0; attempt < kFetchAttempts; ++attempt) {
        const RingView v = take_view(ring);
        uint16_t s = 0, e = 0, low_s = 0, low_e = 0;
        if (search_view(ring, v, start, 1, &s, &low_s) != 0 ||
            search_view(ring, v, end, 0, &e, &low_e) != 0) {
            log_no_indices();
            return GYROBUF_FETCH_FAILED;
        }
        const uint32_t count = e >= s ? static_cast<uint32_t>(e - s) + 1u : 0u;
        const uint32_t k = count < limit ? count : limit;
        for (uint32_t i = 0; i < k; ++i) {
            const gyrobuf_entry_t *src = slot(ring, add16(v.head, s + i));
            run[i].rate[0] = load_acquire(&src->rate[0]);
            run[i].rate[1] = load_acquire(&src->rate[1]);
            run[i].rate[2] = load_acquire(&src->rate[2]);
            run[i].time = load_acquire(&src->time);
        }
        // Valid only if the producer has not dropped any sample this attempt
        // relied on: then none of their slots can have been rewritten.
        const uint16_t lowest = low_s < low_e ? low_s : low_e;
        if (sub16(load_acquire(&ring->head), v.head) > lowest) continue;
        if (k != 0) memcpy(out->samples, run, k * sizeof run[0]);
        out->start = start;
        store_relaxed(&out->end, end - ring->period_us);
        out->count = k;
        out->tag = 0xFF;
        return static_cast<int32_t>(k);
    }
    log_no_indices();
    return GYROBUF_FETCH_FAILED;
}

int32_t gyrobuf_vek_enqueue_req(gyrobuf_output_t *out, uint32_t start, uint32_t end, uint32_t type) {
    if (out == nullptr) return GYROBUF_NOT_QUEUED;
    gyrobuf_state_t *ring = load_acquire(&out->ring);
    if (ring == nullptr || ring->req_count > 3) return GYROBUF_NOT_QUEUED;
    gyrobuf_req_t *req = nullptr;
    for (auto &r : ring->reqs) {
        if (r.seq == 0) {
            req = &r;
            break;
        }
    }
    if (req == nullptr) return GYROBUF_NOT_QUEUED;  // a count below 4 always leaves a free slot
    ring->req_count = static_cast<uint8_t>(ring->req_count + 1);
    const bool widen_end = ring->config.extend_end != 0;
    req->start = widen_end ? start : start + ring->period_us;
    req->end = widen_end ? end + ring->period_us : end;
    req->type = static_cast<uint8_t>(type & 0xFFu);
    req->seq = ring->req_count;
    return GYROBUF_QUEUED;
}

}  // extern "C"
