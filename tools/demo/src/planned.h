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
#include "ostrel_companion/session.h"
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

    // Frame k's picture and the demo session's window for it (both roads,
    // the planner over the gyro's, causal).
    void step(const ostrel_companion::Picture &pic, const ostrel_companion::Window &w);
    // The image road's paths, each through a session of its own over the
    // frames rendered again, then the files closed. Call once the demo's
    // own session has ended.
    void finish();

    // One summary per path from the truth of every frame, with the crop
    // ratio of the library's outputs.
    std::vector<PathSummary> summaries(const std::vector<DemoFrame> &frames, double crop_ratio) const;
    std::vector<std::string> files() const;
    // Per-frame offsets of path i, for the frames CSV.
    const std::vector<std::array<int, 2>> &offsets(size_t i) const;

private:
    struct Path;
    void emit(Path &p, const ostrel_companion::Window &w, const ostrel_companion::Picture &pic);
    const ostrel_companion::CropGeometry geo_;
    ostrel_companion::SessionSettings image_;
    int64_t frames_ = 0;
    Render render_;
    std::vector<std::unique_ptr<Path>> paths_;
};

}  // namespace ostrel_demo
