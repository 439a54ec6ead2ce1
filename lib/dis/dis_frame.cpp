// The per-frame entry point: differences, measured motion, the running mean
// of the motion ring, and the shrunk, even, clamped offset.
#include <string.h>

#include "dis/dis_internal.h"
#include "internal/ostrel_arith.h"

namespace ostrel {
namespace {

void differences(const int32_t *p, uint32_t n, int32_t *diff) {
    diff[0] = 0;
    for (uint32_t i = 1; i < n; ++i) diff[i] = wrap_sub(p[i], p[i - 1]);
}

template <typename T>
void swap_ptr(T *&a, T *&b) {
    T *t = a;
    a = b;
    b = t;
}

// The frame's differences and its measured motion against the previous
// frame (none on the first, which only becomes the reference: the buffers
// then keep their roles, so the next frame is written into the same buffer
// again).
dis_motion_t measure_motion(dis_context_t *ctx, int32_t frame) {
    dis_proj_desc_t *desc = ctx->proj;
    const uint32_t rows = desc->row_count;
    const uint32_t cols = desc->col_count;
    differences(desc->cur, rows, ctx->row_diff_cur);
    differences(desc->cur + DIS_COL_OFFSET, cols, ctx->col_diff_cur);

    dis_motion_t g;
    g.x = 0;
    g.y = 0;
    g.reserved = 0;
    if (frame > 1) {
        dis_gmv_coherence_test(ctx, &g);
        swap_ptr(desc->cur, desc->prev);
    } else {
        memcpy(desc->prev, desc->cur, rows * sizeof(int32_t));
        memcpy(desc->prev + DIS_COL_OFFSET, desc->cur + DIS_COL_OFFSET, cols * sizeof(int32_t));
    }
    return g;
}

// Pushes g into the motion ring (oldest first, moved in place; the reserved
// words stay 0) and returns the ring's rounded mean.
dis_motion_t push_history(dis_context_t *ctx, const dis_motion_t &g) {
    const int32_t len = ctx->history_len;
    dis_motion_t *ring = ctx->history;
    int32_t sum_x = 0;
    int32_t sum_y = 0;
    for (int32_t i = 0; i + 1 < len; ++i) {
        ring[i].x = ring[i + 1].x;
        ring[i].y = ring[i + 1].y;
        sum_x = wrap_add(sum_x, ring[i].x);
        sum_y = wrap_add(sum_y, ring[i].y);
    }
    ring[len - 1].x = g.x;
    ring[len - 1].y = g.y;
    sum_x = wrap_add(sum_x, g.x);
    sum_y = wrap_add(sum_y, g.y);
    dis_motion_t mean;
    mean.x = dis_ring_mean(sum_x, len);
    mean.y = dis_ring_mean(sum_y, len);
    mean.reserved = 0;
    return mean;
}

}  // namespace

int32_t dis_ring_mean(int32_t sum, int32_t len) {
    return div32(wrap_add(div32(wrap_mul(2, sum), len), 1), 2);
}

int32_t dis_axis_offset(int32_t g, int32_t correction, int32_t mean, uint32_t margin) {
    const int32_t d = wrap_sub(wrap_add(g, correction), mean);
    // 7/8 of |d|, floored, in 64 bits so that neither 7 |d| nor |INT32_MIN|
    // can overflow; the result fits 32 bits again.
    const int64_t mag = d < 0 ? -static_cast<int64_t>(d) : static_cast<int64_t>(d);
    const int64_t shrunk = (7 * mag) / 8;
    const int64_t k = d < 0 ? -shrunk : shrunk;
    // Round up to even: an odd k goes up by one (3 -> 4, -3 -> -2).
    const int64_t e = (k + 1) & ~static_cast<int64_t>(1);
    int64_t o = -e;
    const int64_t m = margin;
    if (o < -m) o = -m;
    if (o > m) o = m;
    return static_cast<int32_t>(o);
}

}  // namespace ostrel

using namespace ostrel;

extern "C" {

int32_t dis_stabilize_frame_with_1d_proj(dis_context_t *ctx, int32_t *offset) {
    if (ctx == nullptr) return DIS_E_NULL_CONTEXT;
    if (offset == nullptr) return DIS_E_NULL_ARGUMENT;
    // A record without its working state (cleared, released by dis_exit, or
    // left by a failed dis_init) would be followed into null arrays; inside
    // a camera process that is a crash, so it is refused like a null context.
    if (ctx->proj == nullptr || ctx->history == nullptr || ctx->row_diff_cur == nullptr ||
        ctx->col_diff_cur == nullptr || ctx->row_diff_prev == nullptr || ctx->col_diff_prev == nullptr)
        return DIS_E_NULL_CONTEXT;

    ctx->frame_count = wrap_add(ctx->frame_count, 1);
    const dis_motion_t g = measure_motion(ctx, ctx->frame_count);
    ctx->last_gmv.x = g.x;
    ctx->last_gmv.y = g.y;
    ctx->last_gmv.reserved = 0;
    const dis_motion_t mean = push_history(ctx, g);
    ctx->last_mean = mean;

    const int32_t ox = dis_axis_offset(g.x, ctx->correction.x, mean.x, ctx->margin_x);
    const int32_t oy = dis_axis_offset(g.y, ctx->correction.y, mean.y, ctx->margin_y);
    offset[0] = ox;
    offset[1] = oy;
    ctx->correction.x = wrap_neg(ox);
    ctx->correction.y = wrap_neg(oy);

    swap_ptr(ctx->row_diff_cur, ctx->row_diff_prev);
    swap_ptr(ctx->col_diff_cur, ctx->col_diff_prev);
    return DIS_OK;
}

}  // extern "C"
