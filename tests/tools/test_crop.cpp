// Crop of the output window and the side-by-side view: each colour plane
// comes from its own plane of the input.
#include <gtest/gtest.h>

#include "ostrel_companion/crop.h"

namespace oc = ostrel_companion;

namespace {

// A picture whose three planes differ everywhere, from one another and from
// place to place.
oc::Picture planes(int w, int h) {
    oc::Picture p;
    p.allocate(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) *p.yp(x, y) = static_cast<uint8_t>((x * 3 + y * 7) & 0xFF);
    for (int y = 0; y < p.chroma_height(); ++y)
        for (int x = 0; x < p.chroma_width(); ++x) {
            p.u[static_cast<size_t>(y) * p.c_stride + x] = static_cast<uint8_t>(16 + (x + 2 * y) % 100);
            p.v[static_cast<size_t>(y) * p.c_stride + x] = static_cast<uint8_t>(240 - (3 * x + y) % 90);
        }
    return p;
}

TEST(Crop, EachColourPlaneComesFromItsOwnPlane) {
    const oc::Picture in = planes(96, 64);
    struct Row {
        const char *name;
        int x0, y0;
    } rows[] = {{"centre", 8, 6}, {"corner", 0, 0}, {"odd_origin", 9, 5}, {"far_corner", 16, 12}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        oc::Picture out;
        out.allocate(80, 52);
        oc::crop_picture(in, row.x0, row.y0, &out);
        const int cx = row.x0 / 2, cy = row.y0 / 2;
        for (int y = 0; y < out.chroma_height(); ++y)
            for (int x = 0; x < out.chroma_width(); ++x) {
                const size_t o = static_cast<size_t>(y) * out.c_stride + x;
                const size_t i = static_cast<size_t>(cy + y) * in.c_stride + cx + x;
                ASSERT_EQ(out.u[o], in.u[i]) << x << "," << y;
                ASSERT_EQ(out.v[o], in.v[i]) << x << "," << y;
            }
        EXPECT_EQ(*out.yp(5, 7), *in.yp(row.x0 + 5, row.y0 + 7));

        // The side-by-side view keeps them apart too: the input on the left
        // from its own planes.
        oc::Picture sbs;
        oc::side_by_side(in, row.x0, row.y0, out, &sbs);
        for (int y = 0; y < in.chroma_height(); ++y)
            for (int x = 0; x < in.chroma_width(); ++x) {
                const size_t o = static_cast<size_t>(y) * sbs.c_stride + x;
                const size_t i = static_cast<size_t>(y) * in.c_stride + x;
                ASSERT_EQ(sbs.u[o], in.u[i]) << x << "," << y;
                ASSERT_EQ(sbs.v[o], in.v[i]) << x << "," << y;
            }
    }
}

}  // namespace
