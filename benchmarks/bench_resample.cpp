// The output window at 1080p (10 % margins, 1536x864 out of 1920x1080):
// today's integer copy against the sub-pixel crop with each of zimg's
// interpolating filters, and the cropper's set-up. Beside the time, each
// filter's benchmark carries its quality as counters, measured once:
// - psnr_synth_q, psnr_synth_h: PSNR (dB) of a window shifted by a quarter
//   and by half a pixel against the analytic pattern at that position (a
//   1/f mix of 48 waves up to 0.45 cycles a pixel, rounded to 8 bits);
// - psnr_scene_q, psnr_scene_h: the same on the demo's procedural scene seen
//   by a camera with 4x4 box pixels, where the reference is the scene box-
//   sampled 1 or 2 pixels of the fine grid further on (a true quarter or
//   half pixel shift of the camera);
// - sharpness_h: gradient energy of the scene's half-pixel window over that
//   of the whole-pixel window beside it (1: the filter costs no sharpness;
//   lower: blur, which comes and goes as a path's fraction moves);
// - shift_err_px: how far the filter misplaces smooth content, at worst over
//   the fractions k/8 (a wobble of its own as a path's fraction moves).
// The integer copy's counters grade the nearest whole-pixel window against
// the same references: what whole-pixel cropping costs today.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/resample.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/scene.h"

namespace oc = ostrel_companion;

