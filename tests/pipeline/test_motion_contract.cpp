// The image motion's contract, on every target (host and qemu-arm): settings
// and memory, the first frame and a reset, the sign of motion, roll and zoom
// on pictures warped by a known amount, a mover the fit must reject, frames
// it must refuse to measure, strides, every kernel form alike, and one
// pinned digest of a long run so that x86-64 and 32-bit ARM are seen to give
// the same bits.
//
// The pictures come from an integer generator (hashed value noise, warped by
// bilinear sampling in fixed point), so that every target draws the same
// bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "motion_internal.h"
#include "ostrel/dis.h"
#include "ostrel_pipeline.h"
#include "trace_digest.h"

// The caller library's own copy of the CPU feature switch (see
// cpu_features.h): masking it sends the projections and the tile search to
// their other forms.
#define OSTREL_CPU_NAMESPACE ostrel_pipeline
#include "cpu_features.h"

namespace {

constexpr int kTex = 1024;  // texture side, a power of two

uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u ^ seed * 0xCB1AB31Fu;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    return h ^ (h >> 15);
}

// A textured plane: three octaves of value noise (cells of 32, 8 and 2
// texels), bilinear between hashed lattice values, in integers.
class Texture {
public:
    explicit Texture(uint32_t seed, int contrast = 256) : t_(size_t(kTex) * kTex) {
        for (int y = 0; y < kTex; ++y)
            for (int x = 0; x < kTex; ++x) {
                int v = 0;
                const int cells[3] = {32, 8, 2}, amps[3] = {120, 70, 40};
                for (int o = 0; o < 3; ++o) {
                    const int c = cells[o], gx = x / c, gy = y / c, fx = x % c, fy = y % c;
                    auto g = [&](int i, int j) {
                        return int(hash(uint32_t(i), uint32_t(j), seed + o) & 255) - 128;
                    };
                    const int a = g(gx, gy) * (c - fx) + g(gx + 1, gy) * fx;
                    const int b = g(gx, gy + 1) * (c - fx) + g(gx + 1, gy + 1) * fx;
                    v += amps[o] * ((a * (c - fy) + b * fy) / (c * c)) / 128;
                }
                v = 128 + v * contrast / 256;
                t_[size_t(y) * kTex + x] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    }
    int at(int x, int y) const { return t_[size_t(y & (kTex - 1)) * kTex + (x & (kTex - 1))]; }

private:
    std::vector<uint8_t> t_;
};

// A warp in Q16: frame pixel (x, y) shows texture point m (x - cx, y - cy) + t
// with the centre c of the frame, m = [m00, m01; m10, m11].
struct Warp {
    int64_t m00 = 65536, m01 = 0, m10 = 0, m11 = 65536;
    int64_t tx = 0, ty = 0;
};

// Renders a w x h frame through a warp, bilinear in Q8, optionally with a
// block of another texture (x0, y0, bw, bh) that moves with its own offset.
void render(const Texture &tex, const Warp &wp, int w, int h, std::vector<uint8_t> *out,
            const Texture *block = nullptr, int bx = 0, int by = 0, int bw = 0, int bh = 0, int boff = 0) {
    out->assign(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int64_t dx = 2 * x + 1 - w, dy = 2 * y + 1 - h;  // twice the distance from the centre
            const int64_t u = (wp.m00 * dx + wp.m01 * dy) / 2 + wp.tx,
                          v = (wp.m10 * dx + wp.m11 * dy) / 2 + wp.ty;
            const Texture *t = &tex;
            int64_t su = u, sv = v;
            if (block && x >= bx && x < bx + bw && y >= by && y < by + bh) {
                t = block;
                su = int64_t(x + boff) << 16;
                sv = int64_t(y) << 16;
            }
            const int64_t iu = su >> 16, iv = sv >> 16;  // floor, the texture wraps
            const int fu = int((su >> 8) & 255), fv = int((sv >> 8) & 255);
            const int a = t->at(int(iu), int(iv)) * (256 - fu) + t->at(int(iu) + 1, int(iv)) * fu;
            const int b = t->at(int(iu), int(iv) + 1) * (256 - fu) + t->at(int(iu) + 1, int(iv) + 1) * fu;
            (*out)[size_t(y) * w + x] = uint8_t((a * (256 - fv) + b * fv + 32768) >> 16);
        }
}

Warp translation(double px, double py) {
    Warp w;
    w.tx = int64_t(std::llround(px * 65536));
    w.ty = int64_t(std::llround(py * 65536));
    return w;
}

class Motion {
public:
    explicit Motion(const ostrel_motion_config_t &c) : block_(ostrel_motion_bytes(&c) + 1) {
        // One byte in: the block may start anywhere.
        EXPECT_EQ(ostrel_motion_init(&m_, &c, block_.data() + 1, block_.size() - 1), OSTREL_PIPELINE_OK);
    }
    Motion(int w, int h) : Motion(config(w, h)) {}
    static ostrel_motion_config_t config(int w, int h) {
        ostrel_motion_config_t c{};
        c.width = w;
        c.height = h;
        return c;
    }
    ostrel_motion_result_t push(const std::vector<uint8_t> &plane, int stride) {
        ostrel_motion_result_t r{};
        EXPECT_EQ(ostrel_motion_push(m_, plane.data(), stride, &r), OSTREL_PIPELINE_OK);
        return r;
    }
    ostrel_motion_t *get() { return m_; }

private:
    std::vector<unsigned char> block_;
    ostrel_motion_t *m_ = nullptr;
};

double q16(int32_t v) { return v / 65536.0; }

TEST(MotionContract, SettingsOutOfRangeAreRefused) {
    struct Case {
        const char *name;
        int w, h, bin, tx, ty, max_motion;
    };
    const Case bad[] = {
        {"too small", 31, 100, 0, 0, 0, 0},
        {"too large", 65536, 100, 0, 0, 0, 0},
        {"negative bin", 640, 360, -1, 0, 0, 0},
        {"bin beyond 16", 640, 360, 17, 0, 0, 0},
        {"one tile across", 640, 360, 0, 1, 0, 0},
        {"nine tiles down", 640, 360, 0, 0, 9, 0},
        {"tiles shorter than 16", 100, 64, 0, 8, 0, 0},
        {"negative range", 640, 360, 0, 0, 0, -1},
        {"range beyond the frame", 640, 360, 0, 0, 0, 400},
    };
    std::vector<unsigned char> block(1 << 20);
    for (const Case &c : bad) {
        SCOPED_TRACE(c.name);
        ostrel_motion_config_t cfg{};
        cfg.width = c.w;
        cfg.height = c.h;
        cfg.bin = c.bin;
        cfg.tiles_x = c.tx;
        cfg.tiles_y = c.ty;
        cfg.max_motion = c.max_motion;
        EXPECT_EQ(ostrel_motion_bytes(&cfg), 0u);
        ostrel_motion_t *m = reinterpret_cast<ostrel_motion_t *>(&block);
        EXPECT_EQ(ostrel_motion_init(&m, &cfg, block.data(), block.size()), OSTREL_PIPELINE_E_INVALID);
        EXPECT_EQ(m, nullptr);
    }
    EXPECT_EQ(ostrel_motion_bytes(nullptr), 0u);
    const ostrel_motion_config_t ok = Motion::config(640, 360);
    ostrel_motion_t *m = nullptr;
    EXPECT_EQ(ostrel_motion_init(nullptr, &ok, block.data(), block.size()), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_motion_init(&m, nullptr, block.data(), block.size()), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_motion_init(&m, &ok, nullptr, block.size()), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_motion_init(&m, &ok, block.data(), ostrel_motion_bytes(&ok) - 1),
              OSTREL_PIPELINE_E_NO_MEMORY);
    EXPECT_EQ(m, nullptr);
}

TEST(MotionContract, DefaultGridsFollowTheFrame) {
    struct Case {
        int w, h, bin, tiles_x, tiles_y, range;
    };
    const Case cases[] = {
        {1920, 1080, 2, 8, 6, 90},  // a sixth of 1080 px, in entries of 2 px
        {1280, 720, 2, 8, 6, 60},  {854, 480, 1, 8, 6, 80},
        {320, 180, 1, 8, 4, 30},  // 4 rows of 45: 6 would be shorter than 40
        {480, 854, 1, 6, 8, 80},  // portrait
        {3840, 2160, 4, 8, 6, 90},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        Motion m(c.w, c.h);
        ostrel_motion_layout_t l{};
        ASSERT_EQ(ostrel_motion_get_layout(m.get(), &l), OSTREL_PIPELINE_OK);
        EXPECT_EQ(l.bin, c.bin);
        EXPECT_EQ(l.tiles_x, c.tiles_x);
        EXPECT_EQ(l.tiles_y, c.tiles_y);
        EXPECT_EQ(l.range, c.range);
        EXPECT_EQ(l.x[0], 0);
        EXPECT_EQ(l.x[l.tiles_x], c.w / c.bin);
        EXPECT_EQ(l.y[l.tiles_y], c.h / c.bin);
        for (int j = 0; j < l.tiles_x; ++j) EXPECT_GE(l.x[j + 1] - l.x[j], 16);
        for (int i = 0; i < l.tiles_y; ++i) EXPECT_GE(l.y[i + 1] - l.y[i], 16);
    }
}

TEST(MotionContract, FirstFrameResetAndNullArguments) {
    const int w = 320, h = 192;
    const Texture tex(1);
    std::vector<uint8_t> a, b;
    render(tex, translation(100, 100), w, h, &a);
    render(tex, translation(102, 99), w, h, &b);
    Motion m(w, h);
    EXPECT_EQ(m.push(a, w).status, OSTREL_MOTION_FIRST_FRAME);
    EXPECT_EQ(m.push(b, w).status, OSTREL_MOTION_MEASURED);
    ASSERT_EQ(ostrel_motion_reset(m.get()), OSTREL_PIPELINE_OK);
    const ostrel_motion_result_t first = m.push(a, w);
    EXPECT_EQ(first.status, OSTREL_MOTION_FIRST_FRAME);
    EXPECT_EQ(first.motion_q16[0], 0);
    EXPECT_EQ(first.confidence_q16, 0);

    // Null arguments change nothing: the next frame still measures against a.
    ostrel_motion_result_t r{};
    EXPECT_EQ(ostrel_motion_push(nullptr, b.data(), w, &r), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_motion_push(m.get(), nullptr, w, &r), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_motion_push(m.get(), b.data(), w, nullptr), OSTREL_PIPELINE_E_NULL);
    const ostrel_motion_result_t again = m.push(b, w);
    EXPECT_EQ(again.status, OSTREL_MOTION_MEASURED);
    EXPECT_NEAR(q16(again.motion_q16[0]), 2.0, 0.1);
    EXPECT_NEAR(q16(again.motion_q16[1]), -1.0, 0.1);
    EXPECT_EQ(ostrel_motion_reset(nullptr), OSTREL_PIPELINE_E_NULL);
    ostrel_motion_layout_t l;
    EXPECT_EQ(ostrel_motion_get_layout(nullptr, &l), OSTREL_PIPELINE_E_NULL);
    int32_t s[2], wt[2];
    EXPECT_EQ(ostrel_motion_tile(m.get(), 0, s, wt), OSTREL_PIPELINE_OK);
    EXPECT_EQ(ostrel_motion_tile(m.get(), 8 * 4, s, wt), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_motion_tile(m.get(), 0, nullptr, wt), OSTREL_PIPELINE_E_NULL);
    EXPECT_STREQ(ostrel_motion_status_text(OSTREL_MOTION_NO_TEXTURE),
                 "too few tiles with a pattern to match");
    EXPECT_STREQ(ostrel_motion_status_text(99), "unknown status");
}

// The camera moves by (cx, cy): frame 1 shows the texture from (cx, cy)
// further on, so the picture moved by -(cx, cy) and the camera's motion, the
// library's sign, is +(cx, cy).
TEST(MotionContract, SubPixelTranslationInTheCamerasSign) {
    const int w = 640, h = 360;
    const Texture tex(2);
    // Motion across a band brings new content into its projection, which
    // blurs the measurement along the band: larger steps get more room.
    const double steps[][3] = {{0.25, 0, 0.02},    {-0.5, 0.75, 0.02},  {3.4, -2.6, 0.03},
                               {-17.8, 9.1, 0.15}, {41.3, -23.7, 0.15}, {0, 0, 0.01}};
    for (const auto &st : steps) {
        SCOPED_TRACE(std::to_string(st[0]) + ", " + std::to_string(st[1]));
        std::vector<uint8_t> a, b;
        render(tex, translation(300, 200), w, h, &a);
        render(tex, translation(300 + st[0], 200 + st[1]), w, h, &b);
        Motion m(w, h);
        m.push(a, w);
        const ostrel_motion_result_t r = m.push(b, w);
        ASSERT_EQ(r.status, OSTREL_MOTION_MEASURED);
        EXPECT_NEAR(q16(r.motion_q16[0]), st[0], st[2]);
        EXPECT_NEAR(q16(r.motion_q16[1]), st[1], st[2]);
        EXPECT_NEAR(q16(r.roll_q16), 0.0, 2e-4);
        EXPECT_NEAR(q16(r.zoom_q16), 0.0, 2e-4);
        EXPECT_GT(q16(r.confidence_q16), 0.8);
        EXPECT_GE(r.inliers, r.observations * 9 / 10);
    }
}

// Frame 1 is frame 0 rotated and scaled about the centre: a point p of frame
// 1 shows the texture at c + s R(a) (p - c) + t, where frame 0 showed it at
// c + (p - c) + t. So the background of frame 1 was at (1 + zoom) R(roll)
// (p - c) + c in frame 0 with zoom = s - 1 and roll = a.
TEST(MotionContract, RollAndZoomWithTheirSigns) {
    const int w = 640, h = 360;
    const Texture tex(3);
    const double cases[][2] = {{0.01, 0.0}, {-0.006, 0.0}, {0.0, -0.008}, {0.0, 0.01}, {0.004, -0.005}};
    for (const auto &c : cases) {
        const double roll = c[0], zoom = c[1];
        SCOPED_TRACE("roll " + std::to_string(roll) + " zoom " + std::to_string(zoom));
        Warp w0 = translation(500, 500), w1 = w0;
        const double s = 1 + zoom;
        w1.m00 = std::llround(65536 * s * std::cos(roll));
        w1.m01 = std::llround(-65536 * s * std::sin(roll));
        w1.m10 = std::llround(65536 * s * std::sin(roll));
        w1.m11 = w1.m00;
        std::vector<uint8_t> a, b;
        render(tex, w0, w, h, &a);
        render(tex, w1, w, h, &b);
        Motion m(w, h);
        m.push(a, w);
        const ostrel_motion_result_t r = m.push(b, w);
        ASSERT_EQ(r.status, OSTREL_MOTION_MEASURED);
        EXPECT_NEAR(q16(r.roll_q16), roll, 3e-4);
        EXPECT_NEAR(q16(r.zoom_q16), zoom, 3e-4);
        EXPECT_NEAR(q16(r.motion_q16[0]), 0.0, 0.1);
        EXPECT_NEAR(q16(r.motion_q16[1]), 0.0, 0.1);
    }
}

// Frame k of a camera turning about its vertical axis by yaw[k] radians,
// through a pinhole of focal length f pixels, over the texture laid on the
// plane it faced at yaw 0 (f 0: a flat picture, the texture slid by w yaw
// pixels). Bilinear, in doubles.
void render_turn(const Texture &tex, double f, double yaw, int w, int h, std::vector<uint8_t> *out) {
    out->assign(size_t(w) * h, 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x + 0.5 - 0.5 * w, dy = y + 0.5 - 0.5 * h;
            double u, v;
            if (f > 0) {
                const double X = dx * std::cos(yaw) + f * std::sin(yaw),
                             Z = f * std::cos(yaw) - dx * std::sin(yaw);
                u = f * X / Z;
                v = f * dy / Z;
            } else {
                u = dx + w * yaw;
                v = dy;
            }
            u += 300;
            v += 400;
            const double fu = std::floor(u), fv = std::floor(v);
            const int iu = int(fu), iv = int(fv);
            const double au = u - fu, av = v - fv;
            const double top = tex.at(iu, iv) * (1 - au) + tex.at(iu + 1, iv) * au;
            const double bot = tex.at(iu, iv + 1) * (1 - au) + tex.at(iu + 1, iv + 1) * au;
            (*out)[size_t(y) * w + x] = uint8_t(std::lround(top * (1 - av) + bot * av));
        }
}

// A steady turn through a lens about as wide as a phone's (a focal length
// of the width: the frame's edges move by a quarter more than its centre)
// spreads the tiles of one background by several pixels; once the fast
// frames have shown the lens, the tiles are brought back to the centre's
// motion and agree again. A flat picture sliding as fast teaches no lens.
TEST(MotionContract, AWideLensTurnIsMeasuredAtTheCentre) {
    const int w = 640, h = 360, frames = 20;
    const Texture tex(9);
    for (const double f : {double(w), 0.0}) {
        // 30 px a frame at the centre.
        const double step = f > 0 ? std::atan(30.0 / f) : 30.0 / w;
        SCOPED_TRACE(f > 0 ? "wide lens" : "flat picture");
        Motion m(w, h);
        std::vector<uint8_t> pic;
        double early = 0, late = 0;
        uint32_t late_inliers = 0, late_obs = 0;
        for (int k = 0; k < frames; ++k) {
            render_turn(tex, f, k * step, w, h, &pic);
            const ostrel_motion_result_t r = m.push(pic, w);
            if (k == 0) continue;
            ASSERT_EQ(r.status, OSTREL_MOTION_MEASURED) << "frame " << k;
            // The centre of frame k showed the direction yaw[k], which frame
            // k - 1 showed f tan(step) to the right of its centre.
            const double truth = 30.0;
            const double e = std::fabs(q16(r.motion_q16[0]) - truth) + std::fabs(q16(r.motion_q16[1]));
            if (k <= 3) early += e / 3;
            if (k > frames - 8) {
                late += e / 7;
                late_inliers += r.inliers;
                late_obs += r.observations;
            }
        }
        printf("%s: error of frames 1-3 %.3f px, of the last 7 %.3f px, %u of %u tile axes agree\n",
               f > 0 ? "wide lens" : "flat picture", early, late, late_inliers, late_obs);
        EXPECT_LT(late, f > 0 ? 0.3 : 0.1);
        if (f > 0) {
            EXPECT_LT(late, 0.5 * early);
        }
        EXPECT_GE(late_inliers, late_obs * 8 / 10);
    }
}

// A block of another texture, a fifth of the frame, slides 9 px right (the
// camera's sign: -9) while the
// background moves by (-2.3, 1.6): the background wins, and the tiles inside
// the block are rejected.
TEST(MotionContract, AMoverIsRejected) {
    const int w = 640, h = 360, bx = 240, by = 90, bw = 240, bh = 180;
    const Texture tex(4), other(5);
    std::vector<uint8_t> a, b;
    render(tex, translation(200, 300), w, h, &a, &other, bx, by, bw, bh, 0);
    render(tex, translation(197.7, 301.6), w, h, &b, &other, bx, by, bw, bh, -9);
    Motion m(w, h);
    m.push(a, w);
    const ostrel_motion_result_t r = m.push(b, w);
    ASSERT_EQ(r.status, OSTREL_MOTION_MEASURED);
    EXPECT_NEAR(q16(r.motion_q16[0]), -2.3, 0.08);
    EXPECT_NEAR(q16(r.motion_q16[1]), 1.6, 0.08);
    ostrel_motion_layout_t l;
    ASSERT_EQ(ostrel_motion_get_layout(m.get(), &l), OSTREL_PIPELINE_OK);
    int inside = 0;
    for (int i = 0; i < l.tiles_y; ++i)
        for (int j = 0; j < l.tiles_x; ++j) {
            const bool in = l.x[j] >= bx && l.x[j + 1] <= bx + bw && l.y[i] >= by && l.y[i + 1] <= by + bh;
            if (!in) continue;
            ++inside;
            const int t = i * l.tiles_x + j;
            EXPECT_EQ((r.inlier_x >> t) & 1, 0u) << "tile " << t;
            int32_t s[2], wt[2];
            ASSERT_EQ(ostrel_motion_tile(m.get(), uint32_t(t), s, wt), OSTREL_PIPELINE_OK);
            if (wt[0] > 0) {
                EXPECT_NEAR(q16(s[0]), -9.0, 0.5) << "tile " << t;
            }
        }
    EXPECT_GE(inside, 4);
    // The mover is a rival group: the confidence says so.
    EXPECT_LT(q16(r.confidence_q16), 0.95);
}

TEST(MotionContract, FramesItCannotMeasure) {
    const int w = 320, h = 192;
    Motion flat(w, h), unrelated(w, h);
    const std::vector<uint8_t> grey(size_t(w) * h, 90);
    flat.push(grey, w);
    const ostrel_motion_result_t f = flat.push(grey, w);
    EXPECT_EQ(f.status, OSTREL_MOTION_NO_TEXTURE);
    EXPECT_EQ(f.observations, 0u);
    EXPECT_EQ(f.motion_q16[0], 0);
    // Two unrelated pictures: whatever tiles match by chance do not agree.
    std::vector<uint8_t> a, b;
    render(Texture(6), translation(0, 0), w, h, &a);
    render(Texture(7), translation(0, 0), w, h, &b);
    unrelated.push(a, w);
    const ostrel_motion_result_t u = unrelated.push(b, w);
    EXPECT_NE(u.status, OSTREL_MOTION_MEASURED);
    EXPECT_EQ(u.confidence_q16, 0);
}

TEST(MotionContract, StridesPaddedAndBottomUp) {
    const int w = 352, h = 200, pad = 13;
    const Texture tex(8);
    std::vector<uint8_t> a, b;
    render(tex, translation(50, 60), w, h, &a);
    render(tex, translation(53.5, 58.25), w, h, &b);
    Motion plain(w, h), padded(w, h), flipped(w, h);
    plain.push(a, w);
    const ostrel_motion_result_t want = plain.push(b, w);
    auto with_pad = [&](const std::vector<uint8_t> &p) {
        std::vector<uint8_t> q(size_t(w + pad) * h, 255);
        for (int y = 0; y < h; ++y) memcpy(&q[size_t(y) * (w + pad)], &p[size_t(y) * w], size_t(w));
        return q;
    };
    padded.push(with_pad(a), w + pad);
    const ostrel_motion_result_t got = padded.push(with_pad(b), w + pad);
    EXPECT_EQ(memcmp(&want, &got, sizeof want), 0);
    // Bottom-up: the rows in reverse order in memory, the last row first.
    auto reversed = [&](const std::vector<uint8_t> &p) {
        std::vector<uint8_t> q(p.size());
        for (int y = 0; y < h; ++y) memcpy(&q[size_t(h - 1 - y) * w], &p[size_t(y) * w], size_t(w));
        return q;
    };
    const std::vector<uint8_t> ra = reversed(a), rb = reversed(b);
    ostrel_motion_result_t r{};
    ASSERT_EQ(ostrel_motion_push(flipped.get(), ra.data() + size_t(h - 1) * w, -w, &r), OSTREL_PIPELINE_OK);
    ASSERT_EQ(ostrel_motion_push(flipped.get(), rb.data() + size_t(h - 1) * w, -w, &r), OSTREL_PIPELINE_OK);
    EXPECT_EQ(memcmp(&want, &r, sizeof want), 0);
}

// The session's one pass: the projections of a window and the tiles from one
// read give what ostrel_proj_compute and ostrel_motion_push give apart, to
// the bit, with every form, on windows whose edges fall inside tiles and
// off the kernels' blocks; a window the pass cannot take is refused and
// reads nothing.
TEST(MotionContract, OnePassGivesTheWindowsProjectionsAndTheTilesOfTwo) {
    struct Case {
        int w, h, x, y, ww, wh, bin;  // frame, window (ww or wh 0: the fine layout)
    };
    const Case cases[] = {
        {1920, 1080, 0, 0, 0, 0, 1},  // the session's 1080p window: 1344x1024 at (288, 28)
        {1280, 720, 0, 0, 0, 0, 1},  // the whole frame at full resolution
        {1300, 560, 10, 4, 1250, 500, 2},  // edges off every block, binned by 2
        {1100, 600, 2, 0, 960, 600, 3},  // an odd factor of the window
    };
    const uint32_t masks[] = {0, ostrel_pipeline::CPU_AVX2, ostrel_pipeline::CPU_ALL};
    const Texture tex(12);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        ostrel_proj_layout_t l{};
        ASSERT_EQ(c.ww ? ostrel_proj_plan_window(c.w, c.h, c.x, c.y, c.ww, c.wh, c.bin, &l)
                       : ostrel_proj_plan_fine(c.w, c.h, &l),
                  OSTREL_PIPELINE_OK);
        std::vector<std::vector<uint8_t>> frames(3);
        for (int k = 0; k < 3; ++k)
            render(tex, translation(40 + 7.5 * k, 30 - 4.25 * k), c.w, c.h, &frames[k]);
        for (uint32_t mask : masks) {
            ostrel_pipeline::cpu_mask_features(mask);
            Motion apart(c.w, c.h), one(c.w, c.h);
            ASSERT_TRUE(ostrel_pipeline::motion_window_fits(one.get(), &l));
            std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l));
            for (int k = 0; k < 3; ++k) {
                std::vector<int32_t> want(DIS_PROJ_BUF_LEN, -7), got(DIS_PROJ_BUF_LEN, -7);
                ASSERT_EQ(ostrel_proj_compute(&l, frames[k].data(), c.w, scratch.data(), scratch.size(),
                                              want.data()),
                          OSTREL_PIPELINE_OK);
                const ostrel_motion_result_t a = apart.push(frames[k], c.w);
                ASSERT_EQ(ostrel_pipeline::motion_project_with_window(one.get(), frames[k].data(), c.w, &l,
                                                                      scratch.data(), scratch.size(),
                                                                      got.data()),
                          OSTREL_PIPELINE_OK);
                ostrel_motion_result_t b{};
                ASSERT_EQ(ostrel_pipeline::motion_measure(one.get(), &b), OSTREL_PIPELINE_OK);
                EXPECT_TRUE(want == got) << "mask " << mask << ", frame " << k;
                EXPECT_EQ(memcmp(&a, &b, sizeof a), 0) << "mask " << mask << ", frame " << k;
                if (k > 0) {
                    EXPECT_EQ(b.status, OSTREL_MOTION_MEASURED);
                }
            }
        }
        ostrel_pipeline::cpu_mask_features(0);
    }
    // Refused: odd edges, a window past the tiles' binned area, another
    // frame's layout, an odd binning factor of the tiles, too little scratch.
    Motion m(1920, 1080), odd(1500, 1100);
    ostrel_motion_config_t c3 = Motion::config(1920, 1080);
    c3.bin = 3;
    Motion three(c3);
    ostrel_proj_layout_t bad{}, fine{}, other{};
    ASSERT_EQ(ostrel_proj_plan_fine(1920, 1080, &fine), OSTREL_PIPELINE_OK);
    ASSERT_EQ(ostrel_proj_plan_window(1920, 1080, 3, 4, 1300, 1000, 1, &bad), OSTREL_PIPELINE_OK);
    EXPECT_FALSE(ostrel_pipeline::motion_window_fits(m.get(), &bad));
    ASSERT_EQ(ostrel_proj_plan_window(1500, 1100, 0, 0, 1344, 1024, 1, &other), OSTREL_PIPELINE_OK);
    EXPECT_FALSE(ostrel_pipeline::motion_window_fits(m.get(), &other));
    // 1500 / 2 = 750 entries of 2 px: the window's last column, 1499, lies past them.
    ASSERT_EQ(ostrel_proj_plan_window(1500, 1100, 156, 0, 1344, 1024, 1, &other), OSTREL_PIPELINE_OK);
    EXPECT_FALSE(ostrel_pipeline::motion_window_fits(odd.get(), &other));
    EXPECT_FALSE(ostrel_pipeline::motion_window_fits(three.get(), &fine));
    EXPECT_TRUE(ostrel_pipeline::motion_window_fits(m.get(), &fine));
    std::vector<uint8_t> plane(size_t(1920) * 1080, 1);
    std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&fine));
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN, -7);
    EXPECT_EQ(ostrel_pipeline::motion_project_with_window(m.get(), plane.data(), 1920, &bad, scratch.data(),
                                                          scratch.size(), buf.data()),
              OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_pipeline::motion_project_with_window(m.get(), plane.data(), 1920, &fine, scratch.data(),
                                                          scratch.size() - 1, buf.data()),
              OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_pipeline::motion_project_with_window(m.get(), plane.data(), 1920, &fine, scratch.data(),
                                                          scratch.size(), nullptr),
              OSTREL_PIPELINE_E_NULL);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](int32_t v) { return v == -7; }));
    // Nothing was read: the first frame is still to come.
    EXPECT_EQ(m.push(plane, 1920).status, OSTREL_MOTION_FIRST_FRAME);
}

