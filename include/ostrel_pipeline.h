/**
 * @file ostrel_pipeline.h
 * @brief The on-device caller library: what a camera pipeline links beside
 *        libostrel_image_stab.so.
 *
 * libostrel_pipeline.a holds the caller-side steps that every integrator of
 * the stabiliser needs and that are not the stabiliser itself. It calls only
 * the stabiliser's exported C interface and its public headers, needs nothing
 * but libc and libm at run time (no C++ runtime, no exceptions), and gives the
 * same results to the bit on x86-64 and 32-bit ARM.
 *
 * One stream per process: the stabiliser keeps its gyro service and the
 * DIS's coherence history once per process, so one session runs at a time
 * (a second ostrel_stab_init gets OSTREL_PIPELINE_E_BUSY until the first
 * one's ostrel_stab_exit). Stabilise a second camera in a second process.
 *
 * Language: this header, like the shared object's, needs C99 or later (or
 * C++); it declares only C functions and plain records.
 *
 * Linking: `pkg-config --cflags --libs ostrel_pipeline`, or CMake's
 * `find_package(ostrel_image_stab)` and the target `ostrel::pipeline`; both
 * bring libostrel_image_stab.so and libm along.
 *
 * Parts (each section below):
 * - status values shared by every part;
 * - projections of a luma plane into the DIS projection buffer;
 * - the path planner (crop offsets from measured motion);
 * - gyro calibration from the footage;
 * - image motion: the background's motion from a grid of tiles, robust to
 *   parts of the picture that move otherwise;
 * - the stabiliser session, which runs all of the above and the library
 *   over one stream.
 *
 * Threads: every part works on a caller-owned record; a record is used by one
 * thread at a time, different records need no coordination. No part holds
 * process-wide state, apart from the processor features that the projections
 * detect once (atomically; any thread may call).
 */
#ifndef OSTREL_PIPELINE_H
#define OSTREL_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Status values
 * ====================================================================== */

/** Status values of every ostrel_pipeline function that returns int. */
enum ostrel_pipeline_status {
    OSTREL_PIPELINE_OK = 0, /**< success */
    OSTREL_PIPELINE_E_NULL = 1, /**< a required pointer argument is null */
    OSTREL_PIPELINE_E_INVALID = 2, /**< an argument is outside its documented range */
    OSTREL_PIPELINE_E_NO_MEMORY = 3, /**< the caller's buffer or the heap is too small */
    OSTREL_PIPELINE_E_POOR_FIT = 4, /**< the data do not support a confident answer */
    OSTREL_PIPELINE_E_BUSY = 5 /**< a process-wide resource is taken (another session runs) */
};

/** A short English text for a status value.
 *  @param status a value of enum ostrel_pipeline_status, or any other int
 *  @return a static text, never null ("unknown status" for values outside
 *          the enumeration) */
const char *ostrel_pipeline_status_text(int status);

/* ======================================================================
 * Projections
 * ====================================================================== */

/*
 * Row and column projections of an 8-bit luma plane, written in the layout of
 * the DIS projection buffer (<ostrel/dis.h>): the row projection from entry 0,
 * the column projection from entry DIS_COL_OFFSET.
 *
 * A layout takes a window of the frame (a rectangle at x, y; the whole frame
 * by default) and bins it by one whole factor on both axes: row entry i is
 * the sum of window rows i*bin .. i*bin+bin-1, column entry j the sum of
 * window columns j*bin .. j*bin+bin-1, both over the binned area (cols*bin by
 * rows*bin pixels from the window's origin; a remainder at its right and
 * bottom edges is left out). Lengths stay within the stabiliser's limits,
 * DIS_MAX_COLS columns and DIS_MAX_ROWS rows. The kernels sum in 32-bit
 * words, so one entry's sum, at most bin x bin x 255 x the longer length,
 * must stay below 2^32: planning refuses a coarser factor (any factor up to
 * 132 fits lengths of 960, the default's longest). Every sum is shifted
 * right by `shift` bits, the smallest shift that keeps every window sum of
 * the stabiliser's shift search below 2^29, far from the 2^32 at which its
 * sums wrap (planning gives 0 to 11).
 *
 * Every form of the kernels (scalar, SSE2, AVX2, NEON) gives the same bits;
 * the fastest one the processor offers is used. Nothing is allocated: the
 * caller passes scratch memory of ostrel_proj_scratch_bytes() bytes (any
 * alignment), reused frame after frame.
 *
 * Threads: a layout and a scratch block are used by one thread at a time;
 * calls with different scratch blocks need no coordination.
 */

/** Where a frame's projections come from and how they are binned. */
typedef struct ostrel_proj_layout_t {
    int32_t width; /**< frame width, pixels */
    int32_t height; /**< frame height, pixels */
    int32_t x; /**< window origin in the frame, pixels from the left */
    int32_t y; /**< window origin, pixels from the top */
    int32_t bin; /**< whole binning factor, both axes (at least 1) */
    uint32_t cols; /**< column projection entries (window width / bin) */
    uint32_t rows; /**< row projection entries (window height / bin) */
    int32_t shift; /**< right shift applied to every sum: planning's, or more up to 31 */
} ostrel_proj_layout_t;

/**
 * The default layout of a frame: the whole frame, binned by `bin`, or with
 * bin 0 by the smallest factor that brings it to at most 960 x 540 entries
 * (540 x 960 for a portrait frame): 720p gives 640x360 (bin 2), 1080p 960x540
 * (bin 2), 4K 960x540 (bin 4). That keeps well inside the stabiliser's limits
 * and its search cost low.
 *
 * @param width  frame width, pixels
 * @param height frame height, pixels
 * @param bin    whole binning factor, or 0 for the smallest one that brings
 *               the frame to at most 960 x 540 entries
 * @param layout receives the layout
 * @return OSTREL_PIPELINE_OK; E_NULL for a null `layout`; E_INVALID (and
 *         `layout` unchanged) for a frame without pixels, a negative factor,
 *         lengths outside 1..DIS_MAX_COLS x 1..DIS_MAX_ROWS, or a factor
 *         whose entry sums would reach 2^32 (the default factor never does
 *         for frames up to 126,720 x 71,280 pixels).
 */
int ostrel_proj_plan(int32_t width, int32_t height, int32_t bin, ostrel_proj_layout_t *layout);

/**
 * A layout over a window of the frame: the window_width x window_height
 * rectangle at (x, y), binned by `bin` (at least 1), e.g. a central window at
 * full resolution where the whole frame would exceed the stabiliser's limits.
 *
 * @param width         frame width, pixels
 * @param height        frame height, pixels
 * @param x             window origin, pixels from the left
 * @param y             window origin, pixels from the top
 * @param window_width  window width, pixels
 * @param window_height window height, pixels
 * @param bin           whole binning factor, at least 1
 * @param layout        receives the layout
 * @return OSTREL_PIPELINE_OK; E_NULL for a null `layout`; E_INVALID (and
 *         `layout` unchanged) for a window that leaves the frame or is empty,
 *         a factor below 1, lengths outside the stabiliser's limits, or
 *         entry sums that would reach 2^32.
 */
int ostrel_proj_plan_window(int32_t width, int32_t height, int32_t x, int32_t y, int32_t window_width,
                            int32_t window_height, int32_t bin, ostrel_proj_layout_t *layout);

/**
 * The layout for the DIS: motion in 1-pixel steps wherever its limits allow.
 * A frame within DIS_MAX_COLS x DIS_MAX_ROWS (1344 x 1024) is projected whole
 * at full resolution (720p: 1280 x 720 entries); a larger one through a
 * centred window as large as the limits allow, at the smallest whole factor
 * for which that window still spans two thirds of the frame each way (1080p:
 * its central 1344 x 1024 pixels unbinned; 4K: its central 2688 x 2048 in
 * bins of 2), where the subject usually is, away from the edges the crop
 * discards. The stabiliser session uses this layout. Prefer it to
 * ostrel_proj_plan(width, height, 0, ...), which bins 720p by 2: the DIS then
 * measures in 2-pixel steps and reports (0, 0) on several times as many
 * frames.
 *
 * @param width  frame width, pixels
 * @param height frame height, pixels
 * @param layout receives the layout
 * @return OSTREL_PIPELINE_OK; E_NULL for a null `layout`; E_INVALID (and
 *         `layout` unchanged) for a frame without pixels or one no layout
 *         within the limits serves.
 */
