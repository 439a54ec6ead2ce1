// Image-based stabiliser: one whole frame (differences, the twelve shift
// searches of the coherence test, vote, history, offset) per kernel form of
// the shift search, at three projection sizes. Each run names its form and
// the form the dispatcher picks on this CPU, and reports vs_scalar: the
// scalar form's frame time over this form's, both measured here the same way
// (best of several batches), so the ratio comes from one run.
#include <benchmark/benchmark.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dis/dis_internal.h"

namespace {

struct Size {
    const char *name;
    uint32_t cols, rows;
    uint16_t margin_x, margin_y;
};
// Ranges are min(margin, 128); each size keeps cols - cols/D >= 2R + 1 and
// rows - rows/D >= 2R + 1.
const Size kSizes[] = {
    {"1344x1024 r128", 1344, 1024, 128, 128},
    {"960x540 r96/54", 960, 540, 96, 54},
    {"320x180 r32/18", 320, 180, 32, 18},
};

class Camera {
public:
    explicit Camera(const Size &s) : size_(s), ctx_(std::make_unique<dis_context_t>()) {
        memset(ctx_.get(), 0, sizeof(dis_context_t));
        ctx_->enable_x = 1;
        ctx_->enable_y = 1;
        dis_config_t cfg;
        cfg.frame_width = uint16_t(s.cols * 2 + 2 * s.margin_x);
        cfg.frame_height = uint16_t(s.rows * 2 + 2 * s.margin_y);
        cfg.margin_x = s.margin_x;
        cfg.margin_y = s.margin_y;
        cfg.max_search_x = DIS_MAX_SEARCH;
        cfg.max_search_y = DIS_MAX_SEARCH;
        cfg.smooth_span = 16;
        cfg.row_count = s.rows;
        cfg.col_count = s.cols;
        ok_ = dis_init(&cfg, ctx_.get()) == DIS_OK;
        // A random scene and a jittering camera, precomputed.
        std::mt19937 rng(11);
        const int pad = 64;
        std::vector<int32_t> cs(s.cols + 2 * pad), rs(s.rows + 2 * pad);
        for (auto &v : cs) v = int32_t(rng() % (1u << 20));
        for (auto &v : rs) v = int32_t(rng() % (1u << 20));
        frames_.resize(kFrames, std::vector<int32_t>(DIS_PROJ_BUF_LEN, 0));
        for (int f = 0; f < kFrames; ++f) {
            const int px = int(rng() % 17u) - 8, py = int(rng() % 11u) - 5;
            for (uint32_t j = 0; j < s.cols; ++j) frames_[f][DIS_COL_OFFSET + j] = cs[pad + j - px];
            for (uint32_t i = 0; i < s.rows; ++i) frames_[f][i] = rs[pad + i - py];
        }
    }
    ~Camera() { dis_exit(ctx_.get()); }
    bool ok() const { return ok_; }

    void frame() {
        const std::vector<int32_t> &src = frames_[next_++ % kFrames];
        int32_t *cur = ctx_->proj->cur;
        memcpy(cur, src.data(), size_.rows * sizeof(int32_t));
        memcpy(cur + DIS_COL_OFFSET, src.data() + DIS_COL_OFFSET, size_.cols * sizeof(int32_t));
        int32_t off[2];
        dis_stabilize_frame_with_1d_proj(ctx_.get(), off);
        benchmark::DoNotOptimize(off);
    }

private:
    static constexpr int kFrames = 16;
    Size size_;
    std::unique_ptr<dis_context_t> ctx_;
    std::vector<std::vector<int32_t>> frames_;
    unsigned next_ = 0;
    bool ok_ = false;
};

// Best of several batches, seconds per frame.
double frame_seconds(const ostrel::DisSadForm *form, const Size &s) {
    ostrel::dis_sad_select_form(form);
    Camera cam(s);
    for (int i = 0; i < 4; ++i) cam.frame();
    double best = 1e30;
    for (int batch = 0; batch < 7; ++batch) {
        const int n = 20;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) cam.frame();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / n);
    }
    ostrel::dis_sad_select_form(nullptr);
    return best;
}

void BM_DisFrame(benchmark::State &state) {
    const Size &s = kSizes[state.range(0)];
    int nforms = 0;
    const ostrel::DisSadForm *forms = ostrel::dis_sad_forms(&nforms);
    if (state.range(1) >= nforms) {
        state.SkipWithError("form not compiled in this build");
        return;
    }
    const ostrel::DisSadForm *form = &forms[state.range(1)];
    if (!ostrel::dis_sad_form_supported(form)) {
        state.SkipWithError("form not supported by this CPU");
        return;
    }
    const ostrel::DisSadForm *automatic = ostrel::dis_sad_active_form();

    static std::map<int, double> scalar_seconds;  // per size, measured once
    if (!scalar_seconds.count(int(state.range(0)))) {
        scalar_seconds[int(state.range(0))] = frame_seconds(&forms[0], s);
    }
    const double ratio =
        form == &forms[0] ? 1.0 : scalar_seconds[int(state.range(0))] / frame_seconds(form, s);

    ostrel::dis_sad_select_form(form);
    Camera cam(s);
    if (!cam.ok()) {
        state.SkipWithError("configuration rejected");
        return;
    }
    for (auto _ : state) cam.frame();
    ostrel::dis_sad_select_form(nullptr);

    state.counters["vs_scalar"] = ratio;
    state.SetLabel(std::string(s.name) + " form=" + form->name + " auto=" + automatic->name);
}
BENCHMARK(BM_DisFrame)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}})
    ->ArgNames({"size", "form"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
