#include "calibration.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/metrics.h"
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
    MotionMeter(MotionSource source, int width, int height) {
        if (source == MotionSource::Dis) {
            dis_.reset(new oc::DisDriver(oc::measuring_dis_settings(width, height)));
        } else {
            phase_.reset(new ostrel_demo::PhaseCorrelator(width, height));
        }
    }
    // False for a frame that could not be measured.
    bool measure(const oc::Picture &p, double motion[2]) {
        if (dis_) {
            // A rejected measurement comes back as (0, 0); so does a still
            // picture, which then only counts as unmeasured.
            const oc::DisResult d = dis_->step(p.y.data(), p.y_stride);
            motion[0] = d.motion_px[0];
            motion[1] = d.motion_px[1];
            return d.motion_px[0] != 0 || d.motion_px[1] != 0;
        }
        double dx = 0, dy = 0, peak = 0;
        if (!phase_->push(p.y.data(), p.y_stride, &dx, &dy, &peak)) return false;
        return phase_motion(dx, dy, peak, motion);
    }

private:
    std::unique_ptr<oc::DisDriver> dis_;
    std::unique_ptr<ostrel_demo::PhaseCorrelator> phase_;
};

}  // namespace

ClipMotion measure_clip_motion(const std::string &video, MotionSource source, bool quiet) {
    ClipMotion c;
    c.path = video;
    oc::VideoReader reader(video);
    const oc::VideoInfo &info = reader.info();
    c.width = info.width;
    c.height = info.height;
    MotionMeter meter(source, info.width, info.height);
    Progress progress(info.frames_estimate, quiet);
    oc::VideoFrame frame;
    oc::VideoReader::Status st;
    while ((st = reader.read(frame)) == oc::VideoReader::Status::Frame) {
        if (frame.picture.width != c.width || frame.picture.height != c.height)
            throw oc::Error(oc::file_message(video, "frame size changes mid-stream at frame " +
                                                        std::to_string(frame.index)));
        double m[2] = {0, 0};
        const bool ok = meter.measure(frame.picture, m);
        c.t_us.push_back(frame.pts_us);
        c.motion.push_back(m[0]);
        c.motion.push_back(m[1]);
        c.measured.push_back(ok && frame.index > 0);
        progress.update(frame.index + 1);
    }
    progress.finish();
    if (st == oc::VideoReader::Status::Damaged) {
        if (c.t_us.empty())
            throw oc::Error(oc::file_message(video, reader.damage() + "; no frame decoded"));
        c.damaged = true;
        c.damage = reader.damage();
    } else if (c.t_us.empty()) {
        throw oc::Error(oc::file_message(video, "holds no frame"));
    }
    return c;
}

ClipMotion clip_motion_of(const ostrel_demo::VideoStats &v) {
    ClipMotion c;
    c.path = v.path;
    c.width = v.width;
    c.height = v.height;
    c.t_us = v.t_us;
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
    ostrel_calib_t c;
    const ostrel_calib_config_t cfg{static_cast<uint32_t>(std::max<size_t>(2, f.frames)),
                                    static_cast<uint32_t>(std::max<size_t>(2, f.samples)), 0,
                                    clip.width};
    const int rc = ostrel_calib_init(&c, &cfg);
    if (rc != OSTREL_PIPELINE_OK)
        throw oc::Error(std::string("gyro calibration cannot start: ") + ostrel_pipeline_status_text(rc));
    for (const oc::GyroSample &s : log.samples) ostrel_calib_add_sample(&c, s.t_us, s.rate);
    for (size_t k = 0; k < f.frames; ++k)
        ostrel_calib_add_frame(&c, clip.t_us[k], &clip.motion[2 * k], clip.measured[k]);
    f.status = ostrel_calib_solve(&c, &f.result);
    ostrel_calib_exit(&c);
    return f;
}

std::string poor_fit_reasons(uint32_t bits) {
    std::string s;
    for (uint32_t b = 1; b <= OSTREL_CALIB_AMBIGUOUS; b <<= 1)
        if (bits & b) s += (s.empty() ? "" : "; ") + std::string(ostrel_calib_poor_fit_text(b));
    return s;
}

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

std::string summarise_fit(const GyroFit &f) {
    const ostrel_calib_result_t &r = f.result;
    return "axes " + oc::to_string(oc::fitted_axes(r)) + ", offset " + fmt(r.offset_us / 1000, 1) +
           " ms, field of view " + fmt(r.hfov_deg, 1) + " degrees, correlation " +
           fmt(r.correlation[0], 2) + " / " + fmt(r.correlation[1], 2) + " over " +
           std::to_string(r.frames_used) + " frames";
}

