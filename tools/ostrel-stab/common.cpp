#include "common.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <unistd.h>

#include <android/log.h>

#include "commands.h"
#include "ostrel_companion/error.h"

namespace ostrel_stab {

void run_command(const std::function<int()> &body) {
    int code = kExitOk;
    try {
        code = body();
    } catch (const ostrel_companion::UsageError &e) {
        std::fprintf(stderr, "ostrel-stab: error: %s\n", e.what());
        code = kExitUsage;
    } catch (const ostrel_companion::Error &e) {
        std::fprintf(stderr, "ostrel-stab: error: %s\n", e.what());
        code = kExitError;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "ostrel-stab: error: %s\n", e.what());
        code = kExitError;
    }
    if (code != kExitOk) throw CLI::RuntimeError(code);
}

namespace {
// Process-wide state: whether library log lines are shown, and (in liblog)
// the logger that shows them. Set by route_library_log at the start of a
// command, before any library call; read by whichever thread logs.
bool g_library_quiet = false;

void library_logger(const struct __android_logger_data *data, const char *message) {
    if (g_library_quiet || !message) return;
    if (std::strncmp(message, "Setting time offset to ", 23) == 0) return;
    std::fprintf(stderr, "ostrel-stab: library: %s: %s\n", data && data->tag ? data->tag : "-", message);
}
}  // namespace

void route_library_log(bool quiet) {
    g_library_quiet = quiet;
    __android_log_set_logger(library_logger);
}

void note(bool quiet, const std::string &line) {
    if (!quiet) std::fprintf(stderr, "ostrel-stab: %s\n", line.c_str());
}

void warn(const std::string &line) { std::fprintf(stderr, "ostrel-stab: warning: %s\n", line.c_str()); }

namespace {
std::string stream_error(FILE *to) {
    return std::string(to == stdout ? "standard output" : "standard error") +
           ": cannot write: " + std::strerror(errno ? errno : EIO);
}
}  // namespace

void print(const std::string &text, FILE *to) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), to) != text.size() || std::fflush(to) != 0 ||
        std::ferror(to))
        throw ostrel_companion::Error(stream_error(to));
}

int flush_standard_output(int status) {
    // CLI11 writes --help through std::cout, which goes through stdout's
    // buffer; both are flushed here, as late as anything is written.
    // Closing the descriptor as well shows what a file system reports only
    // then (NFS); nothing writes to standard output after this. EBADF: the
    // parent closed it, and nothing was written there.
    // The first failure's errno is kept: a later call may set another.
    errno = 0;
    std::cout.flush();
    int err = std::cout.good() ? 0 : errno;
    if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !err) err = errno;
    if (!err && close(STDOUT_FILENO) != 0 && errno != EBADF) err = errno;
    if (err == 0 && std::cout.good() && !std::ferror(stdout)) return status;
    // A command that failed has said why already; one that ended with a
    // result (0, 3, 4) did not deliver it.
    if (status == kExitError || status == kExitUsage) return status;
    errno = err ? err : EIO;
    std::fprintf(stderr, "ostrel-stab: error: %s\n", stream_error(stdout).c_str());
    return kExitError;
}

CLI::Validator finite_range(double lo, double hi) {
    // CLI11's own ranges let NaN through (every comparison with it is false).
    return CLI::Validator(
        [lo, hi](std::string &s) -> std::string {
            double d = 0;
            if (!CLI::detail::lexical_cast(s, d) || !std::isfinite(d))
                return "\"" + s + "\" is not a finite number";
            if (d < lo || d > hi) {
                char buf[96];
                std::snprintf(buf, sizeof buf, " is outside %g to %g", lo, hi);
                return s + buf;
            }
            return std::string();
        },
        "FINITE");
}

void add_margin_options(CLI::App &cmd, MarginOptions &m) {
    auto *pct =
        cmd.add_option("--margin", m.percent, "margin on each side, percent of the frame's width and height")
            ->capture_default_str()
            ->check(finite_range(0.0, 49.0));
    cmd.add_option("--margin-px", m.pixels, "margins on each side in pixels, X,Y")
        ->excludes(pct)
        ->check(CLI::Validator(
            [](std::string &s) -> std::string {
                int x, y;
                return ostrel_companion::parse_margin_pixels(s, &x, &y)
                           ? std::string()
                           : "\"" + s + "\": expected X,Y in whole pixels";
            },
            "X,Y"));
}

}  // namespace ostrel_stab

namespace ostrel_stab {
namespace oc = ostrel_companion;

void parse_size(const std::string &text, int *width, int *height, int min_side, int max_side) {
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w < min_side || h < min_side ||
        w > max_side || h > max_side)
        throw oc::UsageError("--size \"" + text + "\": expected WIDTHxHEIGHT");
    *width = w;
    *height = h;
}

