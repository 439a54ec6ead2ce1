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
 * Writes the defaults into ctx and calibrates the pixels-per-degree gains.
 * Returns 0, 5 for a zero width (defaults written, gains 0.0), 2 when the
 * calibration runs out of memory.
 */
OSTREL_API int32_t eis_init(const eis_config_t *config, eis_context_t *ctx);

/** Clears every byte of ctx. Returns 0. */
OSTREL_API int32_t eis_exit(eis_context_t *ctx);

/**
 * Handles one frame: gyro_angle[0..1] the rotation over the frame in Q16
 * radians (word 0 moves the image horizontally, word 1 vertically),
 * image_motion[0..1] the image-measured displacement in whole pixels.
 * Writes the even crop offset to offset[0..1] and 1 to *valid.
 * Returns 0, or 5 for a null gyro_angle.
 */
OSTREL_API int32_t eis_stabilize_frame(eis_context_t *ctx, const int32_t *gyro_angle,
                                       const int32_t *image_motion, int32_t *offset,
                                       int32_t *valid);

OSTREL_EXTERN_C_END

#endif /* OSTREL_EIS_H */
