// The image motion (ostrel_motion_push: one pass of tile projections, the
// tile searches, the robust fit) against today's image road at 1080p: the
// projections of the DIS's layout (the central 1344x1024 window at full
// resolution) and one DIS frame (dis_stabilize_frame_with_1d_proj, ranges of
// 10 % margins: 128 and 108), and the road with both, side by side and in
// the session's one pass (the window's projections and the tiles' from one
// read of the frame); then the whole session's frame in image mode
// (projections, DIS, re-measure, sub-pixel refinement, planner), with the
// DIS's motion and with the tiles'. The same eight frames of a textured
// scene, shaken by a few pixels, go round in every benchmark, so each
// search finds a real match.
//
// BM_Motion runs with the fastest forms and with every vector form hidden
// (the scalar references). vs_road is a benchmark's time over the road's,
// vs_dis the session's over the DIS session's: the best batches of both,
// taken in turn within the benchmark, so that the host's slow spells weigh
// on both alike. The aim is a session with the tiles that costs at most
// twice the DIS session.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "motion_internal.h"
#include "ostrel/dis.h"
#include "ostrel_pipeline.h"

#define OSTREL_CPU_NAMESPACE ostrel_pipeline
#include "cpu_features.h"

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 8, kPad = 64;

uint32_t hash(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return h;
}

// Value noise in two octaves over a (kW + 2 kPad) square canvas, and the
// eight frames cut from it at shaken positions.
struct Frames {
    std::vector<std::vector<uint8_t>> planes;
    Frames() {
        const int cw = kW + 2 * kPad, ch = kH + 2 * kPad;
        std::vector<uint8_t> canvas(size_t(cw) * ch);
        for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
                int v = 0;
                const int cells[2] = {24, 5}, amps[2] = {150, 60};
                for (int o = 0; o < 2; ++o) {
                    const int c = cells[o], gx = x / c, gy = y / c, fx = x % c, fy = y % c;
                    auto g = [&](int i, int j) {
                        return int(hash(uint32_t(i + 97 * o), uint32_t(j)) & 255) - 128;
                    };
                    const int a = g(gx, gy) * (c - fx) + g(gx + 1, gy) * fx;
                    const int b = g(gx, gy + 1) * (c - fx) + g(gx + 1, gy + 1) * fx;
                    v += amps[o] * ((a * (c - fy) + b * fy) / (c * c)) / 128;
                }
                v += 128;
                canvas[size_t(y) * cw + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
        const int shake[kFrames][2] = {{0, 0},   {5, -3}, {-7, 2},  {11, 6},
                                       {-2, -9}, {8, 4},  {-12, 1}, {3, -5}};
        for (const auto &s : shake) {
            std::vector<uint8_t> p(size_t(kW) * kH);
            for (int y = 0; y < kH; ++y)
                memcpy(&p[size_t(y) * kW], &canvas[size_t(y + kPad + s[1]) * cw + kPad + s[0]], size_t(kW));
            planes.push_back(std::move(p));
        }
    }
};

const Frames &frames() {
    static const Frames f;
    return f;
}

// Today's road: projections of the central window and one DIS frame.
class Road {
public:
    Road() : dis_(std::make_unique<dis_context_t>()) {
        ostrel_proj_plan_window(kW, kH, 288, 28, 1344, 1024, 1, &layout_);
        scratch_.resize(ostrel_proj_scratch_bytes(&layout_));
        memset(dis_.get(), 0, sizeof(dis_context_t));
        dis_->enable_x = 1;
        dis_->enable_y = 1;
        const uint32_t d = dis_split_divisor(layout_.rows, layout_.cols);
        dis_config_t cfg{};
        cfg.frame_width = uint16_t(layout_.cols);
        cfg.frame_height = uint16_t(layout_.rows);
        cfg.margin_x = 192;
        cfg.margin_y = 108;
        cfg.max_search_x = uint16_t(dis_search_limit(layout_.cols, d));
        cfg.max_search_y = uint16_t(dis_search_limit(layout_.rows, d));
        cfg.smooth_span = 16;
        cfg.row_count = layout_.rows;
        cfg.col_count = layout_.cols;
        ok_ = dis_init(&cfg, dis_.get()) == DIS_OK;
    }
    ~Road() { dis_exit(dis_.get()); }
    bool ok() const { return ok_; }
    void frame(const uint8_t *luma) {
        ostrel_proj_compute(&layout_, luma, kW, scratch_.data(), scratch_.size(), dis_->proj->cur);
        dis_step();
    }
    // The frame with its projections from the tiles' pass, then the DIS and
    // the tiles' measurement, as the session runs them.
    int32_t frame_with(ostrel_motion_t *m, const uint8_t *luma) {
        ostrel_pipeline::motion_project_with_window(m, luma, kW, &layout_, scratch_.data(), scratch_.size(),
                                                    dis_->proj->cur);
        dis_step();
        ostrel_motion_result_t r;
        ostrel_pipeline::motion_measure(m, &r);
        benchmark::DoNotOptimize(r);
        return r.status;
    }

private:
    void dis_step() {
        int32_t off[2];
        dis_stabilize_frame_with_1d_proj(dis_.get(), off);
        benchmark::DoNotOptimize(off);
    }
    ostrel_proj_layout_t layout_{};
    std::vector<unsigned char> scratch_;
    std::unique_ptr<dis_context_t> dis_;
    bool ok_ = false;
};

class Motion {
public:
    Motion() {
        ostrel_motion_config_t c{};
        c.width = kW;
        c.height = kH;
        block_.resize(ostrel_motion_bytes(&c));
        ok_ = ostrel_motion_init(&m_, &c, block_.data(), block_.size()) == OSTREL_PIPELINE_OK;
    }
    bool ok() const { return ok_; }
    ostrel_motion_t *get() { return m_; }
    int32_t frame(const uint8_t *luma) {
        ostrel_motion_result_t r;
        ostrel_motion_push(m_, luma, kW, &r);
        benchmark::DoNotOptimize(r);
        return r.status;
    }

private:
    std::vector<unsigned char> block_;
    ostrel_motion_t *m_ = nullptr;
    bool ok_ = false;
};

// Seconds per frame of `step` over today's road's: the best of twelve
// batches of 20 frames of each, the batches taken in turn, so that a slow
// spell of the host weighs on both alike. `mask` hides CPU features of the
// caller library during step's batches only.
template <class F>
double over_road(F &&step, uint32_t mask) {
    Road road;
    double best[2] = {1e30, 1e30};
    int k = 0;
    for (int round = 0; round < 12; ++round) {
        for (int which = 0; which < 2; ++which) {
            if (which) ostrel_pipeline::cpu_mask_features(mask);
            auto run = [&](int i) {
                if (which)
                    step(i);
                else
                    road.frame(frames().planes[size_t(i % kFrames)].data());
            };
            for (int i = 0; i < 2; ++i) run(k++);
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < 20; ++i) run(k++);
            const auto t1 = std::chrono::steady_clock::now();
            ostrel_pipeline::cpu_mask_features(0);
            best[which] = std::min(best[which], std::chrono::duration<double>(t1 - t0).count() / 20);
        }
    }
    return best[1] / best[0];
}