int ostrel_proj_plan_fine(int32_t width, int32_t height, ostrel_proj_layout_t *layout);

/** Bytes of scratch memory that ostrel_proj_compute needs for a layout.
 *  @param layout a layout from ostrel_proj_plan or ostrel_proj_plan_window
 *  @return the size in bytes; 0 for a null or invalid layout */
size_t ostrel_proj_scratch_bytes(const ostrel_proj_layout_t *layout);

/**
 * Computes the projections of one frame. `frame` points to the frame's pixel
 * (0, 0) and `stride` is the distance in bytes from one row to the next: it
 * may exceed the width or be negative (a bottom-up plane). Writes `rows`
 * entries from buf[0] and `cols` entries from buf[DIS_COL_OFFSET]; the other
 * entries of `buf` are left alone (pass the stabiliser's current buffer).
 *
 * @param layout        a layout from ostrel_proj_plan or ostrel_proj_plan_window
 * @param frame         the frame's pixel (0, 0), 8-bit luma
 * @param stride        bytes from one row to the next (negative: bottom-up)
 * @param scratch       the caller's scratch memory, any alignment
 * @param scratch_bytes its size, at least ostrel_proj_scratch_bytes(layout)
 * @param buf           the DIS projection buffer to write (ctx.proj->cur)
 * @return OSTREL_PIPELINE_OK; E_NULL for a null pointer; E_INVALID for a
 *         layout whose shape (frame, window, factor, lengths) ostrel_proj_plan*
 *         would not give, or whose shift is below the one they give for that
 *         shape or above 31 (a larger shift is taken: it only drops low bits);
 *         E_NO_MEMORY when `scratch_bytes` is below
 *         ostrel_proj_scratch_bytes(). On error nothing is written to `buf`.
 */
int ostrel_proj_compute(const ostrel_proj_layout_t *layout, const uint8_t *frame, ptrdiff_t stride,
                        void *scratch, size_t scratch_bytes, int32_t *buf);

/** The kernel form that ostrel_proj_compute uses on this processor.
 *  @return "scalar", "sse2", "avx2" or "neon" (a static text, never null) */
const char *ostrel_proj_form_name(void);

/* ======================================================================
 * Path planner
 * ====================================================================== */

/*
 * The planner turns the measured motion of each frame into the offset of the
 * output window, as a second path beside the stabiliser's own offset rule.
 * It works on the camera path (the running sum of the measured motions) and
 * keeps a smooth path inside the band that the margins leave around it:
 *
 * - causal form (lookahead 0): a critically damped low-pass of the camera
 *   path (two equal one-pole stages at OSTREL_PLANNER_CORNER_MILLIHZ, lazy:
 *   in the middle of the band the path hardly moves). Once the window has
 *   used OSTREL_PLANNER_EASE_START_PERMILLE of a margin its gain rises and,
 *   while the camera's recent velocity carries it toward the margin, the
 *   path takes up that velocity in proportion, so a pan is joined before
 *   the limit instead of at it; the margin itself is a hard bound. A
 *   deliberate pan is followed wherever the window is: the path moves with
 *   the camera's recent velocity (averaged over about half a second) in the
 *   share |velocity| * OSTREL_PLANNER_PAN_FOLLOW_MS / margin (at most 1;
 *   the velocity in pixels per millisecond), and the low-pass acts on the
 *   rest. A velocity that would carry the window across its margin within
 *   that time is followed in full, so the window stays inside the band
 *   through a turn and the shake on top of it is still removed; shake alone
 *   averages out of the velocity and keeps the path lazy. One frame in, one
 *   offset out.
 * - look-ahead form (lookahead N, 1..30): the offset of frame k comes out
 *   when frame k + N goes in. From OSTREL_PLANNER_MIN_PLANNED_LOOKAHEAD
 *   frames on, the path keeps its velocity (decaying at
 *   OSTREL_PLANNER_REST_PER_SECOND) for as long as one straight line still
 *   fits through the band of every frame it can see, and turns only as far
 *   as the nearest frame that would not fit demands: it turns early and
 *   gently where the causal form has to turn late. A shorter look-ahead
 *   sees too little to plan through a hand-held shake; it gets the causal
 *   form's offsets, delayed by N frames like any look-ahead.
 *
 * Units and signs are the stabiliser's: the motion of a frame is the
 * camera's (the picture's displacement from the previous frame negated), in
 * Q16 pixels; the offset moves the output window from its centred position,
 * in whole pixels, |x| <= margin_x, |y| <= margin_y: the planned offset
 * rounded to the nearest, halves upward (2.5 gives 3, -2.5 gives -2).
 *
 * Unmeasured frames: a frame flagged OSTREL_PLANNER_UNMEASURED (no gyro
 * coverage, a decoding gap, the first frame of a run) counts as moving at
 * the camera's recent velocity, not standing still. The image stabiliser
 * reports a rejected measurement as (0, 0): with
 * OSTREL_PLANNER_ZERO_MAY_BE_REJECTED a (0, 0), or a motion below half a
 * pixel on both axes (a zero refined to a fraction of a pixel), is taken as
 * unmeasured when the recent velocity makes a standstill implausible (at
 * least OSTREL_PLANNER_IMPLAUSIBLE_STOP_Q16 on an axis), and as measured
 * otherwise.
 *
 * Arithmetic: IEEE double, + - * / only (and floor), so x86-64 and 32-bit
 * ARM give the same offsets to the bit. The record is caller-owned, holds
 * the look-ahead buffer itself and never allocates; its size does not
 * depend on N.
 */

/** Longest look-ahead, frames. */
#define OSTREL_PLANNER_MAX_LOOKAHEAD 30
/** Shortest look-ahead that plans through the band (shorter: causal form, delayed). */
#define OSTREL_PLANNER_MIN_PLANNED_LOOKAHEAD 3
/** Corner of the causal low-pass, millihertz. */
#define OSTREL_PLANNER_CORNER_MILLIHZ 50
/** Share of a margin (per mille) from which the causal form eases. */
#define OSTREL_PLANNER_EASE_START_PERMILLE 700
/** Gain of the causal form at the margin, as a multiple of its gain in the middle, minus one. */
#define OSTREL_PLANNER_EASE_GAIN 8
/** Causal form: a recent velocity that crosses the margin in this time (ms) or less is followed in full. */
#define OSTREL_PLANNER_PAN_FOLLOW_MS 100
/** Rate at which the look-ahead path's velocity decays toward rest, per second. */
#define OSTREL_PLANNER_REST_PER_SECOND 7.5
/** A velocity (Q16 pixels per frame) at which a (0, 0) is no standstill. */
#define OSTREL_PLANNER_IMPLAUSIBLE_STOP_Q16 65536

/** Flags of one frame's motion. */
enum ostrel_planner_flags {
    OSTREL_PLANNER_MEASURED = 0, /**< motion measured */
    OSTREL_PLANNER_UNMEASURED = 1, /**< no measurement for this frame */
    OSTREL_PLANNER_ZERO_MAY_BE_REJECTED = 2 /**< (0, 0) may stand for a rejected measurement */
};

/** A planner's settings. */
typedef struct ostrel_planner_config_t {
    uint32_t frame_period_us; /**< 1000 .. 1000000 (1 to 1000 frames a second) */
    int32_t margin_x; /**< room on each side, whole pixels, 0 .. 32767 */
    int32_t margin_y; /**< the same, vertically */
    int32_t lookahead; /**< 0 (causal) .. OSTREL_PLANNER_MAX_LOOKAHEAD */
} ostrel_planner_config_t;

