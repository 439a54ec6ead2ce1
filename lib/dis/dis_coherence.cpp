// Global-motion coherence test: six shift estimates per axis, a vote over
// eight candidates, the corner test and the process-wide history checks.
#include <math.h>

#include "dis/dis_internal.h"
#include "internal/ostrel_arith.h"
#include "platform.h"

namespace ostrel {
namespace {

// Process-wide state: the coherence history, shared by every context, zero at
// load (no constructor) and never reset. Unlocked: DIS calls of all contexts
// must not overlap (docs/integration.md lists every such piece of state).
DisCoherenceHistory g_history;

#if defined(OSTREL_FAULT_INJECTION)
// Test archive only: the sort failure hook (one test thread).
int g_fail_sort_at = -1;
int g_sort_calls = 0;
#endif

struct AxisResult {
    int32_t g0;  // leading global window
    int32_t g1;  // trailing global window
    int32_t gmv;  // voted axis result (0 when the axis is disabled)
};

// One axis: prev/cur are the two frames' projections of that axis, dprev/dcur
// their differences, n the projection length, r the search range, div the
// split divisor. Returns false when the sort gave up.
bool measure_axis(const int32_t *prev, const int32_t *cur, const int32_t *dprev, const int32_t *dcur,
                  uint32_t n, uint32_t r, uint32_t div, int32_t enable, AxisResult *out) {
    const int32_t range = static_cast<int32_t>(r);
    const uint32_t w = n / div;

    int32_t g0 = 0;
    int32_t g1 = 0;
    dis_sad_shift(prev, cur, range, 0, static_cast<int32_t>(w), &g0);
    dis_sad_shift(prev, cur, range, static_cast<int32_t>(n - 1u - 2u * r - w), static_cast<int32_t>(w), &g1);

    // Four small windows, each placed about half a window before the
    // strongest edge of its quarter of the current differences.
    const uint32_t q = w / 4u;
    const uint32_t e = w / 8u;
    const uint32_t l = n - 1u - 2u * r - q;
    const uint32_t span_start[4] = {0u, l / 4u, l / 2u, 3u * l / 4u};
    const uint32_t span_len[4] = {l / 4u, l / 4u, l / 4u, l - 3u * l / 4u};

    int32_t cand[8];
    for (int k = 0; k < 4; ++k) {
        const uint32_t p = dis_peak_offset(dcur, span_start[k], span_len[k], e);
        cand[k] = 0;
        dis_sad_shift(dprev, dcur, range, static_cast<int32_t>(p), static_cast<int32_t>(q), &cand[k]);
    }
    // Each global window counts twice.
    cand[4] = g0;
    cand[5] = g0;
    cand[6] = g1;
    cand[7] = g1;
    if (dis_sort8(cand) == 0) return false;

    out->g0 = g0;
    out->g1 = g1;
    out->gmv = enable != 0 ? dis_axis_pick(cand) : 0;
    return true;
}

double corner_magnitude(int32_t x, int32_t y) {
    return sqrt(static_cast<double>(wrap_add(wrap_mul(x, x), wrap_mul(y, y))));
}

}  // namespace

DisCoherenceHistory *dis_coherence_history() { return &g_history; }

#if defined(OSTREL_FAULT_INJECTION)
void dis_test_fail_sort_at(int n) {
    g_fail_sort_at = n;
    g_sort_calls = 0;
}
#endif

int32_t dis_sort8(int32_t *values) {
#if defined(OSTREL_FAULT_INJECTION)
    if (g_fail_sort_at >= 0 && g_sort_calls++ == g_fail_sort_at) return 0;
#endif
    int32_t beg[1000];
    int32_t end[1000];
    int32_t i = 0;
    beg[0] = 0;
    end[0] = 8;
    while (i >= 0) {
        int32_t lo = beg[i];
        int32_t hi = end[i] - 1;
        if (lo < hi) {
            const int32_t pivot = values[lo];
            if (i == 999) return 0;
            while (lo < hi) {
                while (values[hi] >= pivot && lo < hi) --hi;
                if (lo < hi) values[lo++] = values[hi];
                while (values[lo] <= pivot && lo < hi) ++lo;
                if (lo < hi) values[hi--] = values[lo];
            }
            values[lo] = pivot;
            beg[i + 1] = lo + 1;
            end[i + 1] = end[i];
            end[i] = lo;
            ++i;
        } else {
            --i;
        }
    }
    return 1;
}

int32_t dis_mode_vote(const int32_t *sorted, int32_t ref, int32_t *count) {
    int32_t best = sorted[0];
    int32_t best_len = 0;
    int32_t run = 1;
    // A finished run of `len` copies of v replaces the best when it is longer,
    // or as long and not farther from ref; runs come in ascending order, so
    // at equal distance the larger value wins.
    auto close_run = [&](int32_t v, int32_t len) {
        if (len > best_len ||
            (len == best_len && wrap_abs(wrap_sub(v, ref)) <= wrap_abs(wrap_sub(best, ref)))) {
            best = v;
            best_len = len;
        }
    };
    for (int k = 1; k < 8; ++k) {
        if (sorted[k] == sorted[k - 1]) {
            ++run;
        } else {
            close_run(sorted[k - 1], run);
            run = 1;
        }
    }
    close_run(sorted[7], run);
    *count = best_len;
    return best;
}

int32_t dis_axis_pick(const int32_t *sorted) {
    int32_t c = 0;
    const int32_t m = dis_mode_vote(sorted, sorted[3], &c);
    return c >= 3 ? m : sorted[3];
}

bool dis_corner_reject(int32_t g0x, int32_t g1x, int32_t g0y, int32_t g1y) {
    const double m[4] = {corner_magnitude(g0x, g0y), corner_magnitude(g1x, g0y), corner_magnitude(g0x, g1y),
                         corner_magnitude(g1x, g1y)};
    for (int i = 0; i < 4; ++i) {
        for (int j = i + 1; j < 4; ++j) {
            if (fabs(m[i] - m[j]) >= 30.0) return true;
        }
    }
    return false;
}

void dis_history_apply(int32_t frame_count, bool reject, int32_t gmv_x, int32_t gmv_y, dis_motion_t *gmv) {
    DisCoherenceHistory &h = g_history;
    if (reject) {
        gmv->x = 0;
        gmv->y = 0;
    } else {
        gmv->x = gmv_x;
        gmv->y = gmv_y;
    }

    // Entries 2, 1, 0 at most (3 - i for i = 1 ... slots - 1); the newest,
    // entry 3, is never consulted. Early frames of a run look at fewer, so
    // entries left by an earlier run are never looked at.
    const int32_t slots = frame_count > 5 ? 4 : wrap_sub(frame_count, 2);
    const bool moving = gmv->x != 0 || gmv->y != 0;
    int32_t c1 = 0;
    int32_t c2 = 0;
    for (int32_t i = 1; i < slots; ++i) {
        const int32_t idx = 3 - i;
        if (h.dis_hist_reject[idx] == 1) ++c1;
        if (moving && h.dis_hist_x[idx] == 0 && h.dis_hist_y[idx] == 0) ++c2;
    }

    // Two recent rejections veto; the history then records the veto. Two
    // recent standstills veto too, but the history keeps the measurement.
    if (c1 > 1) {
        gmv->x = 0;
        gmv->y = 0;
    }
    const int32_t sx = gmv->x;
    const int32_t sy = gmv->y;
    if (c2 > 1) {
        gmv->x = 0;
        gmv->y = 0;
    }

    for (int k = 0; k < 3; ++k) {
        h.dis_hist_reject[k] = h.dis_hist_reject[k + 1];
        h.dis_hist_x[k] = h.dis_hist_x[k + 1];
        h.dis_hist_y[k] = h.dis_hist_y[k + 1];
    }
    h.dis_hist_reject[3] = reject ? 1 : 0;
    h.dis_hist_x[3] = sx;
    h.dis_hist_y[3] = sy;
}

void dis_gmv_coherence_test(dis_context_t *ctx, dis_motion_t *gmv) {
    g_history.dis_hist_x[0] = 0;
    g_history.dis_hist_reject[0] = 0;
    g_history.dis_hist_y[0] = 0;

    const dis_proj_desc_t *desc = ctx->proj;
    const uint32_t rows = desc->row_count;
    const uint32_t cols = desc->col_count;
    const uint32_t div = dis_split_divisor(rows, cols);

    AxisResult ax = {0, 0, 0};
    if (!measure_axis(desc->prev + DIS_COL_OFFSET, desc->cur + DIS_COL_OFFSET, ctx->col_diff_prev,
                      ctx->col_diff_cur, cols, ctx->search_x, div, ctx->enable_x, &ax)) {
        log_error("ostrel", "%s: problem with bubble sort gmv_x", "dis_gmv_coherence_test");
        return;
    }
    AxisResult ay = {0, 0, 0};
    if (!measure_axis(desc->prev, desc->cur, ctx->row_diff_prev, ctx->row_diff_cur, rows, ctx->search_y, div,
                      ctx->enable_y, &ay)) {
        log_error("ostrel", "%s: problem with bubble sort gmv_y", "dis_gmv_coherence_test");
        return;
    }

    const bool reject = dis_corner_reject(ax.g0, ax.g1, ay.g0, ay.g1);
    dis_history_apply(ctx->frame_count, reject, ax.gmv, ay.gmv, gmv);
}

}  // namespace ostrel
