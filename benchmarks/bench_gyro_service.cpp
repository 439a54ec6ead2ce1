// The gyro service: one poke, and a 64-sample fetch from a full ring near
// its newest and near its oldest sample (the index search scans from the
// newest pair backwards, so the second is the slow case).
#include <benchmark/benchmark.h>

#include "ostrel/gyro_service.h"

namespace {

constexpr uint64_t kStep = 1000;  // 1 kHz
// The service keeps the last accepted timestamp for the whole process.
uint64_t g_next_stamp = 1000000;

// Restarts the service and fills its ring; returns the first kept timestamp.
uint64_t fill_ring() {
    sns_eis2_init();
    const uint64_t first = g_next_stamp;
    set_sns_apps_offset(first - 5 * kStep);
    for (int i = 0; i < 511; ++i, g_next_stamp += kStep) poke_gyro_sample(g_next_stamp, i, -i, 2 * i);
    return first;
}

void BM_GyroPoke(benchmark::State &state) {
    fill_ring();
    for (auto _ : state) {
        poke_gyro_sample(g_next_stamp, 1, 2, 3);
        g_next_stamp += kStep;
    }
}
BENCHMARK(BM_GyroPoke);

// A run of 64 samples starting at ring position `from` (0 = the oldest).
void fetch_64_from(benchmark::State &state, int from) {
    const uint64_t first = fill_ring();
    gyro_interval_t iv{first + static_cast<uint64_t>(from) * kStep + 1,
                       first + static_cast<uint64_t>(from + 63) * kStep};
    gyro_sample_t buf[64];
    gyro_data_t d{0, buf};
    for (auto _ : state) {
        get_gyro_samples(&iv, &d);
        benchmark::DoNotOptimize(d.count);
        benchmark::ClobberMemory();
    }
    if (d.count != 64) state.SkipWithError("run is not 64 samples");
}

void BM_GyroFetch64NearNewest(benchmark::State &state) { fetch_64_from(state, 511 - 65); }
BENCHMARK(BM_GyroFetch64NearNewest);

void BM_GyroFetch64NearOldest(benchmark::State &state) { fetch_64_from(state, 0); }
BENCHMARK(BM_GyroFetch64NearOldest);

}  // namespace