/** State of one axis; read only for the caller. */
typedef struct ostrel_planner_axis_t {
    double margin; /**< pixels */
    double offset; /**< smooth path minus camera path, last frame out */
    double stage1; /**< causal form: first low-pass stage minus camera path */
    double velocity; /**< look-ahead form: path velocity, pixels per frame */
    double pan; /**< recent camera velocity, pixels per frame */
} ostrel_planner_axis_t;

/** A planner; caller-owned, initialised by ostrel_planner_init, then read
 *  only. push and drain check its ring indexes and look-ahead (a record
 *  ostrel_planner_init did not start gets E_INVALID); the rest of a record
 *  written by the caller (garbage, NaN) gives offsets that mean nothing, yet
 *  never undefined behaviour: every offset stays within +-32767. */
typedef struct ostrel_planner_t {
    ostrel_planner_config_t config; /**< the settings it was started with */
    double gain; /**< causal low-pass gain per frame in the middle of the band */
    double rest; /**< look-ahead velocity decay per frame */
    double pan_gain; /**< gain of the recent-velocity estimate */
    double pan_follow; /**< causal form: OSTREL_PLANNER_PAN_FOLLOW_MS in frames */
    ostrel_planner_axis_t axis[2]; /**< x, y */
    double motion[OSTREL_PLANNER_MAX_LOOKAHEAD + 1][2]; /**< frames in, not yet out (pixels) */
    int32_t held_offset[OSTREL_PLANNER_MAX_LOOKAHEAD + 1]
                       [2]; /**< causal offsets, not yet out (short look-ahead) */
    int32_t held_offset_q16[OSTREL_PLANNER_MAX_LOOKAHEAD + 1][2]; /**< the same in Q16 pixels */
    int32_t head; /**< ring index of the oldest frame held */
    int32_t held; /**< frames held */
    uint32_t frames_in; /**< frames pushed */
    uint32_t frames_out; /**< offsets handed out */
} ostrel_planner_t;

/** One frame's output. */
typedef struct ostrel_planner_out_t {
    int32_t ready; /**< 1 when an offset came out, 0 while the look-ahead fills */
    uint32_t frame; /**< index of the frame the offset belongs to (0 first) */
    int32_t offset[2]; /**< x, y, whole pixels */
    int32_t offset_q16[2]; /**< x, y, Q16 pixels: the same path before rounding to whole pixels
                                (nearest 1/65536, halves upward), for a crop that resamples */
} ostrel_planner_out_t;

/**
 * Checks config and starts a planner.
 * @param planner the caller's record (needs no clearing beforehand)
 * @param config  its settings
 * @return OSTREL_PIPELINE_OK, OSTREL_PIPELINE_E_NULL for a null pointer,
 *         OSTREL_PIPELINE_E_INVALID for a field outside its range (planner
 *         untouched).
 */
int ostrel_planner_init(ostrel_planner_t *planner, const ostrel_planner_config_t *config);

/**
 * One frame in.
 * @param planner    a started planner
 * @param motion_q16 (x, y) camera motion since the previous frame, Q16 pixels
 * @param flags      bits of enum ostrel_planner_flags
 * @param out        receives the offset of frame frames_in - lookahead when
 *                   one is ready (out->ready 1)
 * @return OSTREL_PIPELINE_OK, OSTREL_PIPELINE_E_NULL, or
 *         OSTREL_PIPELINE_E_INVALID for a record that ostrel_planner_init did
 *         not start (ring indexes or look-ahead out of range); on an error
 *         nothing changes.
 */
int ostrel_planner_push(ostrel_planner_t *planner, const int32_t motion_q16[2], uint32_t flags,
                        ostrel_planner_out_t *out);

/**
 * At the end of the footage: the offset of the oldest frame still held.
 * The look-ahead shrinks to the frames that remain.
 * @param planner a started planner
 * @param out     receives the offset (out->ready 0 when none is left)
 * @return OSTREL_PIPELINE_OK, OSTREL_PIPELINE_E_NULL or, as push,
 *         OSTREL_PIPELINE_E_INVALID (nothing changes).
 */
int ostrel_planner_drain(ostrel_planner_t *planner, ostrel_planner_out_t *out);

/* ======================================================================
 * Gyro calibration
 * ====================================================================== */

/*
 * Which gyro axes turn the picture, with which signs, how far the gyro's
 * clock is from the frame times, and how many pixels a radian moves the
 * picture: found from the footage, by comparing the image motion of each
 * frame with the rotation the gyro reports over the same interval.
 *
 * Use: fill an ostrel_calib_config_t, ostrel_calib_init (the only call that
 * allocates), hand over every gyro sample (ostrel_calib_add_sample) and the
 * image motion of every frame (ostrel_calib_add_frame) in time order, in any
 * interleaving, then ostrel_calib_solve, then ostrel_calib_exit. Solving
 * again after more data is allowed.
 *
 * Method. The rates are integrated piecewise linearly (the model of the
 * library's own integration) into a running angle per gyro axis, so the
 * rotation over any interval is a difference of two interpolated values.
 * For a trial time offset, every measured frame whose interval the log
 * covers contributes its image motion (two axes) and its three angles; the
 * Pearson correlation of each angle with each motion axis decides the axis
 * map: each of the 24 signed assignments (two distinct gyro axes, two signs)
 * is scored by the share of the image motion's variance it explains, and the
 * best one is kept. The offset is searched coarse to fine: steps of
 * OSTREL_CALIB_COARSE_STEP_US over the whole range, then steps of
 * OSTREL_CALIB_FINE_STEP_US around the best, then a parabola through the
 * three best points. Frames whose motion disagrees with the fit by more than
 * OSTREL_CALIB_OUTLIER_SIGMAS robust deviations (a misread frame, a moving
 * object) are then left out and the fine search repeated. The gains are the
 * least-squares slopes of image motion on angle, with an intercept, which
 * absorbs a constant gyro bias.
 *
 * Determinism: double precision throughout, with no contraction; the only
 * library functions are sqrt, floor and fabs (exact everywhere), qsort (for
 * medians, whose value does not depend on the order of ties), and atan and
 * tan for the field of view alone, so x86-64 and 32-bit ARM give the same
 * offset and gains to the bit.
 *
 * Choices: the first frame's motion is never used (it has no interval); a
 * frame counts only where the log covers both ends of its interval; offsets
 * where fewer than half the best-covered count of frames remain are not
 * considered, so that a few frames at the log's edge cannot win; outliers lie
 * more than OSTREL_CALIB_OUTLIER_SIGMAS times 1.4826 times the median
 * absolute residual from the fit, and at least 2.5 px (a step of a binned
 * measurement scatters by that much on a perfect fit).
 */

/** Offset search: default half range (microseconds). */
#define OSTREL_CALIB_DEFAULT_SEARCH_US 500000
/** Offset search: coarse step over the whole range (microseconds). */
#define OSTREL_CALIB_COARSE_STEP_US 5000
/** Offset search: fine step around the best coarse one (microseconds). */
#define OSTREL_CALIB_FINE_STEP_US 500
/** Verdict thresholds (see ostrel_calib_result_t.poor_fit). */
#define OSTREL_CALIB_MIN_FRAMES 40 /**< measured, covered frames */
#define OSTREL_CALIB_MIN_MOTION_PX 0.5 /**< RMS image motion per frame, each axis */
#define OSTREL_CALIB_MIN_CORRELATION 0.5 /**< each axis */
#define OSTREL_CALIB_MIN_LEAD 0.1 /**< correlation minus runner-up, each axis */
#define OSTREL_CALIB_MAX_OUTLIER_SHARE 0.3 /**< most measured, covered frames left out as outliers */
#define OSTREL_CALIB_OUTLIER_SIGMAS \
    4.0 /**< robust deviations from the fit beyond which a frame is an outlier */

/** Reasons for a poor fit, bits of ostrel_calib_result_t.poor_fit. */
enum ostrel_calib_poor_fit {
    OSTREL_CALIB_TOO_SHORT = 1, /**< fewer than OSTREL_CALIB_MIN_FRAMES usable frames */
    OSTREL_CALIB_NO_OVERLAP = 2, /**< the log covers (almost) no frame at any offset */
    OSTREL_CALIB_LITTLE_MOTION = 4, /**< the picture hardly moves on an axis, or too
                                         few of enough frames were measured */
    OSTREL_CALIB_UNRELATED = 8, /**< the gyro does not explain the image motion */
    OSTREL_CALIB_AMBIGUOUS = 16 /**< another axis map fits almost as well, or the
                                         offset lies at the edge of the search */
};

