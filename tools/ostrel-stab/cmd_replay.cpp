// ostrel-stab replay --gyro LOG --frames TIMES: the gyro road without video.
// Every frame's interval (from the previous frame's time to its own) is
// fetched from the gyro service, integrated and handed to the gyro
// stabiliser; the per-frame CSV shows what a camera pipeline would get.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <memory>

#include "calibration.h"
#include "commands.h"
#include "common.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/run_files.h"
#include "ostrel_companion/session.h"

namespace ostrel_stab {
namespace oc = ostrel_companion;

namespace {

struct ReplayOptions {
    GyroOptions gyro;
    std::string frames;
    std::string csv = "-";
    std::string size = "1920x1080";
    MarginOptions margin;
    int lookahead = 0;
    bool quiet = false;
};

// RMS over the frames from the second on of the motion left in the output
// (the motion plus the change of the offset), x and y.
std::string residual(const std::vector<std::array<double, 2>> &motion,
                     const std::vector<std::array<int32_t, 2>> &offset) {
    double sum[2] = {0, 0};
    for (size_t k = 1; k < motion.size(); ++k)
        for (int a = 0; a < 2; ++a) {
            const double d = motion[k][a] + offset[k][a] - offset[k - 1][a];
            sum[a] += d * d;
        }
    const double n = motion.size() > 1 ? static_cast<double>(motion.size() - 1) : 1.0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.2f", std::sqrt(sum[0] / n), std::sqrt(sum[1] / n));
    return buf;
}

// Frame times, with dropped rows warned about (they mark the input damaged).
oc::FrameTimes load_frame_times(const std::string &path, bool *damaged) {
    oc::FrameTimes ft = oc::read_frame_times(path);
    if (ft.dropped.count) {
        warn(ft.dropped.first + "; " + std::to_string(ft.dropped.count) + " rows dropped");
        *damaged = true;
    }
    return ft;
}

// The replayed frames: the CSV rows, which wait for the planner's offset (its
// look-ahead), and what the summary needs. The gyro's corrected prediction
// stands in for the motion.
// The windows of a run, gathered for the CSV and the residuals.
class ReplayLog {
public:
    void take(const std::vector<oc::Window> &ready) {
        for (const oc::Window &w : ready) {
            for (int i = 0; i < 2; ++i) peak[i] = std::max(peak[i], std::abs(w.eis_offset[i]));
            motion.push_back({w.corrected_q16[0] / 65536.0, w.corrected_q16[1] / 65536.0});
            library.push_back({w.eis_offset[0], w.eis_offset[1]});
            planned.push_back({w.planner_offset[0], w.planner_offset[1]});
            rows_.push_back({C(static_cast<long long>(w.frame)), C(static_cast<long long>(w.t_us)),
                             C(w.gyro_samples), C(w.gyro_angle_q16[0] / 65536.0),
                             C(w.gyro_angle_q16[1] / 65536.0), C(w.gyro_angle_q16[2] / 65536.0),
                             C(w.image_angle_q16[0] / 65536.0), C(w.image_angle_q16[1] / 65536.0),
                             C(w.predicted_px[0]), C(w.predicted_px[1]), C(w.eis_offset[0]),
                             C(w.eis_offset[1]), C(w.planner_offset[0]), C(w.planner_offset[1])});
        }
    }

    void write(oc::CsvWriter &csv) {
        for (const auto &row : rows_) csv.row(row);
    }

