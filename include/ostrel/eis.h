/**
 * @file eis.h
 * @brief Gyro-based electronic image stabiliser (EIS).
 *
 * Per frame the caller passes the camera's rotation since the previous frame
 * (two Q16 radian angles, as get_integrated_gyro_data produces them over the
 * interval from the previous frame's reference time to this frame's, the
 * same reference for every frame, for instance mid-exposure) and the frame's
 * displacement measured from the image (whole pixels); the stabiliser returns
 * an even crop offset within the margins.
 *
 * Status codes of this family (enum eis_status): EIS_OK 0 success,
 * EIS_E_NO_MEMORY 2 out of memory, EIS_E_INVALID 5 invalid argument.
 *
 * Caller rules: the angle-to-pixel step, the warm-up of the bias filter and
 * the place of the newest history entry are static inline functions below, so
 * that a caller predicting or inspecting what the stabiliser does uses the
 * stabiliser's own arithmetic instead of a copy of it.
 *
 * Threads: no shared state. One context is used by one thread at a time;
 * distinct contexts are independent.
 *
 * Units and signs: angles are Q16 radians (65536 = 1 rad), displacements in
 * the context Q16 pixels, the image motion and the offsets whole pixels of
 * the output frame. Word 0 of each pair is horizontal, word 1 vertical. The
 * gains are positive, so gain times angle has the sign of the angle; the
 * caller signs its angles and its image motion alike (the DIS's measured
 * motion convention: the picture's displacement negated), and the offset then
 * moves the output window with the picture, as the DIS offset does.
 *
 * Ownership: the caller allocates and owns eis_config_t and eis_context_t;
 * eis_init allocates only temporary calibration matrices and releases them
 * before it returns. Nothing is allocated per frame.
 */
#ifndef OSTREL_EIS_H
#define OSTREL_EIS_H

#include <stdint.h>

#include "ostrel_export.h"

OSTREL_EXTERN_C_BEGIN

/** Frames of history kept for the bias filter's correlation window. */
#define EIS_HISTORY_LEN 15
/** Frames of the warm-up: the bias filter runs on a frame only when this
 *  many frames were accepted before it (a full history window), that is from
 *  the 16th frame after eis_init on. */
#define EIS_WARMUP_FRAMES 15u

/** 180 degrees in Q16: the angle-to-pixel step's radian-to-degree numerator. */
#define EIS_Q16_180_DEGREES 11796480
/** Pi in Q16 as the stabiliser takes it (3.14159 times 65536, cut to an
 *  integer): the step's denominator. The stabiliser's degrees per radian are
 *  EIS_Q16_180_DEGREES / EIS_Q16_PI, not 180 / pi. */
#define EIS_Q16_PI 205887

/** Status values of every EIS function. */
enum eis_status {
    EIS_OK = 0, /**< success */
    EIS_E_NO_MEMORY = 2, /**< the calibration of eis_init ran out of memory */
    EIS_E_INVALID = 5 /**< invalid configuration or a null argument */
};

/** Configuration read by eis_init (not kept after the call). */
typedef struct eis_config_t {
    uint16_t margin_x; /**< horizontal margin per side, pixels (below 32768) */
    uint16_t margin_y; /**< vertical margin per side, pixels (below 32768) */
    uint16_t width; /**< width of the stabilised output frame, pixels; not 0 */
    uint16_t height; /**< height of the stabilised output frame, pixels */
} eis_config_t;

/** One scalar Kalman filter of the per-axis bias, all words Q16. eis_init
 *  writes the defaults given here (measurement excepted: it is written before
 *  it is read); only the filter changes meas_noise, state,
 *  error_cov and measurement afterwards, and nothing changes the others. */
typedef struct eis_kalman_t {
    int32_t transition; /**< F, 1.0 */
    int32_t process_noise; /**< Q, 65 (about 0.001) */
    int32_t meas_noise; /**< R, recomputed on every filtered frame */
    int32_t observation; /**< H, 1.0 */
    int32_t state; /**< x: the bias estimate, Q16 pixels */
    int32_t error_cov; /**< P, 1.0 after eis_init */
    int32_t control_gain; /**< B, 0 */
    int32_t control_input; /**< u, 0 */
    int32_t measurement; /**< z of the current frame, Q16 pixels */
} eis_kalman_t;

/** State of one EIS run, owned by the caller (about 0.4 KB). Filled by
 *  eis_init, advanced by eis_stabilize_frame, cleared by eis_exit; the
 *  caller only reads it. */