/** Limits of one calibration run. */
typedef struct ostrel_calib_config {
    uint32_t max_frames; /**< frames the run holds, 2 .. 4000000 */
    uint32_t max_samples; /**< gyro samples it holds, 2 .. 40000000 */
    int32_t search_us; /**< offsets searched: [-search_us, +search_us];
                                0 gives OSTREL_CALIB_DEFAULT_SEARCH_US; 0 .. 10000000 */
    int32_t frame_width; /**< width in pixels of the frames the motion is measured
                                on (the full width, margins included), for the
                                field of view; 1 .. 65535 */
} ostrel_calib_config_t;

/** A calibration run. Caller-owned; the arrays belong to the run between
 *  ostrel_calib_init and ostrel_calib_exit. Read the counters, never write. */
typedef struct ostrel_calib {
    ostrel_calib_config_t config; /**< the limits it was started with */
    uint32_t frames; /**< frames held */
    uint32_t samples; /**< samples held */
    uint32_t frames_refused; /**< not after the previous one, or past max_frames */
    uint32_t samples_refused; /**< not after the previous one, not finite, or past max_samples */
    int64_t *frame_t_us; /**< per frame: time on the frame clock */
    double *motion; /**< per frame: 2 values, px */
    uint8_t *measured; /**< per frame: 1 measured, 0 not */
    int64_t *sample_t_us; /**< per sample: time on the gyro clock */
    double *rate; /**< per sample: 3 values, rad/s */
    double *angle; /**< per sample: 3 running angles, rad (solve) */
    double *work; /**< per frame: 5 values (solve) */
    uint8_t *keep; /**< per frame: not an outlier (solve) */
} ostrel_calib_t;

/** What a run found. */
typedef struct ostrel_calib_result {
    int32_t axis[2]; /**< gyro axis (0 x, 1 y, 2 z) of word 0 (horizontal) and 1 (vertical) */
    int32_t sign[2]; /**< +1 or -1 for each word */
    double offset_us; /**< added to frame times to reach the gyro clock */
    double px_per_rad[2]; /**< horizontal, vertical gain, pixels per radian */
    double hfov_deg; /**< horizontal field of view across frame_width */
    double correlation[2]; /**< Pearson r of motion and mapped angle, per axis */
    double explained; /**< share of the motion's variance the fit explains */
    double runner_up[2]; /**< per axis, |r| of the best other gyro axis */
    double residual_px; /**< RMS of motion minus fit over both axes, px */
    double motion_rms_px[2]; /**< RMS of the image motion about its mean, per axis */
    uint32_t frames_used; /**< measured frames inside the log, outliers left out */
    uint32_t outliers; /**< measured frames inside the log left out */
    uint32_t poor_fit; /**< 0, or bits of enum ostrel_calib_poor_fit */
} ostrel_calib_result_t;

/** Allocates the run's arrays. The record needs no clearing beforehand:
 *  init only writes it, never reads it, and so cannot tell a run that still
 *  holds arrays from garbage. Initialising a record again without
 *  ostrel_calib_exit in between leaks the arrays it held: exit, then init,
 *  restarts a run.
 *  @param calib  the caller's record
 *  @param config the run's limits
 *  @return 0; E_NULL for a null argument; E_INVALID for a limit out of
 *          range; E_NO_MEMORY when the heap is short (nothing held, the
 *          record is cleared). */
int ostrel_calib_init(ostrel_calib_t *calib, const ostrel_calib_config_t *config);

/** Releases the arrays and clears the record.
 *  @param calib a started run; a null or cleared record is left alone */
void ostrel_calib_exit(ostrel_calib_t *calib);

/** One gyro sample. A refused sample is counted and changes nothing else.
 *  @param calib a started run
 *  @param t_us  its time, gyro clock, microseconds
 *  @param rate  the rates about the gyro's x, y, z, rad/s
 *  @return 0; E_NULL; E_INVALID when the time is not after the previous
 *          sample's or a rate is not finite; E_NO_MEMORY when the run is
 *          full. */
int ostrel_calib_add_sample(ostrel_calib_t *calib, int64_t t_us, const double rate[3]);

/** One frame. The first frame's motion is never used: it has no interval.
 *  A motion that is not finite counts as unmeasured.
 *  @param calib    a started run
 *  @param t_us     its time, frame clock, microseconds
 *  @param motion   the image motion since the previous frame, 2 values in
 *                  pixels, signed as the EIS's image motion (the picture's
 *                  displacement negated, what gain x angle predicts)
 *  @param measured 1, or 0 for a frame the image could not measure (its
 *                  motion is then not read)
 *  @return 0; E_NULL (motion may be null only when measured is 0);
 *          E_INVALID when the time is not after the previous frame's;
 *          E_NO_MEMORY when the run is full. */
int ostrel_calib_add_frame(ostrel_calib_t *calib, int64_t t_us, const double *motion, int measured);

/** Fits axis map, offset and gains over everything held.
 *  @param calib  a started run
 *  @param result receives the fit
 *  @return 0 for a confident fit; E_POOR_FIT with result->poor_fit saying
 *          why (the rest of the result is the best that was found, for
 *          reporting, never for use); E_NULL. */
int ostrel_calib_solve(ostrel_calib_t *calib, ostrel_calib_result_t *result);

/** A short English text for one poor-fit bit.
 *  @param bit one bit of enum ostrel_calib_poor_fit
 *  @return a static text: "" for 0, "unknown reason" for other values */
const char *ostrel_calib_poor_fit_text(uint32_t bit);

/** Pixels per radian of a pinhole camera: (full_width / 2) / tan(hfov / 2).
 *  @param hfov_deg   horizontal field of view across full_width, degrees
 *  @param full_width the frame's width, pixels (margins included)
 *  @return the gain; 0 when hfov_deg is outside (0, 180) or full_width is
 *          not positive */
double ostrel_calib_px_per_rad_from_hfov(double hfov_deg, int32_t full_width);

/** The inverse: 2 atan((full_width / 2) / px_per_rad).
 *  @param px_per_rad the gain, pixels per radian
 *  @param full_width the frame's width, pixels (margins included)
 *  @return the field of view in degrees; 0 for a gain or width that is not
 *          positive */
double ostrel_calib_hfov_from_px_per_rad(double px_per_rad, int32_t full_width);

/**
 * Pixels per radian of the EIS for one of its gains (eis_context_t gain_x
 * or gain_y: pixels per degree times 65536), with the EIS's own radian to
 * degree factor (180 / 3.1416), so that scaling the angle words by
 * px_per_rad / ostrel_calib_eis_px_per_rad(gain) makes gain x angle equal the
 * camera's true displacement. The EIS keeps its fixed 53-degree gain; the
 * caller corrects the angles it hands over.
 *
 * @param eis_gain eis_context_t gain_x or gain_y
 * @return pixels per radian
 */
double ostrel_calib_eis_px_per_rad(float eis_gain);

/** A Q16 angle word times a scale.
 *  @param angle_q16 the angle word, Q16 radians
 *  @param scale     the factor (a camera's gain over the EIS's own)
 *  @return the product rounded to nearest (halves away from 0) and
 *          saturated to 32 bits; 0 for a scale that is not finite */
int32_t ostrel_calib_scale_angle(int32_t angle_q16, double scale);

/* ======================================================================
 * Image motion
 * ====================================================================== */

