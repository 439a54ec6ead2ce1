// Do no harm, to a fraction of a pixel: synthetic clips whose camera moves
// by known fractions of a pixel (rendered by interpolation of a smooth
// texture), through the session as the tool runs it along the planner (the
// tiles' motion refined to fractions, the window at crop_q16). What the
// viewer sees is the content's position in the window, the camera's plus
// the window's corner: its jitter (frame-to-frame displacement less its
// centred 15-frame average) must stay below 0.05 px for a still camera and a
// slow drift, not exceed a pre-stabilised input's by more than 10 %, and a
// pan must come through smooth.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "ostrel_pipeline.h"

namespace {

constexpr int kW = 320, kH = 180, kPad = 48, kFrames = 150;

// A smooth texture: random values on a grid of 6 pixels, bicubically
// smooth in between (so that interpolating it at fractions is exact enough).
struct Texture {
    int w = kW + 2 * kPad, h = kH + 2 * kPad;
    std::vector<double> grid;
    int gw = w / 6 + 4, gh = h / 6 + 4;
    Texture() {
        uint32_t s = 9;
        grid.resize(static_cast<size_t>(gw) * gh);
        for (double &v : grid) {
            s = s * 1664525u + 1013904223u;
            v = 40.0 + (s >> 24) * 0.7;
        }
    }
    static double smooth(double t) { return t * t * (3 - 2 * t); }
    double at(double x, double y) const {
        const double gx = x / 6.0 + 1, gy = y / 6.0 + 1;
        const int ix = static_cast<int>(std::floor(gx)), iy = static_cast<int>(std::floor(gy));
        const double fx = smooth(gx - ix), fy = smooth(gy - iy);
        auto g = [&](int i, int j) { return grid[static_cast<size_t>(j) * gw + i]; };
        const double top = g(ix, iy) * (1 - fx) + g(ix + 1, iy) * fx;
        const double bottom = g(ix, iy + 1) * (1 - fx) + g(ix + 1, iy + 1) * fx;
        return top * (1 - fy) + bottom * fy;
    }
    // The frame of a camera at (px, py): texture point (x + px, y + py).
    void render(double px, double py, std::vector<uint8_t> *out) const {
        out->resize(static_cast<size_t>(kW) * kH);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                (*out)[static_cast<size_t>(y) * kW + x] =
                    static_cast<uint8_t>(std::lround(at(x + kPad + px, y + kPad + py)));
    }
};

double jitter(const std::vector<double> &pos) {
    std::vector<double> d;
    for (size_t k = 1; k < pos.size(); ++k) d.push_back(pos[k] - pos[k - 1]);
    const int half = 7;
    double sum = 0;
    int n = 0;
    for (int k = half; k + half < static_cast<int>(d.size()); ++k) {
        double mean = 0;
        for (int j = -half; j <= half; ++j) mean += d[static_cast<size_t>(k + j)];
        mean /= 2 * half + 1;
        const double e = d[static_cast<size_t>(k)] - mean;
        sum += e * e;
        ++n;
    }
    return n ? std::sqrt(sum / n) : 0.0;
}

TEST(SessionSubpixel, DoesNoHarmToStillSlowAndPreStabilisedCameras) {
    const Texture tex;
    struct Row {
        const char *name;
        std::function<double(int)> x, y;  // camera position at frame k, px
        double max_jitter;  // absolute bound, px (0: relative to the input's)
    } rows[] = {
        {"still", [](int) { return 0.0; }, [](int) { return 0.0; }, 0.05},
        {"slow_drift", [](int k) { return 0.1 * k; }, [](int k) { return -0.04 * k; }, 0.05},
        {"pre_stabilised", [](int k) { return 0.12 * std::sin(2 * M_PI * k / 7.0) + 0.02 * k; },
         [](int k) { return 0.08 * std::sin(2 * M_PI * k / 5.0 + 1); }, 0},
        {"pan", [](int k) { return 0.25 * k; }, [](int k) { return 0.05 * std::sin(k / 9.0); }, 0.1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ostrel_stab_config_t c{};
        c.width = kW;
        c.height = kH;
        c.margin_x = kW / 10;
        c.margin_y = kH / 10;
        c.frame_period_us = 33333;
        c.mode = OSTREL_STAB_MODE_IMAGE;
        c.subpixel_motion = 1;
        c.image_motion = OSTREL_STAB_IMAGE_MOTION_TILES;
        ostrel_stab_t *s = nullptr;
        ASSERT_EQ(ostrel_stab_init(&s, &c), OSTREL_PIPELINE_OK);
        std::vector<double> in[2], out[2];
        std::vector<uint8_t> frame;
        ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
        uint32_t n = 0;
        for (int k = 0; k < kFrames; ++k) {
            const double px = row.x(k), py = row.y(k);
            tex.render(px, py, &frame);
            ASSERT_EQ(ostrel_stab_push_frame(s, frame.data(), kW, (k + 1) * 33333LL, w, OSTREL_STAB_MAX_READY,
                                             &n),
                      OSTREL_PIPELINE_OK);
            ASSERT_EQ(n, 1u);
            // The content at window pixel u is texture point u + corner + camera.
            in[0].push_back(px);
            in[1].push_back(py);
            out[0].push_back(px + w[0].crop_q16[0] / 65536.0);
            out[1].push_back(py + w[0].crop_q16[1] / 65536.0);
        }
        ostrel_stab_exit(s);
        for (int a = 0; a < 2; ++a) {
            const double ji = jitter(in[a]), jo = jitter(out[a]);
            const double bound = row.max_jitter > 0 ? row.max_jitter : 1.1 * ji;
            EXPECT_LE(jo, bound) << "axis " << a << ": input jitter " << ji << " px, output " << jo;
        }
    }
}

}  // namespace
