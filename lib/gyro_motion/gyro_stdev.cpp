// Per-axis standard deviation of the rates of a run of gyro samples.
#include <math.h>
#include <stdint.h>

#include "internal/ostrel_arith.h"
#include "ostrel/gyro_motion.h"

namespace {

// Sum of squares wider than 64 bits: each square is at most 2^62, so a few
// extreme rates already pass the signed 64-bit range; a 128-bit sum (hi:lo)
// holds any run of up to 2^32 - 1 samples exactly.
struct WideSum {
    uint64_t lo;
    uint64_t hi;
};

void add_square(WideSum &sum, int32_t rate) {
    const uint64_t sq = static_cast<uint64_t>(static_cast<int64_t>(rate) * rate);
    sum.lo += sq;
    if (sum.lo < sq) ++sum.hi;
}

// Truncating quotient of the non-negative sum by n. The quotient, a mean of
// squares, is at most 2^62, so hi < n and two 32-bit long-division steps suffice.
int64_t mean_of(const WideSum &sum, uint32_t n) {
    const uint64_t d = n;
    uint64_t cur = (sum.hi << 32) | (sum.lo >> 32);
    const uint64_t q1 = cur / d;
    cur = ((cur % d) << 32) | (sum.lo & 0xFFFFFFFFu);
    const uint64_t q0 = cur / d;
    return static_cast<int64_t>((q1 << 32) | q0);
}

}  // namespace

extern "C" {

OSTREL_API int32_t get_gyro_stdev(const gyro_data_t *data, gyro_vec3_t *stdev) {
    if (data == nullptr || stdev == nullptr) return GYRO_MOTION_E_NULL;
    const uint32_t n = data->count;
    const gyro_sample_t *s = data->samples;
    if (n == 0) {
        stdev->x = 0;
        stdev->y = 0;
        stdev->z = 0;
        return GYRO_MOTION_OK;
    }
    if (s == nullptr) return GYRO_MOTION_E_NULL;

    // |sum| <= 2^31 * (2^32 - 1) < 2^63: the plain 64-bit sum cannot overflow.
    int64_t sum[3] = {0, 0, 0};
    WideSum sum_sq[3] = {{0, 0}, {0, 0}, {0, 0}};
    for (uint32_t i = 0; i < n; ++i) {
        for (int a = 0; a < 3; ++a) {
            sum[a] += s[i].rate[a];
            add_square(sum_sq[a], s[i].rate[a]);
        }
    }
    int32_t out[3];
    for (int a = 0; a < 3; ++a) {
        // Both means are truncated to integers before the variance is formed,
        // so the result can differ from the exact deviation by more than the
        // final truncation. A variance that rounds below zero gives a NaN root,
        // which the conversion turns into 0.
        const int64_t mean = sum[a] / static_cast<int64_t>(n);
        const int64_t mean_sq = mean_of(sum_sq[a], n);
        const double variance =
            static_cast<double>(mean_sq) - static_cast<double>(mean) * static_cast<double>(mean);
        out[a] = ostrel::sat_f64_to_i32(sqrt(variance));
    }
    stdev->x = out[0];
    stdev->y = out[1];
    stdev->z = out[2];
    return GYRO_MOTION_OK;
}

}  // extern "C"
