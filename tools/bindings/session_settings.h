// What the GStreamer element and the Python module share: their settings,
// turned into a stabiliser session's configuration by the tool's rules (the
// margins of --margin / --margin-px; given gyro axes and offset winning over
// a calibration file's; a given field of view over the file's gains), so
// that the same settings crop the same windows in all three.
#pragma once

#include <cstdint>
#include <string>

#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/session.h"
#include "ostrel_pipeline.h"

namespace ostrel_bindings {

// Mode left to the gyro source: the image without one, both with one.
constexpr int kModeAuto = 0;
// Frames a session calibrates from when it has samples but no gyro settings:
// 5 s at 30 frames a second, the first seconds a calibration needs.
constexpr uint32_t kDefaultCalibrateFrames = 150;

struct Settings {
    // Margins per side: a percentage of each dimension, or pixels.
    double margin_percent = 10.0;
    bool margin_in_pixels = false;
    int margin_x = 0, margin_y = 0;
    int mode = OSTREL_STAB_MODE_IMAGE;  // ostrel_stab_mode
    int path = OSTREL_STAB_PATH_PLANNER;
    int lookahead = 0;
    int smooth = 64;
    // Along the planner the image road's motion is refined to a fraction of
    // a pixel for a crop that resamples, as the tool's; true keeps the
    // DIS's whole pixels (--whole-pixel-motion).
    bool whole_pixel_motion = false;
    // Which measurement is the image road's motion (ostrel_stab_image_motion,
    // --image-motion): the tiles' background motion by default, as the tool's.
    int image_motion = OSTREL_STAB_IMAGE_MOTION_TILES;
    // Gyro settings, for the gyro modes: the axis map and clock offset (given
    // or the file's), the file itself for its gains, a given field of view.
    ostrel_companion::AxisMap axes;
    double offset_ms = 0;
    bool have_file = false;
    ostrel_companion::CalibrationFile file;
    double hfov_deg = 0;
    // 0, or calibrate from this many first frames instead.
    uint32_t calibrate_frames = 0;
};

// The gyro settings as asked for: axes "H,V" and the offset where given (an
// empty string, a null offset: not given), a calibration file's contents
// where there is one (`file` null: none). With none of the three and a mode
// that runs the gyro, the session calibrates from `calibrate_frames`
// frames. Throws ostrel_companion::Error for malformed axes or an offset
// that is not finite or beyond +-10^13 ms.
void set_gyro(Settings *s, const std::string &axes, const double *offset_ms,
              const ostrel_companion::CalibrationFile *file, double hfov_deg, uint32_t calibrate_frames);

// Throws ostrel_companion::Error naming the first setting out of its range
// (margin, look-ahead, smoothing span, image motion, calibration frames).
void check(const Settings &s);

// The crop geometry for a frame; throws ostrel_companion::Error when the
// margins leave too little of it.
ostrel_companion::CropGeometry geometry(const Settings &s, int width, int height);

// The session's settings (ostrel_companion::Session, session_config) for a
// frame geometry and period; throws ostrel_companion::Error for a period
// outside 1 ms to 1 s and for a setting out of its range (check).
ostrel_companion::SessionSettings session_settings(const Settings &s, const ostrel_companion::CropGeometry &g,
                                                   double frame_period_us);

// Whether the crop resamples at the window's fraction of a pixel
// (crop_q16), as the tool's along the planner; else it copies whole pixels
// at crop_x, crop_y (the library's offsets are whole pixels).
inline bool crops_subpixel(const Settings &s) { return s.path != OSTREL_STAB_PATH_LIBRARY; }

// The tiles' fields of a window: ostrel_companion::tiles_of (session.h).
using ostrel_companion::tiles_of;
using ostrel_companion::TilesMeasurement;

// "rejected|remeasured" for the window's flags ("" for none).
std::string flag_names(uint32_t flags);

// Sends the library's log lines (the shared object logs through liblog,
// which on a Linux host writes to standard error in its own format) to
// `sink`, tag and message, from whichever thread logs; the time-offset line
// every gyro session causes is expected and left out. Process-wide.
void route_library_log(void (*sink)(const char *tag, const char *message));

}  // namespace ostrel_bindings
