// The demo's three plots, drawn from the frames of a run: the camera path
// as measured and predicted, the output windows' paths against the band the
// margins allow, and the content's frame-to-frame motion.
#pragma once

#include <string>
#include <vector>

#include "ostrel_demo/demo.h"

namespace ostrel_demo {

// Writes camera_path.png, stabilised_path.png and shake.png into dir and
// adds their names to files.
void write_plots(const DemoResult &r, const std::string &dir, std::vector<std::string> *files);

}  // namespace ostrel_demo
