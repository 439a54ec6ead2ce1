// The path planner: one frame in and its offset out, causal and with the
// longest look-ahead, on a hand-held motion that keeps every branch busy.
#include <benchmark/benchmark.h>
#include <stdint.h>

#include "ostrel_pipeline.h"

namespace {

void BM_PlannerFrame(benchmark::State &state) {
    const ostrel_planner_config_t cfg{33333, 64, 36, static_cast<int32_t>(state.range(0))};
    ostrel_planner_t p;
    if (ostrel_planner_init(&p, &cfg) != OSTREL_PIPELINE_OK) {
        state.SkipWithError("ostrel_planner_init failed");
        return;
    }
    int32_t motion[256][2];
    uint32_t s = 99u;
    for (auto &m : motion) {
        for (int32_t &v : m) {
            s = s * 1664525u + 1013904223u;
            v = static_cast<int32_t>(s >> 9) - (1 << 22);  // about +-64 px in Q16
        }
    }
    unsigned i = 0;
    ostrel_planner_out_t out;
    for (auto _ : state) {
        ostrel_planner_push(&p, motion[i++ & 255u], 0, &out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlannerFrame)->Arg(0)->Arg(OSTREL_PLANNER_MAX_LOOKAHEAD);

}  // namespace