oc::CropGeometry margins_for(const MarginOptions &m, int width, int height) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%g", m.percent);
    const std::string option =
        m.pixels.empty() ? std::string("--margin ") + percent : "--margin-px " + m.pixels;
    try {
        if (m.pixels.empty()) return oc::geometry_from_percent(width, height, m.percent);
        int x = -1, y = -1;
        if (!oc::parse_margin_pixels(m.pixels, &x, &y)) throw oc::UsageError("expected X,Y in whole pixels");
        return oc::geometry_from_pixels(width, height, x, y);
    } catch (const oc::Error &e) {
        throw oc::UsageError(option + ": " + e.what());
    }
}

void add_gyro_options(CLI::App &cmd, GyroOptions &g, bool required) {
    auto *log = cmd.add_option("--gyro", g.log,
                               "gyro log: plain CSV (header naming the time unit; rates in rad/s), "
                               ".gcsv, or the phone recording's gyro_log.txt; at most 71 minutes "
                               "from its first sample to its last (the gyro service keeps 32-bit "
                               "microsecond times)");
    if (required) log->required();
    // The options below shape the gyro road alone: without --gyro they would
    // be ignored without a word, so each of them needs it (a usage error).
    // Up to 10^13 ms (about 300 years) either way: enough to move frame times
    // onto a log stamped with the Unix epoch, and far from the 64-bit
    // microsecond limit that the road's time arithmetic must stay under.
    cmd.add_option("--gyro-offset-ms", g.offset_ms,
                   "added to frame times to reach the gyro log's clock, milliseconds")
        ->capture_default_str()
        ->check(finite_range(-kMaxGyroOffsetMs, kMaxGyroOffsetMs))
        ->each([&g](const std::string &) { g.offset_given = true; })
        ->needs(log);
    cmd.add_option("--gyro-axes", g.axes,
                   "gyro axes that turn the image horizontally and vertically, H,V, each x, y "
                   "or z with - to flip")
        ->capture_default_str()
        ->check(CLI::Validator(
            [](std::string &s) -> std::string {
                try {
                    oc::parse_axis_map(s);
                } catch (const oc::Error &e) {
                    // CLI11 names the option itself.
                    std::string why = e.what();
                    return why.rfind("--gyro-axes ", 0) == 0 ? why.substr(12) : why;
                }
                return std::string();
            },
            "H,V"))
        ->each([&g](const std::string &) { g.axes_given = true; })
        ->needs(log);
    cmd.add_option("--calibration", g.calibration,
                   "calibration file written by `ostrel-stab calibrate` (axes, offset, field of "
                   "view); --gyro-axes, --gyro-offset-ms and --hfov given beside it win")
        ->needs(log);
    cmd.add_option("--hfov", g.hfov_deg,
                   "the camera's horizontal field of view across the full frame, degrees: the "
                   "angles handed to the gyro stabiliser are scaled from its fixed 53 degrees")
        ->check(finite_range(1.0, 179.0))
        ->needs(log);
}

void GyroSetup::count(const oc::Window &w, int64_t first_interval_us) {
    const int64_t end = w.t_us + offset_us;
    const int64_t start = frames == 0 ? end - first_interval_us : prev_end_us;
    prev_end_us = end;
    const bool covered = (w.flags & OSTREL_STAB_GYRO_COVERED) != 0;
    const bool in_gap = (w.flags & OSTREL_STAB_GYRO_GAP) != 0;
    // The first frame has no predecessor: its interval is the frame period
    // before it, which reaches before a log that starts with the recording.
    // It counts as covered when the log holds its own time.
    const bool lead_in =
        frames == 0 && !in_gap && end >= log.samples.front().t_us && end <= log.samples.back().t_us;
    if (frames == 0) first_end_us = end;
    last_end_us = end;
    ++frames;
    if (!covered && !lead_in) ++uncovered;
    if (!covered && lead_in) ++lead_ins;
    if (in_gap) {
        ++in_gaps;
        gap_frames.emplace_back(start, end);
    }
}

namespace {

std::string seconds(int64_t us) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(us) / 1e6);
    return buf;
}

}  // namespace

