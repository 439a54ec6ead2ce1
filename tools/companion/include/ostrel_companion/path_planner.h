// The path planner of ostrel_pipeline over one run, fed from either road:
// the image's measured motion (whole pixels, a rejected measurement showing
// as (0, 0)) or the gyro's prediction after the bias filter (Q16 pixels).
//
// With a look-ahead of N frames the offset of frame k comes out when frame
// k + N goes in, and drain() hands out the last N at the end; the caller
// keeps the frames in between (FrameDelay below keeps pictures).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_companion/dis_driver.h"
#include "ostrel_pipeline.h"

namespace ostrel_companion {

struct PlannedOffset {
    bool ready = false;
    int64_t frame = 0;
    int32_t offset[2] = {0, 0};  // whole pixels, the library's convention
};

class PathPlanner {
public:
    // Throws Error for margins or a look-ahead outside the planner's range.
    PathPlanner(int margin_x, int margin_y, double frame_period_us, int lookahead);

    // The image road's motion of frame `index`: the driver's new
    // measurement of what the DIS rejected where it has one, else the DIS's
    // (whole pixels); the first frame has no measurement, and a (0, 0) may
    // still be a rejected one.
    PlannedOffset push_image(int64_t index, const DisResult &d);
    // The gyro's corrected prediction (Q16 pixels); covered false: the gyro
    // log does not cover the frame.
    PlannedOffset push_gyro(const int32_t motion_q16[2], bool covered);
    PlannedOffset drain();
    int lookahead() const { return p_.config.lookahead; }

private:
    PlannedOffset take(const ostrel_planner_out_t &o) const;
    ostrel_planner_t p_;
};

// "planner" or "library": which offsets crop the output.
enum class PathChoice { Planner, Library };
PathChoice parse_path_choice(const std::string &name);

}  // namespace ostrel_companion