void write_calibration_file(const std::string &path, const GyroFit &f) {
    const ostrel_calib_result_t &r = f.result;
    nlohmann::ordered_json j;
    j["axes"] = oc::to_string(oc::fitted_axes(r));
    j["offset_ms"] = r.offset_us / 1000;
    j["px_per_rad"] = {r.px_per_rad[0], r.px_per_rad[1]};
    j["hfov_deg"] = r.hfov_deg;
    j["correlation"] = {r.correlation[0], r.correlation[1]};
    j["residual_px"] = r.residual_px;
    j["frames_used"] = r.frames_used;
    j["frame_width"] = f.width;
    const std::string text = j.dump(2) + "\n";
    oc::AtomicFile file(path);
    FILE *out = std::fopen(file.temp_path().c_str(), "w");
    if (!out) throw oc::Error(oc::file_message(path, "cannot write"));
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fclose(out) == 0 && ok;
    if (!ok) throw oc::Error(oc::file_message(path, "write failed"));
    file.commit();
}

void CalibrationFile::gains_for_width(int width, double out[2]) const {
    if (frame_width == width && px_per_rad[0] > 0 && px_per_rad[1] > 0) {
        out[0] = px_per_rad[0];
        out[1] = px_per_rad[1];
        return;
    }
    out[0] = ostrel_calib_px_per_rad_from_hfov(hfov_deg, width);
    out[1] = px_per_rad[0] > 0 && px_per_rad[1] > 0 ? out[0] * px_per_rad[1] / px_per_rad[0] : out[0];
}

namespace {

// The limits of a calibration file's values: those of the options they
// stand for (--gyro-offset-ms, --hfov), so that a file can say nothing the
// command line could not. A value outside them is a usage error naming the
// file and the key, as the option's own check would be.
class CalibrationValues {
public:
    CalibrationValues(const nlohmann::json &j, const std::string &name) : j_(j), name_(name) {}

    [[noreturn]] void refuse(const std::string &key, const std::string &why) const {
        throw oc::UsageError(oc::file_message(name_, "\"" + key + "\" " + why));
    }
    const nlohmann::json &need(const char *key, const char *example) const {
        if (!j_.contains(key)) refuse(key, std::string("missing") + example);
        return j_[key];
    }
    double number(const nlohmann::json &v, const std::string &key) const {
        // The JSON parser takes no NaN or infinity, nor a number past the
        // doubles' range: what is left is finite.
        if (!v.is_number() || !std::isfinite(v.get<double>())) refuse(key, "must be a number");
        return v.get<double>();
    }
    double in_range(const nlohmann::json &v, const std::string &key, double lo, double hi,
                    const char *as) const {
        const double d = number(v, key);
        if (!(d >= lo && d <= hi)) {
            char buf[160];
            std::snprintf(buf, sizeof buf, "%g is outside %g to %g%s", d, lo, hi, as);
            refuse(key, buf);
        }
        return d;
    }

private:
    const nlohmann::json &j_;
    const std::string &name_;
};

// Pixels four times as tall as wide, or as wide as tall, are no camera's;
// past that a gain ratio is a broken fit or a broken file.
constexpr double kMaxGainRatio = 4.0;

}  // namespace

