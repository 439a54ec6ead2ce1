// Grading any video without ground truth: the content's frame-to-frame
// displacement by phase correlation (residual shake) and the inter-frame
// PSNR (ITF), per file, as one table with a column per file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel_demo {

struct VideoStats {
    std::string path;
    std::string label;  // column heading
    int width = 0, height = 0;
    int64_t frames = 0;
    bool damaged = false;
    std::string damage;
    // Per frame from the second on: displacement of the content from the
    // previous frame (pixels; right and down positive), the correlation peak,
    // and the luma's mean squared difference from the previous frame.
    std::vector<double> dx, dy, peak, mse;
    std::vector<int64_t> t_us;  // presentation time of every frame, the first included
    double shake_x = 0, shake_y = 0;  // RMS of dx and dy
    double itf_db = 0;                // itf_db(mse)
    double decode_ms = 0, estimate_ms = 0;  // per frame
};

// Reads the video through the companion's reader and measures it; progress
// (frames done, frames expected) is reported after every frame when given.
// Throws Error for a video of fewer than two frames: nothing to compare.
VideoStats evaluate_video(const std::string &path,
                          const std::function<void(int64_t, int64_t)> &progress = {});

// Markdown table with one column per video. Cropping ratios are the frame
// area against the first video's.
std::string evaluate_table(const std::vector<VideoStats> &videos);

// Per-frame CSV of several evaluated videos: frame, then per video dx, dy,
// peak, psnr.
void write_evaluate_csv(const std::string &path, const std::vector<VideoStats> &videos);

// Helpers shared with the demo's report.
std::string fmt(double v, int decimals);
std::string fmt_pair(double a, double b, int decimals);

}  // namespace ostrel_demo
