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
    return r;
}

}  // namespace ostrel_companion
