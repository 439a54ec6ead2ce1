/*
 * eis_internal.h - internal pieces of the per-frame gyro stabiliser: the
 * per-axis bias filter and the history push.
 */
#ifndef OSTREL_EIS_INTERNAL_H
#define OSTREL_EIS_INTERNAL_H

#include <stdint.h>

#include "ostrel/eis.h"

namespace ostrel {

/* Axis selector of the bias filter: x uses kalman_x, bias_x and the [i][0]
 * history components, y the [i][1] ones. */
enum eis_axis_t : int32_t { kEisAxisX = 0, kEisAxisY = 1 };

/* Q16 constants of the bias filter. */
constexpr int32_t kEisBiasGateMax = 1638399; /* 25.0 pixels minus one unit */
constexpr int32_t kEisDiffGateMax = 655359; /* 10.0 pixels minus one unit */
constexpr int32_t kEisNoiseSpan = 26214400; /* 400.0 */
constexpr int32_t kEisNoiseFloor = 13107200; /* 200.0 */
constexpr int32_t kEisAdoptBelow = 196608; /* 3.0 pixels */

/* One update of the bias filter of one axis, on a frame past the warm-up.
 * pix is the axis's gyro prediction (Q16 pixels), m its image-measured
 * displacement (whole pixels).
 *
 * Runs only while the adopted bias is below 25 pixels in magnitude and image
 * and gyro differ by less than 10 pixels; otherwise the axis's filter block
 * and bias are left alone. The measurement noise follows the correlation of
 * the 15-frame histories (which must not yet hold this frame), from 200.0
 * (moving together) to 1000.0 (moving opposite); it is recomputed only when
 * frame_count is above 15. A new estimate below 3 pixels, every negative one
 * included, is adopted as the bias.
 *
 * Every sum and product wraps instead of overflowing; a window whose
 * wrapped sums of squares come out negative (only reachable with deviations
 * near the 32-bit limits) has no real correlation and is taken as 0, like a
 * zero variance. No allocation, no failure. */
void eis_bias_update(eis_context_t *ctx, eis_axis_t axis, int32_t pix, int32_t m);

/* Appends one frame's image-measured pair (mx, my) to meas_hist and its
 * corrected pair (cx, cy) to corr_hist. frame_count must already count this
 * frame: counts 1 to 15 fill entry count-1; any other count (0 after the
 * counter wrapped, or above 15) drops entry 0 and writes entry 14. */
void eis_history_push(eis_context_t *ctx, int32_t mx, int32_t my, int32_t cx, int32_t cy);

/* The smoothing coefficient (Q16) of a frame, from the offset returned for
 * the previous frame and the axis's margin. While the previous offset lies
 * inside half the margin the coefficient decays by 0.9 per frame down to a
 * floor of 655 (0.01); beyond that it is the part of the margin by which the
 * offset passed the half (0 at half the margin, 0.5 at the full margin), so
 * the smoothed path catches up with a pan before the window runs out of
 * room. A margin of 0 gives -1. The offset's magnitude times 65536 is formed
 * in double precision and saturates at INT32_MAX (also for INT32_MIN, which
 * only a context written by hand can hold). */
int32_t eis_next_alpha(int32_t prev_offset, int32_t margin, int32_t alpha);

/* The crop offset of one axis from its jitter sum (Q16 pixels): minus the
 * jitter in whole pixels rounded half away from zero, clamped to
 * [-margin, margin], then moved up to the next even number. With an odd
 * margin the result can therefore be margin + 1. */
int32_t eis_offset_from_jitter(int32_t jitter, int32_t margin);

/* Q16 radians to Q16 pixels is eis_angle_to_q16_pixels of the public
 * header: callers that predict the displacement use the same function. */

}  // namespace ostrel

#endif /* OSTREL_EIS_INTERNAL_H */
