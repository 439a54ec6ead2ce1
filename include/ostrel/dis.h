/**
 * @file dis.h
 * @brief Projection-based digital image stabiliser (DIS).
 *
 * The caller computes, per frame, one value per image row (row projection) and
 * one per image column (column projection) and writes them into the buffer
 * that ctx->proj->cur designates; the stabiliser measures the global motion
 * against the previous frame and returns an offset for the output window.
 *
 * Status codes of this family (enum dis_status): DIS_OK 0 success,
 * DIS_E_NO_MEMORY 2 heap exhausted, DIS_E_NULL_CONTEXT 3 null context,
 * DIS_E_NULL_ARGUMENT 4 other null argument, DIS_E_INVALID 5 invalid geometry
 * or configuration.
 *
 * Caller rules: the limits dis_init checks (projection lengths, search range
 * against the split divisor) are the static inline functions below; a caller
 * that sizes its projections or its search ranges uses them rather than a
 * copy of the numbers, so that the two can never disagree.
 *
 * Threads: one context is used by one thread at a time. All DIS calls share a
 * process-wide coherence history, so calls for different contexts must not
 * overlap either.
 *
 * Units and signs: every motion and offset is in whole projection entries
 * (pixels of the frame the projections were computed from; with binning by
 * b, one entry is b pixels), x toward higher column indices, y toward higher
 * row indices. The measured motion is the picture's displacement from the
 * previous frame negated; the returned offset follows the picture: the output
 * window's top-left corner is (margin_x + offset[0], margin_y + offset[1]).
 *
 * Ownership: the caller owns the context record, the configuration and both
 * projection buffers (inside the context). The library allocates only inside
 * dis_init (the history ring and four difference arrays) and releases those in
 * dis_exit. Nothing is allocated per frame.
 */
#ifndef OSTREL_DIS_H
#define OSTREL_DIS_H

#include <stdint.h>

#include "ostrel_export.h"

OSTREL_EXTERN_C_BEGIN

/** Largest row projection a buffer holds. */
#define DIS_MAX_ROWS 1024u
/** Largest column projection a buffer holds. */
#define DIS_MAX_COLS 1344u
/** Entry of a projection buffer at which the column projection starts. */
#define DIS_COL_OFFSET 1024u
/** Entries of one projection buffer (1024 rows + 1344 columns). */
#define DIS_PROJ_BUF_LEN 2368u
/** Largest search range dis_init uses on either axis, entries. */
#define DIS_MAX_SEARCH 128u

/** Status values of every DIS function. */
enum dis_status {
    DIS_OK = 0, /**< success */
    DIS_E_NO_MEMORY = 2, /**< a heap allocation of dis_init failed */
    DIS_E_NULL_CONTEXT = 3, /**< the context is null (or holds no working arrays) */
    DIS_E_NULL_ARGUMENT = 4, /**< another pointer argument is null */
    DIS_E_INVALID = 5 /**< the geometry or the configuration does not fit */
};

/**
 * Whether projections of row_count rows and col_count columns fit a
 * projection buffer: 1 to DIS_MAX_ROWS rows and 1 to DIS_MAX_COLS columns.
 * dis_init refuses other lengths with DIS_E_INVALID.
 */
static inline int dis_projection_fits(uint32_t row_count, uint32_t col_count) {
    return row_count >= 1u && row_count <= DIS_MAX_ROWS && col_count >= 1u && col_count <= DIS_MAX_COLS;
}

/**
 * The split divisor D of the coherence test for projections of these
 * lengths: 4 when row_count > 288 or col_count > 352, else 2. The test
 * compares sub-regions of N / D entries of each projection (N its length).
 */
static inline uint32_t dis_split_divisor(uint32_t row_count, uint32_t col_count) {
    return (row_count > 288u || col_count > 352u) ? 4u : 2u;
}

/**
 * The search range dis_init derives for one axis: the smallest of the
 * axis's margin, its max_search and DIS_MAX_SEARCH.
 */
static inline uint32_t dis_search_range(uint32_t margin, uint32_t max_search) {
    const uint32_t m = margin < max_search ? margin : max_search;
    return m < DIS_MAX_SEARCH ? m : DIS_MAX_SEARCH;
}

