// Subcommands of ostrel-stab. Each lives in its own cmd_<name>.cpp and
// registers itself on the application with add_<name>_command; main.cpp calls
// them in the order they appear in --help.
#pragma once

#include <string>

namespace CLI {
class App;
}

namespace ostrel_stab {

void add_stabilize_command(CLI::App &app);
void add_replay_command(CLI::App &app);
void add_demo_command(CLI::App &app);
void add_evaluate_command(CLI::App &app);
void add_calibrate_command(CLI::App &app);

// `stabilize INPUT -o OUTPUT --path PATH --lookahead N --margin PCT --quiet`
// with every other option at its default, from the image alone; returns its
// exit code (evaluate --paths runs it for each path it compares).
int stabilize_along_path(const std::string &input, const std::string &output, const std::string &path,
                         int lookahead, double margin_percent);

// Exit codes shared by every subcommand.
enum ExitCode {
    kExitOk = 0,
    kExitError = 1,  // bad input or failure: nothing written
    kExitUsage = 2,  // command-line error (CLI11's own)
    kExitDamagedInput = 3,  // done, output written, but the input was damaged
    kExitPoorFit = 4  // the gyro log does not fit the clip (calibrate: nothing
    // written; stabilize: stabilised from the image alone)
};

}  // namespace ostrel_stab