    std::vector<std::array<double, 2>> motion;
    std::vector<std::array<int32_t, 2>> library, planned;
    int32_t peak[2] = {0, 0};

private:
    using C = oc::CsvWriter::Cell;
    std::vector<std::vector<C>> rows_;
};

int run_replay(const ReplayOptions &o) {
    oc::check_run_files({{o.gyro.log, "gyro log"},
                         {o.frames, "frame-time list"},
                         {o.gyro.calibration, "calibration"}},
                        {{o.csv, "--csv"}});
    route_library_log(o.quiet);
    int w = 0, h = 0;
    parse_size(o.size, &w, &h, 1, 65535);  // the gyro stabiliser's 16-bit sizes
    oc::CropGeometry geo = margins_for(o.margin, w, h);

    bool damaged = false;
    const oc::FrameTimes ft = load_frame_times(o.frames, &damaged);
    const auto &t = ft.t_us;
    double period =
        t.size() > 1 ? static_cast<double>(t.back() - t.front()) / static_cast<double>(t.size() - 1) : 33333;
    // Without a video there is nothing to fit: the options and a calibration
    // file (its field of view carried over to --size) say it all.
    const GyroPlan plan = plan_from_options(o.gyro, w);
    std::unique_ptr<GyroSetup> gyro = load_gyro(plan.gyro, o.quiet, &damaged);
    oc::SessionSettings ss;
    ss.width = w;
    ss.height = h;
    ss.margin_x = geo.margin_x;
    ss.margin_y = geo.margin_y;
    ss.frame_period_us = period;
    ss.mode = OSTREL_STAB_MODE_GYRO;
    ss.lookahead = o.lookahead;
    gyro_settings(*gyro, &ss);
    ss.px_per_rad[0] = plan.px_per_rad[0];
    ss.px_per_rad[1] = plan.px_per_rad[1];
    const int64_t first_interval = static_cast<int64_t>(period);
    ss.first_interval_us = first_interval;
    oc::Session session(ss, &gyro->log);
    note_gyro(*gyro, session, o.quiet);
    note_camera_gain(session, o.quiet);

    oc::CsvWriter csv(o.csv, {"frame", "t_us", "gyro_samples", "gyro_angle_x_rad", "gyro_angle_y_rad",
                              "gyro_angle_z_rad", "image_angle_h_rad", "image_angle_v_rad", "predicted_x",
                              "predicted_y", "eis_offset_x", "eis_offset_y", "planner_offset_x",
                              "planner_offset_y"});
    ReplayLog log;
    std::vector<oc::Window> ready;
    for (size_t k = 0; k < t.size(); ++k) session.push_frame(nullptr, 0, t[k], &ready);
    session.drain(&ready);
    for (const oc::Window &win : ready) gyro->count(win, first_interval);
    log.take(ready);
    log.write(csv);
    report_gyro_coverage(*gyro, session, o.quiet, &damaged);
    csv.finish();
    note(o.quiet, "residual shake x / y by the gyro's own prediction: " + residual(log.motion, log.library) +
                      " px along the library's offsets, " + residual(log.motion, log.planned) +
                      " px along the planner's");
    note(o.quiet, "replayed " + std::to_string(t.size()) + " frames (" +
                      std::to_string(gyro->frames - gyro->uncovered) +
                      " covered by the log); largest offsets " + std::to_string(log.peak[0]) + "," +
                      std::to_string(log.peak[1]) + " px of margins " + std::to_string(geo.margin_x) + "," +
                      std::to_string(geo.margin_y));
    return damaged ? kExitDamagedInput : kExitOk;
}

}  // namespace

void add_replay_command(CLI::App &app) {
    auto o = std::make_shared<ReplayOptions>();
    CLI::App *cmd =
        app.add_subcommand("replay", "run the gyro road over a log and frame times, without video");
    add_gyro_options(*cmd, o->gyro, true);
    cmd->add_option("--frames", o->frames,
                    "frame times: the phone recording's frame_timestamps.txt, or a list with a "
                    "header naming the unit (first column the time, on the gyro log's clock)")
        ->required();
    cmd->add_option("--csv,-o", o->csv, "per-frame CSV (- for standard output)")->capture_default_str();
    cmd->add_option("--size", o->size, "frame size the gyro stabiliser is set up for, WxH")
        ->capture_default_str();
    add_margin_options(*cmd, o->margin);
    cmd->add_option("--lookahead", o->lookahead,
                    "frames the path planner may look ahead (its offsets go in the CSV beside the "
                    "library's)")
        ->capture_default_str()
        ->check(CLI::Range(0, OSTREL_PLANNER_MAX_LOOKAHEAD));
    cmd->add_flag("-q,--quiet", o->quiet, "no notes (warnings still shown)");
    cmd->footer(
        "Example:\n"
        "  ostrel-stab replay --gyro gyro_log.txt --frames frame_timestamps.txt --csv frames.csv");
    cmd->callback([o]() { run_command([o]() { return run_replay(*o); }); });
}

}  // namespace ostrel_stab