std::unique_ptr<GyroSetup> load_gyro(const GyroOptions &o, bool quiet, bool *damaged) {
    (void)quiet;
    auto g = std::make_unique<GyroSetup>();
    g->axes = oc::parse_axis_map(o.axes);
    g->offset_us = static_cast<int64_t>(std::llround(o.offset_ms * 1000.0));
    g->log = oc::read_gyro_log(o.log);
    if (g->log.dropped.count) {
        warn(g->log.dropped.first + "; " + std::to_string(g->log.dropped.count) + " of " +
             std::to_string(g->log.dropped.count + g->log.samples.size()) + " rows dropped");
        *damaged = true;
    }
    if (g->log.samples.empty()) throw oc::Error(oc::file_message(o.log, "no usable gyro rows"));
    return g;
}

void gyro_settings(const GyroSetup &g, oc::SessionSettings *s) {
    s->axes = g.axes;
    s->offset_us = g.offset_us;
}

void note_gyro(const GyroSetup &g, const oc::Session &session, bool quiet) {
    const int thin = session.info().gyro_thinning;
    note(quiet,
         g.log.path + ": " + std::to_string(g.log.samples.size()) + " samples (" + g.log.format +
             "), about " +
             std::to_string(static_cast<int>(std::lround(1e6 / std::max(1.0, g.log.median_period_us())))) +
             " Hz" + (thin > 1 ? ", averaged in runs of " + std::to_string(thin) : std::string()) +
             "; axes " + oc::to_string(g.axes));
}

void report_gyro_coverage(const GyroSetup &g, const oc::Session &session, bool quiet, bool *damaged) {
    // A gap counts where it touches a frame: a hole elsewhere in a long log
    // takes nothing from the clip.
    const ostrel_stab_info_t info = session.info();
    int64_t touching = 0, longest_from = 0, longest_len = -1;
    for (uint32_t k = 0; k < info.gyro_gaps; ++k) {
        ostrel_stab_gap_t gap;
        if (ostrel_stab_get_gap(session.handle(), k, &gap) != OSTREL_PIPELINE_OK) continue;
        bool touches = false;
        for (const auto &f : g.gap_frames)
            touches = touches || (gap.to_us > f.first && gap.from_us < f.second);
        if (!touches) continue;
        ++touching;
        if (gap.to_us - gap.from_us > longest_len) {
            longest_len = gap.to_us - gap.from_us;
            longest_from = gap.from_us;
        }
    }
    if (g.in_gaps > 0) {
        const std::string gaps = touching > 0
                                     ? std::to_string(touching) + (touching == 1 ? " gap" : " gaps") +
                                           " without samples longer than " +
                                           std::to_string((info.gyro_gap_us + 500) / 1000) +
                                           " ms (the longest " + std::to_string((longest_len + 500) / 1000) +
                                           " ms, from " + seconds(longest_from) + " on the log's clock)"
                                     : "gaps without samples longer than " +
                                           std::to_string((info.gyro_gap_us + 500) / 1000) + " ms";
        warn(g.log.path + ": " + gaps + "; frames inside get no rotation (" + std::to_string(g.in_gaps) +
             " in gaps of the log)");
        *damaged = true;
    }
    if (g.uncovered == 0) return;
    // The first frame's lead-in gets no rotation either: when nothing else
    // was covered, the log gave the run nothing.
    if (g.frames > g.lead_ins && g.uncovered + g.lead_ins == g.frames) {
        // Nothing was stabilised from the log: a run that would pass for one
        // that was is a failure.
        throw oc::Error(g.log.path + ": covers none of the " + std::to_string(g.frames) + " frames: " +
                        (g.in_gaps + g.lead_ins == g.frames
                             ? std::string("every frame falls in a gap of the log")
                             : "the log runs from " + seconds(g.log.samples.front().t_us) + " to " +
                                   seconds(g.log.samples.back().t_us) + ", the frames from " +
                                   seconds(g.first_end_us) + " to " + seconds(g.last_end_us) +
                                   " on its clock (check --gyro-offset-ms)"));
    }
    note(quiet, g.log.path + ": covers " + std::to_string(g.frames - g.uncovered) + " of " +
                    std::to_string(g.frames) + " frames" +
                    (g.in_gaps ? " (" + std::to_string(g.in_gaps) + " in gaps of the log)" : std::string()) +
                    " (check --gyro-offset-ms); the others get no rotation");
}

const char *const kSmoothHelp =
    "smoothing span of the image stabiliser: the length of the motion history whose mean it "
    "lets through (a pan), which is not monotonic in the span:\n"
    "      span                                      history (frames)\n"
    "      0-8, 12                                   2\n"
    "      9-11, 13-16, 20, 24, 28                   4\n"
    "      17-19, 21-23, 25-27, 29-32, 36, 40..60    8\n"
    "      33-35, 37-39 .. 61-64, 68 ..              16 (the default 64)\n"
    "      beyond: the same pattern, doubling";

}  // namespace ostrel_stab
