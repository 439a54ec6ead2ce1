// The sub-pixel crop: known fractional shifts of a smooth pattern recovered
// on luma and chroma, whole-pixel positions byte-identical to the integer
// copy, and windows at the frame's edge that read nothing outside it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <tuple>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/resample.h"
#include "ostrel_companion/video.h"

namespace oc = ostrel_companion;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Smooth patterns, one per plane (periods of 11 pixels and more), steep
// enough (up to 20 levels a pixel and more) that a window misplaced by a
// hundredth of a pixel shows.
double luma_at(double x, double y) {
    return 128 + 60 * std::cos(2 * kPi * x / 17.0 + 0.3) + 45 * std::cos(2 * kPi * y / 13.0 + 1.1);
}
double cb_at(double x, double y) {
    return 128 + 55 * std::sin(2 * kPi * (x - y) / 15.0) + 50 * std::cos(2 * kPi * y / 11.0 + 0.4);
}
double cr_at(double x, double y) {
    return 128 + 50 * std::cos(2 * kPi * (2 * x + y) / 23.0 + 0.7) + 50 * std::sin(2 * kPi * x / 13.0);
}

uint8_t level(double v) { return static_cast<uint8_t>(std::lround(std::fmin(std::fmax(v, 0), 255))); }

// The patterns sampled with the window's top-left corner at (sx, sy) luma
// pixels of the frame (0, 0 for the frame itself): luma at (sx + x, sy + y),
// chroma at (sx / 2 + x, sy / 2 + y) of the chroma plane.
oc::Picture render(int w, int h, double sx, double sy) {
    oc::Picture p;
    p.allocate(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) *p.yp(x, y) = level(luma_at(sx + x, sy + y));
    for (int y = 0; y < p.chroma_height(); ++y)
        for (int x = 0; x < p.chroma_width(); ++x) {
            const size_t i = static_cast<size_t>(y) * p.c_stride + x;
            p.u[i] = level(cb_at(sx / 2 + x, sy / 2 + y));
            p.v[i] = level(cr_at(sx / 2 + x, sy / 2 + y));
        }
    return p;
}

oc::Picture noise(int w, int h, unsigned seed) {
    oc::Picture p;
    p.allocate(w, h);
    std::mt19937 rng(seed);
    for (auto *plane : {&p.y, &p.u, &p.v})
        for (auto &b : *plane) b = static_cast<uint8_t>(rng());
    return p;
}

struct Diff {
    int max = 0;
};
Diff diff(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    Diff d;
    for (size_t i = 0; i < a.size(); ++i) d.max = std::max(d.max, std::abs(a[i] - b[i]));
    return d;
}

// A plane of a window against its pattern, sampled at (sx + x, sy + y) of
// the plane: the error's RMS and largest magnitude, and the shift (dx, dy)
// the errors still hold, fitted by least squares along the pattern's
// gradient (out ~ f(sx + dx + x, sy + dy + y)). Rounding noise averages out
// of the fit over the window, so it resolves far less than a level's worth.
struct Fit {
    double rms, max, dx, dy;
};
template <class F>
Fit fit(const std::vector<uint8_t> &plane, int stride, int w, int h, double sx, double sy, F f) {
    double s_ee = 0, max = 0, gxx = 0, gxy = 0, gyy = 0, egx = 0, egy = 0;
    constexpr double d = 1e-3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double px = sx + x, py = sy + y;
            const double e = plane[static_cast<size_t>(y) * stride + x] - f(px, py);
            const double gx = (f(px + d, py) - f(px - d, py)) / (2 * d);
            const double gy = (f(px, py + d) - f(px, py - d)) / (2 * d);
            s_ee += e * e;
            max = std::max(max, std::fabs(e));
            gxx += gx * gx, gxy += gx * gy, gyy += gy * gy, egx += e * gx, egy += e * gy;
        }
    const double det = gxx * gyy - gxy * gxy;
    return {std::sqrt(s_ee / (static_cast<double>(w) * h)), max, (egx * gyy - egy * gxy) / det,
            (egy * gxx - egx * gxy) / det};
}

int32_t q16(double px) { return static_cast<int32_t>(std::lround(px * 65536)); }

