#include "ostrel_companion/dis_driver.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

// The stabiliser reads windows of N - N/D entries shifted by up to R either
// way; the search range must keep N - floor(N/D) >= 2R + 1.
uint16_t max_search(uint32_t n, uint32_t d) {
    uint32_t room = n - n / d;
    uint32_t r = room >= 1 ? (room - 1) / 2 : 0;
    return static_cast<uint16_t>(std::min<uint32_t>(r, 128));
}

ProjectionLayout plan(const DisSettings &s) {
    ProjectionLayout l{};
    if (ostrel_proj_plan(s.width, s.height, s.bin, &l) != OSTREL_PIPELINE_OK)
        throw Error("frame " + std::to_string(s.width) + "x" + std::to_string(s.height) +
                    (s.bin > 0 ? " binned by " + std::to_string(s.bin) : std::string()) +
                    " has no projection layout within the stabiliser's limits (1 to " +
                    std::to_string(DIS_MAX_COLS) + " columns, 1 to " +
                    std::to_string(DIS_MAX_ROWS) + " rows)");
    return l;
}

}  // namespace

DisDriver::DisDriver(const DisSettings &s) : projector_(plan(s)), ctx_(new dis_context_t) {
    std::memset(ctx_, 0, sizeof *ctx_);
    ctx_->enable_x = s.enable_x ? 1 : 0;
    ctx_->enable_y = s.enable_y ? 1 : 0;
    const ProjectionLayout &l = projector_.layout();
    uint32_t d = (l.rows > 288 || l.cols > 352) ? 4 : 2;
    dis_config_t cfg{};
    // Geometry in projection entries: the stabiliser never sees pixels.
    cfg.frame_width = static_cast<uint16_t>(l.cols);
    cfg.frame_height = static_cast<uint16_t>(l.rows);
    cfg.margin_x = static_cast<uint16_t>(std::max(0, s.margin_x) / l.bin);
    cfg.margin_y = static_cast<uint16_t>(std::max(0, s.margin_y) / l.bin);
    cfg.max_search_x = max_search(l.cols, d);
    cfg.max_search_y = max_search(l.rows, d);
    cfg.smooth_span = static_cast<uint16_t>(std::clamp(s.smooth_span, 0, 65535));
    cfg.row_count = l.rows;
    cfg.col_count = l.cols;
    int32_t rc = dis_init(&cfg, ctx_);
    if (rc != 0) {
        delete ctx_;
        ctx_ = nullptr;
        throw Error(rc == 5 ? "margins leave no room in the frame for the image stabiliser"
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
