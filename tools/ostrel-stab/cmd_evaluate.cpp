// ostrel-stab evaluate IN...: residual shake (phase correlation of
// consecutive frames, independent of the image stabiliser) and inter-frame
// PSNR of any videos, one column each.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "common.h"
#include "ostrel_companion/run_files.h"
#include "ostrel_demo/evaluate.h"
#include "progress.h"

namespace ostrel_stab {
namespace oc = ostrel_companion;

namespace {

struct EvaluateOptions {
    std::vector<std::string> inputs;
    std::string csv;
    bool quiet = false;
};

int run_evaluate(const EvaluateOptions &o) {
    std::vector<oc::RunFile> inputs;
    for (const std::string &in : o.inputs) inputs.push_back({in, "input"});
    oc::check_run_files(inputs, {{o.csv, "--csv"}});
    std::vector<ostrel_demo::VideoStats> stats;
    bool damaged = false;
    for (const std::string &in : o.inputs) {
        std::unique_ptr<Progress> bar;
        ostrel_demo::VideoStats s = ostrel_demo::evaluate_video(in, [&](int64_t done, int64_t total) {
            if (!bar) bar.reset(new Progress(total, o.quiet));
            bar->update(done);
        });
        if (bar) bar->finish();
        if (s.damaged) {
            warn(in + ": " + s.damage + "; measured the " + std::to_string(s.frames) + " frames decoded before it");
            damaged = true;
        }
        stats.push_back(std::move(s));
    }
    std::fputs(ostrel_demo::evaluate_table(stats).c_str(), stdout);
    std::fflush(stdout);
    if (!o.csv.empty()) ostrel_demo::write_evaluate_csv(o.csv, stats);
    return damaged ? kExitDamagedInput : kExitOk;
}

}  // namespace

void add_evaluate_command(CLI::App &app) {
    auto o = std::make_shared<EvaluateOptions>();
    CLI::App *cmd = app.add_subcommand(
        "evaluate", "measure residual shake and inter-frame PSNR of videos, without ground truth");
    cmd->add_option("IN", o->inputs, "videos to measure (the first is the reference of the cropping ratio)")
        ->required();
    cmd->add_option("--csv", o->csv, "per-frame CSV: displacement, correlation peak and PSNR of each video");
    cmd->add_flag("-q,--quiet", o->quiet, "no progress bar");
    cmd->footer(
        "Residual shake is the RMS of the content's frame-to-frame displacement,\n"
        "measured by phase correlation of consecutive frames.\n"
        "Examples:\n"
        "  ostrel-stab evaluate shaky.mp4 steady.mp4\n"
        "  ostrel-stab evaluate out/demo/input.mp4 out/demo/dis.mp4 out/demo/eis.mp4 --csv eval.csv");
    cmd->callback([o]() { run_command([o]() { return run_evaluate(*o); }); });
}

}  // namespace ostrel_stab