/**
 * Whether an axis of n projection entries can be searched over +-range with
 * split divisor div (from dis_split_divisor): n - floor(n / div) >=
 * 2 * range + 1. The per-frame search reads up to range entries on either
 * side of windows of n - n / div entries; dis_init refuses a configuration
 * for which either axis does not fit with DIS_E_INVALID.
 */
static inline int dis_search_fits(uint32_t n, uint32_t range, uint32_t div) {
    return (uint64_t)(n - n / div) >= 2u * (uint64_t)range + 1u;
}

/**
 * The largest search range that fits an axis of n >= 1 entries with split
 * divisor div (from dis_split_divisor), at most DIS_MAX_SEARCH: a value for
 * max_search_x (n = col_count) or max_search_y (n = row_count) that lets the
 * margins alone bound the search.
 */
static inline uint32_t dis_search_limit(uint32_t n, uint32_t div) {
    const uint32_t room = n - n / div;
    const uint32_t r = room >= 1u ? (room - 1u) / 2u : 0u;
    return r < DIS_MAX_SEARCH ? r : DIS_MAX_SEARCH;
}

/** Configuration read by dis_init only (the caller owns it; it may be
 *  discarded after dis_init returns). */
typedef struct dis_config_t {
    uint16_t
        frame_width; /**< width of the frame as the projections see it, in projection entries: pixels unbinned, the binned width (col_count) when binned by b */
    uint16_t frame_height; /**< height likewise, entries (row_count when binned) */
    uint16_t
        margin_x; /**< horizontal margin per side, entries (pixel margin / b when binned); largest |offset x| returned */
    uint16_t
        margin_y; /**< vertical margin per side, entries (pixel margin / b when binned); largest |offset y| returned */
    uint16_t max_search_x; /**< upper bound of the horizontal search range, entries (at most 128 is used) */
    uint16_t max_search_y; /**< upper bound of the vertical search range, entries (at most 128 is used) */
    uint16_t
        smooth_span; /**< value from which the motion history length is derived; not monotonic: see the table at dis_init */
    uint32_t row_count; /**< entries of the row projection, 1 to 1024 */
    uint32_t col_count; /**< entries of the column projection, 1 to 1344 */
} dis_config_t;

/** A motion or offset in whole pixels (projection entries). */
typedef struct dis_motion_t {
    int32_t x; /**< horizontal component, entries (positive toward higher column indices) */
    int32_t y; /**< vertical component, entries (positive toward higher row indices) */
    int32_t reserved; /**< carries nothing; never read */
} dis_motion_t;

/** Window description stored by dis_init; never read by the stabiliser. */
typedef struct dis_window_t {
    int32_t x; /**< 0 */
    int32_t y; /**< 0 */
    int32_t width; /**< frame_width */
    int32_t height; /**< frame_height */
    int32_t scale_q16; /**< 65536 (1.0 in Q16) */
    double factor; /**< 3.9 */
} dis_window_t;

/** Projection descriptor: which of the two buffers holds the current frame. */
typedef struct dis_proj_desc_t {
    int32_t window_flag; /**< 1 after dis_init; not read */
    uint32_t row_count; /**< rows in the row projection */
    uint32_t col_count; /**< columns in the column projection */
    dis_window_t window; /**< stored only */
    int32_t *cur; /**< buffer of the current frame: the caller writes here */
    int32_t *prev; /**< buffer of the previous frame */
} dis_proj_desc_t;

/**
 * State of one DIS run, owned by the caller. Clear it to zero, set enable_x
 * and enable_y, then call dis_init.
 *
 * The record is large (two projection buffers of 2368 words: about 19 KB);
 * keep it static or on the heap rather than on a small thread stack. Apart
 * from the enable flags and the projection buffer that proj->cur designates,
 * the caller only reads it.
 */
