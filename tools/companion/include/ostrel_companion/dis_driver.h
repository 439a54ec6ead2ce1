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
    int bin = 0;       // 0: the default factor of ostrel_proj_plan
    bool enable_x = true;
    bool enable_y = true;
};

struct DisResult {
    int32_t motion[2] = {0, 0};     // measured motion, entries (last_gmv)
    int32_t motion_px[2] = {0, 0};  // the same in pixels of the frame
    int32_t offset[2] = {0, 0};     // offset, entries, as returned
    int32_t offset_px[2] = {0, 0};  // the same in pixels
};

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
    Projector projector_;
    dis_context_t *ctx_;  // large record: on the heap
};

}  // namespace ostrel_companion
