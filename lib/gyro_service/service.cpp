// The gyro service front end: the library's one service object, which
// timestamps, stores, fetches and bias-corrects samples for the pipeline.
#include <stddef.h>
#include <string.h>

#include "gyrobuf_internal.h"
#include "internal/ostrel_arith.h"
#include "platform.h"

using namespace ostrel::gyro;

// Process-wide state: the service object (exported), and below the last
// accepted timestamp and its offset. Zero-initialised static storage: no
// constructor runs at load. One poking thread and one fetching thread may run
// at once (the ring is lock-free between them); the offset and bias setters
// are safe from any thread; a restart (sns_eis2_init) must not overlap a poke
// or a fetch.
extern "C" {
sns_lib_utils_t sns_lib_utils;
}

namespace {

// Timestamp of the last accepted sample; survives a restart of the service.
// Written by the poking thread only; a fetch reads it to restore the upper
// bits of the timestamps it hands out.
uint64_t last_timestamp;
// The time offset that the last accepted sample was stored with.
uint64_t last_offset;

constexpr uint32_t kRate100Hz = 6553600;  // 100.0 Hz in Q16

// The bias pair is published as one 64-bit word, so a fetch never combines
// a new x bias with an old y bias.
static_assert(offsetof(sns_lib_utils_t, bias) % 8 == 0, "bias pair is 64-bit aligned");
static_assert(alignof(sns_lib_utils_t) >= 8, "service object is 64-bit aligned");

inline uint64_t *bias_word() { return static_cast<uint64_t *>(static_cast<void *>(sns_lib_utils.bias)); }

void store_bias(int32_t x, int32_t y) {
    const int32_t pair[2] = {x, y};
    uint64_t w;
    memcpy(&w, pair, sizeof w);
    store_release(bias_word(), w);
}

void load_bias(int32_t pair[2]) {
    const uint64_t w = load_acquire(bias_word());
    memcpy(pair, &w, sizeof w);
}

inline uint32_t relative_time(uint64_t t, uint64_t offset) {
    return static_cast<uint32_t>(t) - static_cast<uint32_t>(offset);
}

// The 64-bit timestamp congruent to offset + time modulo 2^32 that lies
// within 2^31 us of the anchor.
inline uint64_t restore_timestamp(uint64_t anchor, uint64_t offset, uint32_t time) {
    const uint32_t ahead = static_cast<uint32_t>(offset) + time - static_cast<uint32_t>(anchor);
    return anchor + static_cast<uint64_t>(static_cast<int64_t>(ostrel::u2s(ahead)));
}

}  // namespace

extern "C" {

void sns_lib_utils_init(void) {
    const uint64_t now = ostrel::clock_realtime_us();
    sns_lib_utils.config.rate_q16 = kRate100Hz;
    sns_lib_utils.config.extend_end = 1;
    store_release(&sns_lib_utils.time_offset, now);
    gyrobuf_vek_state_reset(&sns_lib_utils.config, &sns_lib_utils.ring);
    store_bias(0, 0);
}

int32_t sns_eis2_init(void) {
    sns_lib_utils_init();
    return SNS_OK;
}

int32_t sns_eis2_stop(void) { return SNS_OK; }

void set_sns_apps_offset(uint64_t offset) {
    ostrel::log_error("eis_library", "Setting time offset to %llu", static_cast<unsigned long long>(offset));
    store_release(&sns_lib_utils.time_offset, offset);
}

void poke_gyro_sample(uint64_t timestamp, int32_t x, int32_t y, int32_t z) {
    if (timestamp <= load_relaxed(&last_timestamp)) return;
    gyrobuf_entry_t e;
    e.rate[0] = x;
    e.rate[1] = y;
    e.rate[2] = z;
    const uint64_t offset = load_acquire(&sns_lib_utils.time_offset);
    e.time = relative_time(timestamp, offset);
    gyrobuf_vek_update(&sns_lib_utils.ring, &e, &sns_lib_utils.out);
    store_release(&last_offset, offset);
    store_release(&last_timestamp, timestamp);
}

void sns_lib_utils_get_gyro_data(const gyro_interval_t *interval, gyro_data_t *data) {
    if (data == nullptr) return;
    if (interval == nullptr || data->samples == nullptr) {
        data->count = 0;
        return;
    }
    // One offset and one bias pair for the whole run, even if a setter runs
    // on another thread meanwhile.
    const uint64_t offset = load_acquire(&sns_lib_utils.time_offset);
    const int32_t k = gyrobuf_vek_fetch_data(&sns_lib_utils.out, relative_time(interval->start, offset),
                                             relative_time(interval->end, offset), GYROBUF_MAX_FETCH);
    if (k < 0) {
        data->count = 0;
        return;
    }
    int32_t bias[2];
    load_bias(bias);
    // The ring keeps 32-bit times only. The full timestamp of a sample is the
    // one with the same low 32 bits (relative to the offset) that lies nearest
    // to the newest accepted sample, so runs keep the caller's time base past
    // the 32-bit wrap, 71.6 minutes after the offset. An offset changed after
    // a sample was stored shifts that sample by the change, as before.
    const uint64_t anchor = load_acquire(&last_timestamp) + (offset - load_acquire(&last_offset));
    const gyrobuf_entry_t *src = sns_lib_utils.out.samples;
    for (int32_t i = 0; i < k; ++i) {
        gyro_sample_t *d = &data->samples[i];
        d->rate[0] = ostrel::wrap_sub(src[i].rate[0], bias[0]);
        d->rate[1] = ostrel::wrap_sub(src[i].rate[1], bias[1]);
        d->rate[2] = src[i].rate[2];
        d->timestamp = restore_timestamp(anchor, offset, src[i].time);
    }
    data->count = static_cast<uint32_t>(k);
}

int32_t get_gyro_samples(const gyro_interval_t *interval, gyro_data_t *data) {
    sns_lib_utils_get_gyro_data(interval, data);
    return SNS_OK;
}

void sns_set_utils_set_bias(const int32_t *bias) {
    if (bias == nullptr) return;
    store_bias(bias[0], bias[1]);
}

int32_t set_bias(const int32_t *bias) {
    sns_set_utils_set_bias(bias);
    return SNS_OK;
}

}  // extern "C"
