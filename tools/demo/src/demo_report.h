// The demo's figures and its report: the input's and the library's paths
// summarised from the truth of every frame, and report.md (the summary
// table and set_steadiness() are declared in demo.h).
#pragma once

#include <string>

#include "ostrel_demo/demo.h"

namespace ostrel_demo {

// Fills r's input, DIS and EIS summaries from its frames: the motion
// estimates against the truth, the shake, jitter and stability score of each
// path, the ITF and the cropping ratio.
void summarise(DemoResult &r);

// report.md: the clip, the summary and timing tables, what each figure
// measures, the plots and the files.
std::string report_markdown(const DemoResult &r);

}  // namespace ostrel_demo
