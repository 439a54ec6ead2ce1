// The stabiliser session on the paths users take: the layout it chooses,
// binned frames (motion, offsets and the re-measure of a rejected frame in
// pixels), dense and holed gyro streams, the two threads, calibration on
// request, the checks of its set-up, and one pinned digest of a long run
// that must come out the same on x86-64 and under 32-bit ARM.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "ostrel_pipeline.h"
#include "trace_digest.h"

namespace {

// A textured canvas, not periodic: random values on a grid of 5 pixels with
// bilinear steps in between (the same on every target).
std::vector<uint8_t> canvas(int w, int h, uint64_t seed) {
    const int g = 5, gw = w / g + 2;
    trace::Rng rng{seed};
    std::vector<uint8_t> grid(static_cast<size_t>(gw) * (h / g + 2));
    for (auto &v : grid) v = static_cast<uint8_t>(30 + rng.next() % 200);
    std::vector<uint8_t> c(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int gx = x / g, gy = y / g, fx = x % g, fy = y % g;
            auto at = [&](int i, int j) { return int(grid[static_cast<size_t>(j) * gw + i]); };
            const int top = at(gx, gy) * (g - fx) + at(gx + 1, gy) * fx;
            const int bottom = at(gx, gy + 1) * (g - fx) + at(gx + 1, gy + 1) * fx;
            c[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>((top * (g - fy) + bottom * fy) / (g * g));
        }
    return c;
}

ostrel_stab_config_t image_config(int w, int h) {
    ostrel_stab_config_t c{};
    c.width = w;
    c.height = h;
    c.margin_x = w / 10;
    c.margin_y = h / 10;
    c.frame_period_us = 1e6 / 30;
    c.mode = OSTREL_STAB_MODE_IMAGE;
    return c;
}

// One session, released at the end of the scope.
struct Session {
    ostrel_stab_t *s = nullptr;
    explicit Session(const ostrel_stab_config_t &c) {
        EXPECT_EQ(ostrel_stab_init(&s, &c), OSTREL_PIPELINE_OK);
    }
    ~Session() { ostrel_stab_exit(s); }
    std::vector<ostrel_stab_window_t> frame(const uint8_t *luma, ptrdiff_t stride, int64_t t_us) {
        ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
        uint32_t n = 0;
        EXPECT_EQ(ostrel_stab_push_frame(s, luma, stride, t_us, w, OSTREL_STAB_MAX_READY, &n),
                  OSTREL_PIPELINE_OK);
        return std::vector<ostrel_stab_window_t>(w, w + n);
    }
    std::vector<ostrel_stab_window_t> drain() {
        std::vector<ostrel_stab_window_t> all;
        ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
        for (uint32_t n = 1; n > 0;) {
            EXPECT_EQ(ostrel_stab_drain(s, w, OSTREL_STAB_MAX_READY, &n), OSTREL_PIPELINE_OK);
            all.insert(all.end(), w, w + n);
        }
        return all;
    }
};

TEST(Session, LayoutIsFullResolutionWhereTheLimitsAllow) {
    struct Row {
        int w, h;
        int x, y, bin;
        unsigned cols, rows;
    } rows[] = {
        {320, 180, 0, 0, 1, 320, 180},  // the small hand-held clip
        {800, 600, 0, 0, 1, 800, 600},  // a phone clip: not binned by 2
        {1344, 1024, 0, 0, 1, 1344, 1024},  // exactly the limits
        {1920, 1080, 288, 28, 1, 1344, 1024},  // 1080p: a central window, 1-pixel steps
        {1080, 1920, 0, 0, 2, 540, 960},  // portrait: a window would span too little
        {3840, 2160, 576, 56, 2, 1344, 1024},  // 4K: bins of 2 over a 2688x2048 window
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        Session s(image_config(r.w, r.h));
        ostrel_stab_info_t info;
        ASSERT_EQ(ostrel_stab_get_info(s.s, &info), OSTREL_PIPELINE_OK);
        const ostrel_proj_layout_t &l = info.layout;
        EXPECT_EQ(l.x, r.x);
        EXPECT_EQ(l.y, r.y);
        EXPECT_EQ(l.bin, r.bin);
        EXPECT_EQ(l.cols, r.cols);
        EXPECT_EQ(l.rows, r.rows);
    }
}

TEST(Session, BinnedFramesReportMotionOffsetsAndReMeasuresInPixels) {
    struct Row {
        const char *name;
        int width, height, bin;  // bin 0: the session's own choice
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
        ostrel_stab_config_t cfg = image_config(row.width, row.height);
        cfg.bin = row.bin;
        Session s(cfg);
        ostrel_stab_info_t info;
        ostrel_stab_get_info(s.s, &info);
        ASSERT_EQ(info.layout.bin, b);
        // The window walks in whole entries (b pixels) every frame, so that
        // the true motion is known in pixels: +s moves the picture by -s,
        // which the stabiliser reports as +s. The repeated steps make the
        // DIS's coherence test reject some frames, which the session must
        // measure again in pixels, not in entries.
        const int steps[][2] = {{0, 0},   {3, -2}, {-2, 3}, {4, 1},  {-3, -3}, {2, 2}, {-4, 2}, {3, -1},
                                {-1, -4}, {2, 3},  {-3, 1}, {1, -2}, {0, 0},   {0, 0}, {3, 3},  {3, 3}};
        int wx = 0, wy = 0, exact = 0, moving = 0;
        int64_t t = 0;
        for (const auto &st : steps) {
            wx += st[0] * b;
            wy += st[1] * b;
            const uint8_t *frame = &c[static_cast<size_t>(pad + wy) * cw + pad + wx];
            const std::vector<ostrel_stab_window_t> ws = s.frame(frame, cw, t += 33333);
            ASSERT_EQ(ws.size(), 1u);
            const ostrel_stab_window_t &w = ws[0];
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(w.dis_motion[i] % b, 0);
                EXPECT_EQ(w.dis_offset[i] % b, 0);
            }
            if (w.flags & OSTREL_STAB_REJECTED) {
                // The re-measured axes equal the true motion in pixels.
                for (int i = 0; i < 2; ++i)
                    if (w.dis_motion[i] == 0 && st[i] != 0) {
                        EXPECT_EQ(w.remeasured_px[i], st[i] * b) << i;
                    }
            }
            const int32_t *m = (w.flags & OSTREL_STAB_REMEASURED) ? w.remeasured_px : w.dis_motion;
            if (st[0] || st[1]) {
                ++moving;
                exact += m[0] == st[0] * b && m[1] == st[1] * b;
            }
        }
        EXPECT_GE(exact, moving - 1) << exact << " of " << moving;
    }
}

// A gyro stream of rates r(t) sampled every period_us over [0, span_us],
// skipping [hole_from, hole_to), pushed the way a file feeds the session:
// everything up to the first sample at or past each frame's time.
struct Stream {
    int64_t period_us, span_us, hole_from = -1, hole_to = -1;
    std::function<double(double)> rate = [](double) { return 0.5; };
    std::vector<std::pair<int64_t, double>> samples() const {
        std::vector<std::pair<int64_t, double>> v;
        for (int64_t t = 0; t <= span_us; t += period_us)
            if (t < hole_from || t >= hole_to) v.push_back({t, rate(t / 1e6)});
        return v;
    }
};

ostrel_stab_config_t gyro_config(double gyro_period_us) {
    ostrel_stab_config_t c = image_config(640, 360);
    c.mode = OSTREL_STAB_MODE_GYRO;
    c.gyro_period_us = gyro_period_us;
    c.gyro_axis[0] = 1;  // y turns the picture horizontally
    c.gyro_axis[1] = 0;
    c.gyro_sign[0] = 1;
    c.gyro_sign[1] = -1;
    return c;
}

// Frames k = 1.. at k * 33.3 ms, each after the samples up to its time.
std::vector<ostrel_stab_window_t> run_gyro(Session &s, const Stream &st, int frames) {
    const auto samples = st.samples();
    size_t next = 0;
    std::vector<ostrel_stab_window_t> out;
    for (int k = 1; k <= frames; ++k) {
        const int64_t t = k * 1000000LL / 30;
        while (!ostrel_stab_gyro_reached(s.s, t)) {
            if (next == samples.size()) {
                ostrel_stab_gyro_end(s.s);
                break;
            }
            const double r[3] = {samples[next].second, -2 * samples[next].second, 0};
            EXPECT_EQ(ostrel_stab_push_gyro(s.s, samples[next].first, r), OSTREL_PIPELINE_OK);
            ++next;
        }
        for (const auto &w : s.frame(nullptr, 0, t)) out.push_back(w);
    }
    for (const auto &w : s.drain()) out.push_back(w);
    return out;
}

TEST(Session, AKilohertzStreamIsAveragedInRatesAndTimes) {
    // 1 kHz against 30 frames a second: 33 samples a frame, more than 32, so
    // runs of two are averaged into one sample at their mean time with their
    // mean rate. A ramp shows both: the sum would double the angle, and a
    // sample kept at its first time would shift it by half a millisecond.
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
        Session s(gyro_config(1000));
        ostrel_stab_info_t info;
        ostrel_stab_get_info(s.s, &info);
        ASSERT_EQ(info.gyro_thinning, 2);
        Stream st{1000, 1500000};
        st.rate = row.rate;
        const auto ws = run_gyro(s, st, 40);
        ASSERT_EQ(ws.size(), 40u);
        for (int k = 2; k <= 40; ++k) {
            const ostrel_stab_window_t &w = ws[static_cast<size_t>(k - 1)];
            const int64_t a = (k - 1) * 1000000LL / 30, b = k * 1000000LL / 30;
            ASSERT_TRUE(w.flags & OSTREL_STAB_GYRO_COVERED) << k;
            ASSERT_GE(w.gyro_samples, 17u);
            ASSERT_LE(w.gyro_samples, 20u);
            const double want = row.angle(a / 1e6, b / 1e6) * 65536.0;
            EXPECT_NEAR(w.gyro_angle_q16[0], want, 24.0) << "frame " << k;
            EXPECT_NEAR(w.gyro_angle_q16[1], -2 * want, 48.0) << "frame " << k;
            // The axis map: word 0 is +y, word 1 is -x.
            EXPECT_EQ(w.image_angle_q16[0], w.gyro_angle_q16[1]);
            EXPECT_EQ(w.image_angle_q16[1], -w.gyro_angle_q16[0]);
        }
    }
}

