// The companion's per-frame drivers on the paths users take, which the small
// end-to-end clips never reach: frames large enough to be binned (motion and
// offsets in pixels are the stabiliser's entries times the factor), gyro
// logs dense enough to be averaged, holes in a log, and colour planes that
// differ from each other.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/gyro_road.h"

namespace oc = ostrel_companion;

namespace {

// A textured canvas, not periodic: random values on a grid of 5 pixels with
// bilinear steps in between.
std::vector<uint8_t> canvas(int w, int h, unsigned seed) {
    const int g = 5, gw = w / g + 2;
    std::mt19937 rng(seed);
    std::vector<uint8_t> grid(static_cast<size_t>(gw) * (h / g + 2));
    for (auto &v : grid) v = static_cast<uint8_t>(30 + rng() % 200);
    std::vector<uint8_t> c(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int gx = x / g, gy = y / g, fx = x % g, fy = y % g;
            auto at = [&](int i, int j) { return int(grid[static_cast<size_t>(j) * gw + i]); };
            const int top = at(gx, gy) * (g - fx) + at(gx + 1, gy) * fx;
            const int bottom = at(gx, gy + 1) * (g - fx) + at(gx + 1, gy + 1) * fx;
            c[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((top * (g - fy) + bottom * fy) / (g * g));
        }
    return c;
}

TEST(DisDriver, BinnedFramesReportMotionAndOffsetsInPixels) {
    struct Row {
        const char *name;
        int width, height, bin;  // bin 0: the driver's own choice
        int expect_bin;
    } rows[] = {
        {"720p_binned_by_2", 1280, 720, 2, 2},
        {"720p_binned_by_4", 1280, 720, 4, 4},
        {"4k_default", 3840, 2160, 0, 2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const int b = row.expect_bin, pad = 24 * b;
        const int cw = row.width + 2 * pad, ch = row.height + 2 * pad;
        const std::vector<uint8_t> c = canvas(cw, ch, 7);
        oc::DisSettings s;
        s.width = row.width;
        s.height = row.height;
        s.margin_x = row.width / 10;
        s.margin_y = row.height / 10;
        s.bin = row.bin;
        oc::DisDriver dis(s);
        ASSERT_EQ(dis.layout().bin, b);
        // The window walks in whole entries (b pixels) every frame, so that
        // the true motion is known in pixels: +s moves the picture by -s,
        // which the stabiliser reports as +s.
        const int steps[][2] = {{0, 0}, {3, -2}, {-2, 3}, {4, 1}, {-3, -3}, {2, 2}, {-4, 2},
                                {3, -1}, {-1, -4}, {2, 3}, {-3, 1}, {1, -2}};
        int wx = 0, wy = 0, exact = 0, moving = 0;
        for (const auto &st : steps) {
            wx += st[0] * b;
            wy += st[1] * b;
            const uint8_t *frame = &c[static_cast<size_t>(pad + wy) * cw + pad + wx];
            const oc::DisResult r = dis.step(frame, cw);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(r.motion_px[i], r.motion[i] * b);
                EXPECT_EQ(r.offset_px[i], r.offset[i] * b);
            }
            if (st[0] || st[1]) {
                ++moving;
                exact += r.motion_px[0] == st[0] * b && r.motion_px[1] == st[1] * b;
            }
        }
        // The coherence test may hold back a frame or two after the start.
        EXPECT_GE(exact, moving - 3) << exact << " of " << moving;
    }
}

// The road over a log made of rates r(t) sampled every period_us from 0 to
// span_us, skipping the hole [hole_from, hole_to).
struct LogShape {
    int64_t period_us, span_us, hole_from = -1, hole_to = -1;
};

oc::GyroLog make_log(const LogShape &shape, const std::function<double(double)> &rate) {
    oc::GyroLog log;
    log.path = "log.csv";
    log.format = "csv";
    for (int64_t t = 0; t <= shape.span_us; t += shape.period_us) {
        if (t >= shape.hole_from && t < shape.hole_to) continue;
        oc::GyroSample s;
        s.t_us = t;
        s.rate[0] = rate(t / 1e6);
        s.rate[1] = -2 * rate(t / 1e6);
        s.rate[2] = 0;
        log.samples.push_back(s);
    }
    return log;
}

TEST(GyroRoad, AKilohertzLogIsAveragedInRatesAndTimes) {
    // 1 kHz against 30 frames a second: 33 samples a frame, more than the
    // road's 32, so runs of two are averaged into one sample at their mean
    // time with their mean rate. A ramp shows both: the sum would double
    // the angle, and a sample kept at its first time would shift it by half
    // a millisecond of the ramp (about 100 Q16 units here).
    const double slope = 100.0;  // rad/s per second
    struct Row {
        const char *name;
        std::function<double(double)> rate;
        std::function<double(double, double)> angle;  // integral over [a, b]
    } rows[] = {
        {"constant", [](double) { return 0.75; }, [](double a, double b) { return 0.75 * (b - a); }},
        {"ramp", [&](double t) { return slope * t; },
         [&](double a, double b) { return slope * (b * b - a * a) / 2; }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const oc::GyroLog log = make_log({1000, 1500000}, row.rate);
        oc::GyroRoadSettings rs;
        rs.frame_period_us = 1e6 / 30;
        oc::GyroRoad road(log, rs);
        ASSERT_EQ(road.thinning(), 2);
        EXPECT_TRUE(road.gaps().empty());
        for (int k = 1; k < 40; ++k) {
            const int64_t a = 100000 + (k - 1) * 33333, b = a + 33333;
            const oc::FrameGyro g = road.frame(a, b);
            ASSERT_TRUE(g.covered) << k;
            ASSERT_GE(g.samples, 17u);
            ASSERT_LE(g.samples, 20u);
            const double want = row.angle(a / 1e6, b / 1e6) * 65536.0;
            EXPECT_NEAR(g.angles.x, want, 24.0) << "frame " << k;
            EXPECT_NEAR(g.angles.y, -2 * want, 48.0) << "frame " << k;
        }
    }
}

TEST(GyroRoad, FramesInAHoleOfTheLogGetNoRotationAndAreCounted) {
    struct Row {
        const char *name;
        LogShape log;
        size_t gaps;
        // Frames k (interval from 33.3 ms before to frame k's time, k * 33.3 ms)
        // expected in a gap: [first, last], or none when first > last.
        int first_in_gap, last_in_gap;
    } rows[] = {
        {"one_second_hole", {5000, 3000000, 1000000, 2000000}, 1, 30, 60},
        {"two_samples_over_3_2_s", {3200000, 3200000}, 1, 1, 90},
        {"ten_hertz_is_sparse_not_a_hole", {100000, 3200000}, 0, 1, 0},
        {"jitter_of_one_lost_sample", {5000, 3000000, 1000000, 1005000}, 0, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const oc::GyroLog log = make_log(row.log, [](double) { return 0.5; });
        oc::GyroRoadSettings rs;
        rs.frame_period_us = 1e6 / 30;
        oc::GyroRoad road(log, rs);
        EXPECT_EQ(road.gaps().size(), row.gaps);
        for (int k = 1; k <= 90; ++k) {
            const int64_t t = k * 1000000LL / 30, t_prev = (k - 1) * 1000000LL / 30;
            const oc::FrameGyro g = road.frame(t_prev, t);
            const bool want = k >= row.first_in_gap && k <= row.last_in_gap;
            EXPECT_EQ(g.in_gap, want) << "frame " << k;
            if (want) {
                EXPECT_FALSE(g.covered) << "frame " << k;
                EXPECT_EQ(g.angles.x, 0) << "frame " << k;
                EXPECT_EQ(g.image_angle[0], 0) << "frame " << k;
                EXPECT_EQ(g.image_angle[1], 0) << "frame " << k;
            } else {
                EXPECT_TRUE(g.covered) << "frame " << k;
                EXPECT_NEAR(g.angles.x, 0.5 * (t - t_prev) / 1e6 * 65536.0, 4.0) << "frame " << k;
            }
        }
    }
}

// A picture whose three planes differ everywhere, from one another and from
// place to place.
oc::Picture planes(int w, int h) {
    oc::Picture p;
    p.allocate(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) *p.yp(x, y) = static_cast<uint8_t>((x * 3 + y * 7) & 0xFF);
    for (int y = 0; y < p.chroma_height(); ++y)
        for (int x = 0; x < p.chroma_width(); ++x) {
            p.u[static_cast<size_t>(y) * p.c_stride + x] = static_cast<uint8_t>(16 + (x + 2 * y) % 100);
            p.v[static_cast<size_t>(y) * p.c_stride + x] = static_cast<uint8_t>(240 - (3 * x + y) % 90);
        }
    return p;
}

TEST(Crop, EachColourPlaneComesFromItsOwnPlane) {
    const oc::Picture in = planes(96, 64);
    struct Row {
        const char *name;
        int x0, y0;
    } rows[] = {{"centre", 8, 6}, {"corner", 0, 0}, {"odd_origin", 9, 5}, {"far_corner", 16, 12}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        oc::Picture out;
        out.allocate(80, 52);
        oc::crop_picture(in, row.x0, row.y0, &out);
        const int cx = row.x0 / 2, cy = row.y0 / 2;
        for (int y = 0; y < out.chroma_height(); ++y)
            for (int x = 0; x < out.chroma_width(); ++x) {
                const size_t o = static_cast<size_t>(y) * out.c_stride + x;
                const size_t i = static_cast<size_t>(cy + y) * in.c_stride + cx + x;
                ASSERT_EQ(out.u[o], in.u[i]) << x << "," << y;
                ASSERT_EQ(out.v[o], in.v[i]) << x << "," << y;
            }
        EXPECT_EQ(*out.yp(5, 7), *in.yp(row.x0 + 5, row.y0 + 7));

        // The side-by-side view keeps them apart too: the input on the left
        // from its own planes.
        oc::Picture sbs;
        oc::side_by_side(in, row.x0, row.y0, out, &sbs);
        for (int y = 0; y < in.chroma_height(); ++y)
            for (int x = 0; x < in.chroma_width(); ++x) {
                const size_t o = static_cast<size_t>(y) * sbs.c_stride + x;
                const size_t i = static_cast<size_t>(y) * in.c_stride + x;
                ASSERT_EQ(sbs.u[o], in.u[i]) << x << "," << y;
                ASSERT_EQ(sbs.v[o], in.v[i]) << x << "," << y;
            }
    }
}

}  // namespace