/*
 * The background's motion from one frame to the next, measured from the
 * picture alone, where parts of the picture move otherwise: a face or a hand
 * in front, a passer-by, the near side of a street under a sideways step,
 * the whole scene growing as the camera walks forward. Beside the DIS's one
 * global shift, not in its place: the DIS keeps its own measurement.
 *
 * Method, per frame:
 * - one pass over the luma plane with the projection kernels above sums a
 *   grid of tiles_x x tiles_y tiles (binned by `bin`): for each horizontal
 *   band of tiles the column projection over the band's rows, for each
 *   vertical band the row projection over its columns;
 * - every tile is searched on both axes: its stretch of the central
 *   differences of its band's projection against the previous frame's whole
 *   band, so that content may come from beyond the tile (the frame's two
 *   outermost entries each way are left out: a scaler or codec often leaves
 *   its edge rows darker or brighter, a line that never moves). Coarse to fine: in
 *   steps of OSTREL_MOTION_COARSE_STEP entries over the whole range
 *   (max_motion), then entry by entry around the two best coarse
 *   candidates, by sums of absolute differences; the sub-pixel position
 *   comes from the equiangular (V-shaped) fit through the minimum and its
 *   two neighbours, which matches the shape of a sum of absolute
 *   differences (a parabola through the same three points errs about three
 *   times as much on the synthetic scenes of the tests). A tile axis whose
 *   best match is not clearly better than a chance one (the mismatch over
 *   the matched energy above OSTREL_MOTION_MAX_MISMATCH_PERMILLE), or whose
 *   second candidate matches nearly as well (a repeating pattern), is left
 *   out: flat areas, sensor noise and stripes measure nothing;
 * - a robust fit over the tile axes: hypotheses from every single tile (a
 *   translation: its two axes, or its one measured axis and the consensus of
 *   the other, for the background's tiles of a fast turn often keep only the
 *   turn's axis) and from pairs of tiles half the grid apart (translation,
 *   roll and zoom), each scored by the tile axes that agree with it within
 *   OSTREL_MOTION_INLIER_MILLIPX, or OSTREL_MOTION_INLIER_SHARE_PERMILLE of
 *   the axis's shift where that is more (a turn moves a wide lens's edges
 *   farther than its centre). The score is a truncated quadratic weighted by
 *   the area each tile stands for, a tile counting once whether one or both
 *   of its axes matched, in proportion to its texture where that is below
 *   the frame's median (a clear sky that a codec leaves untouched matches
 *   perfectly and says nothing), and by OSTREL_MOTION_STICKINESS_PERCENT for
 *   the tiles that agreed with the last measured frame, so that the
 *   background stays the background where a mover grows to its size. The
 *   match quality does not weigh in the choice (a background the camera
 *   turns past is blurred and matches worse than a face held in front, yet
 *   is as much of the picture); it weighs in the refine, by reweighted least
 *   squares over the best hypothesis's tiles. The largest area of the
 *   picture that moves as one is taken as the background, the rest is
 *   rejected. Roll and zoom are left at 0 where the agreeing tiles span too
 *   little of the frame to tell them from translation;
 * - the lens's perspective, learnt from the fast frames: through a pinhole
 *   of focal length f, a turn that moves the centre by t moves the point p
 *   (from the centre) by (I + [px^2, px py; px py, py^2] / f^2) t, so that a
 *   wide lens's edges move by up to a third more than its centre and the
 *   tiles of one background spread by several pixels on a fast turn. Every
 *   measured frame whose motion would move the edges by at least four
 *   agreement distances more than the centre through a lens as wide as the
 *   frame estimates 1 / f^2 from what the tiles leave over the fit; the
 *   median of the last OSTREL_MOTION_LENS_FRAMES estimates, once there are
 *   five and while it is a focal length below two frame widths, brings each
 *   tile's shift back to the centre's before the fit (a flat picture, and
 *   slow footage, keep none). A reset forgets the lens.
 *
 * Model and signs. A point p of the current frame showed the same
 * background at
 *     p_prev = c + (1 + zoom) R(roll) (p - c) + motion
 * in the previous frame, with c the frame's centre (width / 2, height / 2),
 * image coordinates (x right, y down, pixels) and R(a) = [cos a, -sin a;
 * sin a, cos a]. So `motion` is the camera's motion at the centre in the
 * stabiliser's convention (the picture's displacement from the previous
 * frame, negated); roll > 0 when the picture turned counter-clockwise on
 * the screen (the camera clockwise about its optical axis, seen from
 * behind), in radians; zoom < 0 when the picture grows (walking forward,
 * zooming in), zoom > 0 when it shrinks. All three in Q16 (65536 = one
 * pixel, one radian, a scale of 2).
 *
 * Confidence: the share of the measured area (tiles by area and texture, as
 * scored) that agrees with the result, less the share of the strongest
 * group that moves otherwise (a face as large as the background gives about
 * 0), Q16. A frame the tiles cannot measure says so (status, and zero
 * motion): no previous frame, too few tiles with a measurable pattern, or no
 * group of tiles large enough that agrees (at least a quarter of the
 * measured area, four tile axes, two on one axis and one on the other: the
 * inlier masks tell how many on each).
 *
 * Memory: the caller owns one block of ostrel_motion_bytes() bytes (any
 * alignment) that holds everything; ostrel_motion_init lays the record out
 * in it and nothing is allocated, ever. The record holds pointers into its
 * block: it may not be moved or copied (initialise a new block instead).
 *
 * Determinism: integer projections and sums, then IEEE double with + - * /
 * and sqrt only (no contraction), so every processor gives the same bits.
 * Every kernel form (scalar, SSE2, AVX2, NEON) gives the same bits.
 *
 * Threads: a record is used by one thread at a time; records need no
 * coordination.
 */

/** Most tiles across the grid. */
#define OSTREL_MOTION_MAX_TILES_X 8
/** Most tiles down the grid. */
#define OSTREL_MOTION_MAX_TILES_Y 8
/** Most tiles of a grid (bits of the tile masks). */
#define OSTREL_MOTION_MAX_TILES 64
/** Entries of one step of the coarse search. */
#define OSTREL_MOTION_COARSE_STEP 4
/** A tile axis counts when its mismatch is at most this share (per mille)
 *  of the energy of the two stretches it compares. */
#define OSTREL_MOTION_MAX_MISMATCH_PERMILLE 400
/** A tile axis agrees with a motion within this distance (thousandths of a
 *  pixel, times bin / 2 for bins beyond 2). */
#define OSTREL_MOTION_INLIER_MILLIPX 500
/** Beyond OSTREL_MOTION_INLIER_MILLIPX a tile axis agrees within this share
 *  (per mille) of its own shift. */
#define OSTREL_MOTION_INLIER_SHARE_PERMILLE 50
/** Fast frames whose estimates of the lens's perspective are kept (the lens
 *  in use is their median). */
#define OSTREL_MOTION_LENS_FRAMES 15
/** Weight of a tile axis that agreed with the last measured frame, per cent
 *  of its own. */
#define OSTREL_MOTION_STICKINESS_PERCENT 150

/** What a frame's measurement gives (ostrel_motion_result_t.status). */
enum ostrel_motion_status {
    OSTREL_MOTION_MEASURED = 0, /**< motion, roll, zoom measured */
    OSTREL_MOTION_FIRST_FRAME = 1, /**< no previous frame (the first, or the first after a reset) */
    OSTREL_MOTION_NO_TEXTURE = 2, /**< too few tiles hold a pattern that can be matched */
    OSTREL_MOTION_NO_CONSENSUS = 3 /**< no group of tiles large enough moves as one picture */
};

/** Settings; zero-initialise, then set what applies. */
typedef struct ostrel_motion_config_t {
    int32_t width; /**< frame width, pixels, 32 .. 65535 */
    int32_t height; /**< frame height, pixels, 32 .. 65535 */
    int32_t bin; /**< 0: ostrel_proj_plan's default factor; 1 .. 16 */
    int32_t
        tiles_x; /**< 0: default (8 across a landscape frame, 6 down; fewer on small frames); 2 .. OSTREL_MOTION_MAX_TILES_X */
    int32_t tiles_y; /**< 0: default; 2 .. OSTREL_MOTION_MAX_TILES_Y */
    int32_t
        max_motion; /**< largest motion per frame measured on each axis, pixels; 0: a sixth of the shorter side */
} ostrel_motion_config_t;