TEST(Session, FramesInAHoleOfTheStreamGetNoRotation) {
    struct Row {
        const char *name;
        Stream stream;
        uint32_t gaps;
        int first_in_gap, last_in_gap;  // frames k expected in a gap (none: first > last)
    } rows[] = {
        {"one_second_hole", {5000, 3000000, 1000000, 2000000}, 1, 30, 60},
        {"two_samples_over_3_2_s", {3200000, 3200000}, 1, 1, 90},
        {"ten_hertz_is_sparse_not_a_hole", {100000, 3200000}, 0, 1, 0},
        {"jitter_of_one_lost_sample", {5000, 3000000, 1000000, 1005000}, 0, 1, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Session s(gyro_config(static_cast<double>(row.stream.period_us)));
        const auto ws = run_gyro(s, row.stream, 90);
        ostrel_stab_info_t info;
        ostrel_stab_get_info(s.s, &info);
        EXPECT_EQ(info.gyro_gaps, row.gaps);
        ASSERT_EQ(ws.size(), 90u);
        for (int k = 2; k <= 90; ++k) {
            const ostrel_stab_window_t &w = ws[static_cast<size_t>(k - 1)];
            const bool want = k >= row.first_in_gap && k <= row.last_in_gap;
            EXPECT_EQ((w.flags & OSTREL_STAB_GYRO_GAP) != 0, want) << "frame " << k;
            if (want) {
                EXPECT_FALSE(w.flags & OSTREL_STAB_GYRO_COVERED) << "frame " << k;
                EXPECT_EQ(w.gyro_angle_q16[0], 0) << "frame " << k;
                EXPECT_TRUE(w.flags & OSTREL_STAB_UNMEASURED) << "frame " << k;
            } else {
                EXPECT_TRUE(w.flags & OSTREL_STAB_GYRO_COVERED) << "frame " << k;
                EXPECT_NEAR(w.gyro_angle_q16[0], 0.5 / 30 * 65536.0, 4.0) << "frame " << k;
            }
        }
    }
}

// A shaking camera seen by both roads: a canvas walked by a sinusoid and a
// gyro stream whose rotation predicts it (y rotation moves the picture
// horizontally at the EIS's own gain, so no scale is needed).
struct ShakeClip {
    static constexpr int kW = 320, kH = 180, kPad = 40;
    std::vector<uint8_t> c = canvas(kW + 2 * kPad, kH + 2 * kPad, 11);
    // The picture's shift at frame k (fractional k: between frames).
    static double shift_x(double k) { return 12.0 * std::sin(2 * M_PI * 1.7 * k / 30.0); }
    static double shift_y(double k) { return 8.0 * std::sin(2 * M_PI * 1.1 * k / 30.0 + 1.0); }
    // Their rates, pixels a second.
    static double rate_x(double k) { return 12.0 * 2 * M_PI * 1.7 * std::cos(2 * M_PI * 1.7 * k / 30.0); }
    static double rate_y(double k) {
        return 8.0 * 2 * M_PI * 1.1 * std::cos(2 * M_PI * 1.1 * k / 30.0 + 1.0);
    }
    const uint8_t *frame(int k) const {
        const int dx = static_cast<int>(std::lround(shift_x(k)));
        const int dy = static_cast<int>(std::lround(shift_y(k)));
        return &c[static_cast<size_t>(kPad + dy) * (kW + 2 * kPad) + kPad + dx];
    }
    static ptrdiff_t stride() { return kW + 2 * kPad; }
};

// Feeds `frames` frames from two threads, the sensor's pushing 200 Hz
// samples in real order with no regard for the frames, and returns the
// digest of every window field.
// Feeds `frames` frames, the 200 Hz samples from a sensor thread of their
// own (or interleaved on one thread), and returns the digest of every window
// field. The sensor runs up to 20 ms ahead of the camera, as a real one
// delivers samples while the next frame is exposed.
uint64_t two_thread_run(const ostrel_stab_config_t &cfg, const ShakeClip &clip, int frames, bool threads) {
    // Every field; without the tiles' image motion, the fields before theirs
    // (the tiles' are constants then, and the digest pinned below predates
    // them).
    const size_t words =
        (cfg.image_motion ? sizeof(ostrel_stab_window_t) : offsetof(ostrel_stab_window_t, tiles_status)) / 4;
    Session s(cfg);
    std::atomic<int64_t> camera_at{0};
    int64_t t_sensor = 0;
    const int64_t end_us = (frames + 2) * 33333LL;
    auto sense_until = [&](int64_t until) {
        for (; t_sensor <= until && t_sensor <= end_us; t_sensor += 5000) {
            const double r[3] = {0.01 * std::sin(t_sensor / 1e5),
                                 0.3 * std::cos(2 * M_PI * 1.7 * t_sensor / 1e6), 0};
            ostrel_stab_push_gyro(s.s, t_sensor, r);
        }
        if (t_sensor > end_us) ostrel_stab_gyro_end(s.s);
    };
    std::thread th;
    if (threads)
        th = std::thread([&]() {
            while (t_sensor <= end_us) {
                const int64_t until = camera_at.load(std::memory_order_acquire) + 20000;
                if (t_sensor > until) {
                    std::this_thread::yield();
                    continue;
                }
                sense_until(until);
            }
        });
    trace::Fnv h;
    auto add = [&](const std::vector<ostrel_stab_window_t> &ws) {
        for (const auto &w : ws) {
            const int32_t *p = reinterpret_cast<const int32_t *>(&w);
            for (size_t i = 0; i < words; ++i) h.add(p[i]);
        }
    };
    for (int k = 0; k < frames; ++k) {
        const int64_t t = (k + 1) * 33333LL;
        camera_at.store(t, std::memory_order_release);
        if (threads) {
            // The frame arrives after its exposure: the sample past its
            // end is there.
            while (!ostrel_stab_gyro_reached(s.s, t)) std::this_thread::yield();
        } else {
            sense_until(t + 20000);
        }
        add(s.frame(clip.frame(k), ShakeClip::stride(), t));
    }
    camera_at.store(end_us + 40000, std::memory_order_release);
    if (th.joinable()) th.join();
    add(s.drain());
    return h.h;
}

TEST(Session, TwoThreadsGiveTheSameWindowsAsOneAndAPinnedDigest) {
    const ShakeClip clip;
    ostrel_stab_config_t cfg = image_config(ShakeClip::kW, ShakeClip::kH);
    cfg.mode = OSTREL_STAB_MODE_BOTH;
    cfg.gyro_period_us = 5000;
    cfg.gyro_axis[0] = 1;
    cfg.gyro_axis[1] = 0;
    cfg.gyro_sign[0] = 1;
    cfg.gyro_sign[1] = -1;
    cfg.lookahead = 7;
    const uint64_t one = two_thread_run(cfg, clip, 300, false);
    const uint64_t two = two_thread_run(cfg, clip, 300, true);
    EXPECT_EQ(one, two);
    // The same on x86-64 and 32-bit ARM, every kernel form.
    EXPECT_EQ(one, 0xecda0cee845e0678ull) << std::hex << one;
}

TEST(Session, TheTilesImageMotionGivesThePinnedBitsToo) {
    const ShakeClip clip;
    ostrel_stab_config_t cfg = image_config(ShakeClip::kW, ShakeClip::kH);
    cfg.image_motion = OSTREL_STAB_IMAGE_MOTION_TILES;
    cfg.subpixel_motion = 1;
    cfg.lookahead = 7;
    const uint64_t d = two_thread_run(cfg, clip, 300, false);
    // The same on x86-64 and 32-bit ARM.
    EXPECT_EQ(d, 0x3ac4992187dda151ull) << std::hex << d;
}

// With the tiles' image motion beside the DIS, the library's own road is
// the same to the bit (its motion, offsets, re-measures, the library path's
// windows); the planner gets the tiles' motion where they measure, and the
// DIS's where they cannot (a flat picture).
TEST(Session, TheTilesFeedThePlannerAndLeaveTheLibrarysRoadAlone) {
    const ShakeClip clip;
    const std::vector<uint8_t> flat(static_cast<size_t>(ShakeClip::kW) * ShakeClip::kH, 90);
    auto run = [&](int32_t image_motion) {
        ostrel_stab_config_t cfg = image_config(ShakeClip::kW, ShakeClip::kH);
        cfg.path = OSTREL_STAB_PATH_LIBRARY;
        cfg.subpixel_motion = 1;
        cfg.image_motion = image_motion;
        Session s(cfg);
        std::vector<ostrel_stab_window_t> all;
        for (int k = 0; k < 60; ++k) {
            // Frames 40 to 44 are flat: nothing to match.
            const bool blank = k >= 40 && k < 45;
            const std::vector<ostrel_stab_window_t> ws =
                s.frame(blank ? flat.data() : clip.frame(k), blank ? ShakeClip::kW : ShakeClip::stride(),
                        (k + 1) * 33333LL);
            all.insert(all.end(), ws.begin(), ws.end());
        }
        return all;
    };
    const std::vector<ostrel_stab_window_t> dis = run(OSTREL_STAB_IMAGE_MOTION_DIS),
                                            tiles = run(OSTREL_STAB_IMAGE_MOTION_TILES);
    ASSERT_EQ(dis.size(), 60u);
    ASSERT_EQ(tiles.size(), 60u);
    int measured = 0;
    for (size_t k = 0; k < dis.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        const ostrel_stab_window_t &a = dis[k], &b = tiles[k];
        EXPECT_EQ(a.tiles_status, -1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(a.dis_motion[i], b.dis_motion[i]);
            EXPECT_EQ(a.dis_offset[i], b.dis_offset[i]);
            EXPECT_EQ(a.remeasured_px[i], b.remeasured_px[i]);
            EXPECT_EQ(a.library_offset[i], b.library_offset[i]);
            EXPECT_EQ(a.crop_q16[i], b.crop_q16[i]);
        }
        EXPECT_EQ(a.crop_x, b.crop_x);
        EXPECT_EQ(a.crop_y, b.crop_y);
        if (k == 0) {
            EXPECT_EQ(b.tiles_status, OSTREL_MOTION_FIRST_FRAME);
        } else if (b.tiles_status == OSTREL_MOTION_MEASURED) {
            ++measured;
            EXPECT_EQ(b.motion_q16[0], b.tiles_motion_q16[0]);
            EXPECT_EQ(b.motion_q16[1], b.tiles_motion_q16[1]);
            // The picture moves by whole pixels here: the tiles see them.
            const double truth[2] = {double(std::lround(ShakeClip::shift_x(double(k))) -
                                            std::lround(ShakeClip::shift_x(double(k) - 1))),
                                     double(std::lround(ShakeClip::shift_y(double(k))) -
                                            std::lround(ShakeClip::shift_y(double(k) - 1)))};
            EXPECT_NEAR(b.tiles_motion_q16[0] / 65536.0, truth[0], 0.1);
            EXPECT_NEAR(b.tiles_motion_q16[1] / 65536.0, truth[1], 0.1);
        } else {
            // Flat frames (and the first after them): the DIS's motion.
            EXPECT_GE(k, 40u);
            EXPECT_LE(k, 45u);
            EXPECT_EQ(b.motion_q16[0], a.motion_q16[0]);
            EXPECT_EQ(b.motion_q16[1], a.motion_q16[1]);
        }
    }
    EXPECT_GE(measured, 52);
}

// At 720p the session reads each frame once for the DIS's projections and
// the tiles': the DIS's road is the same to the bit as without the tiles,
// and the tiles' measurement the same as a record of their own gives.
TEST(Session, OneReadOfEachFrameServesTheDisAndTheTilesAlike) {
    const int w = 1280, h = 720, pad = 24;
    const std::vector<uint8_t> c = canvas(w + 2 * pad, h + 2 * pad, 5);
    const ptrdiff_t stride = w + 2 * pad;
    auto frame = [&](int k) {
        const int dx = static_cast<int>(std::lround(9 * std::sin(k * 0.9))), dy = (k * 7) % 11 - 5;
        return &c[static_cast<size_t>(pad + dy) * stride + pad + dx];
    };
    // One session at a time in a process.
    auto run = [&](int32_t image_motion) {
        ostrel_stab_config_t cfg = image_config(w, h);
        cfg.path = OSTREL_STAB_PATH_LIBRARY;
        cfg.subpixel_motion = 1;
        cfg.image_motion = image_motion;
        Session s(cfg);
        std::vector<ostrel_stab_window_t> all;
        for (int k = 0; k < 12; ++k) {
            const std::vector<ostrel_stab_window_t> ws = s.frame(frame(k), stride, (k + 1) * 33333LL);
            all.insert(all.end(), ws.begin(), ws.end());
        }
        return all;
    };
    const std::vector<ostrel_stab_window_t> a = run(OSTREL_STAB_IMAGE_MOTION_DIS),
                                            b = run(OSTREL_STAB_IMAGE_MOTION_TILES);
    ostrel_motion_config_t mc{};
    mc.width = w;
    mc.height = h;
    std::vector<unsigned char> block(ostrel_motion_bytes(&mc));
    ostrel_motion_t *m = nullptr;
    ASSERT_EQ(ostrel_motion_init(&m, &mc, block.data(), block.size()), OSTREL_PIPELINE_OK);
    std::vector<ostrel_motion_result_t> own(12);
    for (int k = 0; k < 12; ++k)
        ASSERT_EQ(ostrel_motion_push(m, frame(k), stride, &own[k]), OSTREL_PIPELINE_OK);
    ASSERT_EQ(a.size(), 12u);
    ASSERT_EQ(b.size(), 12u);
    int measured = 0;
    for (size_t k = 0; k < a.size(); ++k) {
        SCOPED_TRACE("frame " + std::to_string(k));
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(a[k].dis_motion[i], b[k].dis_motion[i]);
            EXPECT_EQ(a[k].dis_offset[i], b[k].dis_offset[i]);
            EXPECT_EQ(a[k].remeasured_px[i], b[k].remeasured_px[i]);
            EXPECT_EQ(b[k].tiles_motion_q16[i], own[k].motion_q16[i]);
        }
        EXPECT_EQ(a[k].flags, b[k].flags);
        EXPECT_EQ(b[k].tiles_status, own[k].status);
        EXPECT_EQ(b[k].tiles_roll_q16, own[k].roll_q16);
        EXPECT_EQ(b[k].tiles_zoom_q16, own[k].zoom_q16);
        EXPECT_EQ(b[k].tiles_confidence_q16, own[k].confidence_q16);
        measured += b[k].tiles_status == OSTREL_MOTION_MEASURED;
    }
    EXPECT_GE(measured, 10);
}

