// The demo's four videos: the input, the library's two outputs (DIS and
// EIS) and the three side by side, labelled (at half size beyond 640 pixels
// across, so that the view stays watchable).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ostrel_analysis/compose.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/demo.h"

namespace ostrel_demo {

class DemoVideos {
public:
    // Opens the four writers in the options' output folder.
    DemoVideos(const DemoOptions &o, const ostrel_companion::CropGeometry &geo);

    std::string description() const { return in_.description(); }

    // The side-by-side canvas of one frame's three pictures.
    const ostrel_companion::Picture &compose(const ostrel_companion::Picture &in,
                                             const ostrel_companion::Picture &dis,
                                             const ostrel_companion::Picture &eis);
    void write(const ostrel_companion::Picture &in, const ostrel_companion::Picture &dis,
               const ostrel_companion::Picture &eis, const ostrel_companion::Picture &canvas);
    void finish();

    // The writer settings of a video of the demo at the given size (the
    // planned paths' videos use them too).
    ostrel_companion::WriterOptions writer_options(int w, int h) const;

private:
    static std::vector<std::pair<int, int>> panel_sizes(const DemoOptions &o,
                                                        const ostrel_companion::CropGeometry &geo, bool half);

    const DemoOptions &o_;
    const bool half_;
    ostrel_analysis::SideBySide sbs_;
    ostrel_companion::VideoWriter in_, dis_, eis_, sbs_w_;
    ostrel_companion::Picture h_in_, h_dis_, h_eis_;
};

}  // namespace ostrel_demo