/** The grid a record measures with (what init made of the settings). */
typedef struct ostrel_motion_layout_t {
    int32_t width; /**< frame width, pixels */
    int32_t height; /**< frame height, pixels */
    int32_t bin; /**< binning factor, both axes */
    int32_t cols; /**< entries across (width / bin) */
    int32_t rows; /**< entries down (height / bin) */
    int32_t tiles_x; /**< tiles across */
    int32_t tiles_y; /**< tiles down */
    int32_t range; /**< search range, entries each way */
    int32_t x[OSTREL_MOTION_MAX_TILES_X +
              1]; /**< tile column boundaries, entries (x[0] = 0, x[tiles_x] = cols) */
    int32_t y[OSTREL_MOTION_MAX_TILES_Y + 1]; /**< tile row boundaries, entries */
} ostrel_motion_layout_t;

/** One frame's measurement. */
typedef struct ostrel_motion_result_t {
    int32_t status; /**< ostrel_motion_status */
    int32_t motion_q16[2]; /**< camera motion at the centre, x and y, Q16 pixels (0 unless measured) */
    int32_t roll_q16; /**< Q16 radians (0 unless measured) */
    int32_t zoom_q16; /**< scale - 1, Q16 (0 unless measured) */
    int32_t confidence_q16; /**< 0 .. 65536 (0 unless measured) */
    int32_t residual_q16; /**< RMS distance of the agreeing tile axes from the fit, Q16 pixels */
    uint32_t observations; /**< tile axes with a clear match */
    uint32_t inliers; /**< of them, those that agree with the result */
    uint64_t valid_x; /**< tiles (bit i: tile i, row by row) whose x axis matched clearly */
    uint64_t valid_y; /**< likewise, y axis */
    uint64_t inlier_x; /**< tiles whose x axis agrees with the result */
    uint64_t inlier_y; /**< likewise, y axis */
} ostrel_motion_result_t;

/** A record; lives in the caller's block (opaque). */
typedef struct ostrel_motion ostrel_motion_t;

/** Bytes of the block that a record needs.
 *  @param config the settings
 *  @return the size in bytes; 0 for a null or invalid config */
size_t ostrel_motion_bytes(const ostrel_motion_config_t *config);

/**
 * Checks config and lays a record out in the caller's block.
 * @param motion receives the record (null on error)
 * @param config the settings, read only during the call
 * @param memory the caller's block, any alignment; it holds the record until
 *               the caller is done with it
 * @param bytes  its size, at least ostrel_motion_bytes(config)
 * @return OSTREL_PIPELINE_OK and *motion (pointing into memory); E_NULL;
 *         E_INVALID for a field out of range (a grid whose tiles would be
 *         shorter than 16 entries included); E_NO_MEMORY when `bytes` is
 *         below ostrel_motion_bytes(). On error *motion is null.
 */
int ostrel_motion_init(ostrel_motion_t **motion, const ostrel_motion_config_t *config, void *memory,
                       size_t bytes);

/**
 * Measures one frame against the previous one. The frame becomes the
 * previous one for the next call.
 * @param motion a record from ostrel_motion_init
 * @param luma   the frame's pixel (0, 0), 8-bit luma of the configured size
 * @param stride bytes from one row to the next (negative: bottom-up)
 * @param result receives the measurement
 * @return OSTREL_PIPELINE_OK with *result filled (its status says what was
 *         measured); E_NULL (nothing changes).
 */
int ostrel_motion_push(ostrel_motion_t *motion, const uint8_t *luma, ptrdiff_t stride,
                       ostrel_motion_result_t *result);

/** Forgets the previous frame (a cut, a gap in the frames): the next frame
 *  is measured against nothing.
 *  @param motion a record from ostrel_motion_init
 *  @return OSTREL_PIPELINE_OK or E_NULL */
int ostrel_motion_reset(ostrel_motion_t *motion);

/** The grid of a record.
 *  @param motion a record from ostrel_motion_init
 *  @param layout receives the grid
 *  @return OSTREL_PIPELINE_OK or E_NULL */
int ostrel_motion_get_layout(const ostrel_motion_t *motion, ostrel_motion_layout_t *layout);

/**
 * One tile's measurement of the last frame.
 * @param motion    a record from ostrel_motion_init
 * @param index     the tile, row * tiles_x + column
 * @param shift_q16 receives its shift on x and y, Q16 pixels, the camera's
 *                  sign as `motion_q16`
 * @param weight_q16 receives the weight of each axis's match, Q16 (0 where
 *                  the axis did not match clearly)
 * @return OSTREL_PIPELINE_OK; E_NULL; E_INVALID for an index outside the grid
 */
int ostrel_motion_tile(const ostrel_motion_t *motion, uint32_t index, int32_t shift_q16[2],
                       int32_t weight_q16[2]);

/** A short English text for a status value.
 *  @param status a value of enum ostrel_motion_status, or any other
 *  @return a static text, never null ("unknown status" outside the
 *          enumeration) */
const char *ostrel_motion_status_text(int32_t status);

/* ======================================================================
 * Stabiliser session
 * ====================================================================== */

/*
 * One stabilised stream, end to end: what a camera pipeline calls once per
 * gyro sample and once per frame, and what the host tool, the demo and the
 * bindings run too, so that a device gets exactly what is measured.
 *
 * Inside a session, per frame:
 * - image road (modes IMAGE and BOTH): the projection layout chosen at init
 *   (the whole frame at full resolution where the DIS limits allow, else a
 *   centred window at the smallest binning that still spans two thirds of
 *   the frame each way, or the whole frame binned by config.bin), the
 *   projections, dis_stabilize_frame_with_1d_proj, and a second shift
 *   search of every axis the DIS reported as 0 (its coherence test rejected
 *   the frame, or the picture stood still): the session keeps the
 *   projection differences of the previous frame itself and searches them
 *   with the library's own shift-search kernel forms;
 * - gyro road (modes GYRO and BOTH): the samples handed over by
 *   ostrel_stab_push_gyro (averaged in runs when denser than 32 a frame)
 *   go to the library's gyro service; a frame is handled once a sample at
 *   or past its end has arrived (so a healthy stream never makes the
 *   service log at error priority), its interval fetched and integrated,
 *   the angles mapped to image axes (axis map, signs), scaled by the
 *   camera's gain over the EIS's fixed 53-degree one, and handed to
 *   eis_stabilize_frame with the image road's motion (BOTH) or the gyro's
 *   own prediction (GYRO); a frame whose interval touches a gap in the
 *   samples gets no rotation;
 * - with image_motion OSTREL_STAB_IMAGE_MOTION_TILES, the image motion
 *   (ostrel_motion_*, the section above) beside the DIS: the background's
 *   motion from a grid of tiles, with roll, zoom and a confidence, reported
 *   in the window's tiles_* fields. Where the layout allows (the default
 *   layouts at 720p and 1080p do), one read of each frame sums both the
 *   DIS's projections and the tiles', to the same bits as two. It is then
 *   the image road's motion the planner and the calibration get. A frame
 *   the tiles cannot measure, or measure with a single tile on one axis (a
 *   fast turn's cross axis), reaches the calibration as not measured; the
 *   planner gets the latter as measured, and the former with the DIS's
 *   measurement as without the tiles (on the walking selfie of the shared
 *   recordings that leaves 13 % less jitter than letting the planner's
 *   recent velocity go on). The DIS runs as before and reports its own
 *   motion and offsets unchanged: the library's path is the same to the
 *   bit;
 * - the path planner, fed by the road that crops: the gyro's corrected
 *   prediction where the EIS runs, else the image road's motion (the
 *   re-measured value where there is one);
 * - the crop window of the frame that is ready: along the planner's
 *   offsets (OSTREL_STAB_PATH_PLANNER) or the library's own
 *   (OSTREL_STAB_PATH_LIBRARY, the DIS's or the EIS's offsets exactly),
 *   clamped into the frame.
 * On request (calibrate_frames), the session calibrates the gyro from the
 * first frames: it collects their image motion and the raw samples, solves
 * (ostrel_calib_*) once the samples reach past the last of those frames by
 * the whole offset search (OSTREL_CALIB_DEFAULT_SEARCH_US; at the latest when
 * they end or at the drain), so that the fit does not depend on the sensor
 * thread's progress, and on a confident fit takes over its axis map, offset
 * and gain and crops along the gyro road from the frame that solves it on;
 * on a poor fit it says so (ostrel_stab_get_info: calibration_status) and
 * goes on from the image. Until the fit the image road feeds the planner.
 * The frame that solves the fit pays for it (a few milliseconds).
 *
 * Threads: ostrel_stab_push_gyro from one thread (the sensor thread),
 * ostrel_stab_push_frame and ostrel_stab_drain from one other (the frame
 * thread, which handles the camera's frames); init, ostrel_stab_gyro_end
 * and exit as the documentation of each says. The two threads share only
 * lock-free counters.
 *
 * Process-wide: the library's gyro service and the DIS's coherence history
 * are one per process, so one session runs at a time in a process (a
 * second ostrel_stab_init before the first one's exit gets E_BUSY).
 *
 * Capacity: push_frame and drain take room for at least
 * OSTREL_STAB_MAX_READY windows.
 *
 * Memory: ostrel_stab_init is the only call that allocates (the session,
 * the DIS's buffers, the image motion's block, the calibration's arrays);
 * nothing is allocated per frame or per sample. The session keeps no
 * picture: the caller keeps each frame until its window comes out, at most
 * lookahead + OSTREL_STAB_MAX_GYRO_WAIT + 1 frames.
 *
 * Units and signs: pixels of the input frame; a motion is the camera's
 * (the picture's displacement from the previous frame, negated); an offset
 * moves the window from its centred position with the picture; crop_x,
 * crop_y is the window's top-left corner in the frame. Times are
 * microseconds: frame times on the frame clock, sample times on the gyro
 * clock, gyro = frame + gyro_offset_us.
 *
 * Determinism: x86-64 and 32-bit ARM give the same windows to the bit.
 */

