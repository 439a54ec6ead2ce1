// A one-line progress bar on standard error: frames done of total, frames per
// second and time left. Shown only when standard error is a terminal and the
// run is not --quiet; the line is cleared when the run ends.
#pragma once

#include <chrono>
#include <cstdint>

namespace ostrel_stab {

class Progress {
public:
    Progress(int64_t total, bool quiet);
    ~Progress();
    void update(int64_t done);
    void finish();

private:
    int64_t total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace ostrel_stab
