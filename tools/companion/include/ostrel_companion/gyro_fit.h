// A gyro fitted to a clip, the way `ostrel-stab calibrate` (and the Python
// module's ostrel.calibrate) does it: the image motion of every frame,
// measured by a session of its own, then the caller library's calibration
// (ostrel_calib_*) over every frame and every sample.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/session.h"
#include "ostrel_pipeline.h"

namespace ostrel_companion {

// Measures each frame's image motion with the DIS, through a session: the
// margins `stabilize` uses by default (10 % a side; they bound the search
// range), at the finest binning the DIS takes, one entry a pixel where the
// frame's projections fit its limits. On the demo's 1280x720 clip that
// measures 270 of 300 frames exactly, against 193 within a step of 2 px at
// the default binning. Holds the process's one session while it lives.
class ImageMotionMeter {
public:
    ImageMotionMeter(int width, int height, double frame_period_us);
    // One frame: its motion since the previous one (the EIS's signs, pixels)
    // and whether it counts as measured. A rejected measurement comes back
    // as (0, 0), and so does a still picture, which then only counts as
    // unmeasured; the first frame has no interval.
    bool measure(const uint8_t *luma, ptrdiff_t stride, int64_t t_us, double motion[2]);

private:
    Session session_;
    std::vector<Window> ready_;
    bool first_ = true;
};

// Fits samples to frames (times on the frame clock, two motion values and a
// measured flag each): ostrel_calib_solve's status and *result. Throws Error
// when the calibration cannot start.
int fit_gyro(const std::vector<int64_t> &frame_t_us, const std::vector<double> &motion,
             const std::vector<uint8_t> &measured, const std::vector<GyroSample> &samples, int frame_width,
             ostrel_calib_result_t *result);

}  // namespace ostrel_companion
