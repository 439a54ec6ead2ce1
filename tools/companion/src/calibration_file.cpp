/*
 * Moves a gyro calibration between JSON text and a struct, and derives from it the camera's gains
 * in pixels per radian for a given frame width. Reading ends in parse_calibration_file, which
 * stops at the first bad value with a UsageError that names the file and, once the JSON itself
 * parses, the key. Writing starts from a fit result and goes out through write_file. The fit's
 * correlation, residual and frame count are written too, but not read back.
 */
#include "ostrel_companion/calibration_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {

// The stored gains are used as they are only at the width the file states. For another width, or a
// file without one, the first gain comes from hfov_deg and the second keeps the file's ratio:
// gains of 1000 and 1100, with 500 from the field of view, give 500 and 550. Without stored gains
// both axes get the same value.
void CalibrationFile::gains_for_width(int width, double out[2]) const {
    if (frame_width == width && px_per_rad[0] > 0 && px_per_rad[1] > 0) {
        out[0] = px_per_rad[0];
        out[1] = px_per_rad[1];
        return;
    }
    out[0] = ostrel_calib_px_per_rad_from_hfov(hfov_deg, width);
    out[1] = px_per_rad[0] > 0 && px_per_rad[1] > 0 ? out[0] * px_per_rad[1] / px_per_rad[0] : out[0];
}

// With neither a file nor a field of view both gains stay 0, which the session settings read as
// the EIS's own. A positive hfov_deg overrides the file's scale but keeps its ratio between the
// axes, or 1 when there is no file.
void camera_gains(const CalibrationFile *file, double hfov_deg, int width, double out[2]) {
    out[0] = out[1] = 0;
    if (file) file->gains_for_width(width, out);
    if (hfov_deg > 0) {
        const double h = ostrel_calib_px_per_rad_from_hfov(hfov_deg, width);
        const double aspect = out[0] > 0 ? out[1] / out[0] : 1.0;
        out[0] = h;
        out[1] = h * aspect;
    }
}

namespace {

// The gains of the two axes lie within this factor of each other: pixels
// far from square are a file gone wrong, not a camera.
constexpr double kMaxGainRatio = 4.0;

// The values of one file, each refused by its key when it is not what the
// matching option would take.
class CalibrationValues {
public:
    // Only references are kept, so the JSON value and the name must outlive this object.
    CalibrationValues(const nlohmann::json &j, const std::string &name) : j_(j), name_(name) {}

    [[noreturn]] void refuse(const std::string &key, const std::string &why) const {
        throw UsageError(file_message(name_, "\"" + key + "\" " + why));
    }
    // The check must come first: operator[] on a const JSON object cannot insert a missing key,
    // and asking for one is undefined behaviour.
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
    // Both ends of the range pass. The text in as closes the message and must bring its own
    // leading space.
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

std::string fmt1(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

CalibrationFile parse_calibration_file(const std::string &text, const std::string &name) {
    CalibrationFile c;
    // The false turns exceptions off: broken or empty text comes back as a discarded value and
    // gets the same refusal as an array or a bare number.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw UsageError(file_message(name, "not a calibration file (JSON object expected)"));
    const CalibrationValues v(j, name);
    const nlohmann::json &axes = v.need("axes", " (for example \"-x,y\")");
    if (!axes.is_string()) v.refuse("axes", "must be a text such as \"-x,y\"");
    try {
        c.axes = parse_axis_map(axes.get<std::string>());
    } catch (const Error &e) {
        // The parser names the option; here it is the file's key.
        std::string why = e.what();
        // 12 is the length of the prefix with its space; refuse() puts the key's name in its
        // place.
        if (why.rfind("--gyro-axes ", 0) == 0) why = why.substr(12);
        v.refuse("axes", why);
    }
    c.offset_ms = v.in_range(v.need("offset_ms", ""), "offset_ms", -kMaxGyroOffsetMs, kMaxGyroOffsetMs,
                             " (as --gyro-offset-ms)");
    c.hfov_deg = v.in_range(v.need("hfov_deg", ""), "hfov_deg", 1.0, 179.0, " (as --hfov)");
    // Read before px_per_rad, whose limits depend on this width. 1920.0 passes as a whole number,
    // 1920.5 does not.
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
        // A wider view means a smaller gain, so 179 degrees sets the lower limit and 1 degree the
        // upper. Without a width, the widest frame accepted above, 65535, sets the upper one.
        const double hi = c.frame_width ? ostrel_calib_px_per_rad_from_hfov(1.0, c.frame_width)
                                        : ostrel_calib_px_per_rad_from_hfov(1.0, 65535);
        for (size_t i = 0; i < 2; ++i) {
            c.px_per_rad[i] = v.number(g[i], "px_per_rad");
            // The lower limit itself is refused, so a gain of 0 cannot reach the division below.
            if (!(c.px_per_rad[i] > lo && c.px_per_rad[i] <= hi)) {
                char buf[200];
                std::snprintf(
                    buf, sizeof buf,
                    "%g is outside what a field of view of 1 to 179 degrees gives (%g to %g px/rad%s)",
                    c.px_per_rad[i], lo, hi, c.frame_width ? " across frame_width" : "");
                v.refuse("px_per_rad", buf);
            }
        }
        // Gains of 1000 and 250 give 0.25 and pass; 1000 and 4100 give 4.1 and are refused.
        const double ratio = c.px_per_rad[1] / c.px_per_rad[0];
        if (!(ratio >= 1 / kMaxGainRatio && ratio <= kMaxGainRatio))
            v.refuse("px_per_rad", "gains " + fmt1(c.px_per_rad[0]) + " and " + fmt1(c.px_per_rad[1]) +
                                       " differ by more than a factor of 4");
    }
    return c;
}

// A file that does not open throws Error, while bad content throws the parser's UsageError.
CalibrationFile read_calibration_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw Error(file_message(path, "cannot open the calibration file"));
    std::ostringstream text;
    text << in.rdbuf();
    return parse_calibration_file(text.str(), path);
}

std::string calibration_file_text(const ostrel_calib_result_t &r, int frame_width) {
    // The ordered type keeps the keys in the order set here; plain json would sort them by name.
    nlohmann::ordered_json j;
    j["axes"] = to_string(fitted_axes(r));
    j["offset_ms"] = r.offset_us / 1000;
    j["px_per_rad"] = {r.px_per_rad[0], r.px_per_rad[1]};
    j["hfov_deg"] = r.hfov_deg;
    j["correlation"] = {r.correlation[0], r.correlation[1]};
    j["residual_px"] = r.residual_px;
    j["frames_used"] = r.frames_used;
    j["frame_width"] = frame_width;
    return j.dump(2) + "\n";
}

void write_calibration_file(const std::string &path, const ostrel_calib_result_t &fit, int frame_width) {
    write_file(path, calibration_file_text(fit, frame_width));
}

}  // namespace ostrel_companion
