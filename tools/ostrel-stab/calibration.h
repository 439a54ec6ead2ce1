// Gyro calibration in the tool: the first pass that measures a clip's image
// motion, the fit against a gyro log (the caller library's calibration), the
// calibration file, and the gyro settings a run ends up with.
//
// Image motion. The pass measures with the DIS by default: on the demo's
// ground truth it gives the same axis map and offset as phase correlation
// and gains as close, at a cost that stays a small share of decoding (phase
// correlation of whole frames costs far more than decoding them). Phase
// correlation, which shares nothing with the DIS, is there for clips where
// the DIS rejects too many frames and for `evaluate`.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common.h"
#include "ostrel_analysis/evaluate.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/session.h"
#include "ostrel_pipeline.h"

namespace ostrel_stab {

enum class MotionSource { Dis, Phase };

// Per frame: time on the frame clock, image motion since the previous frame
// (pixels, signed as the EIS's image motion), and whether it was measured.
struct ClipMotion {
    std::string path;
    int width = 0, height = 0;
    std::vector<int64_t> t_us;
    std::vector<double> motion;  // 2 per frame
    std::vector<uint8_t> measured;
    bool damaged = false;  // the stream broke; the frames before it are here
    std::string damage;
};

// Reads the whole clip and measures each frame, with a progress bar.
ClipMotion measure_clip_motion(const std::string &video, MotionSource source, bool quiet);
// The motion that `evaluate` measured of a clip by phase correlation.
ClipMotion clip_motion_of(const ostrel_analysis::VideoStats &stats);

struct GyroFit {
    ostrel_calib_result_t result{};
    int status = OSTREL_PIPELINE_E_POOR_FIT;
    int width = 0;
    size_t frames = 0, samples = 0;
    bool good() const { return status == OSTREL_PIPELINE_OK; }
};

// Fits the log against the clip's motion; the log's samples are taken as
// they are (no thinning).
GyroFit fit_gyro(const ClipMotion &clip, const ostrel_companion::GyroLog &log);

// "too few frames to fit; the gyro does not explain the image motion".
std::string poor_fit_reasons(uint32_t bits);
// A few lines for a person (calibrate, evaluate).
std::vector<std::string> describe_fit(const GyroFit &f);
// One line for the note of stabilize.
std::string summarise_fit(const GyroFit &f);

// The gyro settings of one run. Given values win: --gyro-axes,
// --gyro-offset-ms and --hfov over a --calibration file; with none of the
// first three, the clip is calibrated first (when a video is at hand).
struct GyroPlan {
    GyroOptions gyro;  // log, axes and offset to use
    double px_per_rad[2] = {0, 0};  // the camera's gain; 0: the EIS's own
    bool fitted = false;  // from a fit of this clip
    bool poor_fit = false;  // the fit failed: the image alone
    GyroFit fit;
};

// Settings from the options and a calibration file alone (no video pass).
GyroPlan plan_from_options(const GyroOptions &g, int frame_width);
// The options' plan, or, when the options fix nothing, the fit of the clip.
GyroPlan plan_gyro(const GyroOptions &g, const std::string &video, int frame_width, bool quiet);

// Notes the scale the session gives the gyro's angle words: the camera's
// gain over the EIS's fixed one, per axis.
void note_camera_gain(const ostrel_companion::Session &session, bool quiet);

}  // namespace ostrel_stab
