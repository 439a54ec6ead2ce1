/*
 * Turns per-frame image motion into Q16 pixels, passes it to the pipeline library's path planner
 * and repackages what the planner returns. The constructor initialises the planner state that both
 * push methods and the drain then advance, so calls must follow frame order. Each push also picks
 * a flag saying how well measured the motion is, and a result counts only when its ready field is
 * set.
 */
#include "ostrel_companion/path_planner.h"

#include <cmath>

#include "ostrel_companion/error.h"

namespace ostrel_companion {

PathPlanner::PathPlanner(int margin_x, int margin_y, double frame_period_us, int lookahead) {
    ostrel_planner_config_t c{};
    // The clamp keeps the conversion to unsigned in range. fmax returns its other argument for a
    // NaN, so a NaN period becomes 1000.
    c.frame_period_us = static_cast<uint32_t>(std::lround(std::fmin(std::fmax(frame_period_us, 1000.0), 1e6)));
    c.margin_x = margin_x;
    c.margin_y = margin_y;
    c.lookahead = lookahead;
    const int rc = ostrel_planner_init(&p_, &c);
    if (rc != OSTREL_PIPELINE_OK)
        throw Error("path planner: " + std::string(ostrel_pipeline_status_text(rc)) + " (margins " +
                    std::to_string(margin_x) + "," + std::to_string(margin_y) + ", look-ahead " +
                    std::to_string(lookahead) + ", at most " +
                    std::to_string(OSTREL_PLANNER_MAX_LOOKAHEAD) + ")");
}

PlannedOffset PathPlanner::take(const ostrel_planner_out_t &o) const {
    PlannedOffset r;
    r.ready = o.ready != 0;
    r.frame = o.frame;
    r.offset[0] = o.offset[0];
    r.offset[1] = o.offset[1];
    return r;
}

PlannedOffset PathPlanner::push_image(int64_t index, const DisResult &d) {
    // A second measurement, where there is one, replaces the first, and the flag below is chosen
    // to match.
    const int32_t *motion_px = d.remeasured ? d.remeasured_px : d.motion_px;
    // Whole pixels to Q16; the DIS's measurements stay far inside 16 bits.
    const int32_t q16[2] = {static_cast<int32_t>(static_cast<uint32_t>(motion_px[0]) << 16),
                            static_cast<int32_t>(static_cast<uint32_t>(motion_px[1]) << 16)};
    // Index 0 has no earlier frame to be measured against, so its motion is flagged unmeasured
    // whatever its value.
    const uint32_t flags = index == 0      ? OSTREL_PLANNER_UNMEASURED
                           : d.remeasured ? OSTREL_PLANNER_MEASURED
                                          : OSTREL_PLANNER_ZERO_MAY_BE_REJECTED;
    ostrel_planner_out_t o;
    ostrel_planner_push(&p_, q16, flags, &o);
    return take(o);
}

PlannedOffset PathPlanner::push_gyro(const int32_t motion_q16[2], bool covered) {
    ostrel_planner_out_t o;
    ostrel_planner_push(&p_, motion_q16, covered ? OSTREL_PLANNER_MEASURED : OSTREL_PLANNER_UNMEASURED, &o);
    return take(o);
}

PlannedOffset PathPlanner::drain() {
    ostrel_planner_out_t o;
    ostrel_planner_drain(&p_, &o);
    return take(o);
}

PathChoice parse_path_choice(const std::string &name) {
    if (name == "planner") return PathChoice::Planner;
    if (name == "library") return PathChoice::Library;
    throw Error("--path \"" + name + "\": expected planner or library");
}

}  // namespace ostrel_companion
