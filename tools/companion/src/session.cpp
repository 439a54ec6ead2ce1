/*
 * Runs video frames, and the samples of a gyro log when there is one, through an ostrel_stab
 * stabiliser and collects the windows it hands back. The constructor checks the log, builds the
 * configuration and starts the stabiliser; push_frame then takes the frames in stream order, and
 * drain fetches what is left after the last one. Both append to the caller's vector without
 * clearing it. The log is kept by pointer, so it has to outlive the session.
 */
#include "ostrel_companion/session.h"

#include <string>

#include "ostrel_companion/error.h"

namespace ostrel_companion {

ostrel_stab_config_t session_config(const SessionSettings &s, bool gyro, double gyro_period_us) {
    ostrel_stab_config_t c{};
    c.width = s.width;
    c.height = s.height;
    c.margin_x = s.margin_x;
    c.margin_y = s.margin_y;
    // Held to 1000 to 1e6 microseconds: 400 becomes 1000, 2500000 becomes 1e6.
    c.frame_period_us = s.frame_period_us < 1000 ? 1000 : s.frame_period_us > 1e6 ? 1e6 : s.frame_period_us;
    c.mode = s.mode;
    c.path = s.path;
    c.lookahead = s.lookahead;
    c.smooth_span = s.smooth_span;
    c.bin = s.bin;
    c.subpixel_motion = s.subpixel_motion ? 1 : 0;
    c.image_motion = s.image_motion;
    // Without a gyro these fields keep the zeros that c{} gave them.
    if (gyro) {
        c.gyro_period_us = gyro_period_us;
        for (int i = 0; i < 2; ++i) {
            c.gyro_axis[i] = s.axes.axis[i];
            c.gyro_sign[i] = s.axes.sign[i];
            c.px_per_rad[i] = s.px_per_rad[i];
        }
        c.gyro_offset_us = s.offset_us;
        c.calibrate_frames = s.calibrate_frames;
    }
    // An interval outside 1 to 1000000 is passed as 0, not clamped to the nearer bound.
    c.first_interval_us = s.first_interval_us > 0 && s.first_interval_us <= 1000000 ? s.first_interval_us : 0;
    return c;
}

Session::Session(const SessionSettings &s, const GyroLog *log) : log_(log) {
    if (log) {
        if (log->samples.empty()) throw Error(file_message(log->path, "no usable gyro rows"));
        // The session's samples span less than its service's 32-bit clock.
        const int64_t span = log->samples.back().t_us - log->samples.front().t_us;
        // 2^32 microseconds less one second is 4293967296, about 71.6 minutes.
        if (span >= (int64_t(1) << 32) - 1000000)
            throw Error(file_message(log->path, "gyro log spans more than 71 minutes"));
    }
    const ostrel_stab_config_t c = session_config(s, log != nullptr, log ? log->median_period_us() : 0);
    const int rc = ostrel_stab_init(&s_, &c);
    if (rc != OSTREL_PIPELINE_OK)
        throw Error("the stabiliser cannot start for " + std::to_string(s.width) + "x" +
                    std::to_string(s.height) + " with margins " + std::to_string(s.margin_x) + "," +
                    std::to_string(s.margin_y) + ": " + ostrel_pipeline_status_text(rc));
}

Session::~Session() { ostrel_stab_exit(s_); }

void Session::push_frame(const uint8_t *luma, ptrdiff_t stride, int64_t t_us, std::vector<Window> *ready) {
    // A stream whose times do not rise (a damaged file) still goes through,
    // a microsecond apart.
    if (any_ && t_us <= last_t_) t_us = last_t_ + 1;
    any_ = true;
    last_t_ = t_us;
    if (log_) {
        // What the sensor would have delivered by the end of the frame: up
        // to the first sample at or past it.
        const std::vector<GyroSample> &in = log_->samples;
        // next_ persists between frames, so each sample is pushed once and the loop resumes where
        // the previous frame stopped. A log that runs out before the frame's time is declared
        // ended, which leaves the loop.
        while (!ostrel_stab_gyro_reached(s_, t_us)) {
            if (next_ == in.size()) {
                ostrel_stab_gyro_end(s_);
                break;
            }
            ostrel_stab_push_gyro(s_, in[next_].t_us, in[next_].rate);
            ++next_;
        }
    }
    Window w[OSTREL_STAB_MAX_READY];
    uint32_t n = 0;
    const int rc = ostrel_stab_push_frame(s_, luma, stride, t_us, w, OSTREL_STAB_MAX_READY, &n);
    if (rc != OSTREL_PIPELINE_OK)
        throw Error(std::string("the stabiliser refused a frame: ") + ostrel_pipeline_status_text(rc));
    ready->insert(ready->end(), w, w + n);
}

void Session::drain(std::vector<Window> *ready) {
    if (log_) ostrel_stab_gyro_end(s_);
    Window w[OSTREL_STAB_MAX_READY];
    // n starts at 1 only to enter the loop; a call that returns no window ends it.
    for (uint32_t n = 1; n > 0;) {
        ostrel_stab_drain(s_, w, OSTREL_STAB_MAX_READY, &n);
        ready->insert(ready->end(), w, w + n);
    }
}

ostrel_stab_info_t Session::info() const {
    ostrel_stab_info_t i;
    ostrel_stab_get_info(s_, &i);
    return i;
}

// A negative status returns the defaults, with ran not set here. A status other than measured
// still carries its text and confidence, but no motion. Q16 values are divided by 65536, so 98304
// reads as 1.5.
TilesMeasurement tiles_of(const ostrel_stab_window_t &w) {
    TilesMeasurement t;
    if (w.tiles_status < 0) return t;
    t.ran = true;
    t.status = w.tiles_status;
    t.status_text = ostrel_motion_status_text(w.tiles_status);
    t.confidence = w.tiles_confidence_q16 / 65536.0;
    t.measured = w.tiles_status == OSTREL_MOTION_MEASURED;
    if (!t.measured) return t;
    t.motion[0] = w.tiles_motion_q16[0] / 65536.0;
    t.motion[1] = w.tiles_motion_q16[1] / 65536.0;
    t.roll_rad = w.tiles_roll_q16 / 65536.0;
    t.zoom = w.tiles_zoom_q16 / 65536.0;
    return t;
}

}  // namespace ostrel_companion
