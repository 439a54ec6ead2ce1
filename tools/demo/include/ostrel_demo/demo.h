// The demo: a shaky clip rendered from a procedural scene with known camera
// motion and a matching gyro log, stabilised by the image-only path (DIS)
// and by the gyro path (gyro service, integration, EIS corrected with the
// DIS's measured motion), with videos, a per-frame CSV, plots and a report.
//
// Conventions found in the library and relied on here (cam, picture and
// content as in motion.h):
//  - DIS measured motion (last_gmv) = cam[k] - cam[k-1]: the picture's
//    displacement negated.
//  - EIS image motion: the same value, unchanged; the gyro angles are mapped
//    so that gain times angle predicts it (+ when the camera turns right or
//    down).
//  - Both offsets move the crop window by +offset from its centred position;
//    they come out near -(cam - its smooth part), so the output's content
//    sits still: the output shows scene pixel x + margin + offset + cam.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrel_demo {

struct DemoOptions {
    int width = 1280;
    int height = 720;
    int frames = 300;
    double fps = 30.0;
    uint64_t seed = 1;
    std::string out_dir = "out/demo";
    double margin_percent = 5.0;  // per side, of each dimension
    // The DIS's smooth_span: 64 keeps 16 frames of motion history, where
    // the tool's default of 16 keeps 4 and lets much of the shake through.
    int smooth_span = 64;
    std::string encoder;  // empty: the companion's default choice
    bool check_files = true;  // grade the written files by phase correlation
};

// One frame of the run, everything in pixels of the frame.
struct DemoFrame {
    int64_t t_us = 0;
    int cam[2] = {0, 0};
    int truth[2] = {0, 0};  // cam[k] - cam[k-1]
    int dis_motion[2] = {0, 0};  // DIS measured motion
    int dis_offset[2] = {0, 0};
    uint32_t gyro_samples = 0;
    double gyro_angle[2] = {0, 0};  // radians, after the axis map
    double gyro_raw[2] = {0, 0};  // gain times angle, before the bias filter
    double gyro_used[2] = {0, 0};  // after it: what the EIS smooths
    double eis_bias[2] = {0, 0};
    int eis_offset[2] = {0, 0};
    int dis_crop[2] = {0, 0}, eis_crop[2] = {0, 0};  // window origin in the frame
    double mse[3] = {0, 0, 0};  // luma against the previous frame: input, DIS, EIS
    // The planner's offsets: DIS causal, DIS with look-ahead, EIS causal.
    int planner_offset[3][2] = {{0, 0}, {0, 0}, {0, 0}};
};

struct PathSummary {
    std::string label;
    bool has_estimate = false;
    double mae[2] = {0, 0};
    double exact_share = 0;  // frames whose estimate rounds to the truth on both axes
    double measured_share = 0;  // DIS: frames with a non-zero measurement
    double exact_of_measured = 0;
    double raw_mae[2] = {0, 0};  // gyro before the bias filter
    double shake[2] = {0, 0};  // RMS of the content's frame-to-frame motion (truth)
    double jitter[2] = {0, 0};  // jitter() of the same motion
    double stability = 0;  // stability_score() of it
    double itf_db = 0;
    double crop_ratio = 1;
    bool has_file = false;
    double file_shake[2] = {0, 0};  // the same three, by phase correlation of the file
    double file_jitter[2] = {0, 0};
    double file_stability = 0;
    double file_itf_db = 0;
};

// A path's shake, jitter and stability score from its true displacement
// series (x, y), by the measures of ostrel_analysis/metrics.h.
void set_steadiness(PathSummary *s, const std::vector<double> d[2]);

struct StageTime {
    std::string name;
    double ms_per_frame = 0;
};

struct DemoResult {
    DemoOptions options;
    int margin[2] = {0, 0};
    int out_size[2] = {0, 0};
    double focal_px = 0;
    std::string encoder;  // writer description
    std::vector<DemoFrame> frames;
    PathSummary input, dis, eis;
    std::vector<PathSummary> planned;  // the planner's paths (see src/planned.h)
    std::vector<StageTime> stages;
    std::vector<std::string> files;  // written, relative to out_dir
    std::string table;  // the summary in Markdown
};

// Runs the whole demo and writes everything into out_dir; progress(stage,
// done, total) is called as frames go by when given.
DemoResult run_demo(const DemoOptions &o,
                    const std::function<void(const std::string &, int64_t, int64_t)> &progress = {});

// The summary and timing tables in Markdown.
std::string summary_table(const DemoResult &r);

}  // namespace ostrel_demo
