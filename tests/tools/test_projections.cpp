// Projections of a luma plane: every kernel this build and processor runs
// must agree with the plain loop, for odd sizes, padded and negative strides,
// every binning factor and frames tall enough to need the 16-bit flush.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ostrel/dis.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/projections.h"

namespace oc = ostrel_companion;

namespace {

std::vector<oc::Simd> kernels() {
    std::vector<oc::Simd> out;
    for (oc::Simd s : {oc::Simd::Scalar, oc::Simd::Sse2, oc::Simd::Avx2, oc::Simd::Neon})
        if (oc::simd_available(s)) out.push_back(s);
    return out;
}

struct PlaneCase {
    const char *name;
    int width, height, pad, bin;
    bool bottom_up;
    int fill;  // -1 random, else a constant byte
};

TEST(Projections, EveryKernelMatchesThePlainLoop) {
    const PlaneCase cases[] = {
        {"tiny", 1, 1, 0, 1, false, -1},
        {"odd_width_below_one_vector", 13, 7, 3, 1, false, -1},
        {"odd_sizes_with_tail", 333, 197, 5, 1, false, -1},
        {"one_vector_exactly", 32, 9, 0, 1, false, -1},
        {"bin_3_with_remainder", 100, 50, 1, 3, false, -1},
        {"bottom_up_stride", 161, 91, 7, 2, true, -1},
        {"white_tall_needs_flush", 97, 1021, 0, 1, false, 255},
        {"white_1080p_bin_2", 1920, 1080, 64, 2, false, 255},
        {"random_4k_width", 3840, 300, 0, 4, false, -1},
    };
    std::mt19937 rng(7);
    for (const PlaneCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = c.width + c.pad;
        std::vector<uint8_t> plane(static_cast<size_t>(stride) * c.height);
        for (auto &b : plane) b = c.fill < 0 ? static_cast<uint8_t>(rng()) : static_cast<uint8_t>(c.fill);
        const uint8_t *origin = plane.data();
        ptrdiff_t step = stride;
        if (c.bottom_up) {
            origin = plane.data() + static_cast<size_t>(stride) * (c.height - 1);
            step = -stride;
        }
        oc::ProjectionLayout l = oc::plan_projections(c.width, c.height, c.bin);
        std::vector<int32_t> want(DIS_PROJ_BUF_LEN, -7);
        oc::compute_projections_reference(origin, step, l, want.data());
        for (oc::Simd s : kernels()) {
            SCOPED_TRACE(oc::simd_name(s));
            std::vector<int32_t> got(DIS_PROJ_BUF_LEN, -7);
            oc::Projector p(l, s);
            p.compute(origin, step, got.data());
            p.compute(origin, step, got.data());  // scratch reset between frames
            EXPECT_EQ(got, want);
        }
    }
}

TEST(Projections, WhitePlaneSumsAreExact) {
    // All 255: every row entry is bin * cols * bin * 255, every column entry
    // bin * rows * bin * 255 (no shift at this size).
    oc::ProjectionLayout l = oc::plan_projections(640, 480);
    ASSERT_EQ(l.shift, 0);
    std::vector<uint8_t> plane(640 * 480, 255);
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN, 0);
    oc::Projector(l).compute(plane.data(), 640, buf.data());
    const int b = l.bin;
    EXPECT_EQ(buf[0], b * static_cast<int>(l.cols) * b * 255);
    EXPECT_EQ(buf[l.rows - 1], b * static_cast<int>(l.cols) * b * 255);
    EXPECT_EQ(buf[DIS_COL_OFFSET], b * static_cast<int>(l.rows) * b * 255);
    EXPECT_EQ(buf[DIS_COL_OFFSET + l.cols - 1], b * static_cast<int>(l.rows) * b * 255);
}

TEST(Projections, LayoutFitsTheStabiliser) {
    struct Row {
        const char *name;
        int w, h;
        int bin;
        uint32_t cols, rows;
    };
    const Row rows[] = {
        {"small", 320, 180, 1, 320, 180},
        {"720p", 1280, 720, 2, 640, 360},
        {"1080p", 1920, 1080, 2, 960, 540},
        {"portrait_1080p", 1080, 1920, 2, 540, 960},
        {"4k", 3840, 2160, 4, 960, 540},
        {"odd", 1001, 333, 2, 500, 166},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        oc::ProjectionLayout l = oc::plan_projections(r.w, r.h);
        EXPECT_EQ(l.bin, r.bin);
        EXPECT_EQ(l.cols, r.cols);
        EXPECT_EQ(l.rows, r.rows);
        EXPECT_LE(l.cols, DIS_MAX_COLS);
        EXPECT_LE(l.rows, DIS_MAX_ROWS);
    }
}

TEST(Projections, WindowSumsStayFarFrom32Bits) {
    // The shift search sums up to N/4 entries of absolute differences of one
    // axis; a row entry is at most bin * cols * bin * 255 before the shift,
    // a column entry bin * rows * bin * 255.
    for (auto wh : {std::pair<int, int>{3840, 2160}, {7680, 4320}, {1920, 1080}}) {
        oc::ProjectionLayout l = oc::plan_projections(wh.first, wh.second);
        const uint64_t b2 = static_cast<uint64_t>(l.bin) * l.bin * 255;
        const uint64_t row_window = ((b2 * l.cols) >> l.shift) * (l.rows / 4);
        const uint64_t col_window = ((b2 * l.rows) >> l.shift) * (l.cols / 4);
        EXPECT_LT(row_window, uint64_t(1) << 29) << wh.first << "x" << wh.second;
        EXPECT_LT(col_window, uint64_t(1) << 29) << wh.first << "x" << wh.second;
    }
    EXPECT_GT(oc::plan_projections(7680, 4320).shift, 0);
}

TEST(Projections, RefusesLengthsBeyondTheLimits) {
    EXPECT_THROW(oc::plan_projections(1920, 1080, 1), oc::Error);  // 1920 columns
    EXPECT_THROW(oc::plan_projections(0, 10), oc::Error);
    EXPECT_THROW(oc::plan_projections(10, 10, 20), oc::Error);    // no entry left
}

}  // namespace
