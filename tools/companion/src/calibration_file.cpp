#include "ostrel_companion/calibration_file.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {

void CalibrationFile::gains_for_width(int width, double out[2]) const {
    if (frame_width == width && px_per_rad[0] > 0 && px_per_rad[1] > 0) {
        out[0] = px_per_rad[0];
        out[1] = px_per_rad[1];
        return;
    }
    out[0] = ostrel_calib_px_per_rad_from_hfov(hfov_deg, width);
    out[1] = px_per_rad[0] > 0 && px_per_rad[1] > 0 ? out[0] * px_per_rad[1] / px_per_rad[0] : out[0];
}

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

CalibrationFile parse_calibration_file(const std::string &text, const std::string &path) {
    CalibrationFile c;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        throw Error(file_message(path, "not a calibration file (JSON object expected)"));
    auto number = [&](const nlohmann::json &v, const char *key) {
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            throw Error(file_message(path, std::string("\"") + key + "\" must be a number"));
        return v.get<double>();
    };
    if (!j.contains("axes") || !j["axes"].is_string())
        throw Error(file_message(path, "\"axes\" missing (for example \"-x,y\")"));
    try {
        c.axes = parse_axis_map(j["axes"].get<std::string>());
    } catch (const Error &e) {
        throw Error(file_message(path, e.what()));
    }
    if (!j.contains("offset_ms")) throw Error(file_message(path, "\"offset_ms\" missing"));
    c.offset_ms = number(j["offset_ms"], "offset_ms");
    if (!j.contains("hfov_deg")) throw Error(file_message(path, "\"hfov_deg\" missing"));
    c.hfov_deg = number(j["hfov_deg"], "hfov_deg");
    if (!(c.hfov_deg > 0 && c.hfov_deg < 180))
        throw Error(file_message(path, "\"hfov_deg\" must lie between 0 and 180"));
    if (j.contains("px_per_rad")) {
        const nlohmann::json &g = j["px_per_rad"];
        if (!g.is_array() || g.size() != 2)
            throw Error(file_message(path, "\"px_per_rad\" must hold two numbers"));
        for (int i = 0; i < 2; ++i) c.px_per_rad[i] = number(g[static_cast<size_t>(i)], "px_per_rad");
    }
    if (j.contains("frame_width")) c.frame_width = static_cast<int>(number(j["frame_width"], "frame_width"));
    return c;
}

CalibrationFile read_calibration_file(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw Error(file_message(path, "cannot open the calibration file"));
    std::ostringstream text;
    text << in.rdbuf();
    return parse_calibration_file(text.str(), path);
}

std::string calibration_file_text(const ostrel_calib_result_t &r, int frame_width) {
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
