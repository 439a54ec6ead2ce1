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
 * Parts (each section below):
 * - status values shared by every part;
 * - projections of a luma plane into the DIS projection buffer;
 * - the path planner (crop offsets from measured motion);
 * - gyro calibration from the footage.
 *
 * Threads: every part works on a caller-owned record; a record is used by one
 * thread at a time, different records need no coordination. No part holds
 * process-wide state.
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
    OSTREL_PIPELINE_OK = 0,            /**< success */
    OSTREL_PIPELINE_E_NULL = 1,        /**< a required pointer argument is null */
    OSTREL_PIPELINE_E_INVALID = 2,     /**< an argument is outside its documented range */
    OSTREL_PIPELINE_E_NO_MEMORY = 3,   /**< the caller's buffer or the heap is too small */
    OSTREL_PIPELINE_E_POOR_FIT = 4     /**< the data do not support a confident answer */
};

/** A short English text for a status value (never null; "unknown status"
 *  for values outside the enumeration). */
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
 * DIS_MAX_COLS columns and DIS_MAX_ROWS rows. Every sum is shifted right by
 * `shift` bits, chosen so that every window sum of the stabiliser's shift
 * search stays below 2^29, far from the 2^32 at which its sums wrap.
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
    int32_t width;   /**< frame width, pixels */
    int32_t height;  /**< frame height, pixels */
    int32_t x;       /**< window origin in the frame, pixels from the left */
    int32_t y;       /**< window origin, pixels from the top */
    int32_t bin;     /**< whole binning factor, both axes (at least 1) */
    uint32_t cols;   /**< column projection entries (window width / bin) */
    uint32_t rows;   /**< row projection entries (window height / bin) */
    int32_t shift;   /**< right shift applied to every sum (0 to 31) */
} ostrel_proj_layout_t;

/**
 * The default layout of a frame: the whole frame, binned by `bin`, or with
 * bin 0 by the smallest factor that brings it to at most 960 x 540 entries
 * (540 x 960 for a portrait frame): 720p gives 640x360 (bin 2), 1080p 960x540
 * (bin 2), 4K 960x540 (bin 4). That keeps well inside the stabiliser's limits
 * and its search cost low.
 *
 * @return OSTREL_PIPELINE_OK; E_NULL for a null `layout`; E_INVALID (and
 *         `layout` unchanged) for a frame without pixels, a negative factor,
 *         or lengths outside 1..DIS_MAX_COLS x 1..DIS_MAX_ROWS.
 */
int ostrel_proj_plan(int32_t width, int32_t height, int32_t bin, ostrel_proj_layout_t *layout);

/**
 * A layout over a window of the frame: the window_width x window_height
 * rectangle at (x, y), binned by `bin` (at least 1), e.g. a central window at
 * full resolution where the whole frame would exceed the stabiliser's limits.
 *
 * @return OSTREL_PIPELINE_OK; E_NULL for a null `layout`; E_INVALID (and
 *         `layout` unchanged) for a window that leaves the frame or is empty,
 *         a factor below 1, or lengths outside the stabiliser's limits.
 */
int ostrel_proj_plan_window(int32_t width, int32_t height, int32_t x, int32_t y,
                            int32_t window_width, int32_t window_height, int32_t bin,
                            ostrel_proj_layout_t *layout);

/** Bytes of scratch memory that ostrel_proj_compute needs for `layout`
 *  (0 for a null or invalid layout). */
size_t ostrel_proj_scratch_bytes(const ostrel_proj_layout_t *layout);

/**
 * Computes the projections of one frame. `frame` points to the frame's pixel
 * (0, 0) and `stride` is the distance in bytes from one row to the next: it
 * may exceed the width or be negative (a bottom-up plane). Writes `rows`
 * entries from buf[0] and `cols` entries from buf[DIS_COL_OFFSET]; the other
 * entries of `buf` are left alone (pass the stabiliser's current buffer).
 *
 * @return OSTREL_PIPELINE_OK; E_NULL for a null pointer; E_INVALID for a
 *         layout that ostrel_proj_plan* would not give; E_NO_MEMORY when
 *         `scratch_bytes` is below ostrel_proj_scratch_bytes(). On error
 *         nothing is written to `buf`.
 */
int ostrel_proj_compute(const ostrel_proj_layout_t *layout, const uint8_t *frame,
                        ptrdiff_t stride, void *scratch, size_t scratch_bytes, int32_t *buf);

/** The name of the kernel form that ostrel_proj_compute uses on this
 *  processor: "scalar", "sse2", "avx2" or "neon" (never null). */
const char *ostrel_proj_form_name(void);

/* ======================================================================
 * Path planner
 * ====================================================================== */

/* ======================================================================
 * Gyro calibration
 * ====================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_PIPELINE_H */