typedef struct dis_context_t {
    uint32_t mode; /**< 1 after dis_init; not read */
    int32_t out_width; /**< frame_width - 2 * margin_x */
    int32_t out_height; /**< frame_height - 2 * margin_y */
    uint32_t frame_width; /**< copy of the configuration */
    uint32_t frame_height; /**< copy of the configuration */
    uint32_t margin_x; /**< clamp bound of the horizontal offset */
    uint32_t margin_y; /**< clamp bound of the vertical offset */
    uint32_t search_x; /**< horizontal search range: min(margin_x, max_search_x, 128) */
    uint32_t search_y; /**< vertical search range: min(margin_y, max_search_y, 128) */
    int32_t window_flag; /**< 1 after dis_init; not read */
    dis_window_t window; /**< stored only */
    int32_t history_len; /**< entries of the motion history ring; a power of two >= 2 */
    dis_motion_t *history; /**< heap ring of history_len entries, oldest first */
    dis_motion_t correction; /**< accumulated correction: the negated last offset */
    dis_motion_t last_gmv; /**< global motion accepted for the last frame */
    dis_motion_t
        last_mean; /**< mean of the history after the last frame, (2 * sum / len + 1) / 2 with both divisions toward zero: a negative mean comes out one nearer zero (-3 gives -2, -1 gives 0) */
    int32_t
        frame_count; /**< frames handled since the record was cleared (the first frame's call raises it to 1) */
    dis_proj_desc_t *proj; /**< points at proj_desc */
    dis_proj_desc_t proj_desc; /**< the one projection descriptor */
    int32_t proj_buf_a[2368]; /**< projection buffer: rows at 0, columns at 1024 */
    int32_t proj_buf_b[2368]; /**< the other projection buffer */
    int32_t *row_diff_cur; /**< heap, row_count entries: current row differences */
    int32_t *col_diff_cur; /**< heap, col_count entries: current column differences */
    int32_t *row_diff_prev; /**< heap, row_count entries: previous row differences */
    int32_t *col_diff_prev; /**< heap, col_count entries: previous column differences */
    int32_t enable_x; /**< 0 forces the horizontal measured motion to 0 */
    int32_t enable_y; /**< 0 forces the vertical measured motion to 0 */
} dis_context_t;

/**
 * Validates config, fills ctx and allocates the history ring and the four
 * difference arrays. Returns 0 on success, 4 for a null config, 5 when the
 * frame has no room for its margins, 2 when the heap is exhausted (nothing
 * allocated by this call is left behind).
 *
 * @param config configuration, read only; not kept after the call.
 * @param ctx    the caller's record, cleared to zero with enable_x and
 *               enable_y set for a new run.
 * @return 0 success: ctx is initialised, proj->cur designates proj_buf_a;
 *         2 heap exhausted; 3 null ctx; 4 null config; 5 invalid geometry
 *         or configuration (see below).
 *
 * History length: with s = smooth_span, P is the largest power of two not
 * above s / 4 (1 when s / 4 is 0), doubled when s is not a multiple of 4,
 * and at least 2. The offset lets through the rounded mean of the last
 * history_len measured motions (a steady pan) and fights the rest. The
 * mapping is not monotonic (a multiple of 4 gives half of its neighbours):
 *
 * | smooth_span                          | history_len |
 * |--------------------------------------|-------------|
 * | 0 to 8, 12                           | 2           |
 * | 9 to 11, 13 to 16, 20, 24, 28        | 4           |
 * | 17 to 19, 21 to 23, 25 to 27, 29 to 32, 36, 40, ..., 60 | 8 |
 * | 33 to 35, 37 to 39, ..., 61 to 64, 68, ... | 16    |
 * | 65 and above: the same pattern, doubling | 32 and more (16384 at 65535) |
 *
 * Checks, in this order, each returning before anything is written or
 * allocated: null config (4); null ctx (3); frame_width <= 2 * margin_x or
 * frame_height <= 2 * margin_y (5); row_count outside 1..1024 or col_count
 * outside 1..1344 (5); a search range that does not fit its projection (5).
 * The search ranges are search_x = min(margin_x, max_search_x, 128) and
 * search_y likewise; with D = 4 when row_count > 288 or col_count > 352,
 * else 2, each axis of length N and range R must satisfy
 * N - N / D >= 2 * R + 1. The per-frame search reads up to R entries on
 * either side of its windows, so a configuration beyond these limits would
 * read outside the projection buffers and difference arrays; it is refused
 * here instead of being trusted.
 *
 * Allocation: the history ring first (on failure: 2, history null), then
 * all four difference arrays; if any of the four fails, every block of this
 * call is released, the pointers are null, and 2 is returned. Fields set
 * before the failure keep their values. dis_init does not reset
 * frame_count, correction, last_gmv, last_mean or the enable flags: start a
 * run from a cleared record. Calling it on a record that still holds arrays
 * from an earlier dis_init leaks them: call dis_exit first.
 *
 * mode, window_flag, window, out_width and out_height are stored for the
 * caller only (mode 1, the window at 0,0 with the frame's size, scale 1.0 in
 * Q16, factor 3.9); the stabiliser never reads them and gives them no
 * further meaning.
 *
 * Threads: not while a frame of the same context is being handled. It is
 * the only DIS call that allocates: call it at start-up, not on the frame
 * path.
 */