typedef struct eis_context_t {
    uint32_t
        frame_count; /**< frames accepted since eis_init; 0: the next frame is the first; from 16 on the bias filter runs */
    int32_t meas_hist[15]
                     [2]; /**< image-measured displacement, whole pixels, [i][0] x, [i][1] y, oldest first */
    int32_t corr_hist[15][2]; /**< corrected gyro displacement, Q16 pixels, oldest first */
    float gain_x; /**< horizontal gain, pixels per degree times 65536 */
    float gain_y; /**< vertical gain, pixels per degree times 65536 */
    int32_t bias_x; /**< adopted horizontal bias, Q16 pixels */
    int32_t bias_y; /**< adopted vertical bias, Q16 pixels */
    eis_kalman_t kalman_x; /**< horizontal bias filter */
    eis_kalman_t kalman_y; /**< vertical bias filter */
    int32_t smooth_x; /**< low-passed horizontal displacement (pan), Q16 pixels per frame */
    int32_t smooth_y; /**< low-passed vertical displacement, Q16 pixels per frame */
    int32_t
        alpha_x; /**< horizontal smoothing coefficient, Q16: 6553 (0.1) after eis_init, decaying to 655 (0.01) while the offset stays inside half the margin, up to 0.5 as it nears the margin */
    int32_t alpha_y; /**< vertical smoothing coefficient, Q16 */
    int32_t jitter_x; /**< leaky sum of the removed horizontal displacement, Q16 pixels */
    int32_t jitter_y; /**< leaky sum of the removed vertical displacement, Q16 pixels */
    int32_t offset_x; /**< horizontal offset returned for the last frame, whole pixels */
    int32_t offset_y; /**< vertical offset returned for the last frame, whole pixels */
    int32_t margin_x; /**< copy of the configuration's margin_x, whole pixels */
    int32_t margin_y; /**< copy of the configuration's margin_y, whole pixels */
} eis_context_t;

/**
 * The predicted displacement of a rotation, Q16 pixels, exactly as
 * eis_stabilize_frame forms it before the bias: the Q16 radian angle times
 * 180 (rounded Q16 product kept at 64 bits) divided by pi in Q16 (205887,
 * rounded, truncated toward zero) gives Q16 degrees, low 32 bits; times the
 * gain truncated to a 64-bit integer (Q16 pixels per degree; NaN gives 0,
 * values beyond the range saturate), rounded Q16 product, low 32 bits.
 * Wraps like the stabiliser, never traps.
 *
 * @param angle Q16 radians (one word of gyro_angle).
 * @param gain  the axis's gain from the context (gain_x or gain_y).
 * @return the displacement in Q16 pixels (65536 = one pixel of the output).
 */
static inline int32_t eis_angle_to_q16_pixels(int32_t angle, float gain) {
    /* |angle| * 180 degrees + 32768 stays below 2^55: no 64-bit overflow. */
    const int64_t p = (int64_t)angle * EIS_Q16_180_DEGREES + 32768;
    const int64_t q16_product = p >= 0 ? p / 65536 : -((-p - 1) / 65536) - 1; /* floor */
    const int64_t q = (q16_product * 65536 + EIS_Q16_PI / 2) / EIS_Q16_PI;
    const uint32_t deg_bits = (uint32_t)(uint64_t)q;
    const int64_t degrees = deg_bits <= 0x7FFFFFFFu ? (int64_t)deg_bits : (int64_t)deg_bits - 4294967296LL;
    const double g = (double)gain;
    const int64_t gain_q16 = g != g                        ? 0
                             : g >= 9223372036854775807.0  ? INT64_MAX
                             : g <= -9223372036854775808.0 ? INT64_MIN
                                                           : (int64_t)g;
    /* The product wraps at 64 bits; bits 16 to 47 of it plus the rounding
     * term are the low 32 bits of the arithmetic shift by 16. */
    const uint32_t px_bits = (uint32_t)(((uint64_t)degrees * (uint64_t)gain_q16 + 32768u) >> 16);
    return px_bits <= 0x7FFFFFFFu ? (int32_t)px_bits : (int32_t)(px_bits - 0x80000000u) - 0x7FFFFFFF - 1;
}

/**
 * Whether eis_stabilize_frame runs the bias filter on a frame, given the
 * frames accepted before it (ctx->frame_count before the call, or
 * ctx->frame_count - 1 after it): at least EIS_WARMUP_FRAMES. Until then the
 * bias used is 0 and bias_x, bias_y are not touched.
 */
static inline int eis_bias_filter_runs(uint32_t frames_before) { return frames_before >= EIS_WARMUP_FRAMES; }

/**
 * Index in meas_hist and corr_hist of the entry that the frame_count-th frame
 * wrote, that is the newest entry after it: frame_count - 1 while the
 * histories fill (frame_count 1 to EIS_HISTORY_LEN), then always the last
 * one, EIS_HISTORY_LEN - 1 (the older entries move down by one per frame).
 * frame_count 0 (no frame since eis_init, or the counter wrapped) gives the
 * last one as well.
 */
