// Grading any video without ground truth: from the content's frame-to-frame
// displacement by phase correlation the residual shake, the jitter and the
// stability score, then the inter-frame PSNR (ITF) and the cropping ratio,
// per file, as one table with a column per file (the measures: metrics.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel_analysis {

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
    double jitter_x = 0, jitter_y = 0;  // jitter() of dx and dy (NaN: too few frames)
    double stability = 0;  // stability_score(dx, dy) (NaN: too few frames)
    double itf_db = 0;  // itf_db(mse)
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

// Helpers shared with the demo's report; a measure that could not be taken
// (NaN) prints as "-".
std::string fmt(double v, int decimals);
std::string fmt_pair(double a, double b, int decimals);
// The headings of the jitter's row (add the unit and source) and of the
// stability score's, worded once for both reports.
std::string jitter_row_name();
std::string stability_row_name();

}  // namespace ostrel_analysis
