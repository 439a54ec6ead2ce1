// The calibration file that `ostrel-stab calibrate` writes and every reader
// of a device's gyro settings takes (the tool's --calibration, the GStreamer
// element's calibration property, the Python module's calibration=): JSON
// with axes (as --gyro-axes), offset_ms, px_per_rad [h, v], hfov_deg,
// correlation [h, v], residual_px, frames_used and frame_width (the width
// the gains are in pixels of).
#pragma once

#include <string>

#include "ostrel_companion/gyro_log.h"
#include "ostrel_pipeline.h"

namespace ostrel_companion {

struct CalibrationFile {
    AxisMap axes;
    double offset_ms = 0;
    double hfov_deg = 0;
    double px_per_rad[2] = {0, 0};
    int frame_width = 0;
    // Gains for frames of another width: the field of view holds across
    // sizes, the ratio of the two axes (the pixels' shape) too.
    void gains_for_width(int width, double out[2]) const;
};

// The camera's gain for frames `width` pixels wide: the file's (null for
// none), then a given field of view (hfov_deg > 0) over it, keeping the
// file's pixels' shape; 0, 0 when neither says (the EIS keeps its own).
void camera_gains(const CalibrationFile *file, double hfov_deg, int width, double out[2]);

// The gyro clock offset a run takes, milliseconds either way (the option
// --gyro-offset-ms and the file's offset_ms alike): far enough for any
// clock, near enough that a frame time plus it stays far inside 64 bits of
// microseconds.
constexpr double kMaxGyroOffsetMs = 1e13;

// Throws Error when the file cannot be opened, and UsageError naming the
// file and the key when what it holds is not a calibration or a value lies
// outside what the matching option takes (offset_ms as --gyro-offset-ms,
// hfov_deg as --hfov, frame_width 1 to 65535, px_per_rad the gains of such a
// field of view, within a factor of 4 of each other).
CalibrationFile read_calibration_file(const std::string &path);
// The same from the file's text; `name` stands for the file in messages.
CalibrationFile parse_calibration_file(const std::string &text, const std::string &name);

// The file's text for a fit over frames `frame_width` pixels wide.
std::string calibration_file_text(const ostrel_calib_result_t &fit, int frame_width);
// Writes that text through an AtomicFile; throws Error when it cannot.
void write_calibration_file(const std::string &path, const ostrel_calib_result_t &fit, int frame_width);

}  // namespace ostrel_companion
