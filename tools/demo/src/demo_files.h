// The demo's folder and its text files: the per-frame CSV, the truth and the
// gyro log.
#pragma once

#include <string>

#include "ostrel_companion/gyro_log.h"
#include "ostrel_demo/demo.h"
#include "ostrel_demo/motion.h"

namespace ostrel_demo {

// Creates the folder and its parents where missing.
void make_dirs(const std::string &dir);

// frames.csv: every frame's truth, both roads' measurements and offsets,
// the inter-frame PSNR of the three pictures and the planner's offsets.
void write_frames_csv(const DemoResult &r, const std::string &path);

// The gyro log goes through the file and the tool's reader, as `stabilize
// --gyro` would take it; the truth goes beside it.
ostrel_companion::GyroLog write_logs(const CameraPath &path, double focal_px, const DemoOptions &o);

}  // namespace ostrel_demo
