// DIS context lifecycle: configuration checks, the working arrays, release.
#include <string.h>

#include "dis/dis_internal.h"
#include "platform.h"

namespace ostrel {
namespace {

// The largest power of two not above smooth_span / 4 (1 when that is 0),
// doubled when the span is not a multiple of 4, at least 2.
int32_t history_len_from_span(uint32_t span) {
    const uint32_t quarter = span / 4u;
    uint32_t p = 1u;
    while (p * 2u <= quarter) p *= 2u;
    if (span % 4u != 0u) p *= 2u;
    if (p < 2u) p = 2u;
    return static_cast<int32_t>(p);
}

void release(int32_t **p) {
    if (*p != nullptr) {
        heap_free(*p);
        *p = nullptr;
    }
}

// Releases the difference arrays and the history ring, each only if held.
void release_arrays(dis_context_t *ctx) {
    release(&ctx->row_diff_cur);
    release(&ctx->col_diff_cur);
    release(&ctx->row_diff_prev);
    release(&ctx->col_diff_prev);
    if (ctx->history != nullptr) {
        heap_free(ctx->history);
        ctx->history = nullptr;
    }
}

// The checks of dis_init on a present configuration, before anything is
// written: room for the margins, then the limits the per-frame path trusts
// (it would read or write outside the buffers and arrays beyond them). They
// are the caller rules of the public header, so a caller sizing its
// projections and search ranges applies the very same ones.
int32_t check_config(const dis_config_t *config, uint32_t *search_x, uint32_t *search_y) {
    if (config->frame_width <= 2u * config->margin_x) return DIS_E_INVALID;
    if (config->frame_height <= 2u * config->margin_y) return DIS_E_INVALID;
    const uint32_t rows = config->row_count;
    const uint32_t cols = config->col_count;
    if (!dis_projection_fits(rows, cols)) return DIS_E_INVALID;
    *search_x = dis_search_range(config->margin_x, config->max_search_x);
    *search_y = dis_search_range(config->margin_y, config->max_search_y);
    const uint32_t div = dis_split_divisor(rows, cols);
    if (!dis_search_fits(cols, *search_x, div) || !dis_search_fits(rows, *search_y, div))
        return DIS_E_INVALID;
    return DIS_OK;
}

// The geometry, the stored-only window and the projection descriptor
// (current buffer a, previous buffer b).
void store_geometry(const dis_config_t *config, uint32_t search_x, uint32_t search_y, dis_context_t *ctx) {
    ctx->proj = &ctx->proj_desc;
    ctx->frame_width = config->frame_width;
    ctx->frame_height = config->frame_height;
    ctx->margin_x = config->margin_x;
    ctx->margin_y = config->margin_y;
    ctx->out_width = static_cast<int32_t>(config->frame_width) - 2 * config->margin_x;
    ctx->out_height = static_cast<int32_t>(config->frame_height) - 2 * config->margin_y;
    ctx->search_x = search_x;
    ctx->search_y = search_y;

    dis_window_t window;
    window.x = 0;
    window.y = 0;
    window.width = config->frame_width;
    window.height = config->frame_height;
    window.scale_q16 = 65536;
    window.factor = 3.9;
    ctx->window_flag = 1;
    ctx->window = window;

    ctx->proj_desc.window_flag = 1;
    ctx->proj_desc.row_count = config->row_count;
    ctx->proj_desc.col_count = config->col_count;
    ctx->proj_desc.window = window;
    ctx->proj_desc.cur = ctx->proj_buf_a;
    ctx->proj_desc.prev = ctx->proj_buf_b;
}

// All four difference arrays, in this order; false when any failed (the
// others are still held).
bool allocate_differences(dis_context_t *ctx) {
    const size_t row_bytes = ctx->proj_desc.row_count * sizeof(int32_t);
    const size_t col_bytes = ctx->proj_desc.col_count * sizeof(int32_t);
    ctx->row_diff_cur = static_cast<int32_t *>(heap_alloc(row_bytes));
    ctx->col_diff_cur = static_cast<int32_t *>(heap_alloc(col_bytes));
    ctx->row_diff_prev = static_cast<int32_t *>(heap_alloc(row_bytes));
    ctx->col_diff_prev = static_cast<int32_t *>(heap_alloc(col_bytes));
    return ctx->row_diff_cur != nullptr && ctx->col_diff_cur != nullptr && ctx->row_diff_prev != nullptr &&
           ctx->col_diff_prev != nullptr;
}

}  // namespace
}  // namespace ostrel

using namespace ostrel;

extern "C" {

int32_t dis_init(const dis_config_t *config, dis_context_t *ctx) {
    if (config == nullptr) return DIS_E_NULL_ARGUMENT;
    if (ctx == nullptr) return DIS_E_NULL_CONTEXT;
    uint32_t search_x = 0, search_y = 0;
    const int32_t rc = check_config(config, &search_x, &search_y);
    if (rc != DIS_OK) return rc;

    ctx->mode = 1u;
    ctx->history_len = history_len_from_span(config->smooth_span);
    const size_t hist_bytes = static_cast<size_t>(ctx->history_len) * sizeof(dis_motion_t);
    ctx->history = static_cast<dis_motion_t *>(heap_alloc(hist_bytes));
    if (ctx->history == nullptr) return DIS_E_NO_MEMORY;
    memset(ctx->history, 0, hist_bytes);

    store_geometry(config, search_x, search_y, ctx);
    if (!allocate_differences(ctx)) {
        release_arrays(ctx);
        return DIS_E_NO_MEMORY;
    }
    return DIS_OK;
}

int32_t dis_exit(dis_context_t *ctx) {
    if (ctx == nullptr) return DIS_E_NULL_CONTEXT;
    release_arrays(ctx);
    return DIS_OK;
}

}  // extern "C"
