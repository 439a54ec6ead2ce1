/*
 * motion_internal.h - the image motion's record and the pieces that its
 * tests and benchmarks reach on their own: the sub-pixel fits and the robust
 * fit over the tiles.
 */
#ifndef OSTREL_PIPELINE_MOTION_INTERNAL_H
#define OSTREL_PIPELINE_MOTION_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "ostrel_pipeline.h"

namespace ostrel_pipeline {

/* Which fit turns the three sums of absolute differences around the best
 * shift into a fraction of an entry. The motion uses kEquiangular; the others
 * stay for the tests that measure the choice. */
enum class SubpixelFit { kNone, kParabola, kEquiangular };

/* The offset in (-0.5, 0.5) of the minimum from the middle of three sums
 * s_minus, s_mid, s_plus at shifts -1, 0, +1 (s_mid <= both others). */
double subpixel_offset(SubpixelFit fit, uint32_t s_minus, uint32_t s_mid, uint32_t s_plus);

/* The session's image road reads each frame once for the DIS's projections
 * and the tiles' (ostrel_motion_push is the two calls below without a
 * window). */

/* Whether motion_project_with_window can sum `window` (a layout of
 * ostrel_proj_plan*) beside the tiles: an even binning factor of the tiles,
 * the same frame, a window inside the tiles' binned area with edges on even
 * rows and columns. */
bool motion_window_fits(const ostrel_motion_t *motion, const ostrel_proj_layout_t *window);

/* The frame's pass: the tiles' projections, and the window's into buf
 * exactly as ostrel_proj_compute(window, luma, stride, scratch,
 * scratch_bytes, buf) writes them, from one read of the plane. The frame is
 * measured by motion_measure next. E_NULL; E_INVALID when the window does
 * not fit or the scratch is too small for it (nothing is read then). */
int motion_project_with_window(ostrel_motion_t *motion, const uint8_t *luma, ptrdiff_t stride,
                               const ostrel_proj_layout_t *window, void *scratch, size_t scratch_bytes,
                               int32_t *buf);

/* The frame whose pass ran, measured against the previous one into
 * *result, as ostrel_motion_push measures it. */
int motion_measure(ostrel_motion_t *motion, ostrel_motion_result_t *result);

/* One tile axis's measurement, ready for the fit. */
struct MotionObs {
    double value; /* the tile's shift on its axis, pixels (camera's sign) */
    double weight; /* in the refine: match quality times vote */
    double vote; /* in choosing the background: the area it stands for */
    double px, py; /* tile centre relative to the frame's centre, pixels */
    int32_t axis; /* 0: x, 1: y */
    int32_t tile; /* index in the grid, row by row */
};

/* The model of ostrel_pipeline.h in its linear form: p_prev - c = A (p - c)
 * + t with A = [1 + a, -b; b, 1 + a]. */
struct MotionModel {
    double t[2];
    double a, b;
};

/* The observations in columns, as the fit scores them: the model predicts
 * t[axis] + a ex + b ey, with (ex, ey) = (px, -py) on x and (py, px) on y. */
struct FitColumns {
    int32_t n;
    const double *value, *vote, *ex, *ey; /* vote: the area an observation stands for */
    const double *inv_tol2; /* 1 / the square of each observation's agreement distance */
    const int32_t *axis;
};

struct MotionFitSettings {
    double inlier_px; /* agreement distance, at least */
    double inlier_share; /* beyond it, this share of the observation's shift */
    double min_spread_px; /* RMS distance of the agreeing tiles from their mean
                             position below which roll and zoom stay 0 */
    int32_t grid_x, grid_y; /* tiles across and down (for the pairs) */
};

struct MotionFitResult {
    int32_t status; /* ostrel_motion_status */
    MotionModel model;
    double confidence; /* 0 .. 1 */
    double residual_px; /* RMS over the inliers */
    uint32_t inliers;
    uint64_t inlier_mask[2];
};

/* The robust fit over n <= 2 * OSTREL_MOTION_MAX_TILES observations. */
void motion_fit(const MotionObs *obs, int32_t n, const MotionFitSettings &s, MotionFitResult *out);

}  // namespace ostrel_pipeline

#endif /* OSTREL_PIPELINE_MOTION_INTERNAL_H */
