// The plain reference loops of the image motion's kernels: the definitions
// every vector form is checked against. Compiled without auto-vectorisation so that it
// stays the baseline it is measured as.
#include "motion_internal.h"
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {

void tile_sad_scalar(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums) {
    for (int o = 0; o < noffs; ++o) {
        uint32_t s = 0;
        for (int j = 0; j < count; ++j) {
            const int32_t d = int32_t(a[j]) - int32_t(b[o + j]);
            s += static_cast<uint32_t>(d < 0 ? -d : d);
        }
        sums[o] = s;
    }
}

// In unsigned arithmetic, so that no negative value is shifted: the bias
// 2^30 makes every difference positive, and comes off after the shift.
void tile_signal_scalar(const uint32_t *c, int count, int shift, int16_t *out) {
    const uint32_t bias = uint32_t(1) << 30, half = (uint32_t(1) << shift) >> 1;
    for (int i = 0; i < count; ++i) {
        const uint32_t u = c[i + 2] - c[i] + bias + half;
        out[i] = static_cast<int16_t>(static_cast<int32_t>(u >> shift) - static_cast<int32_t>(bias >> shift));
    }
}

void tile_minima_scalar(const uint32_t *sums, int n, uint64_t *masks) {
    for (int w = 0; w < (n + 63) / 64; ++w) masks[w] = 0;
    for (int o = 0; o < n; ++o)
        if (sums[o] <= sums[o - 1] && sums[o] <= sums[o + 1]) masks[o / 64] |= uint64_t(1) << (o % 64);
}

void fit_score_scalar(const MotionModel *models, int nh, const FitColumns &obs, int step, double *scores) {
    for (int h = 0; h < nh; ++h) {
        const MotionModel &m = models[h];
        double s = 0;
        for (int32_t k = 0; k < obs.n; k += step) {
            const double e = obs.value[k] - m.t[obs.axis[k]] - m.a * obs.ex[k] - m.b * obs.ey[k];
            const double u = e * e * obs.inv_tol2[k];
            if (u < 1.0) s += obs.vote[k] * (1.0 - u);
        }
        scores[h] = s;
    }
}

}  // namespace ostrel_pipeline
