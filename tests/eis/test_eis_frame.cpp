// The EIS lifecycle and the per-frame path, from the exported interface.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "eis/eis_internal.h"
#include "internal/ostrel_arith.h"
#include "ostrel/eis.h"
#include "trace_digest.h"

using namespace ostrel;

namespace {

constexpr unsigned char kFill = 0x5A;

eis_context_t dirty_context() {
    eis_context_t ctx;
    memset(&ctx, kFill, sizeof ctx);
    return ctx;
}

bool bytes_are(const void *p, size_t n, unsigned char v) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != v) return false;
    return true;
}

TEST(EisInit, StatusGainsAndDefaults) {
    struct Row {
        const char *name;
        eis_config_t cfg;
        int32_t status;
        float gain;  // both axes; 0.0 for a rejected configuration
    } rows[] = {
        {"1080p", {192, 108, 1920, 1080}, 0, 2642720.0f},
        {"no horizontal margin", {0, 108, 1920, 1080}, 0, 2202268.0f},
        {"largest margins", {32767, 32767, 1920, 1080}, 0, -1.0f},
        {"zero width", {192, 108, 0, 1080}, 5, 0.0f},
        {"margin_x 32768", {32768, 108, 1920, 1080}, 5, 0.0f},
        {"margin_y 65535", {192, 65535, 1920, 1080}, 5, 0.0f},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        eis_context_t ctx = dirty_context();
        EXPECT_EQ(eis_init(&r.cfg, &ctx), r.status);
        if (r.gain >= 0.0f) {
            EXPECT_EQ(ctx.gain_x, r.gain);
            EXPECT_EQ(ctx.gain_y, r.gain);
        } else {
            EXPECT_GT(ctx.gain_x, 0.0f);
        }
        // The defaults are written whatever the status.
        EXPECT_EQ(ctx.frame_count, 0u);
        EXPECT_EQ(ctx.margin_x, r.cfg.margin_x);
        EXPECT_EQ(ctx.margin_y, r.cfg.margin_y);
        for (const eis_kalman_t *kf : {&ctx.kalman_x, &ctx.kalman_y}) {
            EXPECT_EQ(kf->transition, 65536);
            EXPECT_EQ(kf->process_noise, 65);
            EXPECT_EQ(kf->meas_noise, 13107200);
            EXPECT_EQ(kf->observation, 65536);
            EXPECT_EQ(kf->state, 0);
            EXPECT_EQ(kf->error_cov, 65536);
            EXPECT_EQ(kf->control_gain, 0);
            EXPECT_EQ(kf->control_input, 0);
            EXPECT_TRUE(bytes_are(&kf->measurement, sizeof kf->measurement, kFill));
        }
        const int32_t zeros[] = {ctx.bias_x,   ctx.bias_y,   ctx.smooth_x, ctx.smooth_y,
                                 ctx.jitter_x, ctx.jitter_y, ctx.offset_x, ctx.offset_y};
        for (int32_t z : zeros) EXPECT_EQ(z, 0);
        EXPECT_EQ(ctx.alpha_x, 6553);
        EXPECT_EQ(ctx.alpha_y, 6553);
        EXPECT_TRUE(bytes_are(ctx.meas_hist, sizeof ctx.meas_hist, kFill));
        EXPECT_TRUE(bytes_are(ctx.corr_hist, sizeof ctx.corr_hist, kFill));
    }
}

TEST(EisInit, RestartGivesTheSameRecordAndExitClearsEverything) {
    const eis_config_t cfg = {192, 108, 1920, 1080};
    eis_context_t a = dirty_context();
    ASSERT_EQ(eis_init(&cfg, &a), 0);
    const int32_t angle[2] = {300, -200}, motion[2] = {1, 2};
    int32_t offset[2], valid;
    for (int i = 0; i < 40; ++i) ASSERT_EQ(eis_stabilize_frame(&a, angle, motion, offset, &valid), 0);
    eis_context_t b = dirty_context();
    ASSERT_EQ(eis_init(&cfg, &b), 0);
    ASSERT_EQ(eis_init(&cfg, &a), 0);
    // Equal outside the histories and the measurement words, which init leaves alone.
    a.kalman_x.measurement = b.kalman_x.measurement;
    a.kalman_y.measurement = b.kalman_y.measurement;
    memcpy(a.meas_hist, b.meas_hist, sizeof a.meas_hist);
    memcpy(a.corr_hist, b.corr_hist, sizeof a.corr_hist);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);

    EXPECT_EQ(eis_exit(&a), 0);
    EXPECT_TRUE(bytes_are(&a, sizeof a, 0));
    EXPECT_EQ(eis_exit(nullptr), 0);
}

