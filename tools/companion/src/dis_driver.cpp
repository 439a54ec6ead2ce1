#include "ostrel_companion/dis_driver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"
#include "ostrel_pipeline.h"

namespace ostrel_companion {
namespace {

ProjectionLayout plan(const DisSettings &s) {
    ProjectionLayout l{};
    const int rc = s.bin > 0 ? ostrel_proj_plan(s.width, s.height, s.bin, &l)
                             : fine_layout(s.width, s.height, &l);
    if (rc != OSTREL_PIPELINE_OK)
        throw Error("frame " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                    (s.bin > 0 ? " binned by " + std::to_string(s.bin) : std::string()) +
                    " has no projection layout within the stabiliser's limits (1 to " +
                    std::to_string(DIS_MAX_COLS) + " columns, 1 to " +
                    std::to_string(DIS_MAX_ROWS) + " rows)");
    return l;
}

// Best shift of one axis between the previous frame's projection
// differences and the current frame's, over a fixed window that every shift
// in [-range, range] keeps inside the arrays: the shift s with
// cur[j] = prev[j + s] is the camera's motion in entries (the library's
// sign). False when no shift matches clearly better than none, which is
// what a still axis, or a frame whose content does not move as one, gives.
bool best_shift(const int32_t *prev, const int32_t *cur, int n, int range, int *shift) {
    // A tenth of the window at least on either side of the shifts.
    if (range < 1 || n - 2 * range < n / 5 + 8) return false;
    uint64_t best = UINT64_MAX, at_zero = 0;
    int best_s = 0;
    for (int s = -range; s <= range; ++s) {
        uint64_t sad = 0;
        for (int j = range; j < n - range; ++j) {
            const int64_t d = static_cast<int64_t>(cur[j]) - prev[j + s];
            sad += static_cast<uint64_t>(d < 0 ? -d : d);
        }
        if (s == 0) at_zero = sad;
        if (sad < best) {
            best = sad;
            best_s = s;
        }
    }
    // Clearly better: at most three quarters of the mismatch at no shift.
    if (best_s == 0 || 4 * best > 3 * at_zero) return false;
    *shift = best_s;
    return true;
}

}  // namespace

int fine_layout(int width, int height, ProjectionLayout *layout) {
    if (width <= 0 || height <= 0) return OSTREL_PIPELINE_E_INVALID;
    // The smallest factor at which a window within the limits spans at least
    // two thirds of the frame each way; the window as large as the limits
    // allow, centred (where the subject usually is, away from the edges
    // that the crop discards). 1080p keeps 1344x1024 of its pixels at full
    // resolution, 4K 2688x2048 in bins of 2.
    const long max_cols = DIS_MAX_COLS, max_rows = DIS_MAX_ROWS;
    int bin = 1;
    while (3 * max_cols * bin < 2L * width || 3 * max_rows * bin < 2L * height) ++bin;
    const int ww = static_cast<int>(std::min<long>(width / bin, max_cols)) * bin;
    const int wh = static_cast<int>(std::min<long>(height / bin, max_rows)) * bin;
    if (ww == width && wh == height) return ostrel_proj_plan(width, height, bin, layout);
    return ostrel_proj_plan_window(width, height, ((width - ww) / 2) & ~1, ((height - wh) / 2) & ~1,
                                   ww, wh, bin, layout);
}

DisSettings measuring_dis_settings(int width, int height) {
    const CropGeometry geo = geometry_from_percent(width, height, 10.0);
    DisSettings ds;
    ds.width = width;
    ds.height = height;
    ds.margin_x = geo.margin_x;
    ds.margin_y = geo.margin_y;
    ostrel_proj_layout_t full;
    ds.bin = ostrel_proj_plan(width, height, 1, &full) == OSTREL_PIPELINE_OK ? 1 : 0;
    return ds;
}

DisDriver::DisDriver(const DisSettings &s) : projector_(plan(s)), ctx_(new dis_context_t) {
    std::memset(ctx_, 0, sizeof *ctx_);
    ctx_->enable_x = s.enable_x ? 1 : 0;
    ctx_->enable_y = s.enable_y ? 1 : 0;
    const ProjectionLayout &l = projector_.layout();
    const uint32_t d = dis_split_divisor(l.rows, l.cols);
    dis_config_t cfg{};
    // Geometry in projection entries: the stabiliser never sees pixels.
    cfg.frame_width = static_cast<uint16_t>(l.cols);
    cfg.frame_height = static_cast<uint16_t>(l.rows);
    cfg.margin_x = static_cast<uint16_t>(std::max(0, s.margin_x) / l.bin);
    cfg.margin_y = static_cast<uint16_t>(std::max(0, s.margin_y) / l.bin);
    // The widest search the projections allow: the margins bound it.
    cfg.max_search_x = static_cast<uint16_t>(dis_search_limit(l.cols, d));
    cfg.max_search_y = static_cast<uint16_t>(dis_search_limit(l.rows, d));
    cfg.smooth_span = static_cast<uint16_t>(std::clamp(s.smooth_span, 0, 65535));
    cfg.row_count = l.rows;
    cfg.col_count = l.cols;
    int32_t rc = dis_init(&cfg, ctx_);
    if (rc != DIS_OK) {
        delete ctx_;
        ctx_ = nullptr;
        throw Error(rc == DIS_E_INVALID ? "margins leave no room in the frame for the image stabiliser"
                            : "the image stabiliser failed to start (status " +
                                  std::to_string(rc) + ")");
    }
}

DisDriver::~DisDriver() {
    if (ctx_) dis_exit(ctx_);
    delete ctx_;
}

// An axis the stabiliser reported as 0 (rejected, vetoed or still) measured
// again from its difference arrays, which it has exchanged after the frame:
// the current frame's are in the *_prev arrays, the previous frame's in
// *_cur.
void DisDriver::remeasure(DisResult *r) const {
    const int b = projector_.layout().bin;
    int shift[2] = {0, 0};
    const bool found[2] = {
        r->motion[0] == 0 && ctx_->enable_x &&
            best_shift(ctx_->col_diff_cur, ctx_->col_diff_prev, static_cast<int>(ctx_->proj->col_count),
                       static_cast<int>(ctx_->search_x), &shift[0]),
        r->motion[1] == 0 && ctx_->enable_y &&
            best_shift(ctx_->row_diff_cur, ctx_->row_diff_prev, static_cast<int>(ctx_->proj->row_count),
                       static_cast<int>(ctx_->search_y), &shift[1])};
    if (!found[0] && !found[1]) return;
    r->remeasured = true;
    for (int i = 0; i < 2; ++i) r->remeasured_px[i] = found[i] ? shift[i] * b : r->motion_px[i];
}

DisResult DisDriver::step(const uint8_t *luma, ptrdiff_t stride) {
    // The layout was checked when it was planned and the scratch fits it.
    (void)projector_.compute(luma, stride, ctx_->proj->cur);
    DisResult r;
    dis_stabilize_frame_with_1d_proj(ctx_, r.offset);
    const int b = projector_.layout().bin;
    r.motion[0] = ctx_->last_gmv.x;
    r.motion[1] = ctx_->last_gmv.y;
    for (int i = 0; i < 2; ++i) {
        r.motion_px[i] = r.motion[i] * b;
        r.offset_px[i] = r.offset[i] * b;
    }
    if (ctx_->frame_count > 1 && (r.motion[0] == 0 || r.motion[1] == 0)) remeasure(&r);
    return r;
}

}  // namespace ostrel_companion
