// Motion estimation on one fetched run: 64 samples (the most the gyro service
// delivers) at 200 Hz, the interval's edges inside the first and last segments.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include "ostrel/gyro_motion.h"

namespace {

// The seed is fixed, so the three benchmarks time identical samples. data.samples points into this
// object's own array, so a copied Run64 would still refer to the original's samples.
struct Run64 {
    gyro_sample_t s[64];
    gyro_data_t data;
    gyro_interval_t iv;
    Run64() {
        uint32_t lcg = 2024u;
        for (int i = 0; i < 64; ++i) {
            for (int a = 0; a < 3; ++a) {
                lcg = lcg * 1664525u + 1013904223u;
                // The shift leaves 19 bits, 0..524287; subtracting 262144 centres the rates on
                // zero.
                s[i].rate[a] = static_cast<int32_t>(lcg >> 13) - (1 << 18);  // about +-4 rad/s
            }
            s[i].timestamp = 1000000u + static_cast<uint64_t>(i) * 5000u;
        }
        data.count = 64;
        data.samples = s;
        // Timestamps run from 1000000 to 1315000, giving an interval of 1002500..1312500 that cuts
        // both end segments in half.
        iv.start = s[0].timestamp + 2500;
        iv.end = s[63].timestamp - 2500;
    }
};

void BM_GetIntegratedGyroData(benchmark::State &state) {
    Run64 r;
    gyro_vec3_t out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_integrated_gyro_data(&r.data, &r.iv, &out));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetIntegratedGyroData);

void BM_GetQuaternionRotation(benchmark::State &state) {
    Run64 r;
    // Alpha is held outside r and q, so it is set to 0.0 after the loop to keep 0.995 from
    // reaching later benchmarks.
    set_alpha(0.995);
    gyro_quaternion_t q;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_quaternion_rotation(&r.data, &r.iv, &q));
        benchmark::DoNotOptimize(q);
    }
    set_alpha(0.0);
}
BENCHMARK(BM_GetQuaternionRotation);

void BM_GetGyroStdev(benchmark::State &state) {
    Run64 r;
    gyro_vec3_t out;
    for (auto _ : state) {
        // No interval is passed here, so iv goes unused.
        benchmark::DoNotOptimize(get_gyro_stdev(&r.data, &out));
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetGyroStdev);

}  // namespace
