// A one-line progress bar on standard error: what is being read, frames done
// of total, frames per second and time left. Shown only when standard error
// is a terminal and the run is not --quiet; the line is cleared when the run
// ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel_stab {

class Progress {
public:
    // label (for example the file being read) leads the line when given.
    Progress(int64_t total, bool quiet, std::string label = std::string());
    ~Progress();
    void update(int64_t done);
    void finish();

    // The line for done frames after secs seconds. The rate and the time
    // left are shown only from half a second on: one frame in the first
    // microseconds says nothing about the rate (it read 11111111.1 fps). A
    // total of 0 (unknown) shows the count alone.
    static std::string line(const std::string &label, int64_t done, int64_t total, double secs);

private:
    int64_t total_;
    bool enabled_;
    bool drawn_ = false;
    std::string label_;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace ostrel_stab
