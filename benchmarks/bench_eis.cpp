// Gyro stabiliser: the per-frame path in the filtering state, and start-up.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include "ostrel/eis.h"

namespace {

const eis_config_t kConfig = {192, 108, 1920, 1080};

// Per frame, past the warm-up, so every call runs both bias filters (gate
// passed, correlation over both windows, Kalman update) before the offset.
void BM_EisStabilizeFrameFiltering(benchmark::State &state) {
    eis_context_t ctx;
    if (eis_init(&kConfig, &ctx) != EIS_OK) {
        state.SkipWithError("eis_init failed");
        return;
    }
    // Angles of a few hundred Q16 radians with image motion that agrees with
    // the gyro to within a pixel: a hand-held shake the filter accepts.
    int32_t angles[64][2], motion[64][2];
    uint32_t s = 12345u;
    for (int i = 0; i < 64; ++i) {
        for (int a = 0; a < 2; ++a) {
            s = s * 1664525u + 1013904223u;
            angles[i][a] = static_cast<int32_t>(s >> 22) - 512;  // -512..511
            motion[i][a] = angles[i][a] * 23 / 655;  // about 23 px per 0.01 rad
        }
    }
    int32_t offset[2], valid;
    for (int i = 0; i < 20; ++i) eis_stabilize_frame(&ctx, angles[i], motion[i], offset, &valid);
    unsigned i = 0;
    for (auto _ : state) {
        const unsigned k = i++ & 63u;
        benchmark::DoNotOptimize(eis_stabilize_frame(&ctx, angles[k], motion[k], offset, &valid));
        benchmark::DoNotOptimize(offset);
    }
    if (ctx.kalman_x.meas_noise == 13107200 && ctx.kalman_y.meas_noise == 13107200)
        state.SkipWithError("the bias filter did not run");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EisStabilizeFrameFiltering);

// Per call: the defaults plus the calibration (six matrices and two rotation
// builds, allocated and released on every call).
void BM_EisInit(benchmark::State &state) {
    eis_context_t ctx;
    for (auto _ : state) {
        benchmark::DoNotOptimize(eis_init(&kConfig, &ctx));
        benchmark::DoNotOptimize(ctx.gain_x);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EisInit);

}  // namespace