// A shaking camera over a long run, folded into one digest: every form of
// the kernels (all features shown, AVX2 hidden, everything hidden) gives the
// same bits, and so does every target (the digest was recorded on x86-64).
uint64_t run_digest(int bin, int *measured) {
    const int w = 480, h = 272;
    const Texture tex(9), other(10);
    ostrel_motion_config_t c = Motion::config(w, h);
    c.bin = bin;
    Motion m(c);
    trace::Fnv hash;
    uint32_t state = 12345;
    double cam[2] = {300, 300};
    for (int k = 0; k < 40; ++k) {
        state = state * 1664525u + 1013904223u;
        cam[0] += int(state >> 24) / 16.0 - 8.0;
        cam[1] += int((state >> 16) & 255) / 32.0 - 4.0;
        std::vector<uint8_t> p;
        render(tex, translation(cam[0], cam[1]), w, h, &p, &other, 40 + 4 * k, 60, 120, 100, 3 * k);
        const ostrel_motion_result_t r = m.push(p, w);
        *measured += r.status == OSTREL_MOTION_MEASURED;
        const int32_t words[] = {r.status,
                                 r.motion_q16[0],
                                 r.motion_q16[1],
                                 r.roll_q16,
                                 r.zoom_q16,
                                 r.confidence_q16,
                                 r.residual_q16,
                                 int32_t(r.inliers),
                                 int32_t(r.observations),
                                 int32_t(r.inlier_x),
                                 int32_t(r.inlier_x >> 32),
                                 int32_t(r.inlier_y),
                                 int32_t(r.inlier_y >> 32)};
        for (int32_t v : words) hash.add(v);
    }
    return hash.h;
}

TEST(MotionContract, EveryFormAndTargetGivesThePinnedBits) {
    const uint32_t masks[] = {0, ostrel_pipeline::CPU_AVX2, ostrel_pipeline::CPU_ALL};
    const struct {
        int bin;
        uint64_t digest;
    } pinned[] = {{1, 0x9e76e6d7b2ae8a3cull}, {2, 0xf23c2e0c3534cf7eull}, {3, 0x80ff5755e6df3291ull}};
    for (const auto &p : pinned) {
        SCOPED_TRACE("bin " + std::to_string(p.bin));
        for (uint32_t mask : masks) {
            ostrel_pipeline::cpu_mask_features(mask);
            int measured = 0;
            const uint64_t d = run_digest(p.bin, &measured);
            ostrel_pipeline::cpu_mask_features(0);
            EXPECT_EQ(d, p.digest) << std::hex << "mask " << mask << ": 0x" << d;
            // A digest of frames it could not measure would pin little.
            EXPECT_GE(measured, 36);
        }
    }
}

}  // namespace
