// Gyro calibration: its interface (limits, refused input, what a poor fit
// says) and one fit on a small analytic motion, pinned to the bit so that
// x86-64 and 32-bit ARM are seen to agree.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <vector>

#include "ostrel_pipeline.h"

namespace {

// A camera turning about its horizontal and vertical axes by a few
// parabolic waves (hand-held shake, 1.7 to 6.1 Hz), whose rates are triangle
// waves: only +, -, x, / and floor, compiled without contraction, so that
// every platform feeds the calibration the same bits. The picture moves by
// px_per_rad times the angle. The gyro reports the rates on the axes the
// map "-z,x" undoes: horizontal rate on -z, vertical on +x, y idle.
struct Motion {
    double px_per_rad = 1100;
    double offset_us = 0;  // gyro clock minus frame clock
    double scale[2] = {1, 1};
    static double frac(double u) { return u - floor(u); }
    struct Wave {
        double weight, freq, phase;
    };
    Wave waves[3] = {{1.0, 1.7, 0.0}, {0.6, 3.9, 0.16}, {0.4, 6.1, 0.3}};
    double amplitude(int i) const { return scale[i] * (i == 0 ? 0.002 : 0.0015); }
    double angle(int i, double t) const {
        double a = 0;
        for (const Wave &w : waves) {
            const double x = frac(w.freq * t + w.phase * (1 + i));
            a += w.weight * 8 * x * (1 - x);
        }
        return amplitude(i) * a;
    }
    double rate(int i, double t) const {
        double r = 0;
        for (const Wave &w : waves) {
            const double x = frac(w.freq * t + w.phase * (1 + i));
            r += w.weight * w.freq * 8 * (1 - 2 * x);
        }
        return amplitude(i) * r;
    }
};

struct CalibRun {
    ostrel_calib_t c;
    explicit CalibRun(uint32_t frames = 400, uint32_t samples = 4000) {
        const ostrel_calib_config_t cfg{frames, samples, 0, 1920};
        EXPECT_EQ(ostrel_calib_init(&c, &cfg), OSTREL_PIPELINE_OK);
    }
    ~CalibRun() { ostrel_calib_exit(&c); }
    void gyro(const Motion &m, double from_s, double to_s, double hz = 200) {
        for (double t = from_s; t <= to_s; t += 1 / hz) {
            const double r[3] = {m.rate(1, t), 0.0, -m.rate(0, t)};
            ASSERT_EQ(ostrel_calib_add_sample(&c, llround((t + m.offset_us * 1e-6) * 1e6), r), 0);
        }
    }
    void frames(const Motion &m, int n, double fps = 30) {
        for (int k = 0; k < n; ++k) {
            const double t = k / fps, p = (k - 1) / fps;
            const double mo[2] = {m.px_per_rad * (m.angle(0, t) - m.angle(0, p)),
                                  m.px_per_rad * (m.angle(1, t) - m.angle(1, p))};
            ASSERT_EQ(ostrel_calib_add_frame(&c, llround(t * 1e6), mo, 1), 0);
        }
    }
};

TEST(Calibration, InitRefusesBadLimits) {
    struct Row {
        const char *name;
        ostrel_calib_config_t cfg;
        int rc;
    } rows[] = {
        {"one frame", {1, 100, 0, 640}, OSTREL_PIPELINE_E_INVALID},
        {"one sample", {100, 1, 0, 640}, OSTREL_PIPELINE_E_INVALID},
        {"negative search", {100, 100, -1, 640}, OSTREL_PIPELINE_E_INVALID},
        {"search past 10 s", {100, 100, 10000001, 640}, OSTREL_PIPELINE_E_INVALID},
        {"no width", {100, 100, 0, 0}, OSTREL_PIPELINE_E_INVALID},
        {"width past 16 bits", {100, 100, 0, 65536}, OSTREL_PIPELINE_E_INVALID},
        {"smallest run", {2, 2, 0, 1}, OSTREL_PIPELINE_OK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ostrel_calib_t c;
        EXPECT_EQ(ostrel_calib_init(&c, &r.cfg), r.rc);
        if (r.rc == OSTREL_PIPELINE_OK) {
            EXPECT_EQ(c.config.search_us, OSTREL_CALIB_DEFAULT_SEARCH_US);
        }
        ostrel_calib_exit(&c);
        EXPECT_EQ(c.frame_t_us, nullptr);
    }
    ostrel_calib_t c;
    const ostrel_calib_config_t ok{2, 2, 0, 1};
    EXPECT_EQ(ostrel_calib_init(nullptr, &ok), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_calib_init(&c, nullptr), OSTREL_PIPELINE_E_NULL);
    ostrel_calib_exit(nullptr);
}

TEST(Calibration, RefusedInputIsCountedAndChangesNothing) {
    CalibRun run(3, 3);
    ostrel_calib_t &c = run.c;
    const double r[3] = {0.1, 0.2, 0.3}, bad[3] = {0.1, NAN, 0.3}, mo[2] = {1, 2};
    EXPECT_EQ(ostrel_calib_add_sample(&c, 1000, r), 0);
    EXPECT_EQ(ostrel_calib_add_sample(&c, 1000, r), OSTREL_PIPELINE_E_INVALID);  // not newer
    EXPECT_EQ(ostrel_calib_add_sample(&c, 900, r), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_calib_add_sample(&c, 2000, bad), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_calib_add_sample(&c, 2000, nullptr), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_calib_add_sample(&c, 2000, r), 0);
    EXPECT_EQ(ostrel_calib_add_sample(&c, 3000, r), 0);
    EXPECT_EQ(ostrel_calib_add_sample(&c, 4000, r), OSTREL_PIPELINE_E_NO_MEMORY);  // full
    EXPECT_EQ(c.samples, 3u);
    EXPECT_EQ(c.samples_refused, 4u);

    EXPECT_EQ(ostrel_calib_add_frame(&c, 10, mo, 1), 0);
    EXPECT_EQ(ostrel_calib_add_frame(&c, 10, mo, 1), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_calib_add_frame(&c, 20, nullptr, 1), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_calib_add_frame(&c, 20, nullptr, 0), 0);  // unmeasured needs no motion
    const double inf[2] = {INFINITY, 0};
    EXPECT_EQ(ostrel_calib_add_frame(&c, 30, inf, 1), 0);
    EXPECT_EQ(c.measured[2], 0);  // not finite: unmeasured
    EXPECT_EQ(ostrel_calib_add_frame(&c, 40, mo, 1), OSTREL_PIPELINE_E_NO_MEMORY);
    EXPECT_EQ(c.frames, 3u);
    EXPECT_EQ(c.frames_refused, 2u);

    ostrel_calib_t cleared{};
    EXPECT_EQ(ostrel_calib_add_sample(&cleared, 1, r), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_calib_add_frame(&cleared, 1, mo, 1), OSTREL_PIPELINE_E_INVALID);
    ostrel_calib_result_t res;
    EXPECT_EQ(ostrel_calib_solve(&cleared, &res), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_calib_solve(&c, nullptr), OSTREL_PIPELINE_E_NULL);
}

TEST(Calibration, FitsAnalyticMotionToTheBit) {
    Motion m;
    m.offset_us = -23400;
    CalibRun run;
    run.gyro(m, -0.3, 10.3);
    run.frames(m, 300);
    ostrel_calib_result_t r;
    ASSERT_EQ(ostrel_calib_solve(&run.c, &r), OSTREL_PIPELINE_OK) << r.poor_fit;
    EXPECT_EQ(r.axis[0], 2);
    EXPECT_EQ(r.sign[0], -1);
    EXPECT_EQ(r.axis[1], 0);
    EXPECT_EQ(r.sign[1], 1);
    EXPECT_NEAR(r.offset_us, m.offset_us, 100);
    EXPECT_NEAR(r.px_per_rad[0], m.px_per_rad, 0.005 * m.px_per_rad);
    EXPECT_NEAR(r.px_per_rad[1], m.px_per_rad, 0.005 * m.px_per_rad);
    EXPECT_NEAR(r.hfov_deg, 2 * atan(960 / m.px_per_rad) * 180 / M_PI, 0.5);
    EXPECT_GT(r.correlation[0], 0.99);
    EXPECT_GT(r.correlation[1], 0.99);
    EXPECT_EQ(r.frames_used, 299u);
    EXPECT_EQ(r.poor_fit, 0u);
    // The same bits on every platform (double precision, no contraction).
    EXPECT_EQ(r.offset_us, -0x1.6d2a60129d7ebp+14);
    EXPECT_EQ(r.px_per_rad[0], 0x1.1373c8495e6b8p+10);
    EXPECT_EQ(r.px_per_rad[1], 0x1.1230b404c548p+10);
}

TEST(Calibration, PoorFitSaysWhy) {
    struct Row {
        const char *name;
        double gyro_from_s, gyro_to_s, gyro_offset_s;
        int frames;
        double motion_scale;
        uint32_t want;
    } rows[] = {
        {"log before the video", -30, -20, 0, 300, 1, OSTREL_CALIB_NO_OVERLAP},
        {"one sample", 1, 1, 0, 300, 1, OSTREL_CALIB_NO_OVERLAP},
        {"too few frames", -0.3, 10.3, 0, 30, 1, OSTREL_CALIB_TOO_SHORT},
        {"log covers a second", 4, 5, 0, 300, 1, OSTREL_CALIB_TOO_SHORT},
        {"camera nearly still", -0.3, 10.3, 0, 300, 0.02, OSTREL_CALIB_LITTLE_MOTION},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Motion m;
        CalibRun run;
        run.gyro(m, row.gyro_from_s, row.gyro_to_s);
        m.scale[0] = m.scale[1] = row.motion_scale;
        run.frames(m, row.frames);
        ostrel_calib_result_t r;
        EXPECT_EQ(ostrel_calib_solve(&run.c, &r), OSTREL_PIPELINE_E_POOR_FIT);
        EXPECT_TRUE(r.poor_fit & row.want) << r.poor_fit;
    }
    // The gyro moves, the picture does not: rates of a different motion.
    Motion still;
    still.scale[0] = still.scale[1] = 0;
    CalibRun run;
    run.gyro(Motion(), -0.3, 10.3);
    run.frames(still, 300);
    ostrel_calib_result_t r;
    EXPECT_EQ(ostrel_calib_solve(&run.c, &r), OSTREL_PIPELINE_E_POOR_FIT);
    EXPECT_TRUE(r.poor_fit & OSTREL_CALIB_LITTLE_MOTION);
    for (uint32_t bit = 1; bit <= OSTREL_CALIB_AMBIGUOUS; bit <<= 1)
        EXPECT_STRNE(ostrel_calib_poor_fit_text(bit), "unknown reason") << bit;
    EXPECT_STREQ(ostrel_calib_poor_fit_text(0), "");
}

// The offset search ends at +-500 ms: a log just past it fits best at the
// edge, a few milliseconds from the truth, and passes every other test of
// the verdict; only the edge check tells it from a true fit, so such a fit
// is ambiguous (and never used). Just inside the range it is confident.
// The waves here have no near-period of about 0.5 s: the default motion's
// 3.9 and 6.1 Hz waves come back almost in phase after 0.5 s, so that a log
// 520 ms off fits about as well 18 ms off, inside the range, far from the
// edge.
TEST(Calibration, OffsetPastTheSearchEdgeIsAPoorFit) {
    struct Row {
        double offset_ms;
        int rc;
    } rows[] = {{505, OSTREL_PIPELINE_E_POOR_FIT}, {-505, OSTREL_PIPELINE_E_POOR_FIT},
                {520, OSTREL_PIPELINE_E_POOR_FIT}, {-520, OSTREL_PIPELINE_E_POOR_FIT},
                {480, OSTREL_PIPELINE_OK},         {-480, OSTREL_PIPELINE_OK}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.offset_ms);
        Motion m;
        const Motion::Wave aperiodic[3] = {{1.0, 1.1, 0.0}, {0.6, 2.3, 0.16}, {0.4, 5.3, 0.3}};
        std::copy(aperiodic, aperiodic + 3, m.waves);
        m.offset_us = row.offset_ms * 1000;
        CalibRun run;
        run.gyro(m, -0.6, 10.6);
        run.frames(m, 300);
        ostrel_calib_result_t r;
        ASSERT_EQ(ostrel_calib_solve(&run.c, &r), row.rc) << r.poor_fit << " at " << r.offset_us;
        if (row.rc == OSTREL_PIPELINE_OK) {
            EXPECT_NEAR(r.offset_us, m.offset_us, 100);
            continue;
        }
        // The edge is the only reason, and the best found lies on it.
        EXPECT_EQ(r.poor_fit, uint32_t(OSTREL_CALIB_AMBIGUOUS));
        EXPECT_EQ(fabs(r.offset_us), double(OSTREL_CALIB_DEFAULT_SEARCH_US));
    }
}

TEST(Calibration, FieldOfViewAndTheEisGain) {
    // 1920 x 1080 with margins of 192: the EIS's gain is 2642720.0, 40.3 px
    // per degree over a 53-degree lens across 2304 px.
    const double eis = ostrel_calib_eis_px_per_rad(2642720.0f);
    EXPECT_NEAR(eis, 2310.0, 1.0);
    EXPECT_NEAR(ostrel_calib_hfov_from_px_per_rad(eis, 2304), 53.0, 0.01);
    for (double fov : {20.0, 53.0, 72.8, 120.0})
        EXPECT_NEAR(ostrel_calib_hfov_from_px_per_rad(ostrel_calib_px_per_rad_from_hfov(fov, 1920), 1920),
                    fov, 1e-9);
    EXPECT_EQ(ostrel_calib_px_per_rad_from_hfov(0, 1920), 0);
    EXPECT_EQ(ostrel_calib_px_per_rad_from_hfov(180, 1920), 0);
    EXPECT_EQ(ostrel_calib_px_per_rad_from_hfov(NAN, 1920), 0);
    EXPECT_EQ(ostrel_calib_hfov_from_px_per_rad(-5, 1920), 0);

    struct Row {
        int32_t angle;
        double scale;
        int32_t want;
    } rows[] = {
        {1000, 0.677, 677},
        {-1000, 0.677, -677},
        {3, 0.5, 2},
        {-3, 0.5, -2},
        {INT32_MAX, 2.0, INT32_MAX},
        {INT32_MIN, 2.0, INT32_MIN},
        {INT32_MIN, -1.0, INT32_MAX},
        {1000, NAN, 0},
        {1000, INFINITY, 0},
    };
    for (const Row &r : rows)
        EXPECT_EQ(ostrel_calib_scale_angle(r.angle, r.scale), r.want) << r.angle << " x " << r.scale;
}

}  // namespace