/** Longest look-ahead of a session, frames. */
#define OSTREL_STAB_MAX_LOOKAHEAD OSTREL_PLANNER_MAX_LOOKAHEAD
/** Frames that may wait for the gyro sample past their end; the oldest
 *  one is handled with what has arrived once more are waiting. */
#define OSTREL_STAB_MAX_GYRO_WAIT 8
/** Most windows one call can hand out (size of the caller's array). */
#define OSTREL_STAB_MAX_READY (OSTREL_STAB_MAX_GYRO_WAIT + 1)
/** The DIS's smoothing span of the library's own path when config.smooth_span is 0. */
#define OSTREL_STAB_DEFAULT_SMOOTH_SPAN 64

/** Which roads run. */
enum ostrel_stab_mode {
    OSTREL_STAB_MODE_IMAGE = 1, /**< the image road alone (the DIS) */
    OSTREL_STAB_MODE_GYRO = 2, /**< the gyro road alone (the EIS, its bias filter fed its own prediction) */
    OSTREL_STAB_MODE_BOTH = 3, /**< the gyro road, the image road's motion correcting its bias */
    OSTREL_STAB_MODE_IMAGE_WITH_GYRO = 4 /**< the image road crops; the gyro road's angles are
                                              reported beside it (no EIS), e.g. for a gyro that
                                              does not fit the picture */
};

/** Which measurement is the image road's motion (config.image_motion). */
enum ostrel_stab_image_motion {
    OSTREL_STAB_IMAGE_MOTION_DIS = 0, /**< the DIS's global shift, re-measured where it rejects a frame */
    OSTREL_STAB_IMAGE_MOTION_TILES = 1 /**< the image motion of a grid of tiles (ostrel_motion_*) */
};

/** Which offsets place the crop window. */
enum ostrel_stab_path {
    OSTREL_STAB_PATH_PLANNER = 0, /**< the path planner's */
    OSTREL_STAB_PATH_LIBRARY = 1 /**< the stabiliser's own (the EIS's where it runs, else the DIS's) */
};

/** Flags of one window (bits of ostrel_stab_window_t.flags). */
enum ostrel_stab_flags {
    OSTREL_STAB_REJECTED = 1, /**< the DIS reported 0 on an axis whose projections clearly moved */
    OSTREL_STAB_REMEASURED = 2, /**< the planner got the session's new measurement (remeasured_px) */
    OSTREL_STAB_UNMEASURED =
        4, /**< the planner got no motion for this frame (first frame, no gyro coverage) */
    OSTREL_STAB_GYRO_GAP = 8, /**< the frame's interval touches a gap in the gyro samples: no rotation */
    OSTREL_STAB_GYRO_COVERED = 16, /**< the gyro samples cover the whole interval, without a gap */
    OSTREL_STAB_GYRO_LATE = 32, /**< handled before a sample past its end arrived */
    OSTREL_STAB_GYRO_ROAD = 64 /**< the EIS ran for this frame (after a calibration, from the fit on) */
};

/** A session's settings. Zero-initialise, then set what applies. */
typedef struct ostrel_stab_config_t {
    int32_t width; /**< frame, pixels, 16 .. 65535 */
    int32_t height; /**< frame, pixels, 16 .. 65535 */
    int32_t margin_x; /**< room on each side, pixels; the window is width - 2 margin_x wide, at least 16 */
    int32_t margin_y; /**< the same, vertically: the window is height - 2 margin_y high, at least 16 */
    double frame_period_us; /**< nominal frame period, 1000 .. 1000000 */
    int32_t mode; /**< ostrel_stab_mode */
    int32_t path; /**< ostrel_stab_path */
    int32_t lookahead; /**< planner look-ahead, 0 (causal) .. OSTREL_STAB_MAX_LOOKAHEAD */
    int32_t smooth_span; /**< DIS smoothing span, 0 .. 65535 (0: OSTREL_STAB_DEFAULT_SMOOTH_SPAN) */
    int32_t bin; /**< 0: the session's layout; 1 .. 64: the whole frame binned by it */
    double gyro_period_us; /**< nominal sample period (gyro modes, calibration): sizes the
                                   averaging and the gap threshold; 0 .. 10^9, 0 for none */
    int32_t gyro_axis[2]; /**< gyro axis (0 x, 1 y, 2 z) turning the picture horizontally, vertically */
    int32_t gyro_sign[2]; /**< +1 or -1 each (with calibrate_frames: not read, the fit finds them) */
    int64_t gyro_offset_us; /**< added to frame times to reach the gyro clock, |x| <= 10^16 */
    double px_per_rad[2]; /**< the camera's gain, horizontal and vertical; 0 and 0: the EIS's own */
    int32_t subpixel_motion; /**< 1: the image road refines its motion to a fraction of a pixel,
                                   for a caller that crops at crop_q16 with a resampler; 0 (for a
                                   caller that copies whole pixels at crop_x, crop_y): whole
                                   pixels as the DIS measures them, which suit that crop best */
    uint32_t calibrate_frames; /**< 0, or calibrate from this many first frames (40 .. 100000;
                                   GYRO or BOTH, with gyro_period_us) */
    int64_t first_interval_us; /**< the first frame's interval reaches back this far (0: the
                                   frame period, rounded); 0 .. 1000000 */
    int32_t image_motion; /**< ostrel_stab_image_motion (0: the DIS's, as before); with
                                   TILES the frame must hold ostrel_motion_*'s smallest grid
                                   (at least 32 x 32 pixels) */
} ostrel_stab_config_t;

