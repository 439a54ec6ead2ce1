#include "progress.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace ostrel_stab {

Progress::Progress(int64_t total, bool quiet)
    : total_(total), enabled_(!quiet && isatty(STDERR_FILENO)),
      start_(std::chrono::steady_clock::now()), last_(start_ - std::chrono::seconds(1)) {}

Progress::~Progress() { finish(); }

void Progress::update(int64_t done) {
    if (!enabled_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double secs = std::chrono::duration<double>(now - start_).count();
    double fps = secs > 0 ? static_cast<double>(done) / secs : 0;
    const int width = 30;
    std::string bar;
    char tail[96];
    if (total_ > 0) {
        int fill = static_cast<int>(width * std::min<int64_t>(done, total_) / total_);
        bar = "[" + std::string(fill, '#') + std::string(width - fill, '.') + "]";
        double left = fps > 0 ? static_cast<double>(total_ - done) / fps : 0;
        if (left < 0) left = 0;
        std::snprintf(tail, sizeof tail, " %lld/%lld frames  %.1f fps  %d:%02d left",
                      static_cast<long long>(done), static_cast<long long>(total_), fps,
                      static_cast<int>(left) / 60, static_cast<int>(left) % 60);
    } else {
        std::snprintf(tail, sizeof tail, "%lld frames  %.1f fps", static_cast<long long>(done), fps);
    }
    std::fprintf(stderr, "\r%s%s\033[K", bar.c_str(), tail);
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
