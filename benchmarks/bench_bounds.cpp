// Physical bounds that the frame times are read against, measured in the same
// run as the frames:
//  - the core clock, from a chain of dependent integer adds (one per cycle on
//    every x86-64 core of the last fifteen years), since a virtual machine
//    often reports no frequency and no cycle counter;
//  - the peak rate of the shift search's instruction mix at the CPU's vector
//    width (load, subtract, absolute value, accumulate; eight independent
//    accumulators, data in L1): the most absolute differences per second any
//    AVX2 form of the search can reach;
//  - the shipped AVX2 kernel alone on the largest window (336 entries, 257
//    shifts), to separate the kernel's rate from the rest of a frame;
//  - the projections and the plain read of the same bytes on frames that
//    come from main memory, as a camera's or decoder's frames do: each
//    iteration takes the next of a set of frames about 100 MB in all, three
//    times the last-level cache here, so no frame is still cached when its
//    turn comes (bench_projections.cpp measures the same pair on one plane
//    that stays in cache).
// Counters: clock_hz; diffs_per_s (absolute differences per second; divided by
// the clock, scripts/bench.sh turns it into differences per cycle).
#include <benchmark/benchmark.h>
#include <stdint.h>

#include <vector>

#include "cpu_features.h"
#include "dis/dis_internal.h"

#include "ostrel/dis.h"
#include "ostrel_pipeline.h"
#include "proj_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)

void BM_CoreClock(benchmark::State &state) {
    uint64_t x = 0;
    for (auto _ : state) {
        __asm__ volatile(".rept 1000\n\taddq $1, %0\n\t.endr" : "+r"(x));
    }
    benchmark::DoNotOptimize(x);
    // 1000 cycles per iteration: the rate is the clock, in Hz.
    state.counters["clock_hz"] = benchmark::Counter(1000.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel("1000 dependent adds per iteration");
}
BENCHMARK(BM_CoreClock);

// The search's instruction mix at its best: per 8 differences one unaligned
// load of b, one subtract, one absolute value, one add; a stays in a register
// (as in the shipped kernel, where one vector of a serves eight shifts).
__attribute__((target("avx2"))) uint32_t absdiff_peak(const int32_t *a, const int32_t *b, int passes) {
    __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
    for (int p = 0; p < passes; ++p) {
        for (int j = 0; j < 512; j += 8) {
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + j));
            const int32_t *bj = b + j;
#define OSTREL_PEAK_STEP(S, K)                                 \
    S = _mm256_add_epi32(S, _mm256_abs_epi32(_mm256_sub_epi32( \
                                va, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bj + (K))))))
            OSTREL_PEAK_STEP(s0, 0);
            OSTREL_PEAK_STEP(s1, 1);
            OSTREL_PEAK_STEP(s2, 2);
            OSTREL_PEAK_STEP(s3, 3);
            OSTREL_PEAK_STEP(s4, 4);
            OSTREL_PEAK_STEP(s5, 5);
            OSTREL_PEAK_STEP(s6, 6);
            OSTREL_PEAK_STEP(s7, 7);
#undef OSTREL_PEAK_STEP
        }
    }
    __m256i s = _mm256_add_epi32(_mm256_add_epi32(_mm256_add_epi32(s0, s1), _mm256_add_epi32(s2, s3)),
                                 _mm256_add_epi32(_mm256_add_epi32(s4, s5), _mm256_add_epi32(s6, s7)));
    __m128i h = _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4E));
    h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(h));
}

