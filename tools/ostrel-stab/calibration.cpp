/*
 * Works out how a gyro log relates to a clip's picture and turns that into the settings for a run.
 * measure_clip_motion, or clip_motion_of for statistics already gathered, yields one motion pair
 * and a measured flag per frame; fit_gyro matches these against the log. plan_gyro ties it
 * together: it starts from the user's options and runs the extra pass over the video only when
 * they leave the calibration open. The remaining functions turn fits and gains into text.
 */
#include "calibration.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "ostrel_analysis/metrics.h"
#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/gyro_fit.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/video.h"
#include "progress.h"

namespace ostrel_stab {
namespace oc = ostrel_companion;

namespace {

// Phase correlation peaks below this are frames it could not match.
constexpr double kMinPhasePeak = 0.05;

std::string fmt(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// The content's displacement, negated: the EIS's image motion.
bool phase_motion(double dx, double dy, double peak, double motion[2]) {
    motion[0] = -dx;
    motion[1] = -dy;
    return peak >= kMinPhasePeak;
}

// One frame's motion from whichever estimator, in the EIS's signs.
class MotionMeter {
public:
    MotionMeter(MotionSource source, int width, int height, double frame_period_us) {
        if (source == MotionSource::Dis) {
            image_.reset(new oc::ImageMotionMeter(width, height, frame_period_us));
        } else {
            phase_.reset(new ostrel_analysis::PhaseCorrelator(width, height));
        }
    }
    // False for a frame that could not be measured.
    bool measure(const oc::Picture &p, int64_t t_us, double motion[2]) {
        if (image_) return image_->measure(p.y.data(), p.y_stride, t_us, motion);
        double dx = 0, dy = 0, peak = 0;
        // On this failure motion is left as the caller set it.
        if (!phase_->push(p.y.data(), p.y_stride, &dx, &dy, &peak)) return false;
        return phase_motion(dx, dy, peak, motion);
    }

private:
    std::unique_ptr<oc::ImageMotionMeter> image_;
    std::unique_ptr<ostrel_analysis::PhaseCorrelator> phase_;
};

}  // namespace

// Decodes the whole clip once. The result's arrays run in step: for frame k, t_us[k], measured[k],
// and motion[2k] and motion[2k + 1].
ClipMotion measure_clip_motion(const std::string &video, MotionSource source, bool quiet) {
    ClipMotion c;
    c.path = video;
    oc::VideoReader reader(video);
    const oc::VideoInfo &info = reader.info();
    c.width = info.width;
    c.height = info.height;
    // Frame period in microseconds: 30000/1001 frames a second gives about 33367. The max avoids
    // dividing by zero when the rate's numerator is 0.
    MotionMeter meter(source, info.width, info.height, 1e6 * info.fps_den / std::max(1, info.fps_num));
    Progress progress(info.frames_estimate, quiet);
    oc::VideoFrame frame;
    oc::VideoReader::Status st;
    while ((st = reader.read(frame)) == oc::VideoReader::Status::Frame) {
        // The meter was built for the size in the header, so a frame of any other size ends the
        // measurement with an error.
        if (frame.picture.width != c.width || frame.picture.height != c.height)
            throw oc::Error(oc::file_message(video, "frame size changes mid-stream at frame " +
                                                        std::to_string(frame.index)));
        double m[2] = {0, 0};
        const bool ok = meter.measure(frame.picture, frame.pts_us, m);
        c.t_us.push_back(frame.pts_us);
        c.motion.push_back(m[0]);
        c.motion.push_back(m[1]);
        // The first frame has no predecessor to move from, so it is never marked as measured,
        // whatever the meter says.
        c.measured.push_back(ok && frame.index > 0);
        progress.update(frame.index + 1);
    }
    progress.finish();
    // Damage after some good frames keeps those and records the reason; damage before the first
    // frame is an error, as is a clip that ends without any.
    if (st == oc::VideoReader::Status::Damaged) {
        if (c.t_us.empty()) throw oc::Error(oc::file_message(video, reader.damage() + "; no frame decoded"));
        c.damaged = true;
        c.damage = reader.damage();
    } else if (c.t_us.empty()) {
        throw oc::Error(oc::file_message(video, "holds no frame"));
    }
    return c;
}

// Reuses displacements from an earlier analysis instead of decoding again. dx[k - 1] belongs to
// the step from frame k - 1 to k, so results are stored one place later.
ClipMotion clip_motion_of(const ostrel_analysis::VideoStats &v) {
    ClipMotion c;
    c.path = v.path;
    c.width = v.width;
    c.height = v.height;
    c.t_us = v.t_us;
    // Frame 0, and any frames beyond the end of dx, keep zero motion and the unmeasured flag.
    c.motion.assign(2 * v.t_us.size(), 0.0);
    c.measured.assign(v.t_us.size(), 0);
    // Pairs start at the second frame.
    for (size_t k = 1; k < v.t_us.size() && k - 1 < v.dx.size(); ++k)
        c.measured[k] = phase_motion(v.dx[k - 1], v.dy[k - 1], v.peak[k - 1], &c.motion[2 * k]);
    c.damaged = v.damaged;
    c.damage = v.damage;
    return c;
}

GyroFit fit_gyro(const ClipMotion &clip, const oc::GyroLog &log) {
    GyroFit f;
    f.width = clip.width;
    f.frames = clip.t_us.size();
    f.samples = log.samples.size();
    f.status = oc::fit_gyro(clip.t_us, clip.motion, clip.measured, log.samples, clip.width, &f.result);
    return f;
}

// Tests one bit at a time from 1 up to OSTREL_CALIB_AMBIGUOUS and joins the texts with "; ". A
// flag above that bit would be ignored, so a new highest one needs the loop's bound changed.
std::string poor_fit_reasons(uint32_t bits) {
    std::string s;
    for (uint32_t b = 1; b <= OSTREL_CALIB_AMBIGUOUS; b <<= 1)
        if (bits & b) s += (s.empty() ? "" : "; ") + std::string(ostrel_calib_poor_fit_text(b));
    return s;
}

// Four lines for a good fit. A poor one puts its reasons first and then shows the same four as a
// best guess, or stops after the reasons if no frame was used, as the numbers would mean nothing.
std::vector<std::string> describe_fit(const GyroFit &f) {
    const ostrel_calib_result_t &r = f.result;
    std::vector<std::string> l;
    if (!f.good()) {
        l.push_back("poor fit: " + poor_fit_reasons(r.poor_fit) + " (" + std::to_string(r.frames_used) +
                    " of " + std::to_string(f.frames) + " frames used)" +
                    (r.frames_used ? "; best guess, not for use:" : ""));
        if (!r.frames_used) return l;  // nothing was fitted
    }
    l.push_back("axes " + oc::to_string(oc::fitted_axes(r)) + " (correlation " + fmt(r.correlation[0], 3) +
                " horizontal, " + fmt(r.correlation[1], 3) + " vertical; next best axis " +
                fmt(r.runner_up[0], 3) + ", " + fmt(r.runner_up[1], 3) + ")");
    l.push_back("offset " + fmt(r.offset_us / 1000, 2) +
                " ms (added to frame times to reach the gyro clock)");
    l.push_back("gain " + fmt(r.px_per_rad[0], 1) + " / " + fmt(r.px_per_rad[1], 1) +
                " px/rad: horizontal field of view " + fmt(r.hfov_deg, 1) + " degrees across " +
                std::to_string(f.width) + " px");
    l.push_back("residual " + fmt(r.residual_px, 2) + " px a frame, " + fmt(100 * r.explained, 1) +
                "% of the image motion explained; " + std::to_string(r.frames_used) + " of " +
                std::to_string(f.frames) + " frames used, " + std::to_string(r.outliers) + " left out");
    return l;
}

// Does not look at whether the fit is good; plan_gyro calls it only after that check.
std::string summarise_fit(const GyroFit &f) {
    const ostrel_calib_result_t &r = f.result;
    return "axes " + oc::to_string(oc::fitted_axes(r)) + ", offset " + fmt(r.offset_us / 1000, 1) +
           " ms, field of view " + fmt(r.hfov_deg, 1) + " degrees, correlation " + fmt(r.correlation[0], 2) +
           " / " + fmt(r.correlation[1], 2) + " over " + std::to_string(r.frames_used) + " frames";
}

// Values given explicitly win over those in the calibration file, and axes and offset are decided
// separately, so one can come from each source.
GyroPlan plan_from_options(const GyroOptions &g, int frame_width) {
    GyroPlan p;
    p.gyro = g;
    oc::CalibrationFile c;
    if (!g.calibration.empty()) {
        c = oc::read_calibration_file(g.calibration);
        if (!g.axes_given) p.gyro.axes = oc::to_string(c.axes);
        if (!g.offset_given) p.gyro.offset_ms = c.offset_ms;
    }
    // c is filled only when a file was named, hence the null pointer otherwise.
    oc::camera_gains(g.calibration.empty() ? nullptr : &c, g.hfov_deg, frame_width, p.px_per_rad);
    return p;
}

GyroPlan plan_gyro(const GyroOptions &g, const std::string &video, int frame_width, bool quiet) {
    // Without a log there is nothing to calibrate, and any one of axes, offset or calibration file
    // is enough to skip the first pass.
    if (g.log.empty() || g.axes_given || g.offset_given || !g.calibration.empty())
        return plan_from_options(g, frame_width);
    GyroPlan p = plan_from_options(g, frame_width);
    note(quiet,
         "calibrating the gyro against the picture (first pass; --calibration FILE or "
         "--gyro-axes skip it)");
    const oc::GyroLog log = oc::read_gyro_log(g.log);
    const ClipMotion clip = measure_clip_motion(video, MotionSource::Dis, quiet);
    p.fit = fit_gyro(clip, log);
    if (!p.fit.good()) {
        // The plan keeps the values from the options; the fit travels along so that the caller can
        // see why it was turned down.
        p.poor_fit = true;
        return p;
    }
    p.fitted = true;
    const ostrel_calib_result_t &r = p.fit.result;
    p.gyro.axes = oc::to_string(oc::fitted_axes(r));
    p.gyro.offset_ms = r.offset_us / 1000;
    // A field of view given by the user takes precedence over the fitted gains; axes and offset
    // still come from the fit.
    if (g.hfov_deg <= 0) {
        p.px_per_rad[0] = r.px_per_rad[0];
        p.px_per_rad[1] = r.px_per_rad[1];
    }
    note(quiet, "gyro calibration: " + summarise_fit(p.fit));
    return p;
}

void note_camera_gain(const oc::Session &session, bool quiet) {
    const ostrel_stab_info_t info = session.info();
    // Says nothing when both factors are exactly 1, as the angles are then unchanged.
    if (info.gyro_scale[0] == 1.0 && info.gyro_scale[1] == 1.0) return;
    note(quiet, "gyro angles scaled by " + fmt(info.gyro_scale[0], 3) + " / " + fmt(info.gyro_scale[1], 3) +
                    " (the camera's gain over the gyro stabiliser's 53-degree one)");
}

}  // namespace ostrel_stab