TEST(SubpixelCrop, RecoversKnownShiftsOnEveryPlane) {
    const int W = 200, H = 120, w = 160, h = 96;
    const oc::Picture frame = render(W, H, 0, 0);
    oc::SubpixelCropper cropper(W, H, w, h);
    // Fractions on one axis and on both, a half to an eighth of a pixel, at
    // even and odd whole parts (the chroma planes then sit at a further half).
    // Finer ones are taken too, but from an 8-bit input to an 8-bit output a
    // shift shows only where the pattern changes by half a level across it.
    const struct {
        double x, y;
    } cases[] = {{20.25, 12}, {20, 12.5}, {21.75, 13.125}, {3.5, 7.25}, {17.125, 9.875}};
    oc::Picture out;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "window at " << c.x << ", " << c.y);
        cropper.crop(frame, q16(c.x), q16(c.y), &out);
        const int cw = out.chroma_width(), ch = out.chroma_height();
        const Fit planes[] = {fit(out.y, out.y_stride, w, h, c.x, c.y, luma_at),
                              fit(out.u, out.c_stride, cw, ch, c.x / 2, c.y / 2, cb_at),
                              fit(out.v, out.c_stride, cw, ch, c.x / 2, c.y / 2, cr_at)};
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("YUV"[i]);
            // What rounding the input and the output to whole levels costs,
            // a third of a level each, and the filter's own error, small at
            // these periods.
            EXPECT_LT(planes[i].rms, 0.5);
            EXPECT_LT(planes[i].max, 1.5);
            // And no shift left over, to a hundredth of the plane's pixel.
            EXPECT_LT(std::fabs(planes[i].dx), 0.01);
            EXPECT_LT(std::fabs(planes[i].dy), 0.01);
        }
    }
    // A window placed at the integer neighbour instead is far off: the
    // bounds above tell the positions apart.
    cropper.crop(frame, q16(20), q16(12), &out);
    EXPECT_GT(diff(out.y, render(w, h, 20.25, 12).y).max, 1);
}

TEST(SubpixelCrop, WholePixelPositionsAreTheIntegerCopy) {
    const int W = 96, H = 64, w = 80, h = 52;
    const oc::Picture frame = noise(W, H, 7);
    oc::SubpixelCropper cropper(W, H, w, h);
    // Odd corners included (crop_picture's chroma then starts at the even
    // column below), the frame's corners, and fractions that round to whole
    // pixels on the 1/64 grid.
    const struct {
        double x, y;
        int x0, y0;
    } cases[] = {{8, 6, 8, 6},     {9, 5, 9, 5},           {0, 0, 0, 0},
                 {16, 12, 16, 12}, {11.005, 3.995, 11, 4}, {-4, 30, 0, 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "window at " << c.x << ", " << c.y);
        oc::Picture got, want;
        want.allocate(w, h);
        oc::crop_picture(frame, c.x0, c.y0, &want);
        cropper.crop(frame, q16(c.x), q16(c.y), &got);
        EXPECT_EQ(got.y, want.y);
        EXPECT_EQ(got.u, want.u);
        EXPECT_EQ(got.v, want.v);
    }
}

// A window split into many tiles, shared out among threads: each plane is
// still the pattern where the fraction puts it, across every seam (the last
// tile of a row or a column moves back over the one before it, odd sizes
// and rows of more than two tiles), and the same to the byte with one
// thread or several, at the frame's edges too.
TEST(SubpixelCrop, TiledWindowsAreWholeAndTheSameOnAnyThreads) {
    const struct { int W, H, w, h; } sizes[] = {{1700, 1000, 1599, 881}, {3300, 300, 3201, 251}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(testing::Message() << s.W << "x" << s.H << " to " << s.w << "x" << s.h);
        const oc::Picture frame = render(s.W, s.H, 0, 0);
        oc::SubpixelCropper one(s.W, s.H, s.w, s.h),
            three(s.W, s.H, s.w, s.h, oc::SubpixelFilter::Spline36, 3);
        const double far_x = s.W - s.w, far_y = s.H - s.h;
        const struct {
            double x, y;
            bool graded;  // against the pattern (away from the edges, whose pixels taps repeat)
        } at[] = {{far_x / 2 + 0.25, far_y / 2 + 0.625, true},
                  {far_x / 3 + 0.5, far_y / 2, false},
                  {0.75, 0, false},
                  {far_x - 0.375, far_y - 0.125, false}};
        for (const auto &a : at) {
            SCOPED_TRACE(testing::Message() << "window at " << a.x << ", " << a.y);
            oc::Picture want, got;
            one.crop(frame, q16(a.x), q16(a.y), &want);
            three.crop(frame, q16(a.x), q16(a.y), &got);
            EXPECT_TRUE(got.y == want.y && got.u == want.u && got.v == want.v);
            if (!a.graded) continue;
            const int cw = got.chroma_width(), ch = got.chroma_height();
            EXPECT_LT(fit(got.y, got.y_stride, s.w, s.h, a.x, a.y, luma_at).max, 1.5);
            EXPECT_LT(fit(got.u, got.c_stride, cw, ch, a.x / 2, a.y / 2, cb_at).max, 1.5);
            EXPECT_LT(fit(got.v, got.c_stride, cw, ch, a.x / 2, a.y / 2, cr_at).max, 1.5);
        }
    }
}

