/*
 * gyro_service.h - gyro sample ring buffer and the gyro service front end.
 *
 * The ring (gyrobuf_vek_*) keeps the newest 511 samples of one sensor with
 * 32-bit relative times and hands out the run that encloses a time interval.
 * The service (one per loaded library, the exported object sns_lib_utils)
 * timestamps samples against its time offset, stores them in its ring and
 * fills caller-owned gyro_data_t records with timestamps restored and the
 * x/y bias removed.
 *
 * Rates are Q16 radians per second; times are microseconds.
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

/* ---- Sample records shared with motion estimation ---- */

/** One sample as handed to callers. */
typedef struct gyro_sample_t {
    int32_t rate[3];    /**< x, y, z, Q16 rad/s; x and y with the bias removed */
    uint64_t timestamp; /**< microseconds, caller's time base */
} gyro_sample_t;

/** A run of samples. */
typedef struct gyro_data_t {
    uint32_t count;         /**< valid records in samples; 0 when a fetch failed */
    gyro_sample_t *samples; /**< caller-owned array of at least 64 records */
} gyro_data_t;

/** A time interval. */
typedef struct gyro_interval_t {
    uint64_t start; /**< microseconds, caller's time base */
    uint64_t end;   /**< microseconds, caller's time base */
} gyro_interval_t;

/* ---- Ring buffer ---- */

/** Ring configuration. */
typedef struct gyrobuf_config_t {
    uint32_t rate_q16;  /**< sample rate in Hz, Q16; only the integer part is used */
    uint8_t extend_end; /**< queued requests: non-zero widens the end, zero the start */
} gyrobuf_config_t;

/** One stored sample. */
typedef struct gyrobuf_entry_t {
    int32_t rate[3]; /**< x, y, z as received */
    uint32_t time;   /**< relative time, microseconds */
} gyrobuf_entry_t;

/** One queued request. */
typedef struct gyrobuf_req_t {
    uint32_t start; /**< relative start, after widening */
    uint32_t end;   /**< relative end, after widening */
    uint8_t seq;    /**< 0 free; else the queue count right after it was added */
    uint8_t type;   /**< caller's request type, stored only */
} gyrobuf_req_t;

/** The ring: 8264 bytes on every platform (no pointers inside). */
typedef struct gyrobuf_state_t {
    gyrobuf_config_t config;   /**< copy of the last reset's configuration */
    uint32_t period_us;        /**< 1000000 / integer rate */
    uint16_t head;             /**< free-running counter of the oldest sample */
    uint16_t tail;             /**< free-running counter of the next slot */
    gyrobuf_entry_t entries[512]; /**< sample slots */
    uint32_t reserved;         /**< never read or written */
    gyrobuf_req_t reqs[4];     /**< request slots */
    uint8_t req_count;         /**< queued requests, 0 to 4 */
} gyrobuf_state_t;

/** Output record of fetches; attached to a ring by every update. */
typedef struct gyrobuf_output_t {
    gyrobuf_state_t *ring;       /**< the ring of the last update; null until then */
    uint32_t start;              /**< start time of the last successful fetch */
    uint32_t end;                /**< last fetch's end minus one period, or the last update's time */
    gyrobuf_entry_t samples[64]; /**< entries of the last fetch, oldest first */
    uint32_t count;              /**< entries of the last successful fetch */
    uint8_t tag;                 /**< 0xFF after every successful fetch */
} gyrobuf_output_t;

/** Returns the size in bytes of a gyrobuf_state_t: 8264. */
OSTREL_API uint32_t gyrobuf_vek_mem_req(void);

/** Copies config into state, sets the period and empties ring and queue. Returns state. */
OSTREL_API gyrobuf_state_t *gyrobuf_vek_state_reset(const gyrobuf_config_t *config,
                                                   gyrobuf_state_t *state);

/** Appends entry (dropping the oldest when full) and attaches out to state. */
OSTREL_API void gyrobuf_vek_update(gyrobuf_state_t *state, const gyrobuf_entry_t *entry,
                                   gyrobuf_output_t *out);

/**
 * Copies the stored run that encloses [start, end] (at most max entries, the
 * oldest first) into out. Returns the number copied, or -1 on failure.
 */
OSTREL_API int32_t gyrobuf_vek_fetch_data(gyrobuf_output_t *out, uint32_t start, uint32_t end,
                                          uint32_t max);

/** Queues a request on the ring attached to out. Returns 1 if queued, 0 if the queue is full. */
OSTREL_API int32_t gyrobuf_vek_enqueue_req(gyrobuf_output_t *out, uint32_t start, uint32_t end,
                                           uint32_t type);

/* ---- Service front end ---- */

/** The type of the exported service object. */
typedef struct sns_lib_utils_t {
    gyrobuf_state_t ring;     /**< the sample ring */
    gyrobuf_config_t config;  /**< configuration handed to the ring's reset (100 Hz) */
    uint32_t reserved[4];     /**< never read or written */
    gyrobuf_output_t out;     /**< the service's output record */
    uint64_t time_offset;     /**< time offset, microseconds */
    int32_t bias[2];          /**< x and y bias, Q16 rad/s */
} sns_lib_utils_t;

/** The one gyro service of the library. */
OSTREL_API extern sns_lib_utils_t sns_lib_utils;

/** Starts or restarts the service (runs sns_lib_utils_init). Returns 0. */
OSTREL_API int32_t sns_eis2_init(void);

/** Returns 0 and changes nothing. */
OSTREL_API int32_t sns_eis2_stop(void);

/** Empties the ring, sets 100 Hz, the time offset from CLOCK_REALTIME and a zero bias. */
OSTREL_API void sns_lib_utils_init(void);

/** Stores a sample unless its timestamp is not newer than the last accepted one. */
OSTREL_API void poke_gyro_sample(uint64_t timestamp, int32_t x, int32_t y, int32_t z);

/** Logs and stores the service's time offset, microseconds. */
OSTREL_API void set_sns_apps_offset(uint64_t offset);

/** Fills data with the run enclosing interval (runs sns_lib_utils_get_gyro_data). Returns 0. */
OSTREL_API int32_t get_gyro_samples(const gyro_interval_t *interval, gyro_data_t *data);

/** Fills data with the run enclosing interval; count 0 when none. */
OSTREL_API void sns_lib_utils_get_gyro_data(const gyro_interval_t *interval, gyro_data_t *data);

/** Sets the x/y bias from bias[0..1] (runs sns_set_utils_set_bias). Returns 0. */
OSTREL_API int32_t set_bias(const int32_t *bias);

/** Sets the x/y bias from bias[0..1]. */
OSTREL_API void sns_set_utils_set_bias(const int32_t *bias);

OSTREL_EXTERN_C_END

#endif /* OSTREL_GYRO_SERVICE_H */
