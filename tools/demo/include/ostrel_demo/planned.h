// The demo's planned paths: the path planner of ostrel_pipeline over the
// image road (causal and with a look-ahead) and over the gyro road, each
// cropping a video of its own beside the library's dis.mp4 and eis.mp4, so
// that the report shows the library's offsets and the planner's side by side.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/gyro_road.h"
#include "ostrel_companion/path_planner.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/demo.h"

namespace ostrel_demo {

class PlannedOutputs {
public:
    // Renders frame k's input picture again (for a path whose offset comes
    // out after the frame has gone: the look-ahead).
    using Render = std::function<void(int64_t k, ostrel_companion::Picture *pic)>;
    using Writer = std::function<ostrel_companion::WriterOptions(int w, int h)>;

    PlannedOutputs(const DemoOptions &o, const ostrel_companion::CropGeometry &geo, double period_us,
                   const Writer &writer_options, Render render);
    ~PlannedOutputs();

    // Frame k: its picture, the image's measurement and the gyro's
    // bias-corrected prediction (covered: the gyro log covers the frame).
    void step(int64_t k, const ostrel_companion::Picture &pic, const ostrel_companion::DisResult &d,
              const ostrel_companion::EisResult &e, bool covered);
    // The frames the look-ahead still holds, then the files closed.
    void finish();

    // One summary per path from the truth of every frame, with the crop
    // ratio of the library's outputs.
    std::vector<PathSummary> summaries(const std::vector<DemoFrame> &frames, double crop_ratio) const;
    std::vector<std::string> files() const;
    // Per-frame offsets of path i, for the frames CSV.
    const std::vector<std::array<int, 2>> &offsets(size_t i) const;

private:
    struct Path;
    void emit(Path &p, const ostrel_companion::PlannedOffset &po, int64_t k,
              const ostrel_companion::Picture &pic);
    const ostrel_companion::CropGeometry geo_;
    Render render_;
    std::vector<std::unique_ptr<Path>> paths_;
    ostrel_companion::Picture scratch_;
};

}  // namespace ostrel_demo