TEST(SubpixelCrop, PositionsAreClampedAndRoundedToTheGrid) {
    oc::SubpixelCropper cropper(100, 80, 90, 60);
    const struct {
        int32_t x, y, want_x, want_y;
    } cases[] = {
        {q16(2.25), q16(3.5), q16(2.25), q16(3.5)},
        {q16(-0.5), q16(-7), 0, 0},
        {q16(10.25), q16(20.75), q16(10), q16(20)},  // beyond the far edge
        {INT32_MIN, INT32_MAX, 0, q16(20)},
        {q16(1 + 1.0 / 64 - 1.0 / 256), q16(1 + 0.4 / 64), q16(1 + 1.0 / 64), q16(1)},
    };
    for (const auto &c : cases) {
        int32_t x = 0, y = 0;
        cropper.position_used(c.x, c.y, &x, &y);
        EXPECT_EQ(x, c.want_x) << c.x;
        EXPECT_EQ(y, c.want_y) << c.y;
    }
}

// A flat frame inside strides and rows that hold another level: a window at
// any edge, by a fraction, still comes out flat, so no tap read past the
// frame's last column or row, and the edge pixel stands in for those beyond.
TEST(SubpixelCrop, EdgesReadNothingOutsideTheFrame) {
    const struct { int W, H, w, h; } sizes[] = {{64, 48, 48, 36}, {65, 49, 50, 37}, {64, 48, 63, 47}};
    for (const auto &s : sizes) {
        SCOPED_TRACE(testing::Message() << s.W << "x" << s.H << " to " << s.w << "x" << s.h);
        oc::Picture frame;
        frame.width = s.W;
        frame.height = s.H;
        frame.y_stride = s.W + 13;
        frame.c_stride = frame.chroma_width() + 7;
        frame.y.assign(static_cast<size_t>(frame.y_stride) * (s.H + 3), 255);
        frame.u.assign(static_cast<size_t>(frame.c_stride) * (frame.chroma_height() + 2), 255);
        frame.v = frame.u;
        for (int y = 0; y < s.H; ++y)
            for (int x = 0; x < s.W; ++x) *frame.yp(x, y) = 100;
        for (int y = 0; y < frame.chroma_height(); ++y)
            for (int x = 0; x < frame.chroma_width(); ++x) {
                frame.u[static_cast<size_t>(y) * frame.c_stride + x] = 60;
                frame.v[static_cast<size_t>(y) * frame.c_stride + x] = 200;
            }
        oc::SubpixelCropper cropper(s.W, s.H, s.w, s.h);
        const double far_x = s.W - s.w, far_y = s.H - s.h;
        const double xs[] = {0.25, far_x - 0.25, far_x + 3}, ys[] = {0.5, far_y - 0.125, -2};
        for (double x : xs)
            for (double y : ys) {
                oc::Picture out;
                cropper.crop(frame, q16(x), q16(y), &out);
                ASSERT_EQ(out.width, s.w);
                for (int r = 0; r < s.h; ++r)
                    for (int c = 0; c < s.w; ++c) ASSERT_EQ(*out.yp(c, r), 100) << x << "," << y;
                for (uint8_t b : out.u) ASSERT_EQ(b, 60) << x << "," << y;
                for (uint8_t b : out.v) ASSERT_EQ(b, 200) << x << "," << y;
            }
    }
}

TEST(SubpixelCrop, RefusesWindowsAndFramesThatDoNotFit) {
    EXPECT_THROW(oc::SubpixelCropper(100, 80, 101, 60), oc::Error);
    EXPECT_THROW(oc::SubpixelCropper(100, 80, 0, 60), oc::Error);
    oc::SubpixelCropper cropper(100, 80, 90, 60);
    oc::Picture out;
    try {
        cropper.crop(noise(100, 82, 1), 0, 0, &out);
        FAIL() << "a frame of another size was taken";
    } catch (const oc::Error &e) {
        EXPECT_STREQ(e.what(), "sub-pixel crop: a frame of 100x82 where 100x80 was set up");
    }
    oc::Picture short_planes = noise(100, 80, 1);
    short_planes.u.resize(10);
    EXPECT_THROW(cropper.crop(short_planes, q16(0.5), 0, &out), oc::Error);
}

}  // namespace