CalibrationFile parse_calibration_file(std::istream &in, const std::string &name) {
    CalibrationFile c;
    const nlohmann::json j = nlohmann::json::parse(in, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw oc::UsageError(oc::file_message(name, "not a calibration file (JSON object expected)"));
    const CalibrationValues v(j, name);
    const nlohmann::json &axes = v.need("axes", " (for example \"-x,y\")");
    if (!axes.is_string()) v.refuse("axes", "must be a text such as \"-x,y\"");
    try {
        c.axes = oc::parse_axis_map(axes.get<std::string>());
    } catch (const oc::Error &e) {
        // The parser names the option; here it is the file's key.
        std::string why = e.what();
        if (why.rfind("--gyro-axes ", 0) == 0) why = why.substr(12);
        v.refuse("axes", why);
    }
    c.offset_ms = v.in_range(v.need("offset_ms", ""), "offset_ms", -kMaxGyroOffsetMs, kMaxGyroOffsetMs,
                             " (as --gyro-offset-ms)");
    c.hfov_deg = v.in_range(v.need("hfov_deg", ""), "hfov_deg", 1.0, 179.0, " (as --hfov)");
    if (j.contains("frame_width")) {
        const double w = v.in_range(j["frame_width"], "frame_width", 1, 65535, "");
        if (w != std::floor(w)) v.refuse("frame_width", "must be a whole number of pixels");
        c.frame_width = static_cast<int>(w);
    }
    if (j.contains("px_per_rad")) {
        const nlohmann::json &g = j["px_per_rad"];
        if (!g.is_array() || g.size() != 2) v.refuse("px_per_rad", "must hold two numbers");
        // Gains of a pinhole camera whose field of view lies within what
        // --hfov takes, across the file's frame width when it states one.
        const double lo = c.frame_width ? ostrel_calib_px_per_rad_from_hfov(179.0, c.frame_width) : 0.0;
        const double hi = c.frame_width ? ostrel_calib_px_per_rad_from_hfov(1.0, c.frame_width)
                                        : ostrel_calib_px_per_rad_from_hfov(1.0, 65535);
        for (size_t i = 0; i < 2; ++i) {
            c.px_per_rad[i] = v.number(g[i], "px_per_rad");
            if (!(c.px_per_rad[i] > lo && c.px_per_rad[i] <= hi)) {
                char buf[200];
                std::snprintf(buf, sizeof buf,
                              "%g is outside what a field of view of 1 to 179 degrees gives (%g to %g px/rad%s)",
                              c.px_per_rad[i], lo, hi, c.frame_width ? " across frame_width" : "");
                v.refuse("px_per_rad", buf);
            }
        }
        const double ratio = c.px_per_rad[1] / c.px_per_rad[0];
        if (!(ratio >= 1 / kMaxGainRatio && ratio <= kMaxGainRatio))
            v.refuse("px_per_rad", "gains " + fmt(c.px_per_rad[0], 1) + " and " + fmt(c.px_per_rad[1], 1) +
                                       " differ by more than a factor of 4");
    }
    return c;
}

CalibrationFile read_calibration_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw oc::Error(oc::file_message(path, "cannot open the calibration file"));
    return parse_calibration_file(in, path);
}

GyroPlan plan_from_options(const GyroOptions &g, int frame_width) {
    GyroPlan p;
    p.gyro = g;
    if (!g.calibration.empty()) {
        const CalibrationFile c = read_calibration_file(g.calibration);
        if (!g.axes_given) p.gyro.axes = oc::to_string(c.axes);
        if (!g.offset_given) p.gyro.offset_ms = c.offset_ms;
        c.gains_for_width(frame_width, p.px_per_rad);
    }
    if (g.hfov_deg > 0) {
        // A given field of view keeps the pixels' shape of the file, if any.
        const double h = ostrel_calib_px_per_rad_from_hfov(g.hfov_deg, frame_width);
        const double aspect = p.px_per_rad[0] > 0 ? p.px_per_rad[1] / p.px_per_rad[0] : 1.0;
        p.px_per_rad[0] = h;
        p.px_per_rad[1] = h * aspect;
    }
    return p;
}

GyroPlan plan_gyro(const GyroOptions &g, const std::string &video, int frame_width, bool quiet) {
    if (g.log.empty() || g.axes_given || g.offset_given || !g.calibration.empty())
        return plan_from_options(g, frame_width);
    GyroPlan p = plan_from_options(g, frame_width);
    note(quiet, "calibrating the gyro against the picture (first pass; --calibration FILE or "
                "--gyro-axes skip it)");
    const oc::GyroLog log = oc::read_gyro_log(g.log);
    const ClipMotion clip = measure_clip_motion(video, MotionSource::Dis, quiet);
    p.fit = fit_gyro(clip, log);
    if (!p.fit.good()) {
        p.poor_fit = true;
        return p;
    }
    p.fitted = true;
    const ostrel_calib_result_t &r = p.fit.result;
    p.gyro.axes = oc::to_string(oc::fitted_axes(r));
    p.gyro.offset_ms = r.offset_us / 1000;
    if (g.hfov_deg <= 0) {
        p.px_per_rad[0] = r.px_per_rad[0];
        p.px_per_rad[1] = r.px_per_rad[1];
    }
    note(quiet, "gyro calibration: " + summarise_fit(p.fit));
    return p;
}

void apply_camera_gain(const GyroPlan &plan, const oc::EisDriver &eis, oc::GyroRoad &road,
                       bool quiet) {
    if (!(plan.px_per_rad[0] > 0) || !(plan.px_per_rad[1] > 0)) return;
    const eis_context_t &ctx = eis.context();
    const double own[2] = {ostrel_calib_eis_px_per_rad(ctx.gain_x), ostrel_calib_eis_px_per_rad(ctx.gain_y)};
    if (!(own[0] > 0) || !(own[1] > 0)) return;
    const double s[2] = {plan.px_per_rad[0] / own[0], plan.px_per_rad[1] / own[1]};
    road.set_angle_scale(s[0], s[1]);
    note(quiet, "gyro angles scaled by " + fmt(s[0], 3) + " / " + fmt(s[1], 3) +
                    " (the camera's gain over the gyro stabiliser's 53-degree one)");
}

}  // namespace ostrel_stab
