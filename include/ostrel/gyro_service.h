/**
 * @file gyro_service.h
 * @brief Gyro sample ring buffer and the gyro service front end.
 *
 * The ring (gyrobuf_vek_*) keeps the newest 511 samples of one sensor with
 * 32-bit relative times and hands out the run that encloses a time interval.
 * The service (one per loaded library, the exported object sns_lib_utils)
 * timestamps samples against its time offset, stores them in its ring and
 * fills caller-owned gyro_data_t records with timestamps restored and the
 * x/y bias removed.
 *
 * Rates are Q16 radians per second; times are microseconds.
 *
 * Status values: the service wrappers always return SNS_OK (0); a fetch
 * returns the count copied or GYROBUF_FETCH_FAILED (-1); an enqueue
 * GYROBUF_QUEUED (1) or GYROBUF_NOT_QUEUED (0) (enum gyrobuf_status).
 *
 * Threads. Without any lock, one thread may update a ring (the sensor side:
 * poke_gyro_sample) while one other thread fetches from it (the frame side:
 * get_gyro_samples). The ring's counters and entries are accessed with
 * compiler atomics (release stores, acquire loads) on the plain fields
 * below, so the records keep their layout. Every delivered sample is one
 * that was stored, whole: its own time and its own three rates. Resets
 * (and so sns_eis2_init) must not overlap an update or fetch of the same
 * ring: stop the sensor stream before restarting the service.
 *
 * Time. Callers use unsigned 64-bit microseconds of their own clock. The ring
 * keeps each sample's time minus the service's time offset, modulo 2^32
 * (it wraps every 4294.967296 s, about 71.6 minutes); only those 32-bit times
 * select samples, ordered across the wrap relative to the newest sample. A
 * delivered sample's 64-bit timestamp is restored as the one nearest the
 * newest accepted sample, so it comes back as it was poked.
 *
 * Ownership: the service object sns_lib_utils is the library's (static, zero
 * at load); gyro_data_t, its sample array and gyro_interval_t are the
 * caller's. The ring functions work on records the caller owns. Nothing here
 * allocates.
 */
#ifndef OSTREL_GYRO_SERVICE_H
#define OSTREL_GYRO_SERVICE_H

#include <stdint.h>

#include "ostrel_export.h"

OSTREL_EXTERN_C_BEGIN

/** Slots of the ring; it holds at most GYROBUF_SLOTS - 1 samples. */
#define GYROBUF_SLOTS 512
/** Entries of an output record, and the most samples one fetch delivers. */
#define GYROBUF_MAX_FETCH 64
/** Request slots of the ring's queue. */
#define GYROBUF_MAX_REQS 4

/** Results of the ring functions that return a status (counts aside). */
enum gyrobuf_status {
    GYROBUF_FETCH_FAILED = -1, /**< gyrobuf_vek_fetch_data: nothing fetched, out unchanged */
    GYROBUF_NOT_QUEUED = 0, /**< gyrobuf_vek_enqueue_req: queue full or out not attached */
    GYROBUF_QUEUED = 1 /**< gyrobuf_vek_enqueue_req: request queued */
};

/** The one result of the service wrappers (sns_eis2_init, sns_eis2_stop,
 *  get_gyro_samples, set_bias): they cannot fail; a failed fetch shows only
 *  as a count of 0. */
enum sns_status { SNS_OK = 0 /**< always */ };

/* ---- Sample records shared with motion estimation ---- */

/** One sample as handed to callers (24 bytes; 8-byte aligned timestamp). */
typedef struct gyro_sample_t {
    int32_t rate[3]; /**< x, y, z, Q16 rad/s; x and y with the bias removed */
    uint64_t timestamp; /**< microseconds, caller's time base */
} gyro_sample_t;

/** A run of samples: the caller owns the record and its array. */
typedef struct gyro_data_t {
    uint32_t count; /**< valid records in samples; 0 when a fetch failed */
    gyro_sample_t *samples; /**< caller-owned array of at least 64 records */
} gyro_data_t;

/** A time interval; end is not before start. For the EIS, the interval
 *  between two frames: from the previous frame's reference time to this
 *  frame's (the same reference for every frame, for instance mid-exposure).
 *  For the rotation during one exposure (motion blur), that exposure: start
 *  of the first row's exposure to the end of the last row's. */