TEST(EisNullArguments, RejectedWithNothingWritten) {
    const eis_config_t cfg = {192, 108, 1920, 1080};
    eis_context_t ctx = dirty_context();
    EXPECT_EQ(eis_init(nullptr, &ctx), 5);
    EXPECT_TRUE(bytes_are(&ctx, sizeof ctx, kFill));
    EXPECT_EQ(eis_init(&cfg, nullptr), 5);

    ASSERT_EQ(eis_init(&cfg, &ctx), 0);
    const int32_t angle[2] = {100, 100}, motion[2] = {0, 0};
    int32_t offset[2] = {77, 77}, valid = 77;
    struct Row {
        const char *name;
        eis_context_t *c;
        const int32_t *g, *m;
        int32_t *o, *v;
    } rows[] = {
        {"ctx", nullptr, angle, motion, offset, &valid},
        {"gyro_angle", &ctx, nullptr, motion, offset, &valid},
        {"image_motion", &ctx, angle, nullptr, offset, &valid},
        {"offset", &ctx, angle, motion, nullptr, &valid},
        {"valid", &ctx, angle, motion, offset, nullptr},
    };
    // Once on the first-frame path and once on the filtering path.
    for (uint32_t count : {0u, 20u}) {
        ctx.frame_count = count;
        const eis_context_t before = ctx;
        for (const auto &r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(eis_stabilize_frame(r.c, r.g, r.m, r.o, r.v), 5);
            EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
            EXPECT_EQ(offset[0], 77);
            EXPECT_EQ(offset[1], 77);
            EXPECT_EQ(valid, 77);
        }
    }
}

// A ready 1080p context, driven frame by frame.
class EisFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ctx_ = dirty_context();
        ASSERT_EQ(eis_init(&cfg_, &ctx_), 0);
    }
    void frame(int32_t ax, int32_t ay, int32_t mx, int32_t my) {
        const int32_t angle[2] = {ax, ay}, motion[2] = {mx, my};
        valid_ = 0;
        ASSERT_EQ(eis_stabilize_frame(&ctx_, angle, motion, offset_, &valid_), 0);
        ASSERT_EQ(valid_, 1);
        ASSERT_EQ(offset_[0], ctx_.offset_x);
        ASSERT_EQ(offset_[1], ctx_.offset_y);
    }
    eis_config_t cfg_ = {192, 108, 1920, 1080};
    eis_context_t ctx_;
    int32_t offset_[2] = {55, 55};
    int32_t valid_ = 0;
};

TEST_F(EisFrames, FirstFrameOnlyRecordsTheImageMotion) {
    ctx_.smooth_x = 1234;  // not touched by the first frame
    frame(INT32_MAX, INT32_MIN, 3, -4);
    EXPECT_EQ(offset_[0], 0);
    EXPECT_EQ(offset_[1], 0);
    EXPECT_EQ(ctx_.frame_count, 1u);
    EXPECT_EQ(ctx_.meas_hist[0][0], 3);
    EXPECT_EQ(ctx_.meas_hist[0][1], -4);
    EXPECT_EQ(ctx_.corr_hist[0][0], 0);
    EXPECT_EQ(ctx_.corr_hist[0][1], 0);
    EXPECT_EQ(ctx_.smooth_x, 1234);
    EXPECT_EQ(ctx_.alpha_x, 6553);
    EXPECT_EQ(ctx_.jitter_x, 0);
}

TEST_F(EisFrames, WarmUpUsesTheRawPredictionAndFrame16StartsTheFilter) {
    frame(0, 0, 0, 0);
    frame(655, -655, 0, 0);  // 0.01 rad: 1513346 and -1513306 Q16 pixels
    EXPECT_EQ(ctx_.corr_hist[1][0], 1513346);
    EXPECT_EQ(ctx_.corr_hist[1][1], -1513306);
    // A steady 5-pixel mismatch: the filter would see it at once.
    for (int f = 3; f <= 15; ++f) frame(0, 0, -5, -5);
    EXPECT_EQ(ctx_.kalman_x.meas_noise, 13107200);
    EXPECT_EQ(ctx_.kalman_x.error_cov, 65536);
    EXPECT_EQ(ctx_.bias_x, 0);
    EXPECT_EQ(ctx_.corr_hist[14][0], 0);
    frame(0, 0, -5, -5);
    EXPECT_EQ(ctx_.frame_count, 16u);
    EXPECT_EQ(ctx_.kalman_x.measurement, 5 * 65536);
    EXPECT_NE(ctx_.kalman_x.error_cov, 65536);
    EXPECT_GT(ctx_.bias_x, 0);
    EXPECT_GT(ctx_.bias_y, 0);
    EXPECT_EQ(ctx_.corr_hist[14][0], -ctx_.bias_x);  // corrected by this frame's bias
    EXPECT_EQ(ctx_.meas_hist[14][0], -5);
    EXPECT_EQ(ctx_.meas_hist[13][0], -5);
    EXPECT_EQ(ctx_.corr_hist[0][0], 1513346);  // frame 2 is now the oldest
}

