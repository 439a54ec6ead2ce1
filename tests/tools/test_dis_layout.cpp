// The image road's default projection layout: full resolution wherever the
// stabiliser's limits allow, a centred window beyond them, and the smallest
// binning that still lets the window span two thirds of the frame.
#include <gtest/gtest.h>

#include "ostrel_companion/dis_driver.h"

namespace oc = ostrel_companion;

TEST(DisLayout, FullResolutionWhereTheLimitsAllow) {
    struct Row {
        int w, h;
        int x, y, bin;
        unsigned cols, rows;
    } rows[] = {
        {320, 180, 0, 0, 1, 320, 180},         // the small hand-held clip
        {800, 600, 0, 0, 1, 800, 600},         // the phone clip: no longer binned by 2
        {1344, 1024, 0, 0, 1, 1344, 1024},     // exactly the limits
        {1920, 1080, 288, 28, 1, 1344, 1024},  // 1080p: a central window, 1-pixel steps
        {1080, 1920, 0, 0, 2, 540, 960},       // portrait: a window would span too little
        {3840, 2160, 576, 56, 2, 1344, 1024},  // 4K: bins of 2 over a 2688x2048 window
        {9, 7, 0, 0, 1, 9, 7},
    };
    for (const Row &r : rows) {
        oc::ProjectionLayout l{};
        ASSERT_EQ(oc::fine_layout(r.w, r.h, &l), OSTREL_PIPELINE_OK) << r.w << "x" << r.h;
        EXPECT_EQ(l.x, r.x) << r.w << "x" << r.h;
        EXPECT_EQ(l.y, r.y) << r.w << "x" << r.h;
        EXPECT_EQ(l.bin, r.bin) << r.w << "x" << r.h;
        EXPECT_EQ(l.cols, r.cols) << r.w << "x" << r.h;
        EXPECT_EQ(l.rows, r.rows) << r.w << "x" << r.h;
        EXPECT_LE(l.x + int(l.cols) * l.bin, r.w);
        EXPECT_LE(l.y + int(l.rows) * l.bin, r.h);
    }
    oc::ProjectionLayout l{};
    EXPECT_EQ(oc::fine_layout(0, 1080, &l), OSTREL_PIPELINE_E_INVALID);
}