typedef struct gyro_interval_t {
    uint64_t start; /**< microseconds, caller's time base */
    uint64_t end; /**< microseconds, caller's time base */
} gyro_interval_t;

/* ---- Ring buffer ---- */

/** Ring configuration. */
typedef struct gyrobuf_config_t {
    uint32_t rate_q16; /**< sample rate in Hz, Q16; only the integer part is used */
    uint8_t extend_end; /**< queued requests: non-zero widens the end, zero the start */
} gyrobuf_config_t;

/** One stored sample, as the ring keeps it. */
typedef struct gyrobuf_entry_t {
    int32_t rate[3]; /**< x, y, z as received */
    uint32_t time; /**< relative time, microseconds */
} gyrobuf_entry_t;

/** One queued request. */
typedef struct gyrobuf_req_t {
    uint32_t start; /**< relative start, after widening */
    uint32_t end; /**< relative end, after widening */
    uint8_t seq; /**< 0 free; else the queue count right after it was added */
    uint8_t type; /**< caller's request type, stored only */
} gyrobuf_req_t;

/** The ring: 8264 bytes on every platform (no pointers inside). A ring in
 *  zero-filled storage is empty but has no period until its first reset. */
typedef struct gyrobuf_state_t {
    gyrobuf_config_t config; /**< copy of the last reset's configuration */
    uint32_t period_us; /**< 1000000 / integer rate */
    uint16_t head; /**< free-running counter of the oldest sample */
    uint16_t tail; /**< free-running counter of the next slot */
    gyrobuf_entry_t entries[512]; /**< sample slots */
    uint32_t reserved; /**< never read or written */
    gyrobuf_req_t reqs[4]; /**< request slots */
    uint8_t req_count; /**< queued requests, 0 to 4 */
} gyrobuf_state_t;

/** Output record of fetches; attached to a ring by every update. */
typedef struct gyrobuf_output_t {
    gyrobuf_state_t *ring; /**< the ring of the last update; null until then */
    uint32_t start; /**< start time of the last successful fetch */
    uint32_t end; /**< last fetch's end minus one period, or the last update's time */
    gyrobuf_entry_t samples[64]; /**< entries of the last fetch, oldest first */
    uint32_t count; /**< entries of the last successful fetch */
    uint8_t tag; /**< 0xFF after every successful fetch */
} gyrobuf_output_t;

/** Returns the size in bytes of a gyrobuf_state_t: 8264.
 *  @return 8264, for every platform. */
OSTREL_API uint32_t gyrobuf_vek_mem_req(void);

/**
 * Copies config into state, sets the period and empties ring and queue.
 * Returns state, or NULL (changing nothing) when config or state is NULL.
 * A rate below 1 Hz (rate_q16 < 65536) has no integer part: the ring is
 * reset as usual with period_us = 0, so queued requests are not widened and
 * a fetch's end is not moved. Must not run concurrently with an update,
 * fetch or enqueue on the same ring.
 *
 * @param config the configuration, read only, copied into the ring.
 * @param state  the caller's ring record (gyrobuf_vek_mem_req() bytes).
 * @return state, or NULL for a NULL argument.
 */
OSTREL_API gyrobuf_state_t *gyrobuf_vek_state_reset(const gyrobuf_config_t *config, gyrobuf_state_t *state);

/**
 * Appends entry (dropping the oldest when full) and attaches out to state.
 * Never allocates, never rejects an entry; keeping times rising is the
 * caller's duty. The one producer of a ring: calls for the same ring must
 * come from one thread at a time. Lock-free against a concurrent fetch: the
 * dropped sample leaves the ring (head) before its slot is reused, and the
 * new entry is complete before it is published (tail). A NULL state or entry
 * does nothing; a NULL out stores the entry and attaches nothing.
 *
 * @param state the ring, reset before its first update.
 * @param entry the sample to store, copied whole (rates and relative time).
 * @param out   output record to attach to state (its ring field); its end
 *              field receives the entry's time.
 */