// The caller rules of the public header against the stabiliser's own
// record: after every frame the entry that eis_history_newest names holds
// that frame's image motion and its corrected displacement, which is
// eis_angle_to_q16_pixels less the bias exactly when eis_bias_filter_runs
// says the filter ran; before that the bias stays untouched.
TEST_F(EisFrames, CallerRulesNameTheNewestEntryAndTheWarmUp) {
    for (int32_t f = 1; f <= 40; ++f) {
        SCOPED_TRACE(f);
        // A gyro that reads five pixels high against the image, whatever the
        // rotation: the filter adopts a bias once it runs.
        const int32_t angle = 40 * (f % 3);
        const int32_t motion = asr32(eis_angle_to_q16_pixels(angle, ctx_.gain_x), 16) - 5;
        const int32_t bias_before = ctx_.bias_x;
        frame(angle, -angle, motion, -motion);
        const uint32_t i = eis_history_newest(ctx_.frame_count);
        ASSERT_EQ(ctx_.frame_count, static_cast<uint32_t>(f));
        ASSERT_EQ(ctx_.meas_hist[i][0], motion);
        ASSERT_EQ(ctx_.meas_hist[i][1], -motion);
        const bool filtered = eis_bias_filter_runs(ctx_.frame_count - 1);
        ASSERT_EQ(filtered, f >= 16);
        const int32_t predicted = eis_angle_to_q16_pixels(angle, ctx_.gain_x);
        if (f == 1) {
            ASSERT_EQ(ctx_.corr_hist[i][0], 0);  // the first frame reads no angle
        } else {
            ASSERT_EQ(ctx_.corr_hist[i][0], predicted - (filtered ? ctx_.bias_x : 0));
        }
        if (!filtered) {
            ASSERT_EQ(ctx_.bias_x, bias_before);
        }
    }
    EXPECT_NE(ctx_.bias_x, 0);  // the filter did run and adopt a bias
}

TEST_F(EisFrames, GateFailureOnXDoesNotStopY) {
    for (int f = 1; f <= 15; ++f) frame(0, 0, 0, 0);
    frame(0, 0, 20, -1);  // x: 20 px disagreement; y: 1 px
    EXPECT_EQ(ctx_.kalman_x.error_cov, 65536);
    EXPECT_EQ(ctx_.kalman_x.meas_noise, 13107200);
    EXPECT_EQ(ctx_.bias_x, 0);
    EXPECT_EQ(ctx_.kalman_y.measurement, 65536);
    EXPECT_EQ(ctx_.kalman_y.state, 109);
    EXPECT_EQ(ctx_.bias_y, 109);
}

TEST_F(EisFrames, StillCameraDecaysAlphaToItsFloor) {
    const int32_t want[] = {5898, 5308, 4777, 4299, 3869, 3482, 3134, 2821, 2539, 2285, 2056,
                            1850, 1665, 1498, 1348, 1213, 1092, 983,  885,  796,  716,  655};
    frame(0, 0, 0, 0);
    for (int32_t w : want) {
        frame(0, 0, 0, 0);
        SCOPED_TRACE(ctx_.frame_count);
        EXPECT_EQ(ctx_.alpha_x, w);
        EXPECT_EQ(ctx_.alpha_y, w);
        EXPECT_EQ(offset_[0], 0);
        EXPECT_EQ(offset_[1], 0);
    }
    EXPECT_EQ(ctx_.frame_count, 23u);
    for (int f = 0; f < 30; ++f) frame(0, 0, 0, 0);
    EXPECT_EQ(ctx_.alpha_x, 655);
    EXPECT_EQ(offset_[0], 0);
}

TEST_F(EisFrames, HalfMarginFreezesTheSmoothedPath) {
    frame(0, 0, 0, 0);
    frame(0, 0, 0, 0);
    ctx_.offset_x = 96;  // half of 192
    ctx_.smooth_x = 4242;
    ctx_.jitter_x = 0;
    frame(655, 0, 0, 0);
    EXPECT_EQ(ctx_.alpha_x, 0);
    EXPECT_EQ(ctx_.smooth_x, 4242);
    EXPECT_EQ(ctx_.jitter_x, 1513346 - 4242);
}

