// ostrel-stab evaluate IN...: residual shake, jitter and stability score
// (from phase correlation of consecutive frames, independent of the image
// stabiliser), inter-frame PSNR and cropping ratio of any videos, one column
// each. The measures themselves live in ostrel_analysis/metrics.h.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "calibration.h"
#include "commands.h"
#include "common.h"
#include "ostrel_analysis/evaluate.h"
#include "ostrel_analysis/metrics.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/run_files.h"
#include "ostrel_companion/error.h"
#include "ostrel_pipeline.h"
#include "progress.h"

namespace ostrel_stab {
namespace oc = ostrel_companion;

namespace {

// Filled by the command line and read by run_evaluate and its helpers. Empty csv, gyro and
// paths_dir each switch their step off; lookahead and margin matter only with paths_dir.
struct EvaluateOptions {
    std::vector<std::string> inputs;
    std::string csv;
    std::string gyro;
    std::string paths_dir;  // --paths: stabilise the first input along each path into it
    int lookahead = OSTREL_PLANNER_MAX_LOOKAHEAD;
    double margin = 10.0;
    bool quiet = false;
};

// How well a gyro log explains the first clip's motion, measured by the same
// phase correlation as the table.
bool report_gyro_fit(const EvaluateOptions &o, const ostrel_analysis::VideoStats &first) {
    // Reuses the displacements already measured for the table, so the clip is not decoded a second
    // time for the fit.
    const GyroFit fit = fit_gyro(clip_motion_of(first), oc::read_gyro_log(o.gyro));
    std::string text =
        "\ngyro fit of " + first.path + " against " + o.gyro + " (image motion from phase correlation):\n";
    for (const std::string &line : describe_fit(fit)) text += "  " + line + "\n";
    print(text);
    // A poor fit is a warning and a false return, not an exception: the table and the CSV are
    // already out, and the caller turns the result into the exit status.
    if (!fit.good())
        warn(o.gyro + " does not fit " + first.path + ": " + poor_fit_reasons(fit.result.poor_fit));
    return fit.good();
}

// A video to grade and its column heading.
struct Graded {
    // The path is what gets opened, the label what heads the column. They are the same for the
    // inputs and differ for the videos made by --paths.
    std::string path, label;
};

// The first input stabilised from the image along the library's path and
// the planner's (causal, and with the look-ahead), at one crop, so that the
// table shows them side by side.
// The videos --paths writes into its folder, in the order of the runs below.
const char *const kPathVideos[] = {"library.mp4", "planner.mp4", "planner_lookahead.mp4"};

// Returns the videos in the order of the runs, which becomes their column order. The first failed
// run throws, so nothing is graded after it, though videos from earlier runs stay in the folder.
std::vector<Graded> stabilise_along_paths(const EvaluateOptions &o) {
    const std::string &in = o.inputs.front();
    // Input and margin are the same for the three runs; they differ in path and look-ahead. A
    // look-ahead of 0 makes the second run causal.
    struct PathRun {
        std::string file, path, label;
        int lookahead;
    } runs[] = {{kPathVideos[0], "library", "library's path", 0},
                {kPathVideos[1], "planner", "planner", 0},
                {kPathVideos[2], "planner", "planner, look-ahead " + std::to_string(o.lookahead),
                 o.lookahead}};
    // With an error code the call does not throw, so the message can name the folder. A folder
    // that already exists is no error.
    std::error_code ec;
    std::filesystem::create_directories(o.paths_dir, ec);
    if (ec) throw oc::Error(oc::file_message(o.paths_dir, "cannot create the folder (" + ec.message() + ")"));
    std::vector<Graded> out;
    for (const PathRun &s : runs) {
        const std::string file = o.paths_dir + "/" + s.file;
        note(o.quiet, "stabilising " + in + " along the " + s.label + " into " + file);
        const int rc = stabilize_along_path(in, file, s.path, s.lookahead, o.margin);
        // A damaged input still leaves a video worth grading, so that status passes. It is not
        // handed on: run_evaluate sets its own flag from what the measuring finds.
        if (rc != kExitOk && rc != kExitDamagedInput)
            throw oc::Error(in + ": stabilising along the " + s.label + " failed");
        out.push_back({file, s.label});
    }
    return out;
}

int run_evaluate(const EvaluateOptions &o) {
    std::vector<oc::RunFile> inputs;
    for (const std::string &in : o.inputs) inputs.push_back({in, "input"});
    if (!o.gyro.empty()) inputs.push_back({o.gyro, "gyro log"});
    std::vector<oc::RunFile> outputs{{o.csv, "--csv"}};
    // The videos do not exist yet but are declared as outputs, so that the check sees them before
    // any is written. The names must be built just as in stabilise_along_paths, which is why both
    // use kPathVideos.
    if (!o.paths_dir.empty())
        for (const char *f : kPathVideos) outputs.push_back({o.paths_dir + "/" + f, "--paths"});
    oc::check_run_files(inputs, outputs);
    std::vector<Graded> graded;
    // The inputs go in ahead of the generated videos, so the first result is that of the first
    // input, which the cropping ratio and the gyro fit rely on. Two inputs with --paths give five
    // columns.
    for (const std::string &in : o.inputs) graded.push_back({in, in});
    if (!o.paths_dir.empty())
        for (const Graded &g : stabilise_along_paths(o)) graded.push_back(g);
    std::vector<ostrel_analysis::VideoStats> stats;
    bool damaged = false;
    for (const Graded &g : graded) {
        const std::string &in = g.path;
        std::unique_ptr<Progress> bar;
        // The bar is made on the first progress call, when the total is known. A video that never
        // reports progress has none, hence the test before finish.
        ostrel_analysis::VideoStats s = ostrel_analysis::evaluate_video(in, [&](int64_t done, int64_t total) {
            if (!bar) bar.reset(new Progress(total, o.quiet, in));
            bar->update(done);
        });
        if (bar) bar->finish();
        // A broken stream does not end the run: its column covers the frames before the break, and
        // the remaining videos are still measured.
        if (s.damaged) {
            warn(in + ": " + s.damage + "; measured the " + std::to_string(s.frames) +
                 " frames decoded before it");
            damaged = true;
        }
        s.label = g.label;
        stats.push_back(std::move(s));
    }
    // The table first: when it cannot be written, no CSV claims a finished run.
    print(ostrel_analysis::evaluate_table(stats));
    if (!o.csv.empty()) ostrel_analysis::write_evaluate_csv(o.csv, stats);
    // Without a log the fit counts as good and nothing is read. The list has a first element
    // because IN is required.
    const bool fits = o.gyro.empty() || report_gyro_fit(o, stats.front());
    // Damage wins over a poor fit here, the reverse of calibrate, where the poor fit is returned
    // first.
    if (damaged) return kExitDamagedInput;
    return fits ? kExitOk : kExitPoorFit;
}

}  // namespace

void add_evaluate_command(CLI::App &app) {
    // Held by the callback too, since the fields are filled and read after this function has
    // returned.
    auto o = std::make_shared<EvaluateOptions>();
    CLI::App *cmd = app.add_subcommand("evaluate",
                                       "measure residual shake, jitter, stability score and inter-frame PSNR "
                                       "of videos, without ground truth");
    cmd->add_option("IN", o->inputs, "videos to measure (the first is the reference of the cropping ratio)")
        ->required();
    cmd->add_option("--csv", o->csv, "per-frame CSV: displacement, correlation peak and PSNR of each video");
    cmd->add_option("--gyro", o->gyro,
                    "gyro log of the first video: report how well it explains the video's motion "
                    "(axes, time offset, field of view, correlation); exit 4 when it does not");
    cmd->add_option("--paths", o->paths_dir,
                    "also stabilise the first input from the image along the library's path and "
                    "the planner's (causal and with --lookahead), writing the three videos into "
                    "this folder, and grade them beside the inputs");
    // Starts at 1 because 0 would only repeat the causal planner run.
    cmd->add_option("--lookahead", o->lookahead,
                    "look-ahead of the planner's second path, frames (with --paths)")
        ->capture_default_str()
        ->check(CLI::Range(1, OSTREL_PLANNER_MAX_LOOKAHEAD));
    // Both sides lose the margin, so it has to stay below 50: 10 leaves 80 percent of the width,
    // 49 leaves 2.
    cmd->add_option("--margin", o->margin, "margin on each side for --paths, percent")
        ->capture_default_str()
        ->check(CLI::Range(0.0, 49.0));
    cmd->add_flag("-q,--quiet", o->quiet, "no progress bar");
    // Taken from the constants of the measures, so that the help text follows when a window or
    // band is changed.
    const std::string window = std::to_string(ostrel_analysis::kJitterWindow),
                      band = std::to_string(ostrel_analysis::kStabilityBand);
    cmd->footer(
        "Residual shake is the RMS of the content's frame-to-frame displacement,\n"
        "measured by phase correlation of consecutive frames. Jitter is the RMS of\n"
        "that displacement less its centred " +
        window +
        "-frame moving average (at 30 fps\n"
        "what is left is the motion above about 2 Hz), over the frames where the\n"
        "whole window fits. The stability score (Liu et al. 2013) is the share of the\n"
        "camera path's energy (the displacement accumulated) in its " +
        band +
        " lowest\n"
        "frequencies above DC, the lower of x and y (near 1: the path moves slowly;\n"
        "low: it trembles). '-': too few frames for the measure.\n"
        "Examples:\n"
        "  ostrel-stab evaluate shaky.mp4 steady.mp4\n"
        "  ostrel-stab evaluate clip.mp4 --gyro clip.gcsv\n"
        "  ostrel-stab evaluate shaky.mp4 --paths out/paths --lookahead 15\n"
        "  ostrel-stab evaluate out/demo/input.mp4 out/demo/dis.mp4 out/demo/eis.mp4 --csv eval.csv");
    cmd->callback([o]() { run_command([o]() { return run_evaluate(*o); }); });
}

}  // namespace ostrel_stab