void BM_ImageRoad(benchmark::State &state) {
    const Frames &f = frames();
    Road road;
    if (!road.ok()) {
        state.SkipWithError("DIS configuration rejected");
        return;
    }
    unsigned k = 0;
    for (auto _ : state) road.frame(f.planes[k++ % kFrames].data());
    state.SetLabel("1080p: projections 1344x1024 bin 1 + DIS frame, ranges 128/108");
}

void BM_Motion(benchmark::State &state) {
    const bool scalar = state.range(0) != 0;
    const uint32_t mask = scalar ? ostrel_pipeline::CPU_ALL : 0;
    const Frames &f = frames();
    Motion motion;
    if (!motion.ok()) {
        state.SkipWithError("motion configuration rejected");
        return;
    }
    const double ratio = over_road([&](int i) { motion.frame(f.planes[size_t(i % kFrames)].data()); }, mask);
    ostrel_pipeline::cpu_mask_features(mask);
    unsigned k = 0, measured = 0, n = 0;
    for (auto _ : state) {
        measured += motion.frame(f.planes[k++ % kFrames].data()) == OSTREL_MOTION_MEASURED;
        ++n;
    }
    ostrel_pipeline::cpu_mask_features(0);
    state.counters["vs_road"] = ratio;
    state.counters["measured"] = n ? double(measured) / n : 0;
    state.SetLabel(std::string("1080p: bin 2, 8x6 tiles, range 90 entries, forms ") +
                   (scalar ? "scalar" : ostrel_proj_form_name()));
}

