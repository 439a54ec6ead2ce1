// The per-axis gyro-to-image bias filter: a scalar Kalman filter in Q16 whose
// measurement noise follows the correlation of the recent image and gyro
// displacements.
#include <math.h>
#include <stdint.h>

#include "eis/eis_internal.h"
#include "eis/eis_q16.h"
#include "internal/ostrel_arith.h"

namespace ostrel {

namespace {

// Correlation coefficient of the axis's 15 image measurements (whole pixels)
// and corrected gyro displacements (Q16 pixels), in Q16. The units differ but
// the coefficient does not care.
int32_t history_correlation(const eis_context_t *ctx, int axis) {
    int64_t sum_m = 0;
    int64_t sum_c = 0;
    for (int i = 0; i < EIS_HISTORY_LEN; ++i) {
        sum_m += ctx->meas_hist[i][axis];
        sum_c += ctx->corr_hist[i][axis];
    }
    const int64_t mean_m = sum_m / EIS_HISTORY_LEN;
    const int64_t mean_c = sum_c / EIS_HISTORY_LEN;

    int64_t s_mm = 0;
    int64_t s_cc = 0;
    int64_t s_mc = 0;
    for (int i = 0; i < EIS_HISTORY_LEN; ++i) {
        const int64_t dm = ctx->meas_hist[i][axis] - mean_m;
        const int64_t dc = ctx->corr_hist[i][axis] - mean_c;
        s_mm = wrap_add64(s_mm, wrap_mul64(dm, dm));
        s_cc = wrap_add64(s_cc, wrap_mul64(dc, dc));
        s_mc = wrap_add64(s_mc, wrap_mul64(dm, dc));
    }
    if (s_cc == 0 || s_mm == 0) return 0;

    const double r =
        static_cast<double>(s_mc) / (sqrt(static_cast<double>(s_mm)) * sqrt(static_cast<double>(s_cc)));
    const float rf = static_cast<float>(r);
    const float scaled = rf * 65536.0f;
    return sat_f32_to_i32(scaled);
}

}  // namespace

void eis_bias_update(eis_context_t *ctx, eis_axis_t axis, int32_t pix, int32_t m) {
    const int a = axis == kEisAxisY ? 1 : 0;
    eis_kalman_t *kf = a == 1 ? &ctx->kalman_y : &ctx->kalman_x;
    int32_t *bias = a == 1 ? &ctx->bias_y : &ctx->bias_x;

    // Gate: a bias already at 25 pixels or a 10-pixel disagreement between
    // image and gyro (a wrong image match, a fast move) is not filtered.
    const int32_t m_q16 = shl32(m, kQ16Shift);
    const int32_t d = wrap_sub(m_q16, pix);
    if (*bias < -kEisBiasGateMax || *bias > kEisBiasGateMax) return;
    if (d < -kEisDiffGateMax || d > kEisDiffGateMax) return;

    const int32_t z = wrap_sub(pix, m_q16);
    kf->measurement = z;

    if (ctx->frame_count > EIS_HISTORY_LEN) {
        const int32_t rho = history_correlation(ctx, a);
        kf->meas_noise = wrap_add(eis_q16_mul(kEisNoiseSpan, wrap_sub(kQ16One, rho)), kEisNoiseFloor);
    }

    const int32_t f = kf->transition;
    const int32_t h = kf->observation;
    const int32_t x_pred =
        wrap_add(eis_q16_mul(kf->state, f), eis_q16_mul(kf->control_input, kf->control_gain));
    const int32_t p_pred = wrap_add(kf->process_noise, eis_q16_mul(f, eis_q16_mul(kf->error_cov, f)));
    const int64_t ph = eis_q16_mul64(p_pred, h);
    const int32_t s = wrap_add(eis_q16_mul(h, low32(ph)), kf->meas_noise);
    const int32_t k = eis_q16_div64(ph, s);
    const int64_t hx = eis_q16_mul64(x_pred, h);
    const int32_t x = wrap_add(x_pred, low32(eis_q16_mul64(k, wrap_sub64(z, hx))));
    kf->state = x;
    // One-sided on purpose: every negative estimate is adopted, a positive
    // one only below 3 pixels.
    if (x < kEisAdoptBelow) *bias = x;
    kf->error_cov = wrap_sub(p_pred, low32(eis_q16_mul64(ph, k)));
}

}  // namespace ostrel