OSTREL_API void gyrobuf_vek_update(gyrobuf_state_t *state, const gyrobuf_entry_t *entry,
                                   gyrobuf_output_t *out);

/**
 * Copies the stored run that encloses [start, end] (at most max entries, the
 * oldest first) into out. Returns the number copied, or -1 on failure.
 *
 * The run goes from the last sample before start to the first sample at or
 * after end; a time after the newest sample selects the newest, a time
 * before the oldest the oldest. Times are ordered across the 32-bit wrap as
 * signed differences to the newest sample: stored and requested times up to
 * 2^31 us (about 35.8 minutes) before it count as earlier, so rings and
 * requests on either side of the wrap behave as on an unwrapped time line.
 *
 * A max above 64 is clipped to 64, the size of out->samples. Failures,
 * each logged under "eis_algo", leave out unchanged: a NULL out ("output
 * pointer is NULL"); an out that no update has attached yet, or an empty
 * ring ("Cannot report data,) cannot compute indices").
 *
 * Threads: one fetching thread per output record, concurrently with the
 * ring's producer. The fetch works on a consistent snapshot of the ring and
 * checks after copying that the producer has not dropped any sample it
 * relied on (a full ring drops its oldest sample on every update, and the
 * slot is then rewritten); otherwise it starts again on a fresh snapshot.
 * So a run is always one the ring held at one moment, every entry whole, and
 * never mixed with an earlier fetch's entries. After 4 overtaken attempts
 * (only possible for a run at the oldest end of a full ring while samples
 * arrive much faster than the fetch copies) it fails as above.
 *
 * @param out   output record attached to a ring by an update; on success its
 *              samples, count, start, end (end minus one period) and tag
 *              (0xFF) are written.
 * @param start start of the interval, relative microseconds.
 * @param end   end of the interval, relative microseconds.
 * @param max   largest number of entries to copy (clipped to 64); when the
 *              run is longer, the oldest max entries are copied.
 * @return the number of entries copied (0 to 64; 0 when the end position
 *         lies before the start position), or -1 on failure.
 */
OSTREL_API int32_t gyrobuf_vek_fetch_data(gyrobuf_output_t *out, uint32_t start, uint32_t end, uint32_t max);

/**
 * Queues a request on the ring attached to out. Returns 1 if queued, 0 if the
 * queue is full, out is NULL or not yet attached to a ring (nothing changes).
 * One thread at a time; it touches only the queue, never the samples.
 *
 * Nothing in the library reads the queue; only a reset empties it.
 *
 * @param out   output record attached to the ring.
 * @param start start of the request, relative microseconds; moved one period
 *              later when the ring's extend_end is 0.
 * @param end   end of the request, relative microseconds; moved one period
 *              later when extend_end is non-zero.
 * @param type  request type; its low 8 bits are stored without meaning.
 * @return 1 queued; 0 not queued.
 */
OSTREL_API int32_t gyrobuf_vek_enqueue_req(gyrobuf_output_t *out, uint32_t start, uint32_t end,
                                           uint32_t type);

/* ---- Service front end ---- */

/** The type of the exported service object. */
typedef struct sns_lib_utils_t {
    gyrobuf_state_t ring; /**< the sample ring */
    gyrobuf_config_t config; /**< configuration handed to the ring's reset (100 Hz) */
    uint32_t reserved[4]; /**< never read or written */
    gyrobuf_output_t out; /**< the service's output record */
    uint64_t time_offset; /**< time offset, microseconds */
    int32_t bias[2]; /**< x and y bias, Q16 rad/s */
} sns_lib_utils_t;

/** The one gyro service of the library (zero at load; no ring attached to out). */
OSTREL_API extern sns_lib_utils_t sns_lib_utils;

/** Starts or restarts the service (runs sns_lib_utils_init). Returns 0.
 *  @return 0, always. */
OSTREL_API int32_t sns_eis2_init(void);

/** Returns 0 and changes nothing: samples poked afterwards are still stored
 *  and fetches still work.
 *  @return 0, always. */
OSTREL_API int32_t sns_eis2_stop(void);

