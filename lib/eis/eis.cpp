// Lifecycle and per-frame path of the gyro-based stabiliser.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "eis/eis_internal.h"
#include "eis/eis_matrix.h"
#include "eis/eis_q16.h"
#include "internal/ostrel_arith.h"
#include "ostrel/eis.h"

namespace ostrel {

namespace {

// A margin times 65536 must fit in 32 bits.
constexpr uint16_t kMarginLimit = 32768;

constexpr int32_t kAlphaStart = 6553;  // 0.1
constexpr int32_t kAlphaFloor = 655;  // 0.01
constexpr double kAlphaFloorTest = 655.36;  // 0.01 exactly, in Q16 units
constexpr int32_t kDecay = 58982;  // 0.9: alpha decay and jitter leak

void kalman_defaults(eis_kalman_t *kf) {
    kf->transition = kQ16One;
    kf->process_noise = 65;
    kf->meas_noise = 13107200;
    kf->observation = kQ16One;
    kf->state = 0;
    kf->error_cov = kQ16One;
    kf->control_gain = 0;
    kf->control_input = 0;
}

struct AxisState {
    int32_t *smooth;
    int32_t *alpha;
    int32_t *jitter;
    int32_t margin;
};

void smooth_axis(const AxisState &s, int32_t c) {
    const int32_t alpha = *s.alpha;
    const int32_t smooth = wrap_add(eis_q16_mul(*s.smooth, wrap_sub(kQ16One, alpha)), eis_q16_mul(c, alpha));
    *s.jitter = wrap_sub(wrap_add(c, eis_q16_mul(*s.jitter, kDecay)), smooth);
    *s.smooth = smooth;
}

}  // namespace

// The smoothing coefficient for this frame, from the offset returned for the
// previous one: it decays towards 0.01 while the window stays in the inner
// half of the margin and grows with the distance beyond that half, so the
// smoothed path follows a pan instead of running into the margin.
int32_t eis_next_alpha(int32_t prev_offset, int32_t margin, int32_t alpha) {
    // |offset| * 65536, saturating (formed from the magnitude, so that even a
    // foreign offset of INT32_MIN cannot turn into a negative magnitude).
    const int32_t prev = sat_f64_to_i32(fabs(static_cast<double>(prev_offset) * 65536.0));
    const int32_t half = shl32(asr32(margin, 1), kQ16Shift);
    if (prev < half) {
        const int64_t decayed = eis_q16_mul64(kDecay, alpha);
        return static_cast<double>(decayed) < kAlphaFloorTest ? kAlphaFloor : low32(decayed);
    }
    const int32_t full = shl32(margin, kQ16Shift);
    return eis_q16_div(wrap_sub(prev, half), full);
}

// Minus the jitter in whole pixels, rounded half away from zero, clamped to
// the margin and moved up to the next even number.
int32_t eis_offset_from_jitter(int32_t jitter, int32_t margin) {
    const float pixels = static_cast<float>(jitter) * (1.0f / 65536.0f);
    double rounded = static_cast<double>(pixels);
    rounded += jitter >= 0 ? 0.5 : -0.5;
    int32_t v = sat_f64_to_i32(-rounded);
    if (v > margin) {
        v = margin;
    } else if (v < wrap_neg(margin)) {
        v = wrap_neg(margin);
    }
    return u2s((static_cast<uint32_t>(v) + 1u) & ~1u);
}

void eis_history_push(eis_context_t *ctx, int32_t mx, int32_t my, int32_t cx, int32_t cy) {
    // The frame's entry goes where the public header says the newest one is:
    // the next free one while the histories fill, then the last one, after
    // the others moved down (the 15th frame fills the last one without a move).
    const uint32_t k = ctx->frame_count;
    const uint32_t slot = eis_history_newest(k);
    if (slot == EIS_HISTORY_LEN - 1 && k != EIS_HISTORY_LEN) {
        const size_t kept = sizeof(ctx->meas_hist[0]) * (EIS_HISTORY_LEN - 1);
        memmove(&ctx->meas_hist[0], &ctx->meas_hist[1], kept);
        memmove(&ctx->corr_hist[0], &ctx->corr_hist[1], kept);
    }
    ctx->meas_hist[slot][0] = mx;
    ctx->meas_hist[slot][1] = my;
    ctx->corr_hist[slot][0] = cx;
    ctx->corr_hist[slot][1] = cy;
}

}  // namespace ostrel

using namespace ostrel;

