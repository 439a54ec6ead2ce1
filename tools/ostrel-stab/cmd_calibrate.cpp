// ostrel-stab calibrate VIDEO --gyro LOG [-o FILE]: find the gyro's axis map,
// its time offset and the camera's field of view from a clip and its log,
// print them and write them as a calibration file for --calibration.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "calibration.h"
#include "commands.h"
#include "common.h"
#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/run_files.h"

namespace ostrel_stab {
namespace oc = ostrel_companion;

namespace {

// Filled while CLI11 parses the command line, then read by run_calibrate. An empty output means
// that the findings are printed and no calibration file is written.
struct CalibrateOptions {
    std::string video;
    std::string log;
    std::string output;
    std::string motion = "dis";
    bool quiet = false;
};

int run_calibrate(const CalibrateOptions &o) {
    // Checked before the log is read and the clip is decoded, so that a rejected set of paths
    // costs no measuring pass.
    oc::check_run_files({{o.video, "input"}, {o.log, "gyro log"}}, {{o.output, "-o"}});
    route_library_log(o.quiet);
    bool damaged = false;
    const oc::GyroLog log = oc::read_gyro_log(o.log);
    // Dropped rows are not among the samples, so the total is the sum of both: 3 dropped and 997
    // kept read as "3 of 1000". The fit goes on with the rows that are left; only the exit status
    // remembers the loss.
    if (log.dropped.count) {
        warn(log.dropped.first + "; " + std::to_string(log.dropped.count) + " of " +
             std::to_string(log.dropped.count + log.samples.size()) + " rows dropped");
        damaged = true;
    }
    // The option's check admits "dis" and "phase" alone, so whatever is not "phase" here is the
    // DIS.
    const ClipMotion clip =
        measure_clip_motion(o.video, o.motion == "phase" ? MotionSource::Phase : MotionSource::Dis, o.quiet);
    if (clip.damaged) {
        warn(oc::file_message(o.video, clip.damage + "; calibrated on the " +
                                           std::to_string(clip.t_us.size()) + " frames decoded before it"));
        damaged = true;
    }
    const GyroFit fit = fit_gyro(clip, log);
    // With the calibration itself on standard output (-o -, /dev/stdout),
    // the findings go to standard error, so that what a pipe gets is JSON.
    const bool file_to_stdout = !o.output.empty() && oc::same_file(o.output, "-");
    std::string findings = o.video + " against " + o.log + " (" + std::to_string(fit.frames) + " frames, " +
                           std::to_string(fit.samples) + " gyro samples, image motion from the " +
                           (o.motion == "phase" ? "phase correlation" : "DIS") + "):\n";
    for (const std::string &line : describe_fit(fit)) findings += "  " + line + "\n";
    print(findings, file_to_stdout ? stderr : stdout);
    // Returns ahead of the write, so a rejected fit never replaces an earlier calibration file.
    // This status also wins over damaged input.
    if (!fit.good()) {
        warn(o.log + " does not fit " + o.video + ": " + poor_fit_reasons(fit.result.poor_fit) +
             (o.output.empty() ? "" : "; no calibration file written"));
        return kExitPoorFit;
    }
    if (!o.output.empty()) {
        // The frame width goes along with the result, because a gain in pixels per radian holds
        // for one frame width only.
        oc::write_calibration_file(o.output, fit.result, fit.width);
        note(o.quiet,
             "wrote " + (o.output == "-" ? std::string("the calibration to standard output") : o.output));
    }
    // Damage is reported even though the file has been written, so a script can tell a partial
    // measurement from a whole one.
    return damaged ? kExitDamagedInput : kExitOk;
}

}  // namespace

void add_calibrate_command(CLI::App &app) {
    // The options are bound to fields of this object and parsed after this function has returned.
    // The callback's copy of the pointer keeps the object alive until then.
    auto o = std::make_shared<CalibrateOptions>();
    CLI::App *cmd = app.add_subcommand(
        "calibrate", "find the gyro's axis map, time offset and the camera's field of view from a clip");
    cmd->add_option("VIDEO", o->video,
                    "a clip recorded with the gyro log (any motion, a few seconds or more)")
        ->required();
    cmd->add_option("--gyro", o->log,
                    "gyro log: plain CSV (header naming the time unit; rates in rad/s), .gcsv, or "
                    "the phone recording's gyro_log.txt")
        ->required();
    cmd->add_option("-o,--output", o->output,
                    "calibration file (JSON) for stabilize and replay --calibration, - for standard "
                    "output (the findings then go to standard error); written only for a "
                    "confident fit");
    cmd->add_option("--motion", o->motion,
                    "image motion from the DIS (dis, cheap) or from phase correlation of whole "
                    "frames (phase, independent of the DIS, far slower)")
        ->capture_default_str()
        ->check(CLI::IsMember({"dis", "phase"}));
    cmd->add_flag("-q,--quiet", o->quiet, "no progress bar and no notes (the findings are still printed)");
    cmd->footer(
        "Exit status 4: the log does not fit the clip (unrelated, too short, too little motion,\n"
        "no overlap); nothing is written.\n"
        "Example:\n"
        "  ostrel-stab calibrate clip.mp4 --gyro clip.gcsv -o phone.json\n"
        "  ostrel-stab stabilize other.mp4 -o steady.mp4 --gyro other.gcsv --calibration phone.json");
    cmd->callback([o]() { run_command([o]() { return run_calibrate(*o); }); });
}

}  // namespace ostrel_stab
