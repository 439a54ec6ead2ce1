/*
 * eis.h - gyro-based electronic image stabiliser (EIS).
 *
 * Per frame the caller passes the camera rotation over the frame (two Q16
 * radian angles, as get_integrated_gyro_data produces them) and the frame's
 * displacement measured from the image (whole pixels); the stabiliser returns
 * an even crop offset within the margins.
 *
 * Status codes of this family: 0 success, 2 out of memory, 5 invalid argument.
 *
 * Threads: no shared state. One context is used by one thread at a time;
 * distinct contexts are independent.
 */
#ifndef OSTREL_EIS_H
#define OSTREL_EIS_H

#include <stdint.h>

#include "ostrel_export.h"

OSTREL_EXTERN_C_BEGIN

/** Frames of history kept for the bias filter's correlation window. */
#define EIS_HISTORY_LEN 15

/** Configuration read by eis_init. */
typedef struct eis_config_t {
    uint16_t margin_x; /**< horizontal margin per side, pixels (below 32768) */
    uint16_t margin_y; /**< vertical margin per side, pixels (below 32768) */
    uint16_t width;    /**< width of the stabilised output frame, pixels; not 0 */
    uint16_t height;   /**< height of the stabilised output frame, pixels */
} eis_config_t;

/** One scalar Kalman filter, all words Q16. */
typedef struct eis_kalman_t {
    int32_t transition;    /**< F, 1.0 */
    int32_t process_noise; /**< Q, 65 (about 0.001) */
    int32_t meas_noise;    /**< R, recomputed on every filtered frame */
    int32_t observation;   /**< H, 1.0 */
    int32_t state;         /**< x: the bias estimate, Q16 pixels */
    int32_t error_cov;     /**< P */
    int32_t control_gain;  /**< B, 0 */
    int32_t control_input; /**< u, 0 */
    int32_t measurement;   /**< z of the current frame, Q16 pixels */
} eis_kalman_t;

/** State of one EIS run, owned by the caller. */
typedef struct eis_context_t {
    uint32_t frame_count;      /**< frames accepted since eis_init */
    int32_t meas_hist[15][2];  /**< image-measured displacement, whole pixels, [i][0] x, [i][1] y, oldest first */
    int32_t corr_hist[15][2];  /**< corrected gyro displacement, Q16 pixels, oldest first */
    float gain_x;              /**< horizontal gain, pixels per degree times 65536 */
    float gain_y;              /**< vertical gain, pixels per degree times 65536 */
    int32_t bias_x;            /**< adopted horizontal bias, Q16 pixels */
    int32_t bias_y;            /**< adopted vertical bias, Q16 pixels */
    eis_kalman_t kalman_x;     /**< horizontal bias filter */
    eis_kalman_t kalman_y;     /**< vertical bias filter */
    int32_t smooth_x;          /**< low-passed horizontal displacement (pan), Q16 pixels per frame */
    int32_t smooth_y;          /**< low-passed vertical displacement, Q16 pixels per frame */
    int32_t alpha_x;           /**< horizontal smoothing coefficient, Q16 */
    int32_t alpha_y;           /**< vertical smoothing coefficient, Q16 */
    int32_t jitter_x;          /**< leaky sum of the removed horizontal displacement, Q16 pixels */
    int32_t jitter_y;          /**< leaky sum of the removed vertical displacement, Q16 pixels */
    int32_t offset_x;          /**< horizontal offset returned for the last frame, pixels */
    int32_t offset_y;          /**< vertical offset returned for the last frame, pixels */
    int32_t margin_x;          /**< copy of the configuration's margin_x */
    int32_t margin_y;          /**< copy of the configuration's margin_y */
} eis_context_t;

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
 */
OSTREL_API int32_t eis_init(const eis_config_t *config, eis_context_t *ctx);

/** Clears every byte of ctx, histories and gains included. Returns 0; a null
 *  ctx is ignored (still 0). */
OSTREL_API int32_t eis_exit(eis_context_t *ctx);

/**
 * Handles one frame: gyro_angle[0..1] the rotation over the frame in Q16
 * radians (word 0 moves the image horizontally, word 1 vertically),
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
 */
OSTREL_API int32_t eis_stabilize_frame(eis_context_t *ctx, const int32_t *gyro_angle,
                                       const int32_t *image_motion, int32_t *offset,
                                       int32_t *valid);

OSTREL_EXTERN_C_END

#endif /* OSTREL_EIS_H */
