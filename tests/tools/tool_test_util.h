// Helpers of the tool tests: synthetic clips with known motion, a brute-force
// global shift measure, and running the ostrel-stab executable.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ostrel_companion/video.h"

namespace tool_test {

// A fresh, empty folder for one test, and its removal with everything in it.
std::string make_temp_dir();
void remove_tree(const std::string &dir);
struct TempDir {
    std::string path = make_temp_dir();
    ~TempDir() { remove_tree(path); }
};
bool file_exists(const std::string &path);
// Names in a folder (no . and ..).
std::vector<std::string> list_dir(const std::string &dir);

// Value noise: random values on a grid of 6 pixels, bilinear in between,
// plus a little per-pixel noise; not periodic, rich in both directions.
std::vector<uint8_t> canvas(int w, int h, unsigned seed);

// Frame k shows the window of a large textured canvas whose top-left corner
// is at (pad + wx[k], pad + wy[k]): moving the window by +s moves the picture
// by -s. Written with the companion's writer (H.264 lossless by default).
void write_clip(const std::string &path, int w, int h, const std::vector<int> &wx, const std::vector<int> &wy,
                const std::string &encoder = "", int quality = 0, int fps = 30);

std::vector<ostrel_companion::Picture> read_all(const std::string &path);

// The displacement (dx, dy) of b's picture against a's: b(x, y) ~ a(x - dx, y - dy),
// searched over |dx|, |dy| <= range on the central part of the frame.
std::pair<int, int> measure_shift(const ostrel_companion::Picture &a, const ostrel_companion::Picture &b,
                                  int range);

// Mean absolute frame-to-frame displacement of a clip, per axis.
std::pair<double, double> mean_motion(const std::vector<ostrel_companion::Picture> &frames, int range);

struct RunResult {
    int code = -1;  // exit status, or 128 + the signal that ended the process
    std::string out;
    std::string err;
};

// How a child process starts, besides its arguments. Every signal is at its
// default action and no core file is written.
struct ChildSetup {
    // > 0: every file the process writes is capped at that many bytes
    // (RLIMIT_FSIZE). A write past it fails, as on a disk that fills up
    // (SIGXFSZ ignored), or with file_size_signal ends the process by
    // SIGXFSZ, as under `ulimit -f`.
    long file_size_limit = 0;
    bool file_size_signal = false;
    // Standard output into this file (created or truncated; "/dev/full"
    // for a full disk) instead of captured.
    std::string stdout_path;
    // The working folder of the process, when not the test's own.
    std::string cwd;
};

// Runs the executable with args (no shell), capturing both outputs.
// file_size_limit > 0 caps every file the process writes at that many bytes
// (RLIMIT_FSIZE, with SIGXFSZ ignored): a disk that fills up.
RunResult run(const std::string &exe, const std::vector<std::string> &args, long file_size_limit = 0);
RunResult run(const std::string &exe, const std::vector<std::string> &args, const ChildSetup &setup);

// Starts the executable in the background, outputs discarded into files of
// the folder dir; returns its process id.
int spawn(const std::string &exe, const std::vector<std::string> &args, const std::string &dir);
// Waits for a spawned process, ten seconds at most (then kills it): its exit
// status, or 128 + the signal that ended it.
int wait_for(int pid);

// The bytes of a regular file ("" for anything else, or when it cannot be read).
std::string slurp(const std::string &path);

}  // namespace tool_test
