// Pieces shared by the subcommands: running a command with one error line,
// console messages, the margin options.
#pragma once

#include <CLI/CLI.hpp>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/session.h"

namespace ostrel_stab {

// Runs body; an ostrel_companion::Error (or any std::exception) is printed as
// one line "ostrel-stab: error: ..." and ends the command with status 1. A
// non-zero status returned by body ends the command with that status.
void run_command(const std::function<int()> &body);

// "ostrel-stab: ..." lines on standard error; note() is silenced by --quiet.
void note(bool quiet, const std::string &line);
void warn(const std::string &line);

// Writes a report to standard output (or standard error) and flushes it:
// throws Error ("standard output: cannot write: No space left on device")
// when the bytes did not go out, so that a report to a full disk fails the
// command rather than passing for done.
void print(const std::string &text, FILE *to = stdout);
// The last flush of standard output, at exit: 0, or, after one error line,
// kExitError when what was written there (CLI11's --help, a report) did
// not go out. Called by main() once the command has ended with status.
int flush_standard_output(int status);

// Library log lines (the shared object logs through liblog, which on a Linux
// host writes to standard error in its own format) come out as notes:
// "ostrel-stab: library: TAG: message", hidden with --quiet. The time-offset
// line that every gyro road causes is expected and left out.
void route_library_log(bool quiet);

// A check for floating-point options: a finite number from lo to hi (NaN
// and the infinities refused).
CLI::Validator finite_range(double lo, double hi);

// A --size value "WxH": two whole numbers joined by x and nothing after them,
// each side within [min_side, max_side]; throws UsageError naming the option
// otherwise.
void parse_size(const std::string &text, int *width, int *height, int min_side = INT_MIN,
                int max_side = INT_MAX);

// Margin options: --margin PCT (per side) or --margin-px X,Y.
struct MarginOptions {
    double percent = 10.0;
    std::string pixels;  // "X,Y" when given
};
void add_margin_options(CLI::App &cmd, MarginOptions &m);
// The geometry the options give for a frame; throws UsageError naming the
// option when the margins are too large for it (the frame's size is known
// only once the input is open, but the value is the command line's).
ostrel_companion::CropGeometry margins_for(const MarginOptions &m, int width, int height);

// Gyro options: --gyro LOG, --gyro-offset-ms, --gyro-axes.
using ostrel_companion::kMaxGyroOffsetMs;
struct GyroOptions {
    std::string log;
    double offset_ms = 0;
    std::string axes = "y,-x";
    // --calibration FILE (from `calibrate`) and --hfov DEG; whether the
    // axes and the offset were given, so that given values win.
    std::string calibration;
    double hfov_deg = 0;
    bool axes_given = false;
    bool offset_given = false;
};
void add_gyro_options(CLI::App &cmd, GyroOptions &g, bool required = false);

// A loaded log, its settings for the session's gyro road, and the frames
// it does not cover, counted from the session's windows.
struct GyroSetup {
    ostrel_companion::GyroLog log;
    ostrel_companion::AxisMap axes;
    int64_t offset_us = 0;  // added to frame times to reach the log's clock
    int64_t frames = 0;
    int64_t uncovered = 0;
    int64_t in_gaps = 0;
    int64_t lead_ins = 0;  // the first frame, counted covered for its own time alone
    int64_t first_end_us = 0, last_end_us = 0;  // frame times on the log's clock
    // Intervals (log's clock) of the frames that touched a gap.
    std::vector<std::pair<int64_t, int64_t>> gap_frames;
    int64_t prev_end_us = 0;
    // Counts one window (its frame time on the frame clock; the interval
    // starts at the previous frame's, or first_interval_us before it).
    void count(const ostrel_companion::Window &w, int64_t first_interval_us);
};
// Reads the log (dropped rows are warned about and set *damaged).
std::unique_ptr<GyroSetup> load_gyro(const GyroOptions &g, bool quiet, bool *damaged);
// The session's settings for the log: its axes and clock offset.
void gyro_settings(const GyroSetup &g, ostrel_companion::SessionSettings *s);
// Once the session runs: the log's size, rate, averaging and axes.
void note_gyro(const GyroSetup &g, const ostrel_companion::Session &session, bool quiet);
// After the run: gaps of the log that touched a frame are warned about
// (and set *damaged); frames the log did not cover are noted; when it
// covered none, the run has nothing from the log and fails (throws Error).
void report_gyro_coverage(const GyroSetup &g, const ostrel_companion::Session &session, bool quiet,
                          bool *damaged);

// Help of --smooth (stabilize and demo): the history length the image
// stabiliser derives from the span, which is not monotonic in it.
extern const char *const kSmoothHelp;

}  // namespace ostrel_stab