TEST(Session, AHealthyStreamLogsNothingAtErrorPriority) {
    const ShakeClip clip;
    ostrel_stab_config_t cfg = image_config(ShakeClip::kW, ShakeClip::kH);
    cfg.mode = OSTREL_STAB_MODE_BOTH;
    cfg.gyro_period_us = 5000;
    cfg.gyro_axis[0] = 1;
    cfg.gyro_sign[0] = 1;
    cfg.gyro_sign[1] = -1;
    ostrel_test::LogCapture log;
    two_thread_run(cfg, clip, 60, true);
    for (const auto &l : log.lines())
        EXPECT_NE(l.message.find("Setting time offset"), std::string::npos) << l.tag << ": " << l.message;
}

TEST(Session, CalibratesFromItsFirstFramesAndCropsAlongTheGyroOnAGoodFit) {
    const ShakeClip clip;
    struct Row {
        const char *name;
        double gyro_scale;  // 0: a gyro that does not see the shake
        bool good;
    } rows[] = {{"matching_gyro", 1.0, true}, {"unrelated_gyro", 0.0, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ostrel_stab_config_t cfg = image_config(ShakeClip::kW, ShakeClip::kH);
        cfg.mode = OSTREL_STAB_MODE_BOTH;
        cfg.gyro_period_us = 5000;
        cfg.calibrate_frames = 120;
        Session s(cfg);
        const double px_per_rad = 300.0;
        size_t gyro_frames = 0, frames = 0;
        int64_t t_gyro = 0;
        trace::Rng rng{5};
        auto count = [&](const std::vector<ostrel_stab_window_t> &ws) {
            for (const auto &w : ws) {
                ++frames;
                if (w.flags & OSTREL_STAB_GYRO_ROAD) ++gyro_frames;
            }
        };
        for (int k = 0; k < 200; ++k) {
            const int64_t t = (k + 1) * 33333LL;
            // Frame k shows the picture shifted by shift(k); the gyro, 8 ms
            // late, turns by the shift's rate over the gain: about y for the
            // horizontal, about x for the vertical, each with the sign that
            // makes the image motion (the shift negated) gain times angle.
            for (; t_gyro <= t + 40000; t_gyro += 5000) {
                const double k_at = (t_gyro - 8000) / 33333.0 - 1;  // in frames
                const double noise = (static_cast<double>(rng.next() % 1000) / 1000.0 - 0.5) * 0.02;
                const double r[3] = {row.gyro_scale * ShakeClip::rate_y(k_at) / px_per_rad + noise,
                                     -row.gyro_scale * ShakeClip::rate_x(k_at) / px_per_rad + noise, 0};
                ostrel_stab_push_gyro(s.s, t_gyro, r);
            }
            count(s.frame(clip.frame(k), ShakeClip::stride(), t));
        }
        count(s.drain());
        ostrel_stab_info_t info;
        ostrel_stab_get_info(s.s, &info);
        EXPECT_EQ(frames, 200u);
        if (row.good) {
            ASSERT_EQ(info.calibration_status, OSTREL_PIPELINE_OK) << info.calibration.poor_fit;
            EXPECT_EQ(info.calibration.axis[0], 1);
            EXPECT_EQ(info.calibration.sign[0], -1);
            EXPECT_EQ(info.calibration.axis[1], 0);
            EXPECT_EQ(info.calibration.sign[1], 1);
            EXPECT_NEAR(info.calibration.offset_us, 8000, 1500);
            EXPECT_NEAR(info.calibration.px_per_rad[0], px_per_rad, 30.0);
            // From the frame that solves it on: the first whose samples
            // reach 500 ms (the offset search) past the last calibration
            // frame, the 134th here (samples run 40 ms ahead of the frames).
            EXPECT_EQ(gyro_frames, 67u);
        } else {
            EXPECT_EQ(info.calibration_status, OSTREL_PIPELINE_E_POOR_FIT);
            EXPECT_EQ(gyro_frames, 0u);
        }
    }
}

TEST(Session, RefusesWhatItCannotRun) {
    struct Row {
        const char *name;
        std::function<void(ostrel_stab_config_t &)> change;
    } rows[] = {
        {"no_pixels", [](ostrel_stab_config_t &c) { c.width = 0; }},
        {"margins_eat_the_frame", [](ostrel_stab_config_t &c) { c.margin_x = c.width / 2; }},
        {"negative_margin", [](ostrel_stab_config_t &c) { c.margin_y = -1; }},
        {"no_frame_rate", [](ostrel_stab_config_t &c) { c.frame_period_us = 0; }},
        {"nan_frame_period", [](ostrel_stab_config_t &c) { c.frame_period_us = NAN; }},
        {"unknown_mode", [](ostrel_stab_config_t &c) { c.mode = 9; }},
        {"lookahead_31", [](ostrel_stab_config_t &c) { c.lookahead = 31; }},
        {"same_gyro_axis_twice",
         [](ostrel_stab_config_t &c) {
             c.mode = OSTREL_STAB_MODE_GYRO;
             c.gyro_sign[0] = c.gyro_sign[1] = 1;
         }},
        {"calibration_without_a_rate",
         [](ostrel_stab_config_t &c) {
             c.mode = OSTREL_STAB_MODE_BOTH;
             c.gyro_axis[1] = 1;
             c.gyro_sign[0] = c.gyro_sign[1] = 1;
             c.calibrate_frames = 100;
         }},
        {"calibration_in_image_mode",
         [](ostrel_stab_config_t &c) {
             c.calibrate_frames = 100;
             c.gyro_period_us = 5000;
         }},
        {"unknown_image_motion", [](ostrel_stab_config_t &c) { c.image_motion = 2; }},
        {"tiles_on_a_frame_too_small_for_their_grid",
         [](ostrel_stab_config_t &c) {
             c.width = c.height = 24;
             c.margin_x = c.margin_y = 2;
             c.image_motion = OSTREL_STAB_IMAGE_MOTION_TILES;
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ostrel_stab_config_t c = image_config(640, 360);
        row.change(c);
        ostrel_stab_t *s = reinterpret_cast<ostrel_stab_t *>(1);
        EXPECT_EQ(ostrel_stab_init(&s, &c), OSTREL_PIPELINE_E_INVALID);
        EXPECT_EQ(s, nullptr);
    }
    ostrel_stab_config_t c = image_config(640, 360);
    EXPECT_EQ(ostrel_stab_init(nullptr, &c), OSTREL_PIPELINE_E_NULL);
    // One session at a time in a process.
    Session first(c);
    ostrel_stab_t *second = nullptr;
    EXPECT_EQ(ostrel_stab_init(&second, &c), OSTREL_PIPELINE_E_BUSY);
    EXPECT_EQ(second, nullptr);
    // Frames in time order, with room for every window they can release.
    const std::vector<uint8_t> pic(640 * 360, 128);
    ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
    uint32_t n = 7;
    EXPECT_EQ(ostrel_stab_push_frame(first.s, nullptr, 640, 0, w, OSTREL_STAB_MAX_READY, &n),
              OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_stab_push_frame(first.s, pic.data(), 640, 0, w, 1, &n), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_stab_push_frame(first.s, pic.data(), 640, 10, w, OSTREL_STAB_MAX_READY, &n),
              OSTREL_PIPELINE_OK);
    EXPECT_EQ(ostrel_stab_push_frame(first.s, pic.data(), 640, 10, w, OSTREL_STAB_MAX_READY, &n),
              OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(n, 0u);
    // No gyro road: samples are refused and counted.
    const double r[3] = {0, 0, 0};
    EXPECT_EQ(ostrel_stab_push_gyro(first.s, 0, r), OSTREL_PIPELINE_E_INVALID);
}

}  // namespace