extern "C" {

int32_t eis_init(const eis_config_t *config, eis_context_t *ctx) {
    if (config == nullptr || ctx == nullptr) return EIS_E_INVALID;

    kalman_defaults(&ctx->kalman_x);
    kalman_defaults(&ctx->kalman_y);
    ctx->bias_x = 0;
    ctx->bias_y = 0;
    ctx->smooth_x = 0;
    ctx->smooth_y = 0;
    ctx->jitter_x = 0;
    ctx->jitter_y = 0;
    ctx->offset_x = 0;
    ctx->offset_y = 0;
    ctx->alpha_x = kAlphaStart;
    ctx->alpha_y = kAlphaStart;
    ctx->margin_x = config->margin_x;
    ctx->margin_y = config->margin_y;
    ctx->frame_count = 0;

    if (config->width == 0 || config->margin_x >= kMarginLimit || config->margin_y >= kMarginLimit) {
        ctx->gain_x = 0.0f;
        ctx->gain_y = 0.0f;
        return EIS_E_INVALID;
    }

    float gain_x = 0.0f;
    float gain_y = 0.0f;
    const int32_t status =
        eis_calibrate_gains(config->width, config->height, config->margin_x, &gain_x, &gain_y);
    if (status != EIS_OK) {
        // No stale gains of an earlier run survive a failed restart: a context
        // used in spite of the status stays inert, as after a zero width.
        ctx->gain_x = 0.0f;
        ctx->gain_y = 0.0f;
        return status;
    }
    ctx->gain_x = gain_x;
    ctx->gain_y = gain_y;
    return EIS_OK;
}

int32_t eis_exit(eis_context_t *ctx) {
    if (ctx != nullptr) memset(ctx, 0, sizeof(*ctx));
    return EIS_OK;
}

int32_t eis_stabilize_frame(eis_context_t *ctx, const int32_t *gyro_angle, const int32_t *image_motion,
                            int32_t *offset, int32_t *valid) {
    if (ctx == nullptr || gyro_angle == nullptr || image_motion == nullptr || offset == nullptr ||
        valid == nullptr) {
        return EIS_E_INVALID;
    }

    // First frame: nothing to stabilise against yet; the angles are not read.
    if (ctx->frame_count == 0) {
        ctx->frame_count = 1;
        offset[0] = 0;
        offset[1] = 0;
        *valid = 1;
        ctx->offset_x = 0;
        ctx->offset_y = 0;
        eis_history_push(ctx, image_motion[0], image_motion[1], 0, 0);
        return EIS_OK;
    }

    const uint32_t n = ctx->frame_count;
    ctx->frame_count = n + 1u;

    const int32_t pix_x = eis_angle_to_q16_pixels(gyro_angle[0], ctx->gain_x);
    const int32_t pix_y = eis_angle_to_q16_pixels(gyro_angle[1], ctx->gain_y);

    // The bias filter needs a full window of 15 frames before this one.
    int32_t bias_x = 0;
    int32_t bias_y = 0;
    if (eis_bias_filter_runs(n)) {
        eis_bias_update(ctx, kEisAxisX, pix_x, image_motion[0]);
        eis_bias_update(ctx, kEisAxisY, pix_y, image_motion[1]);
        bias_x = ctx->bias_x;
        bias_y = ctx->bias_y;
    }
    const int32_t c_x = wrap_sub(pix_x, bias_x);
    const int32_t c_y = wrap_sub(pix_y, bias_y);
    eis_history_push(ctx, image_motion[0], image_motion[1], c_x, c_y);

    const AxisState ax = {&ctx->smooth_x, &ctx->alpha_x, &ctx->jitter_x, ctx->margin_x};
    const AxisState ay = {&ctx->smooth_y, &ctx->alpha_y, &ctx->jitter_y, ctx->margin_y};
    ctx->alpha_x = eis_next_alpha(ctx->offset_x, ax.margin, ctx->alpha_x);
    ctx->alpha_y = eis_next_alpha(ctx->offset_y, ay.margin, ctx->alpha_y);
    smooth_axis(ax, c_x);
    smooth_axis(ay, c_y);
    ctx->offset_x = eis_offset_from_jitter(ctx->jitter_x, ax.margin);
    ctx->offset_y = eis_offset_from_jitter(ctx->jitter_y, ay.margin);

    *valid = 1;
    offset[0] = ctx->offset_x;
    offset[1] = ctx->offset_y;
    return EIS_OK;
}

}  // extern "C"