/** One frame's result, handed out when its window is ready. */
typedef struct ostrel_stab_window_t {
    uint32_t frame; /**< index of the frame (0 first) */
    uint32_t flags; /**< bits of ostrel_stab_flags */
    int64_t t_us; /**< its time, as pushed */
    int32_t crop_x; /**< top-left corner of the window in the frame, whole pixels */
    int32_t crop_y; /**< the same, vertically */
    int32_t crop_q16[2]; /**< the corner in Q16 pixels: along the planner, its path before the
                                   rounding to whole pixels (for a crop that resamples); along
                                   the library's offsets, crop_x, crop_y exactly */
    int32_t offset[2]; /**< the offset that placed the window (path chosen), pixels */
    int32_t planner_offset[2]; /**< the planner's offset, pixels */
    int32_t planner_offset_q16[2]; /**< the same before rounding, Q16 pixels */
    int32_t library_offset[2]; /**< the library's own (EIS where it runs, else DIS), pixels */
    int32_t dis_offset[2]; /**< the DIS's offset, pixels (image road) */
    int32_t dis_motion[2]; /**< the DIS's measured motion, pixels (0, 0 when rejected) */
    int32_t remeasured_px[2]; /**< REJECTED: the new measurement (the other axis keeps the DIS's) */
    int32_t motion_q16[2]; /**< the image road's motion the planner got, Q16 pixels: the DIS's
                                   (or the re-measure), refined with subpixel_motion; with
                                   image_motion TILES the tiles' (to whole pixels without
                                   subpixel_motion) where they measure the frame */
    int32_t eis_offset[2]; /**< the EIS's offset, pixels (gyro road) */
    int32_t predicted_px[2]; /**< the gyro's predicted motion, whole pixels (gyro road) */
    int32_t corrected_q16[2]; /**< the prediction less the bias the EIS adopted, Q16 pixels */
    int32_t eis_bias_q16[2]; /**< the bias the EIS subtracted (0 until its filter runs), Q16 pixels */
    int32_t gyro_angle_q16[3]; /**< rotation about the gyro's x, y, z over the interval, Q16 radians */
    int32_t image_angle_q16[2]; /**< after the axis map and gain scale: the EIS's angle words */
    uint32_t gyro_samples; /**< samples fetched for the interval */
    int32_t tiles_status; /**< image_motion TILES: the image motion's ostrel_motion_status;
                                   -1 where it does not run */
    int32_t tiles_motion_q16[2]; /**< its motion, Q16 pixels (0 unless measured) */
    int32_t tiles_roll_q16; /**< its roll, Q16 radians (see ostrel_motion_result_t) */
    int32_t tiles_zoom_q16; /**< its zoom, scale - 1, Q16 */
    int32_t tiles_confidence_q16; /**< its confidence, 0 .. 65536 */
} ostrel_stab_window_t;

/** An opaque session. */
typedef struct ostrel_stab_session ostrel_stab_t;

/**
 * Checks config, allocates and starts a session (the DIS, the gyro service
 * and the EIS as the mode needs, the planner, the calibration).
 * @param session receives the session (null on error)
 * @param config  its settings
 * @return OSTREL_PIPELINE_OK and *session; E_NULL; E_INVALID for a field
 *         out of range (no projection layout within the DIS's limits
 *         included); E_NO_MEMORY; E_BUSY while another session runs. On
 *         error *session is null and nothing is held.
 */
int ostrel_stab_init(ostrel_stab_t **session, const ostrel_stab_config_t *config);

/** Stops the session and releases everything. Not while the other thread
 *  is in a call of the session.
 *  @param session a session from ostrel_stab_init; null is left alone */
void ostrel_stab_exit(ostrel_stab_t *session);

/**
 * One gyro sample (sensor thread): its time on the gyro clock and the rates
 * about the gyro's x, y, z, rad/s. Samples come in time order; the first one
 * starts the session's gyro clock, which spans at most about 71 minutes.
 * Rates are held in Q16 rad/s (saturated beyond +-32768).
 * @param session the session
 * @param t_us    the sample's time, gyro clock, microseconds
 * @param rate    the rates about the gyro's x, y, z, rad/s
 * @return OK; E_NULL; E_INVALID (sample dropped and counted, nothing else
 *         changes) without a gyro road, or when the time is not after the
 *         previous one or beyond the span, or a rate is not finite.
 */
int ostrel_stab_push_gyro(ostrel_stab_t *session, int64_t t_us, const double rate[3]);

/** No more samples will come (sensor thread, or either thread once the
 *  sensor has stopped): frames stop waiting for one.
 *  @param session the session */
void ostrel_stab_gyro_end(ostrel_stab_t *session);

/** Whether the gyro has reached a frame time: what a caller that feeds both
 *  threads from files waits for before it pushes a frame. Frame thread (a
 *  calibration changes the clock offset it reads there).
 *  @param session the session
 *  @param t_us    a frame time, frame clock, microseconds
 *  @return 1 when a sample at or past t_us has arrived or the samples have
 *          ended, else 0 */
int ostrel_stab_gyro_reached(const ostrel_stab_t *session, int64_t t_us);

/**
 * One frame (frame thread): the luma plane (null allowed in GYRO mode
 * without calibration), its stride in bytes (negative for a bottom-up
 * plane), its time on the frame clock (after the previous frame's).
 * Hands out the windows that became ready, oldest first, into `windows`
 * (room for `capacity`, at least OSTREL_STAB_MAX_READY) and their count to
 * *count.
 * @param session  the session
 * @param luma     the frame's pixel (0, 0), 8-bit luma
 * @param stride   bytes from one row to the next (negative: bottom-up)
 * @param t_us     the frame's time, frame clock, microseconds
 * @param windows  the caller's array for the windows that became ready
 * @param capacity its length, at least OSTREL_STAB_MAX_READY
 * @param count    receives how many were written
 * @return OK; E_NULL (also for a null plane where the image road runs);
 *         E_INVALID (frame ignored) for a time not after the previous
 *         frame's or beyond +-2^61 us, or a capacity below
 *         OSTREL_STAB_MAX_READY.
 */
int ostrel_stab_push_frame(ostrel_stab_t *session, const uint8_t *luma, ptrdiff_t stride, int64_t t_us,
                           ostrel_stab_window_t *windows, uint32_t capacity, uint32_t *count);

/**
 * At the end of the stream (frame thread): frames waiting for the gyro
 * are handled with what has arrived, and the planner's look-ahead is
 * emptied. Call until *count is 0.
 * @param session  the session
 * @param windows  the caller's array for the windows that became ready
 * @param capacity its length, at least OSTREL_STAB_MAX_READY
 * @param count    receives how many were written
 * @return OK; E_NULL; E_INVALID for a capacity below OSTREL_STAB_MAX_READY.
 */
int ostrel_stab_drain(ostrel_stab_t *session, ostrel_stab_window_t *windows, uint32_t capacity,
                      uint32_t *count);

/** What the session knows of its own set-up, for reporting. */
typedef struct ostrel_stab_info_t {
    ostrel_proj_layout_t layout; /**< image road's projections (zero without it) */
    int32_t gyro_thinning; /**< samples averaged into one (1: none) */
    double gyro_scale[2]; /**< the angle words' scale: the camera's gain over the EIS's */
    int64_t gyro_gap_us; /**< sample spacing counted as a gap */
    int64_t gyro_first_us; /**< first sample taken in, gyro clock (after averaging) */
    int64_t gyro_newest_us; /**< newest one */
    uint32_t gyro_gaps; /**< gaps seen so far */
    uint32_t samples_refused; /**< samples push_gyro dropped */
    int32_t calibration_status; /**< -1 not asked or not yet solved; else ostrel_calib_solve's status */
    ostrel_calib_result_t calibration; /**< the fit, once solved */
} ostrel_stab_info_t;

/** What the session knows of its own set-up (frame thread).
 *  @param session the session
 *  @param info    receives it
 *  @return OK or E_NULL */
int ostrel_stab_get_info(const ostrel_stab_t *session, ostrel_stab_info_t *info);

/** A gap in the gyro samples: the samples on either side, gyro clock. */
typedef struct ostrel_stab_gap_t {
    int64_t from_us; /**< the last sample before the gap */
    int64_t to_us; /**< the first sample after it */
} ostrel_stab_gap_t;

/** The index-th gap seen (0 first), while it is among the newest 64
 *  (frame thread).
 *  @param session the session
 *  @param index   0 for the first gap seen
 *  @param gap     receives it
 *  @return OK; E_NULL; E_INVALID for a gap not (or no longer) held. */
int ostrel_stab_get_gap(const ostrel_stab_t *session, uint32_t index, ostrel_stab_gap_t *gap);

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_PIPELINE_H */