// ---- Long randomised runs ----

// The same sequence and digest on every target and standard library.
using trace::Fnv;
using trace::Rng;

bool within_margin(int32_t offset, int32_t margin) {
    // Even, and within the margin; an odd margin's clamp value rounds up by one.
    if ((offset & 1) != 0) return false;
    const int32_t hi = (margin & 1) ? margin + 1 : margin;
    return offset >= -margin && offset <= hi;
}

TEST(EisRandomRuns, InvariantsHoldAndEveryTargetComputesTheSameBits) {
    const uint16_t margins[] = {0, 1, 2, 5, 31, 64, 192, 1001, 32767};
    Fnv hash;
    Rng rng{0x0E15'2024ull};
    int adopted_runs = 0;
    int beyond_odd_margin = 0;
    int nonzero_offsets = 0;
    for (int run = 0; run < 40; ++run) {
        const eis_config_t cfg = {margins[rng.range(0, 8)], margins[rng.range(0, 8)],
                                  static_cast<uint16_t>(rng.range(1, 4096)),
                                  static_cast<uint16_t>(rng.range(0, 4096))};
        SCOPED_TRACE(testing::Message() << "run " << run << " margins " << cfg.margin_x << "," << cfg.margin_y
                                        << " width " << cfg.width);
        eis_context_t ctx;
        ASSERT_EQ(eis_init(&cfg, &ctx), 0);
        hash.add(static_cast<int32_t>(ctx.gain_x));
        hash.add(static_cast<int32_t>(ctx.gain_y));
        // A gyro that reads a constant bias too high, plus a slow pan and shake.
        const int32_t true_bias[2] = {rng.range(-3, 3), rng.range(-3, 3)};
        const int32_t pan[2] = {rng.range(-40, 40), rng.range(-40, 40)};
        for (int f = 0; f < 2500; ++f) {
            int32_t angle[2], motion[2];
            for (int a = 0; a < 2; ++a) {
                const int kind = rng.range(0, 99);
                if (kind == 0) {
                    angle[a] = rng.any();  // a wild sample
                } else if (kind < 4) {
                    angle[a] = rng.range(-60000, 60000);  // a fast swing
                } else {
                    angle[a] = pan[a] + rng.range(-300, 300);
                }
                const float gain = a == 0 ? ctx.gain_x : ctx.gain_y;
                const int32_t pix = eis_angle_to_q16_pixels(angle[a], gain);
                motion[a] = asr32(pix, 16) - true_bias[a] + rng.range(-1, 1);
                if (rng.range(0, 49) == 0) motion[a] = rng.range(-200, 200);  // a bad image match
            }
            int32_t offset[2] = {1, 1}, valid = 0;
            const uint32_t count = ctx.frame_count;
            ASSERT_EQ(eis_stabilize_frame(&ctx, angle, motion, offset, &valid), 0);
            ASSERT_EQ(valid, 1);
            ASSERT_EQ(ctx.frame_count, count + 1);
            ASSERT_EQ(offset[0], ctx.offset_x);
            ASSERT_EQ(offset[1], ctx.offset_y);
            ASSERT_TRUE(within_margin(offset[0], cfg.margin_x)) << offset[0] << " frame " << f;
            ASSERT_TRUE(within_margin(offset[1], cfg.margin_y)) << offset[1] << " frame " << f;
            if (cfg.margin_x > 0 && offset[0] == cfg.margin_x + 1) ++beyond_odd_margin;
            if (offset[0] != 0 || offset[1] != 0) ++nonzero_offsets;
            for (int32_t v : {offset[0], offset[1], ctx.bias_x, ctx.bias_y, ctx.kalman_x.state,
                              ctx.kalman_y.state, ctx.kalman_x.error_cov, ctx.kalman_y.meas_noise,
                              ctx.alpha_x, ctx.alpha_y, ctx.smooth_x, ctx.jitter_y})
                hash.add(v);
        }
        if (ctx.bias_x != 0 || ctx.bias_y != 0) ++adopted_runs;
        eis_exit(&ctx);
    }
    // The runs exercise the bias filter, the clamp and the odd-margin case.
    EXPECT_GT(adopted_runs, 20) << adopted_runs;
    EXPECT_GT(beyond_odd_margin, 0);
    EXPECT_GT(nonzero_offsets, 10000) << nonzero_offsets;  // the runs exercise the bias filter
    // Recorded on x86-64; a 32-bit ARM build must reproduce it bit for bit.
    EXPECT_EQ(hash.h, 0x7ef168d756de8236ull) << std::hex << hash.h;
}

}  // namespace