/**
 * Empties the ring, sets 100 Hz, the time offset from CLOCK_REALTIME and a
 * zero bias. Keeps the output record and the last accepted timestamp, so a
 * sample is accepted after a restart only if newer than all before it.
 * Must not overlap poke_gyro_sample or a fetch.
 *
 * The time offset is the current CLOCK_REALTIME in microseconds; a caller
 * whose sample timestamps use another clock sets its own offset with
 * set_sns_apps_offset afterwards.
 */
OSTREL_API void sns_lib_utils_init(void);

/**
 * Stores a sample unless its timestamp is not newer than the last accepted
 * one (so a timestamp of 0 is always dropped); silent, constant time. The
 * ring holds the time relative to the offset, modulo 2^32. Call from one
 * thread at a time (the sensor side); lock-free against a concurrent fetch.
 *
 * @param timestamp time of the sample, microseconds of the caller's clock;
 *                  must rise from sample to sample.
 * @param x rate about the gyroscope's x axis, Q16 rad/s (stored raw; the
 *          bias is removed on the way out).
 * @param y rate about y, Q16 rad/s.
 * @param z rate about z, Q16 rad/s (never bias-corrected).
 */
OSTREL_API void poke_gyro_sample(uint64_t timestamp, int32_t x, int32_t y, int32_t z);

/**
 * Logs "Setting time offset to %llu" under "eis_library" and stores the
 * service's time offset, microseconds. Safe from any thread: the 64-bit value
 * is published whole, also on 32-bit ARM. Samples stored before the change
 * come back shifted by the change.
 *
 * The log line is `Setting time offset to %llu` with the offset in decimal,
 * priority 6 (error), written on every call.
 *
 * @param offset new time offset, microseconds of the caller's clock: a time
 *               at or shortly before the first sample to come.
 */
OSTREL_API void set_sns_apps_offset(uint64_t offset);

/** Fills data with the run enclosing interval (runs sns_lib_utils_get_gyro_data). Returns 0.
 *  @param interval the frame's interval, caller's microseconds.
 *  @param data     receives the run; count 0 is the only sign of a failure.
 *  @return 0, always. */
OSTREL_API int32_t get_gyro_samples(const gyro_interval_t *interval, gyro_data_t *data);

/**
 * Fills data with the run enclosing interval, at most 64 records, oldest
 * first, x and y minus the bias; count 0 when none. Only the low 32 bits of
 * the interval (relative to the offset) select samples.
 *
 * Timestamps: the ring keeps 32-bit relative times; a record's timestamp is
 * the 64-bit time with those low bits that lies nearest the newest accepted
 * sample. So samples come back with the timestamps they were poked with,
 * also across the wrap 2^32 us (71.6 minutes) after the offset and for
 * samples older than the offset (while the offset is unchanged).
 *
 * One run uses one offset and one bias pair, even if a setter runs on
 * another thread meanwhile. A NULL data does nothing; a NULL interval or
 * data->samples gives count 0 without touching the ring. Before the first
 * sample after load (no ring attached yet) it fails as for an empty ring.
 * One fetching thread at a time.
 *
 * An empty ring logs `Cannot report data,) cannot compute indices` under
 * "eis_algo" (priority 6) and gives count 0.
 *
 * @param interval the interval, caller's microseconds, read only.
 * @param data     caller's record; data->samples must hold 64 records.
 *                 Receives count and that many samples.
 */
OSTREL_API void sns_lib_utils_get_gyro_data(const gyro_interval_t *interval, gyro_data_t *data);

/** Sets the x/y bias from bias[0..1] (runs sns_set_utils_set_bias). Returns 0.
 *  @param bias two words, Q16 rad/s, subtracted from the x and y rates of
 *              every later fetch.
 *  @return 0, always. */
OSTREL_API int32_t set_bias(const int32_t *bias);

/**
 * Sets the x/y bias from bias[0..1]; a NULL bias changes nothing. Safe from
 * any thread: the pair is published as one 64-bit value, so a fetch sees
 * either both old or both new values. It applies to every later fetch,
 * including samples stored before the change.
 *
 * @param bias two words, Q16 rad/s: x bias then y bias (z has none).
 */
OSTREL_API void sns_set_utils_set_bias(const int32_t *bias);

OSTREL_EXTERN_C_END

#endif /* OSTREL_GYRO_SERVICE_H */
