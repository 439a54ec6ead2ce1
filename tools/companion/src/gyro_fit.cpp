/*
 * Measures image motion frame by frame and fits a gyro log to it. ImageMotionMeter runs each frame
 * through a stabiliser session and reads back the motion its DIS found, with a flag that tells
 * whether the frame counts as measured. fit_gyro() then feeds all samples and all frames to the
 * calibration and solves once.
 */
#include "ostrel_companion/gyro_fit.h"

#include <algorithm>
#include <string>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

SessionSettings measuring_settings(int width, int height, double frame_period_us) {
    const CropGeometry geo = geometry_from_percent(width, height, 10.0);
    SessionSettings ss;
    ss.width = width;
    ss.height = height;
    ss.margin_x = geo.margin_x;
    ss.margin_y = geo.margin_y;
    ss.frame_period_us = frame_period_us;
    ostrel_proj_layout_t full;
    // The same choice as in measuring_dis_settings(): bin 1 where the whole frame can be projected
    // at full resolution, else 0.
    ss.bin = ostrel_proj_plan(width, height, 1, &full) == OSTREL_PIPELINE_OK ? 1 : 0;
    // The fit reads the DIS's own measurement; the tiles would cost a pass
    // that nothing reads.
    ss.image_motion = OSTREL_STAB_IMAGE_MOTION_DIS;
    return ss;
}

}  // namespace

ImageMotionMeter::ImageMotionMeter(int width, int height, double frame_period_us)
    : session_(measuring_settings(width, height, frame_period_us), nullptr) {}

bool ImageMotionMeter::measure(const uint8_t *luma, ptrdiff_t stride, int64_t t_us, double motion[2]) {
    // The session crops causally: its window is the frame's own.
    ready_.clear();
    // ready_ was emptied first, so its front is this frame's window and not an earlier one's.
    session_.push_frame(luma, stride, t_us, &ready_);
    const Window &w = ready_.front();
    motion[0] = w.dis_motion[0];
    motion[1] = w.dis_motion[1];
    const bool first = first_;
    first_ = false;
    // The first frame has no predecessor to move against. Zero on both axes counts as not
    // measured; motion is filled in either way.
    return !first && (w.dis_motion[0] != 0 || w.dis_motion[1] != 0);
}

int fit_gyro(const std::vector<int64_t> &frame_t_us, const std::vector<double> &motion,
             const std::vector<uint8_t> &measured, const std::vector<GyroSample> &samples, int frame_width,
             ostrel_calib_result_t *result) {
    ostrel_calib_t c;
    // Sized to the input, with a floor of 2 for short or empty lists.
    const ostrel_calib_config_t cfg{static_cast<uint32_t>(std::max<size_t>(2, frame_t_us.size())),
                                    static_cast<uint32_t>(std::max<size_t>(2, samples.size())), 0,
                                    frame_width};
    const int rc = ostrel_calib_init(&c, &cfg);
    if (rc != OSTREL_PIPELINE_OK)
        throw Error(std::string("gyro calibration cannot start: ") + ostrel_pipeline_status_text(rc));
    for (const GyroSample &s : samples) ostrel_calib_add_sample(&c, s.t_us, s.rate);
    // motion holds two values per frame, so frame k reads entries 2k and 2k + 1; measured holds
    // one.
    for (size_t k = 0; k < frame_t_us.size(); ++k)
        ostrel_calib_add_frame(&c, frame_t_us[k], &motion[2 * k], measured[k]);
    const int status = ostrel_calib_solve(&c, result);
    // The status is kept first because the calibration is released before returning. A failed
    // solve is the caller's to handle; only a failed start throws.
    ostrel_calib_exit(&c);
    return status;
}

}  // namespace ostrel_companion