void BM_AbsDiffPeakAvx2(benchmark::State &state) {
    // The detector the kernels dispatch on, so that the bound is skipped
    // exactly where the AVX2 forms are (its OS check of the YMM state, and
    // any mask, included).
    if (!(ostrel::cpu_features() & ostrel::CPU_AVX2)) {
        state.SkipWithError("no AVX2 on this CPU");
        return;
    }
    std::vector<int32_t> a(512), b(520);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int32_t(i * 2654435761u >> 12);
    for (size_t i = 0; i < b.size(); ++i) b[i] = int32_t(i * 40503u);
    const int passes = 64;
    for (auto _ : state) benchmark::DoNotOptimize(absdiff_peak(a.data(), b.data(), passes));
    const double diffs = 512.0 * 8 * passes;  // per iteration
    state.counters["diffs_per_s"] = benchmark::Counter(diffs, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel("load+sub+abs+add, 8 accumulators, L1");
}
BENCHMARK(BM_AbsDiffPeakAvx2);

#endif  // __x86_64__

// One shift search with the dispatcher's form on the largest global window:
// 336 entries at 257 shifts (a 1344-entry column projection, range 128).
void BM_SadSearchLargestWindow(benchmark::State &state) {
    const int32_t range = 128, count = 336;
    std::vector<int32_t> a(count + 2 * range + 8), b(count + 2 * range + 8);
    for (size_t i = 0; i < a.size(); ++i) a[i] = int32_t((i * 2654435761u) >> 12);
    for (size_t i = 0; i < b.size(); ++i) b[i] = a[(i + 3) % a.size()];
    for (auto _ : state) {
        int32_t shift = 0;
        ostrel::dis_sad_shift(a.data(), b.data(), range, 0, count, &shift);
        benchmark::DoNotOptimize(shift);
    }
    const double diffs = double(count) * (2 * range + 1);
    state.counters["diffs_per_s"] = benchmark::Counter(diffs, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel(std::string("form=") + ostrel::dis_sad_active_form()->name);
}
BENCHMARK(BM_SadSearchLargestWindow);

namespace op = ostrel_pipeline;

struct FrameSet {
    int w, h, count;
    std::vector<uint8_t> bytes;
    const uint8_t *frame(int i) const { return bytes.data() + size_t(i) * w * h; }
};

// About 100 MB of distinct frames per size, made once.
const FrameSet &frames_from_memory(int index) {
    static const int kW[] = {1920, 3840}, kH[] = {1080, 2160};
    static FrameSet sets[2];
    FrameSet &s = sets[index];
    if (s.bytes.empty()) {
        s.w = kW[index];
        s.h = kH[index];
        s.count = int((100u << 20) / (size_t(s.w) * s.h)) + 1;
        s.bytes.resize(size_t(s.w) * s.h * s.count);
        uint32_t x = 1;
        for (auto &b : s.bytes) b = uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    }
    return s;
}

// The layouts measured on those frames: the default of ostrel_proj_plan, and
// the central window at the finest factor within the stabiliser's limits that
// the command-line tool takes by default (1344x1024 at full resolution for
// 1080p, 2688x2048 in bins of 2 for 4K; the columns kernel at 1080p).
struct LayoutCase {
    int set;  // frames_from_memory index
    int x, y, ww, wh, bin;  // bin 0: ostrel_proj_plan's default
    const char *name;
};
constexpr LayoutCase kLayouts[] = {
    {0, 0, 0, 0, 0, 0, "default"},
    {1, 0, 0, 0, 0, 0, "default"},
    {0, 288, 28, 1344, 1024, 1, "window 1344x1024 bin 1"},
    {1, 576, 56, 2688, 2048, 2, "window 2688x2048 bin 2"},
};

ostrel_proj_layout_t layout_of(const LayoutCase &c) {
    const FrameSet &s = frames_from_memory(c.set);
    ostrel_proj_layout_t l{};
    if (c.bin == 0)
        ostrel_proj_plan(s.w, s.h, 0, &l);
    else
        ostrel_proj_plan_window(s.w, s.h, c.x, c.y, c.ww, c.wh, c.bin, &l);
    return l;
}

void set_bytes(benchmark::State &state, const FrameSet &s, const LayoutCase &c,
               const ostrel_proj_layout_t &l) {
    state.SetBytesProcessed(int64_t(state.iterations()) * l.cols * l.bin * l.rows * l.bin);
    state.SetLabel(std::to_string(s.w) + "x" + std::to_string(s.h) + " " + c.name + " from memory, " +
                   std::to_string(s.count) + " frames " + ostrel_proj_form_name());
}

void BM_MemoryReadFromMemory(benchmark::State &state) {
    const LayoutCase &c = kLayouts[state.range(0)];
    const FrameSet &s = frames_from_memory(c.set);
    const ostrel_proj_layout_t l = layout_of(c);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(op::proj_read_with(op::proj_active_form(), &l, s.frame(i), s.w));
        i = (i + 1) % s.count;
    }
    set_bytes(state, s, c, l);
}
BENCHMARK(BM_MemoryReadFromMemory)->DenseRange(0, 3);

void BM_ProjectionsFromMemory(benchmark::State &state) {
    const LayoutCase &c = kLayouts[state.range(0)];
    const FrameSet &s = frames_from_memory(c.set);
    const ostrel_proj_layout_t l = layout_of(c);
    std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l));
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN);
    int i = 0;
    for (auto _ : state) {
        ostrel_proj_compute(&l, s.frame(i), s.w, scratch.data(), scratch.size(), buf.data());
        benchmark::DoNotOptimize(buf.data());
        benchmark::ClobberMemory();
        i = (i + 1) % s.count;
    }
    set_bytes(state, s, c, l);
}
BENCHMARK(BM_ProjectionsFromMemory)->DenseRange(0, 3);

}  // namespace