void BM_ImageRoadWithMotion(benchmark::State &state) {
    const Frames &f = frames();
    Road r;
    Motion m;
    if (!r.ok() || !m.ok()) {
        state.SkipWithError("configuration rejected");
        return;
    }
    auto step = [&](int i) {
        const uint8_t *p = f.planes[size_t(i % kFrames)].data();
        r.frame(p);
        m.frame(p);
    };
    const double ratio = over_road(step, 0);
    int k = 0;
    for (auto _ : state) step(k++);
    state.counters["vs_road"] = ratio;
    state.SetLabel("1080p: the road and the motion beside it, each reading the frame");
}

// The road and the tiles from one pass over each frame (the session's road
// at 1080p, without its re-measure, sub-pixel refinement and planner).
void BM_ImageRoadOnePass(benchmark::State &state) {
    const Frames &f = frames();
    Road r;
    Motion m;
    if (!r.ok() || !m.ok()) {
        state.SkipWithError("configuration rejected");
        return;
    }
    unsigned measured = 0, n = 0;
    auto step = [&](int i) {
        measured += r.frame_with(m.get(), f.planes[size_t(i % kFrames)].data()) == OSTREL_MOTION_MEASURED;
        ++n;
    };
    const double ratio = over_road(step, 0);
    measured = n = 0;
    int k = 0;
    for (auto _ : state) step(k++);
    state.counters["vs_road"] = ratio;
    state.counters["measured"] = n ? double(measured) / n : 0;
    state.SetLabel("1080p: the window's projections and the tiles' in one pass, the DIS, the tiles' fit");
}

// The session's frame in image mode, as `stabilize` runs it (10 % margins,
// causal planner, sub-pixel motion), with the DIS's image motion (0) or the
// tiles' (1).
ostrel_stab_t *open_session(int32_t image_motion) {
    ostrel_stab_config_t c{};
    c.width = kW;
    c.height = kH;
    c.margin_x = 192;
    c.margin_y = 108;
    c.frame_period_us = 1e6 / 30;
    c.mode = OSTREL_STAB_MODE_IMAGE;
    c.subpixel_motion = 1;
    c.image_motion = image_motion;
    ostrel_stab_t *s = nullptr;
    return ostrel_stab_init(&s, &c) == OSTREL_PIPELINE_OK ? s : nullptr;
}

void push(ostrel_stab_t *s, int i, int64_t t_us) {
    ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
    uint32_t n = 0;
    ostrel_stab_push_frame(s, frames().planes[size_t(i % kFrames)].data(), kW, t_us, w, OSTREL_STAB_MAX_READY,
                           &n);
    benchmark::DoNotOptimize(w);
}

// vs_dis, the frame's time over the DIS session's: the best of twelve
// batches of 20 frames each, the two sessions' batches taken in turn (one
// session at a time in a process, each batch a new one after four frames),
// so that a slow spell of the host weighs on both alike.
double vs_dis(int32_t image_motion) {
    double best[2] = {1e30, 1e30};
    for (int round = 0; round < 12; ++round) {
        for (int k = 0; k < 2; ++k) {
            ostrel_stab_t *s = open_session(k ? image_motion : OSTREL_STAB_IMAGE_MOTION_DIS);
            if (!s) return 0;
            int64_t t = 0;
            for (int i = 0; i < 4; ++i) push(s, i, t += 33333);
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 4; i < 24; ++i) push(s, i, t += 33333);
            const auto t1 = std::chrono::steady_clock::now();
            ostrel_stab_exit(s);
            best[k] = std::min(best[k], std::chrono::duration<double>(t1 - t0).count() / 20);
        }
    }
    return best[1] / best[0];
}

void BM_Session(benchmark::State &state) {
    const int32_t tiles = static_cast<int32_t>(state.range(0));
    const double ratio = vs_dis(tiles);
    ostrel_stab_t *s = open_session(tiles);
    if (!s || ratio == 0) {
        if (s) ostrel_stab_exit(s);
        state.SkipWithError("session refused");
        return;
    }
    int64_t t = 0;
    for (int i = 0; i < 4; ++i) push(s, i, t += 33333);
    int k = 4;
    for (auto _ : state) push(s, k++, t += 33333);
    ostrel_stab_exit(s);
    state.counters["vs_dis"] = ratio;
    state.SetLabel(tiles ? "1080p session, image road with the tiles' motion"
                         : "1080p session, image road (DIS)");
}

}  // namespace

BENCHMARK(BM_Session)->Arg(0)->Arg(1)->ArgName("tiles")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Motion)->Arg(0)->Arg(1)->ArgName("scalar")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRoadWithMotion)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRoadOnePass)->Unit(benchmark::kMicrosecond);
