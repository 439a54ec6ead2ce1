// The progress line: no rate until one can be measured, the file named.
#include <gtest/gtest.h>

#include "progress.h"

namespace {

using ostrel_stab::Progress;

TEST(Progress, LineSaysOnlyWhatIsKnown) {
    struct Row {
        const char *name, *label;
        int64_t done, total;
        double secs;
        std::string want;
    } rows[] = {
        // The first frame after a few microseconds: no rate yet.
        {"first_update", "", 1, 300, 1e-6,
         "[..............................] 1/300 frames  --.- fps  -:-- left"},
        {"halfway", "", 150, 300, 5.0,
         "[###############...............] 150/300 frames  30.0 fps  0:05 left"},
        {"unknown_total", "", 42, 0, 2.0, "42 frames  21.0 fps"},
        {"past_the_estimate", "", 320, 300, 10.0,
         "[##############################] 320/300 frames  32.0 fps  0:00 left"},
        {"named", "dis.mp4", 30, 60, 1.0,
         "dis.mp4 [###############...............] 30/60 frames  30.0 fps  0:01 left"},
        {"long_name_keeps_its_end", "/a/very/long/folder/name/of/the/run/steady.mp4", 0, 0, 0.0,
         "...ame/of/the/run/steady.mp4 0 frames  --.- fps"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(Progress::line(r.label, r.done, r.total, r.secs), r.want);
    }
}

}  // namespace
