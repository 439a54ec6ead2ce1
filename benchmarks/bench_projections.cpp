// Projections of a luma plane against a plain read of the same plane, in
// GB/s of luma, at 720p, 1080p and 4K. The read baseline touches every byte
// of the same buffer with the same vector width and does nothing else, so the
// ratio of the two is how close the projections come to the memory's pace.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "ostrel/dis.h"
#include "ostrel_companion/projections.h"

namespace oc = ostrel_companion;

namespace {

struct Size {
    int w, h;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {3840, 2160}};

// One plane per size, shared by the projection and read benchmarks.
const std::vector<uint8_t> &plane(int i) {
    static std::map<int, std::vector<uint8_t>> planes;
    auto &p = planes[i];
    if (p.empty()) {
        p.resize(static_cast<size_t>(kSizes[i].w) * kSizes[i].h);
        std::mt19937 rng(1);
        for (auto &b : p) b = static_cast<uint8_t>(rng());
    }
    return p;
}

void label(benchmark::State &state, const oc::ProjectionLayout &l, oc::Simd s) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * l.cols * l.bin * l.rows * l.bin);
    state.SetLabel(std::to_string(l.width) + "x" + std::to_string(l.height) + " " + oc::simd_name(s));
}

void BM_Projections(benchmark::State &state, oc::Simd simd) {
    const int i = static_cast<int>(state.range(0));
    const auto &p = plane(i);
    oc::ProjectionLayout l = oc::plan_projections(kSizes[i].w, kSizes[i].h);
    if (!oc::simd_available(simd)) simd = oc::Simd::Scalar;
    oc::Projector proj(l, simd);
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN);
    for (auto _ : state) {
        proj.compute(p.data(), kSizes[i].w, buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    label(state, l, simd);
}

void BM_MemoryRead(benchmark::State &state) {
    const int i = static_cast<int>(state.range(0));
    const auto &p = plane(i);
    oc::ProjectionLayout l = oc::plan_projections(kSizes[i].w, kSizes[i].h);
    oc::Simd simd = oc::best_simd();
    for (auto _ : state) {
        benchmark::DoNotOptimize(oc::read_plane(p.data(), kSizes[i].w, l, simd));
    }
    label(state, l, simd);
}

}  // namespace

BENCHMARK(BM_MemoryRead)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Projections, best, oc::best_simd())->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Projections, scalar, oc::Simd::Scalar)->DenseRange(0, 2);
