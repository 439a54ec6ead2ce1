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
#include "ostrel_demo/evaluate.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/gyro_road.h"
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
ClipMotion clip_motion_of(const ostrel_demo::VideoStats &stats);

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

// The calibration file: JSON with axes (as --gyro-axes), offset_ms,
// px_per_rad [h, v], hfov_deg, correlation [h, v], residual_px, frames_used
// and frame_width (the width the gains are in pixels of).
void write_calibration_file(const std::string &path, const GyroFit &f);

struct CalibrationFile {
    ostrel_companion::AxisMap axes;
    double offset_ms = 0;
    double hfov_deg = 0;
    double px_per_rad[2] = {0, 0};
    int frame_width = 0;
    // Gains for frames of another width: the field of view holds across
    // sizes, the ratio of the two axes (the pixels' shape) too.
    void gains_for_width(int width, double out[2]) const;
};
// Throws Error when the file cannot be opened, and UsageError naming the
// file and the key when what it holds is not a calibration or a value lies
// outside what the matching option takes (offset_ms as --gyro-offset-ms,
// hfov_deg as --hfov, frame_width 1 to 65535, px_per_rad the gains of such a
// field of view, within a factor of 4 of each other).
CalibrationFile read_calibration_file(const std::string &path);
// The same from a stream; name stands for the file in messages.
CalibrationFile parse_calibration_file(std::istream &in, const std::string &name);

// The gyro settings of one run. Given values win: --gyro-axes,
// --gyro-offset-ms and --hfov over a --calibration file; with none of the
// first three, the clip is calibrated first (when a video is at hand).
struct GyroPlan {
    GyroOptions gyro;              // log, axes and offset to use
    double px_per_rad[2] = {0, 0}; // the camera's gain; 0: the EIS's own
    bool fitted = false;           // from a fit of this clip
    bool poor_fit = false;         // the fit failed: the image alone
    GyroFit fit;
};

// Settings from the options and a calibration file alone (no video pass).
GyroPlan plan_from_options(const GyroOptions &g, int frame_width);
// The options' plan, or, when the options fix nothing, the fit of the clip.
GyroPlan plan_gyro(const GyroOptions &g, const std::string &video, int frame_width, bool quiet);

// Scales the road's angle words so that the EIS's fixed gain times the word
// is the camera's own displacement: camera gain over EIS gain, per axis.
void apply_camera_gain(const GyroPlan &plan, const ostrel_companion::EisDriver &eis,
                       ostrel_companion::GyroRoad &road, bool quiet);

}  // namespace ostrel_stab
