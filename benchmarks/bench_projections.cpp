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
#include "ostrel_pipeline.h"
#include "proj_kernels.h"

namespace op = ostrel_pipeline;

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

ostrel_proj_layout_t layout_of(int i) {
    ostrel_proj_layout_t l{};
    ostrel_proj_plan(kSizes[i].w, kSizes[i].h, 0, &l);
    return l;
}

void label(benchmark::State &state, const ostrel_proj_layout_t &l, const op::ProjForm *f) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * l.cols * l.bin * l.rows * l.bin);
    state.SetLabel(std::to_string(l.width) + "x" + std::to_string(l.height) + " " + f->name);
}

// The dispatcher's choice (best) or the scalar reference (forms[0]).
const op::ProjForm *form_of(bool best) { return best ? op::proj_active_form() : &op::proj_forms(nullptr)[0]; }

void BM_Projections(benchmark::State &state, bool best) {
    const int i = static_cast<int>(state.range(0));
    const auto &p = plane(i);
    const ostrel_proj_layout_t l = layout_of(i);
    const op::ProjForm *form = form_of(best);
    std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l));
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN);
    for (auto _ : state) {
        op::proj_compute_with(form, &l, p.data(), kSizes[i].w, scratch.data(), scratch.size(), buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
    }
    label(state, l, form);
}

void BM_MemoryRead(benchmark::State &state) {
    const int i = static_cast<int>(state.range(0));
    const auto &p = plane(i);
    const ostrel_proj_layout_t l = layout_of(i);
    const op::ProjForm *form = form_of(true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(op::proj_read_with(form, &l, p.data(), kSizes[i].w));
    }
    label(state, l, form);
}

}  // namespace

BENCHMARK(BM_MemoryRead)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Projections, best, true)->DenseRange(0, 2);
BENCHMARK_CAPTURE(BM_Projections, scalar, false)->DenseRange(0, 2);