OSTREL_API int32_t dis_init(const dis_config_t *config, dis_context_t *ctx);

/**
 * Releases the working arrays of ctx and sets their pointers to null.
 * Returns 0, or 3 for a null ctx. Releasing twice is harmless; everything
 * else in the record, frame_count included, stays as it was.
 *
 * @param ctx the record of the run; the caller still owns (and may reuse)
 *            it: clear it before the next dis_init.
 * @return 0 released (or nothing to release); 3 null ctx.
 *
 * The process-wide coherence history is not reset (it does not need to be:
 * a new run never looks at entries of an earlier one).
 */
OSTREL_API int32_t dis_exit(dis_context_t *ctx);

/**
 * Handles one frame whose projections the caller wrote into ctx->proj->cur,
 * and writes the output window offset (x, y, whole pixels) to offset[0..1].
 * Returns 0, 3 for a null ctx, 4 for a null offset (with 3 or 4 nothing is
 * read or written). ctx must be a record on which dis_init returned 0; a
 * record without its working arrays (never initialised, released by
 * dis_exit, or left by a failed dis_init) is refused with 3 as well, and
 * nothing in it changes.
 *
 * ctx->proj->cur designates the other buffer after every frame from the
 * second on: look it up anew before writing each frame. The measured motion
 * is the picture's displacement negated; the offset follows it minus the
 * rounded mean of the last history_len measurements, shrunk by 7/8 per
 * frame, rounded up to an even number and clamped to the margins. Because
 * the rounding goes up (toward +infinity), a still picture lets a positive
 * offset fade to 0, while a negative one fades only to -8: offsets of -2,
 * -4, -6 and -8 then stay as they are until the picture moves again.
 * Because last_mean rounds a negative mean toward zero, a steady pan is not
 * let through whole and settles at a fixed offset (history 4: a picture
 * moving right by 3 entries a frame holds +2, by 5 holds +6; left by 3 or
 * 5, -2 or -6).
 *
 * Rejection: last_gmv is (0, 0), exactly as for a still picture, for a
 * frame the coherence test rejects. Its corner test rejects a frame whose
 * four corner estimates differ in magnitude by 30 entries or more. Its
 * history rejects, from the sixth frame of a run on, a moving frame when the
 * frame two or three before it measured (0, 0), or when both of those were
 * rejected by the corner test (on the fifth frame: both still, or both
 * rejected). So after a still picture the first three moving frames report
 * (0, 0), and one still frame in a pan gets the second and third frames
 * after it rejected. A frame rejected by the corner test counts as still
 * for the frames after it; one rejected by the history keeps its
 * measurement there. Nothing tells a rejected frame from a still one.
 *
 * The reserved words of last_gmv and last_mean are set to 0.
 *
 * @param ctx    a record on which dis_init returned 0, with the frame's row
 *               projection written from ctx->proj->cur[0] and its column
 *               projection from ctx->proj->cur[1024] (DIS_COL_OFFSET).
 * @param offset the caller's two words: receives the output window offset,
 *               x then y, whole entries, |x| <= margin_x, |y| <= margin_y,
 *               even unless clamped to an odd margin (0 on the first
 *               frame). Positive x moves the
 *               window toward higher columns, positive y toward higher rows.
 * @return 0 offset written; 3 null ctx, or a record without its working
 *         arrays; 4 null offset.
 *
 * Threads: one frame at a time, and never overlapping any other DIS call of
 * any context (the coherence history is process-wide and unlocked). No
 * allocation; the cost is linear in row_count, col_count and the search
 * ranges.
 */
OSTREL_API int32_t dis_stabilize_frame_with_1d_proj(dis_context_t *ctx, int32_t *offset);

OSTREL_EXTERN_C_END

#endif /* OSTREL_DIS_H */
