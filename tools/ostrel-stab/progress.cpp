/*
 * Draws a throttled status line over itself on standard error and erases it at the end. update()
 * decides whether a redraw is due and has line() build the text, which depends only on its
 * arguments. drawn_ links update() to finish(), so nothing is erased unless something was drawn.
 */
#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace ostrel_stab {

namespace {

// Rates measured over less than this are noise.
constexpr double kMinSecondsForRate = 0.5;
// A label longer than this keeps its end (the file name), so that the line
// fits a terminal of 80 columns.
constexpr size_t kMaxLabel = 28;

}  // namespace

// last_ starts one second in the past so that the first update() passes the 100 ms throttle; it
// reads start_, which must stay declared before it.
Progress::Progress(int64_t total, bool quiet, std::string label)
    : total_(total), enabled_(!quiet && isatty(STDERR_FILENO)), label_(std::move(label)),
      start_(std::chrono::steady_clock::now()), last_(start_ - std::chrono::seconds(1)) {}

// Repeating finish() is harmless, since the first call resets drawn_.
Progress::~Progress() { finish(); }

std::string Progress::line(const std::string &label, int64_t done, int64_t total, double secs) {
    std::string out;
    if (!label.empty())
        out = (label.size() > kMaxLabel ? "..." + label.substr(label.size() - (kMaxLabel - 3)) : label) + " ";
    // Requiring done > 0 also keeps fps above zero for the division below.
    const bool rate_known = secs >= kMinSecondsForRate && done > 0;
    const double fps = rate_known ? static_cast<double>(done) / secs : 0;
    char rate[32];
    if (rate_known)
        std::snprintf(rate, sizeof rate, "%.1f fps", fps);
    else
        std::snprintf(rate, sizeof rate, "--.- fps");
    char tail[128];
    if (total > 0) {
        const int width = 30;
        // Clamping keeps both string lengths non-negative when done exceeds total; 45 of 90 gives
        // 15 marks.
        const int fill = static_cast<int>(width * std::clamp<int64_t>(done, 0, total) / total);
        out += "[" + std::string(fill, '#') + std::string(width - fill, '.') + "]";
        if (rate_known) {
            // With 100 of 300 done in 4 s, 25 fps leaves 8 s, shown as 0:08.
            const int left = static_cast<int>(std::max(0.0, static_cast<double>(total - done) / fps));
            std::snprintf(tail, sizeof tail, " %lld/%lld frames  %s  %d:%02d left",
                          static_cast<long long>(done), static_cast<long long>(total), rate, left / 60,
                          left % 60);
        } else {
            std::snprintf(tail, sizeof tail, " %lld/%lld frames  %s  -:-- left", static_cast<long long>(done),
                          static_cast<long long>(total), rate);
        }
    } else {
        std::snprintf(tail, sizeof tail, "%lld frames  %s", static_cast<long long>(done), rate);
    }
    return out + tail;
}

void Progress::update(int64_t done) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    // A skipped count is dropped, not drawn later.
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    // Erasing to the line's end removes remnants of a longer previous line.
    std::fprintf(stderr, "\r%s\033[K", line(label_, done, total_, secs).c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void Progress::finish() {
    if (drawn_) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace ostrel_stab