namespace {

constexpr int kInW = 1920, kInH = 1080, kMarginX = 192, kMarginY = 108;
constexpr int kOutW = kInW - 2 * kMarginX, kOutH = kInH - 2 * kMarginY;

const oc::Picture &frame_1080p() {
    static const oc::Picture p = [] {
        oc::Picture f;
        f.allocate(kInW, kInH);
        std::mt19937 rng(3);
        for (auto *plane : {&f.y, &f.u, &f.v})
            for (auto &b : *plane) b = static_cast<uint8_t>(rng());
        return f;
    }();
    return p;
}

// ---------------------------------------------------------------- quality

// The graded frames: 480x270, windows of 400x220 at (40, 25) plus a shift.
constexpr int kQW = 480, kQH = 270, kQw = 400, kQh = 220, kQx = 40, kQy = 25, kBox = 4;

double psnr(const oc::Picture &out, const std::vector<double> &ref) {
    double se = 0;
    for (int y = 0; y < kQh; ++y)
        for (int x = 0; x < kQw; ++x) {
            const double e = *out.yp(x, y) - ref[static_cast<size_t>(y) * kQw + x];
            se += e * e;
        }
    return 10 * std::log10(255.0 * 255.0 * kQw * kQh / se);
}

template <class F>
double gradient_energy(F at) {
    double s = 0;
    for (int y = 0; y + 1 < kQh; ++y)
        for (int x = 0; x + 1 < kQw; ++x) {
            const double dx = at(x + 1, y) - at(x, y), dy = at(x, y + 1) - at(x, y);
            s += dx * dx + dy * dy;
        }
    return s;
}

struct Source {
    oc::Picture frame;  // what the camera saw, 8 bits
    std::vector<double> ref_q, ref_h;  // the window a quarter, a half pixel on (both axes)
};

// Waves of random direction and frequency, amplitude falling as 1/f.
Source synthetic() {
    struct Wave {
        double u, v, a, phase;
    };
    std::vector<Wave> waves;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> uni(0, 1);
    double sum = 0;
    for (int k = 0; k < 48; ++k) {
        const double f = 0.02 + 0.43 * uni(rng), dir = 2 * M_PI * uni(rng);
        waves.push_back({f * std::cos(dir), f * std::sin(dir), 1 / f, 2 * M_PI * uni(rng)});
        sum += 1 / f;
    }
    for (auto &w : waves) w.a *= 110 / sum;
    auto at = [&](double x, double y) {
        double v = 128;
        for (const auto &w : waves) v += w.a * std::cos(2 * M_PI * (w.u * x + w.v * y) + w.phase);
        return v;
    };
    Source s;
    s.frame.allocate(kQW, kQH);
    for (int y = 0; y < kQH; ++y)
        for (int x = 0; x < kQW; ++x) *s.frame.yp(x, y) = static_cast<uint8_t>(std::lround(at(x, y)));
    for (auto [ref, d] : {std::make_pair(&s.ref_q, 0.25), std::make_pair(&s.ref_h, 0.5)})
        for (int y = 0; y < kQh; ++y)
            for (int x = 0; x < kQw; ++x) ref->push_back(at(kQx + d + x, kQy + d + y));
    return s;
}

// The scene at 4x the frame's resolution; a camera pixel is the mean of a
// 4x4 block, so moving the blocks by 1 or 2 fine pixels is an exact quarter
// or half pixel move of the camera.
Source scene() {
    const ostrel_demo::Scene sc(kQW * kBox + kBox, kQH * kBox + kBox, 0, 0, 0, 0, 5);
    oc::Picture fine;
    sc.render(0, 0, &fine);
    auto box = [&](int fx, int fy) {  // camera pixel whose block starts at fine (fx, fy)
        int s = 0;
        for (int j = 0; j < kBox; ++j)
            for (int i = 0; i < kBox; ++i) s += *fine.yp(fx + i, fy + j);
        return s / double(kBox * kBox);
    };
    Source s;
    s.frame.allocate(kQW, kQH);
    for (int y = 0; y < kQH; ++y)
        for (int x = 0; x < kQW; ++x)
            *s.frame.yp(x, y) = static_cast<uint8_t>(std::lround(box(kBox * x, kBox * y)));
    for (auto [ref, d] : {std::make_pair(&s.ref_q, 1), std::make_pair(&s.ref_h, 2)})
        for (int y = 0; y < kQh; ++y)
            for (int x = 0; x < kQw; ++x) ref->push_back(box(kBox * (kQx + x) + d, kBox * (kQy + y) + d));
    return s;
}

const Source &source(bool natural) {
    static const Source synth = synthetic(), nat = scene();
    return natural ? nat : synth;
}

// Smooth content (periods of 16 to 64 pixels, where most of a picture's
// energy lies): the largest shift left in the window, fitted by least squares
// along the pattern's gradient, over fractions of k/8 pixel on both axes. A
// filter whose weights do not move smooth content by exactly the fraction
// adds a wobble of that size as a path's fraction moves.
double worst_shift_error(oc::SubpixelFilter filter) {
    struct Wave {
        double u, v, a, phase;
    };
    std::vector<Wave> waves;
    std::mt19937 rng(17);
    std::uniform_real_distribution<double> uni(0, 1);
    for (int k = 0; k < 8; ++k) {
        const double f = 1 / (16 + 48 * uni(rng)), dir = 2 * M_PI * uni(rng);
        waves.push_back({f * std::cos(dir), f * std::sin(dir), 110.0 / 8, 2 * M_PI * uni(rng)});
    }
    auto at = [&](double x, double y, double *gx, double *gy) {
        double v = 128;
        *gx = *gy = 0;
        for (const auto &w : waves) {
            const double t = 2 * M_PI * (w.u * x + w.v * y) + w.phase;
            v += w.a * std::cos(t);
            *gx -= w.a * 2 * M_PI * w.u * std::sin(t);
            *gy -= w.a * 2 * M_PI * w.v * std::sin(t);
        }
        return v;
    };
    oc::Picture frame, out;
    frame.allocate(kQW, kQH);
    double gx, gy;
    for (int y = 0; y < kQH; ++y)
        for (int x = 0; x < kQW; ++x) *frame.yp(x, y) = static_cast<uint8_t>(std::lround(at(x, y, &gx, &gy)));
    oc::SubpixelCropper cropper(kQW, kQH, kQw, kQh, filter);
    double worst = 0;
    for (int k = 1; k < 8; ++k) {
        const double d = k / 8.0;
        cropper.crop(frame, static_cast<int32_t>((kQx + d) * 65536), static_cast<int32_t>((kQy + d) * 65536),
                     &out);
        double gxx = 0, gxy = 0, gyy = 0, egx = 0, egy = 0;
        for (int y = 0; y < kQh; ++y)
            for (int x = 0; x < kQw; ++x) {
                const double e = *out.yp(x, y) - at(kQx + d + x, kQy + d + y, &gx, &gy);
                gxx += gx * gx, gxy += gx * gy, gyy += gy * gy, egx += e * gx, egy += e * gy;
            }
        const double det = gxx * gyy - gxy * gxy;
        worst = std::max(
            {worst, std::fabs((egx * gyy - egy * gxy) / det), std::fabs((egy * gxx - egx * gxy) / det)});
    }
    return worst;
}

double window_energy(const oc::Picture &p) {
    return gradient_energy([&](int x, int y) { return double(*p.yp(x, y)); });
}

// The windows a quarter and half a pixel on, by the filter (or, with none,
// by the integer copy at the nearest whole pixel, rounding halves up).
void grade(benchmark::State &state, const oc::SubpixelFilter *filter) {
    std::unique_ptr<oc::SubpixelCropper> cropper;
    if (filter) cropper.reset(new oc::SubpixelCropper(kQW, kQH, kQw, kQh, *filter));
    for (bool natural : {false, true}) {
        const Source &s = source(natural);
        oc::Picture out, still;
        out.allocate(kQw, kQh);
        still.allocate(kQw, kQh);
        for (auto [name, d, ref] :
             {std::make_tuple("q", 0.25, &s.ref_q), std::make_tuple("h", 0.5, &s.ref_h)}) {
            if (filter) {
                const auto pos = static_cast<int32_t>(std::lround((kQx + d) * 65536));
                cropper->crop(s.frame, pos, static_cast<int32_t>(std::lround((kQy + d) * 65536)), &out);
            } else {
                oc::crop_picture(s.frame, kQx + (d >= 0.5), kQy + (d >= 0.5), &out);
            }
            state.counters[std::string(natural ? "psnr_scene_" : "psnr_synth_") + name] = psnr(out, *ref);
            if (natural && d == 0.5) {
                oc::crop_picture(s.frame, kQx, kQy, &still);
                state.counters["sharpness_h"] = window_energy(out) / window_energy(still);
            }
        }
    }
    if (filter) state.counters["shift_err_px"] = worst_shift_error(*filter);
}

// ---------------------------------------------------------------- speed

void BM_IntegerCrop(benchmark::State &state) {
    const oc::Picture &in = frame_1080p();
    oc::Picture out;
    out.allocate(kOutW, kOutH);
    int k = 0;
    for (auto _ : state) {
        oc::crop_picture(in, kMarginX + (k & 7) - 4, kMarginY + ((k >> 3) & 7) - 4, &out);
        ++k;
        benchmark::DoNotOptimize(out.y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("1920x1080 to 1536x864");
    grade(state, nullptr);
}

// Fractions on both axes in every frame (the costlier case: two passes on
// every plane), walking through the phases as a smooth path would.
void crop_frames(benchmark::State &state, oc::SubpixelCropper &cropper) {
    const oc::Picture &in = frame_1080p();
    oc::Picture out;
    out.allocate(kOutW, kOutH);
    int k = 0;
    for (auto _ : state) {
        const int32_t fx = ((k * 23) % 63 + 1) << 10, fy = ((k * 37) % 63 + 1) << 10;
        cropper.crop(in, ((kMarginX + (k & 7) - 4) << 16) + fx, ((kMarginY + ((k >> 3) & 7) - 4) << 16) + fy,
                     &out);
        ++k;
        benchmark::DoNotOptimize(out.y.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_SubpixelCrop(benchmark::State &state, oc::SubpixelFilter filter) {
    oc::SubpixelCropper cropper(kInW, kInH, kOutW, kOutH, filter);
    crop_frames(state, cropper);
    state.SetLabel(std::string("1920x1080 to 1536x864 ") + oc::subpixel_filter_name(filter));
    grade(state, &filter);
}

// The tool's choice on several threads (the caller's included), by the
// wall clock: a frame's six tiles shared out.
void BM_SubpixelCropThreads(benchmark::State &state) {
    oc::SubpixelCropper cropper(kInW, kInH, kOutW, kOutH, oc::SubpixelFilter::Spline36,
                                static_cast<int>(state.range(0)));
    crop_frames(state, cropper);
    state.SetLabel("1920x1080 to 1536x864 spline36, " + std::to_string(state.range(0)) + " threads");
}

// Building the graphs of every phase, once a run, on one thread or several.
void BM_SubpixelCropperSetup(benchmark::State &state) {
    for (auto _ : state) {
        oc::SubpixelCropper cropper(kInW, kInH, kOutW, kOutH, oc::SubpixelFilter::Spline36,
                                    static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(&cropper);
    }
    state.SetLabel("1920x1080 to 1536x864 spline36, " + std::to_string(state.range(0)) + " threads");
}

}  // namespace

BENCHMARK(BM_IntegerCrop)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, bilinear, oc::SubpixelFilter::Bilinear)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, bicubic, oc::SubpixelFilter::Bicubic)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, spline16, oc::SubpixelFilter::Spline16)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, spline36, oc::SubpixelFilter::Spline36)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, spline64, oc::SubpixelFilter::Spline64)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, lanczos3, oc::SubpixelFilter::Lanczos3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SubpixelCrop, lanczos4, oc::SubpixelFilter::Lanczos4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubpixelCropThreads)->Arg(2)->Arg(3)->Arg(4)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubpixelCropperSetup)->Arg(1)->Arg(3)->UseRealTime()->Unit(benchmark::kMillisecond);
