/*
 * Turns the settings shared by the bindings into the configuration of one stabiliser session, and
 * passes the library's log lines to a caller's sink. set_gyro resolves the gyro fields of a
 * Settings first; geometry then fixes the margins for a frame size, and session_settings checks
 * everything and combines both with the frame period. Bad values end in a thrown Error whose text
 * quotes the value. The log sink is the one piece of process-wide state, held in an atomic because
 * any thread may log.
 */
#include "session_settings.h"

#include <android/log.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "ostrel_companion/error.h"

namespace ostrel_bindings {
namespace oc = ostrel_companion;

namespace {

// The tool's bound on --gyro-offset-ms: within it, the offset in
// microseconds stays far inside the session's 10^16.
constexpr double kMaxOffsetMs = 1e13;

std::string number(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Process-wide: where library log lines go, set before any session starts.
std::atomic<void (*)(const char *, const char *)> g_log_sink{nullptr};

// Reads the sink once into a local, so that the pointer tested is the pointer called even if
// another thread changes it meanwhile.
void library_logger(const struct __android_logger_data *data, const char *message) {
    void (*sink)(const char *, const char *) = g_log_sink.load();
    // 23 is the length of the prefix with its trailing space, so the line is dropped whatever
    // offset follows.
    if (!sink || !message || std::strncmp(message, "Setting time offset to ", 23) == 0) return;
    sink(data && data->tag ? data->tag : "-", message);
}

}  // namespace

void route_library_log(void (*sink)(const char *tag, const char *message)) {
    // Stored before the logger is installed, so that the first line routed here already finds its
    // sink.
    g_log_sink.store(sink);
    __android_log_set_logger(library_logger);
}

void set_gyro(Settings *s, const std::string &axes, const double *offset_ms, const oc::CalibrationFile *file,
              double hfov_deg, uint32_t calibrate_frames) {
    s->axes = oc::AxisMap();
    s->offset_ms = 0;
    // Without a file, s->file keeps its earlier contents; have_file must be tested before it is
    // read.
    s->have_file = file != nullptr;
    if (file) {
        s->file = *file;
        s->axes = file->axes;
        s->offset_ms = file->offset_ms;
    }
    if (!axes.empty()) s->axes = oc::parse_axis_map(axes);
    if (offset_ms) {
        // Written as a negated comparison so that NaN, which compares false with everything, is
        // refused too.
        if (!(std::fabs(*offset_ms) <= kMaxOffsetMs))
            throw oc::Error("gyro offset " + number(*offset_ms) + " ms is not a finite number within +-1e13");
        s->offset_ms = *offset_ms;
    }
    if (!(hfov_deg >= 0 && hfov_deg < 180))
        throw oc::Error("field of view " + number(hfov_deg) + " degrees is outside 0 to 180");
    s->hfov_deg = hfov_deg;
    // A field of view alone does not count as given: it sets gains but neither axes nor offset, so
    // calibration still runs.
    const bool given = !axes.empty() || offset_ms || file;
    // Reads s->mode, which must therefore be set before this call.
    const bool gyro = s->mode == OSTREL_STAB_MODE_GYRO || s->mode == OSTREL_STAB_MODE_BOTH;
    s->calibrate_frames = gyro && !given ? calibrate_frames : 0;
}

void check(const Settings &s) {
    // The tool's --margin range; a margin in pixels is checked against the frame.
    if (!s.margin_in_pixels && !(s.margin_percent >= 0 && s.margin_percent <= 49))
        throw oc::Error("margin " + number(s.margin_percent) + "% per side is outside 0 to 49");
    if (s.lookahead < 0 || s.lookahead > OSTREL_STAB_MAX_LOOKAHEAD)
        throw oc::Error("look-ahead " + std::to_string(s.lookahead) + " is outside 0 to " +
                        std::to_string(OSTREL_STAB_MAX_LOOKAHEAD) + " frames");
    if (s.smooth < 0 || s.smooth > 65535)
        throw oc::Error("smoothing span " + std::to_string(s.smooth) + " is outside 0 to 65535");
    if (s.image_motion != OSTREL_STAB_IMAGE_MOTION_TILES && s.image_motion != OSTREL_STAB_IMAGE_MOTION_DIS)
        throw oc::Error("image motion " + std::to_string(s.image_motion) + " is neither tiles nor dis");
    // 0 means no calibration and skips the range test.
    if (s.calibrate_frames && (s.calibrate_frames < OSTREL_CALIB_MIN_FRAMES || s.calibrate_frames > 100000))
        throw oc::Error("calibration over " + std::to_string(s.calibrate_frames) +
                        " frames: " + std::to_string(OSTREL_CALIB_MIN_FRAMES) + " to 100000 needed");
}

oc::CropGeometry geometry(const Settings &s, int width, int height) {
    return s.margin_in_pixels ? oc::geometry_from_pixels(width, height, s.margin_x, s.margin_y)
                              : oc::geometry_from_percent(width, height, s.margin_percent);
}

oc::SessionSettings session_settings(const Settings &s, const oc::CropGeometry &g, double frame_period_us) {
    if (!(frame_period_us >= 1000 && frame_period_us <= 1e6))
        throw oc::Error("frame period " + number(frame_period_us) +
                        " us is outside 1000 to 1000000 (1 to 1000 frames a second)");
    // Repeated for each session, as the fields are public and may have changed since they were
    // set.
    check(s);
    oc::SessionSettings ss;
    ss.width = g.frame_width;
    ss.height = g.frame_height;
    ss.margin_x = g.margin_x;
    ss.margin_y = g.margin_y;
    ss.frame_period_us = frame_period_us;
    ss.mode = s.mode;
    ss.path = s.path;
    ss.lookahead = s.lookahead;
    ss.smooth_span = s.smooth;
    ss.subpixel_motion = crops_subpixel(s) && !s.whole_pixel_motion;
    ss.image_motion = s.image_motion;
    ss.axes = s.axes;
    // Milliseconds to whole microseconds, rounded to nearest: 12.3456 ms becomes 12346.
    ss.offset_us = static_cast<int64_t>(std::llround(s.offset_ms * 1000.0));
    // Uses the full frame width, not the cropped one.
    oc::camera_gains(s.have_file ? &s.file : nullptr, s.hfov_deg, g.frame_width, ss.px_per_rad);
    ss.calibrate_frames = s.calibrate_frames;
    return ss;
}

// Names follow the table's order, and bits without an entry are skipped.
std::string flag_names(uint32_t flags) {
    static const struct {
        uint32_t bit;
        const char *name;
    } names[] = {{OSTREL_STAB_REJECTED, "rejected"},         {OSTREL_STAB_REMEASURED, "remeasured"},
                 {OSTREL_STAB_UNMEASURED, "unmeasured"},     {OSTREL_STAB_GYRO_GAP, "gyro-gap"},
                 {OSTREL_STAB_GYRO_COVERED, "gyro-covered"}, {OSTREL_STAB_GYRO_LATE, "gyro-late"},
                 {OSTREL_STAB_GYRO_ROAD, "gyro-road"}};
    std::string s;
    for (const auto &n : names)
        if (flags & n.bit) s += (s.empty() ? "" : "|") + std::string(n.name);
    return s;
}

}  // namespace ostrel_bindings
