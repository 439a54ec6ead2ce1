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
#include "ostrel_companion/gyro_road.h"
#include "ostrel_companion/path_planner.h"
#include "ostrel_companion/run_files.h"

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
class ReplayLog {
public:
    explicit ReplayLog(oc::PathPlanner &planner) : planner_(planner) {}

    void frame(size_t k, int64_t t, const oc::FrameGyro &g, const oc::EisResult &e) {
        for (int i = 0; i < 2; ++i) peak[i] = std::max(peak[i], std::abs(e.offset[i]));
        take(planner_.push_gyro(e.corrected_q16, k > 0 && g.covered));
        motion.push_back({e.corrected_q16[0] / 65536.0, e.corrected_q16[1] / 65536.0});
        library.push_back({e.offset[0], e.offset[1]});
        rows_.push_back({C(static_cast<long long>(k)), C(static_cast<long long>(t)), C(g.samples),
                         C(g.angles.x / 65536.0), C(g.angles.y / 65536.0), C(g.angles.z / 65536.0),
                         C(g.image_angle[0] / 65536.0), C(g.image_angle[1] / 65536.0),
                         C(e.predicted_px[0]), C(e.predicted_px[1]), C(e.offset[0]), C(e.offset[1])});
    }

    // Drains the planner and writes every row with its planned offset.
    void write(oc::CsvWriter &csv) {
        for (oc::PlannedOffset po; (po = planner_.drain()).ready;) take(po);
        for (size_t k = 0; k < rows_.size(); ++k) {
            rows_[k].push_back(C(planned[k][0]));
            rows_[k].push_back(C(planned[k][1]));
            csv.row(rows_[k]);
        }
    }

    std::vector<std::array<double, 2>> motion;
    std::vector<std::array<int32_t, 2>> library, planned;
    int32_t peak[2] = {0, 0};

private:
    using C = oc::CsvWriter::Cell;
    void take(const oc::PlannedOffset &po) {
        if (po.ready) planned.push_back({po.offset[0], po.offset[1]});
    }
    oc::PathPlanner &planner_;
    std::vector<std::vector<C>> rows_;
};

int run_replay(const ReplayOptions &o) {
    oc::check_run_files({{o.gyro.log, "gyro log"}, {o.frames, "frame-time list"},
                         {o.gyro.calibration, "calibration"}},
                        {{o.csv, "--csv"}});
    route_library_log(o.quiet);
    int w = 0, h = 0;
    parse_size(o.size, &w, &h, 1, 65535);  // the gyro stabiliser's 16-bit sizes
    oc::CropGeometry geo = margins_for(o.margin, w, h);

    bool damaged = false;
    const oc::FrameTimes ft = load_frame_times(o.frames, &damaged);
    const auto &t = ft.t_us;
    double period = t.size() > 1 ? static_cast<double>(t.back() - t.front()) / static_cast<double>(t.size() - 1) : 33333;
    // Without a video there is nothing to fit: the options and a calibration
    // file (its field of view carried over to --size) say it all.
    const GyroPlan plan = plan_from_options(o.gyro, w);
    std::unique_ptr<GyroSetup> gyro = load_gyro(plan.gyro, period, o.quiet, &damaged);
    oc::EisDriver eis(geo.out_width(), geo.out_height(), geo.margin_x, geo.margin_y);
    apply_camera_gain(plan, eis, *gyro->road, o.quiet);

    oc::PathPlanner planner(geo.margin_x, geo.margin_y, period, o.lookahead);

    oc::CsvWriter csv(o.csv, {"frame", "t_us", "gyro_samples", "gyro_angle_x_rad",
                              "gyro_angle_y_rad", "gyro_angle_z_rad", "image_angle_h_rad",
                              "image_angle_v_rad", "predicted_x", "predicted_y", "eis_offset_x",
                              "eis_offset_y", "planner_offset_x", "planner_offset_y"});
    ReplayLog log(planner);
    for (size_t k = 0; k < t.size(); ++k) {
        int64_t prev = k ? t[k - 1] : t[0] - static_cast<int64_t>(period);
        oc::FrameGyro g = gyro->frame(prev, t[k]);
        log.frame(k, t[k], g, eis.step(g.image_angle, nullptr));
    }
    log.write(csv);
    report_gyro_coverage(*gyro, o.quiet);
    csv.finish();
    note(o.quiet, "residual shake x / y by the gyro's own prediction: " + residual(log.motion, log.library) +
                      " px along the library's offsets, " + residual(log.motion, log.planned) +
                      " px along the planner's");
    note(o.quiet, "replayed " + std::to_string(t.size()) + " frames (" +
                      std::to_string(gyro->frames - gyro->uncovered) +
                      " covered by the log); largest offsets " + std::to_string(log.peak[0]) + "," +
                      std::to_string(log.peak[1]) + " px of margins " + std::to_string(geo.margin_x) +
                      "," + std::to_string(geo.margin_y));
    return damaged ? kExitDamagedInput : kExitOk;
}

}  // namespace

void add_replay_command(CLI::App &app) {
    auto o = std::make_shared<ReplayOptions>();
    CLI::App *cmd = app.add_subcommand("replay", "run the gyro road over a log and frame times, without video");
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
