// The image road: projections of each frame into the DIS's current buffer,
// then dis_stabilize_frame_with_1d_proj.
//
// Units. The DIS works in projection entries; with the binning factor b one
// entry is b pixels. The driver takes margins in pixels (each becomes
// margin / b entries, so that an offset never exceeds the pixel margin) and
// hands back both the raw values and pixels. Signs are the library's: the
// measured motion is the picture's displacement negated, and the offset moves
// the output window with the picture (see crop_origin).
#pragma once

#include <cstdint>

#include "ostrel/dis.h"
#include "ostrel_companion/projections.h"

namespace ostrel_companion {

struct DisSettings {
    int width = 0;
    int height = 0;
    int margin_x = 0;  // pixels per side
    int margin_y = 0;
    int smooth_span = 64;
    int bin = 0;       // 0: fine_layout; else the whole frame binned by it
    bool enable_x = true;
    bool enable_y = true;
};

// Settings for measuring a clip's motion rather than stabilising it: the
// margins `stabilize` uses by default (10 % a side; they bound the search
// range), at the finest binning the DIS takes, one entry a pixel where the
// frame's projections fit its limits. On the demo's 1280x720 clip that
// measures 270 of 300 frames exactly, against 193 within a step of 2 px at
// the default binning.
DisSettings measuring_dis_settings(int width, int height);

struct DisResult {
    int32_t motion[2] = {0, 0};     // measured motion, entries (last_gmv)
    int32_t motion_px[2] = {0, 0};  // the same in pixels of the frame
    int32_t offset[2] = {0, 0};     // offset, entries, as returned
    int32_t offset_px[2] = {0, 0};  // the same in pixels
    // An axis the stabiliser's coherence test rejected or vetoed (it reports
    // 0) measured again by the driver, for the path planner only: the shift
    // of the whole projections that matches best, in pixels, when it
    // matches clearly better than no shift (the other axis keeps the
    // stabiliser's value). The library's own path never sees it.
    bool remeasured = false;
    int32_t remeasured_px[2] = {0, 0};
};

// The projection layout the image road uses by default: motion in 1-pixel
// steps wherever the stabiliser's limits (DIS_MAX_COLS columns, DIS_MAX_ROWS
// rows) allow. A frame within them is projected whole at full resolution;
// a larger one through a centred window, binned by the smallest factor at
// which the window still spans two thirds of the frame each way (1080p: a
// 1344x1024 window at full resolution). Returns ostrel_proj_plan's status.
int fine_layout(int width, int height, ProjectionLayout *layout);

class DisDriver {
public:
    // Throws Error when the frame has no projection layout within the
    // stabiliser's limits or dis_init refuses the geometry.
    explicit DisDriver(const DisSettings &s);
    ~DisDriver();
    DisDriver(const DisDriver &) = delete;
    DisDriver &operator=(const DisDriver &) = delete;

    DisResult step(const uint8_t *luma, ptrdiff_t stride);
    const ProjectionLayout &layout() const { return projector_.layout(); }
    const dis_context_t &context() const { return *ctx_; }

private:
    void remeasure(DisResult *r) const;
    Projector projector_;
    dis_context_t *ctx_;  // large record: on the heap
};

}  // namespace ostrel_companion