static inline uint32_t eis_history_newest(uint32_t frame_count) {
    return (frame_count >= 1u && frame_count <= EIS_HISTORY_LEN) ? frame_count - 1u : EIS_HISTORY_LEN - 1u;
}

/**
 * Writes the defaults into ctx and calibrates the pixels-per-degree gains
 * (both axes from the frame geometry: a 53-degree horizontal field of view
 * across width plus both horizontal margins).
 *
 * Returns:
 *  0 - ready; the next frame takes the first-frame path.
 *  5 - invalid configuration: a zero width, or margin_x or margin_y of 32768
 *      or more (the per-frame path forms margin * 65536 in 32 bits). The
 *      defaults are written first, so frame_count is 0, the filters hold
 *      their defaults and the margins are copied; both gains are 0.0.
 *  5 - config or ctx null: nothing is written.
 *  2 - the calibration ran out of memory: everything it allocated has been
 *      released, the defaults are in place and both gains are 0.0 (never
 *      those of an earlier run).
 * A context on which eis_init did not return 0 must be initialised again
 * before use; if it is used anyway, nothing is undefined and, with zero
 * gains, the gyro contributes nothing. The histories and the two
 * measurement words are not written (they are filled before they are read).
 * eis_init may be called again at any time to restart with fresh gains.
 *
 * @param config the geometry: output width and height, margins, read only.
 * @param ctx    the caller's record; any previous content is overwritten.
 * @return 0 ready; 2 out of memory; 5 invalid configuration or null
 *         argument (as listed above).
 *
 * Example: width 1920, height 1080, margin_x 192 give both gains 2642720.0
 * (about 40.3 pixels per degree). Allocates (temporarily): call it at
 * start-up, not on the frame path. Threads: not concurrently with another
 * call on the same ctx.
 */
OSTREL_API int32_t eis_init(const eis_config_t *config, eis_context_t *ctx);

/** Clears every byte of ctx, histories and gains included. Returns 0; a null
 *  ctx is ignored (still 0).
 *  @param ctx the record of the run (still the caller's; eis_init may
 *             restart it).
 *  @return 0, always. */
OSTREL_API int32_t eis_exit(eis_context_t *ctx);

/**
 * Handles one frame: gyro_angle[0..1] the rotation since the previous frame
 * in Q16 radians (word 0 moves the image horizontally, word 1 vertically),
 * image_motion[0..1] the image-measured displacement in whole pixels, with
 * the sign under which gain times angle predicts it.
 * Writes the even crop offset to offset[0..1] and 1 to *valid.
 *
 * The first frame after eis_init returns (0, 0) and only records the image
 * motion; frames 2 to 15 use the raw gyro prediction; from frame 16 on the
 * per-axis bias filter runs first. The offset is minus the leaky jitter
 * sum, rounded half away from zero, clamped to [-margin, margin] and then
 * moved up to the next even number, so with an odd margin it can be
 * margin + 1.
 *
 * Returns 0, or 5 when any of ctx, gyro_angle, image_motion, offset or valid
 * is null: then nothing is read or written and frame_count does not advance.
 * All arithmetic wraps or saturates; no input makes the call undefined.
 * No allocation.
 *
 * A cleared context (after eis_exit, or zero-filled) is not refused: it is
 * a run with zero margins and gains, so the call returns 0, sets *valid to
 * 1 and gives the offset (0, 0) on every frame, whatever the input. A zero
 * offset after eis_exit is therefore no sign of a steady camera: call
 * eis_init again before the next run.
 *
 * @param ctx          a context on which eis_init returned 0, advanced by
 *                     one frame.
 * @param gyro_angle   two words, Q16 radians: the camera's rotation between
 *                     the previous frame and this one (get_integrated_gyro_data
 *                     from the previous frame's reference time, for instance
 *                     its mid-exposure, to this frame's, mapped onto the two
 *                     image axes); on the first frame it is not used.
 * @param image_motion two words, whole pixels: the frame's displacement
 *                     measured from the image, signed like gain times angle.
 * @param offset       receives the crop offset, x then y, whole even pixels,
 *                     within [-margin, margin + 1] (margin + 1 only with an
 *                     odd margin); (0, 0) on the first frame.
 * @param valid        receives 1 whenever the status is 0.
 * @return 0 offset produced; 5 a null argument.
 *
 * Call once per frame, in frame order, from one thread at a time per
 * context. A positive predicted displacement that is not part of a slow pan
 * gives a negative offset (the window follows the picture, see the file
 * description).
 */
OSTREL_API int32_t eis_stabilize_frame(eis_context_t *ctx, const int32_t *gyro_angle,
                                       const int32_t *image_motion, int32_t *offset, int32_t *valid);

OSTREL_EXTERN_C_END

#endif /* OSTREL_EIS_H */
