// The stabiliser session of the caller library (ostrel_stab_* in
// ostrel_pipeline.h) fed from files: a gyro log's samples go in as a sensor
// would have delivered them by each frame's end, the frames as they are
// decoded. Everything the stabilisers do happens inside the session; this
// class only owns it and hands the log over.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_companion/gyro_log.h"
#include "ostrel_pipeline.h"

namespace ostrel_companion {

using Window = ostrel_stab_window_t;

struct SessionSettings {
    int width = 0;
    int height = 0;
    int margin_x = 0;  // pixels per side
    int margin_y = 0;
    double frame_period_us = 33333;
    int mode = OSTREL_STAB_MODE_IMAGE;
    int path = OSTREL_STAB_PATH_PLANNER;
    int lookahead = 0;
    int smooth_span = OSTREL_STAB_DEFAULT_SMOOTH_SPAN;
    int bin = 0;  // 0: the session's layout
    bool subpixel_motion = false;  // the image road's motion refined (for a resampling crop)
    // The tiles' background motion feeds the planner by default: on real
    // footage with a nearer layer or a mover it leaves far less jitter than
    // the DIS's one global shift (ostrel_stab_image_motion).
    int image_motion = OSTREL_STAB_IMAGE_MOTION_TILES;
    AxisMap axes;
    int64_t offset_us = 0;  // added to frame times to reach the log's clock
    double px_per_rad[2] = {0, 0};  // the camera's gain; 0: the EIS's own
    int64_t first_interval_us = 0;  // the first frame's interval (0: the frame period)
    uint32_t calibrate_frames = 0;  // gyro modes: 0, or calibrate from this many first frames
};

// The session's configuration for the settings; the gyro fields only with a
// gyro road (gyro_period_us: the samples' nominal period, 0 for none).
ostrel_stab_config_t session_config(const SessionSettings &s, bool gyro, double gyro_period_us);

// The tiles' measurement of a window in the units of the tool's CSV
// columns (tiles_status, tiles_motion_x/y pixels, tiles_roll_rad,
// tiles_zoom as scale - 1, tiles_confidence 0 to 1), with what the CSV
// leaves empty said: `ran` false where the tiles did not run (image motion
// dis, or no image road), then nothing else holds; `measured` false where
// they ran but could not measure the frame (status says why), then motion,
// roll and zoom hold nothing and only status and confidence do.
struct TilesMeasurement {
    bool ran = false;
    bool measured = false;
    int status = -1;  // ostrel_motion_status where ran
    const char *status_text = "";  // ostrel_motion_status_text where ran
    double motion[2] = {0, 0};
    double roll_rad = 0;
    double zoom = 0;
    double confidence = 0;
};
TilesMeasurement tiles_of(const ostrel_stab_window_t &w);

class Session {
public:
    // log: the samples of the gyro road (null without one); kept by the
    // caller for the session's life. Throws Error with the session's reason.
    Session(const SessionSettings &s, const GyroLog *log);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // One frame (luma may be null without the image road): the log's samples
    // up to the first one at or past the frame's time go in first. The
    // windows that became ready are appended to *ready.
    void push_frame(const uint8_t *luma, ptrdiff_t stride, int64_t t_us, std::vector<Window> *ready);
    // The windows still held (look-ahead), appended to *ready.
    void drain(std::vector<Window> *ready);
    ostrel_stab_info_t info() const;
    bool gyro() const { return log_ != nullptr; }
    const ostrel_stab_t *handle() const { return s_; }

private:
    ostrel_stab_t *s_ = nullptr;
    const GyroLog *log_;
    size_t next_ = 0;
    int64_t last_t_ = 0;
    bool any_ = false;
};

}  // namespace ostrel_companion
