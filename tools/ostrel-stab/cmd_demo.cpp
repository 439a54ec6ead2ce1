// ostrel-stab demo: the built-in clip with ground truth, stabilised by both
// paths, with videos, CSV, plots and a report in one folder.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "common.h"
#include "ostrel_companion/error.h"
#include "ostrel_demo/demo.h"
#include "progress.h"

namespace ostrel_stab {

namespace {

// The frame size arrives as text and is split into demo.width and demo.height later; the other
// demo settings are bound straight to their fields.
struct DemoCli {
    ostrel_demo::DemoOptions demo;
    std::string size = "1280x720";
    bool quiet = false;
};

int run_demo_command(DemoCli &o) {
    // The demo checks the range itself, with its own limits.
    parse_size(o.size, &o.demo.width, &o.demo.height);
    route_library_log(o.quiet);
    std::unique_ptr<Progress> bar;
    std::string stage;
    auto progress = [&](const std::string &s, int64_t done, int64_t total) {
        // A change of name marks a new stage: the old bar is closed and another opened with the
        // new total. Calls named a, a, b give two bars, and the second call's total is ignored.
        // The first name must not be empty, since it is compared with the empty stage and the bar
        // is created only on a change.
        if (s != stage) {
            if (bar) bar->finish();
            note(o.quiet, s + " ...");
            bar.reset(new Progress(total, o.quiet, s));
            stage = s;
        }
        bar->update(done);
    };
    ostrel_demo::DemoResult r = ostrel_demo::run_demo(o.demo, progress);
    // The last stage has no successor to close its bar, so it is closed here, before the table is
    // printed. Without any progress call there is no bar.
    if (bar) bar->finish();
    print(r.table);
    std::string files;
    // The separator goes before each name but the first, so two files read as "a, b".
    for (const auto &f : r.files) files += (files.empty() ? "" : ", ") + f;
    note(o.quiet, "wrote " + o.demo.out_dir + "/: " + files);
    return kExitOk;
}

}  // namespace

void add_demo_command(CLI::App &app) {
    // Shared with the callback, because parsing fills the fields after this function has returned.
    auto o = std::make_shared<DemoCli>();
    CLI::App *cmd = app.add_subcommand(
        "demo", "render a shaky clip with known motion and a gyro log, stabilise it both ways, measure");
    cmd->add_option("--size", o->size, "frame size WIDTHxHEIGHT (even)")->capture_default_str();
    // Two frames is the least that has any motion from one frame to the next.
    cmd->add_option("--frames", o->demo.frames, "number of frames")
        ->capture_default_str()
        ->check(CLI::Range(2, 100000));
    cmd->add_option("--fps", o->demo.fps, "frame rate")
        ->capture_default_str()
        ->check(finite_range(1.0, 240.0));
    cmd->add_option("--seed", o->demo.seed, "seed of the scene, the motion and the gyro noise")
        ->capture_default_str();
    cmd->add_option("--out", o->demo.out_dir, "output folder")->capture_default_str();
    cmd->add_option("--margin", o->demo.margin_percent, "margin on each side, percent of width and height")
        ->capture_default_str()
        ->check(finite_range(0.5, 25.0));
    cmd->add_option("--smooth", o->demo.smooth_span, kSmoothHelp)
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--encoder", o->demo.encoder, "FFmpeg encoder to use instead of the default choice");
    cmd->add_flag("-q,--quiet", o->quiet, "no progress bar and no notes (the table is still printed)");
    cmd->footer(
        "Writes input.mp4, dis.mp4, eis.mp4 (the library's offsets), dis_planner.mp4,\n"
        "dis_planner_lookahead.mp4, eis_planner.mp4 (the path planner's),\n"
        "side_by_side.mp4, frames.csv, truth.csv, gyro.csv, camera_path.png,\n"
        "stabilised_path.png, shake.png and report.md, and prints the summary table.\n"
        "Examples:\n"
        "  ostrel-stab demo\n"
        "  ostrel-stab demo --size 640x360 --frames 120 --seed 7 --out /tmp/demo");
    cmd->callback([o]() { run_command([o]() { return run_demo_command(*o); }); });
}

}  // namespace ostrel_stab
