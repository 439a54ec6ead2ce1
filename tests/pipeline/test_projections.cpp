// Projections of a luma plane: every form this build and processor runs must
// agree with the plain definition, for odd sizes, padded and negative
// strides, windows, every binning factor and frames tall enough to need the
// 16-bit flush; layouts stay within the stabiliser's limits; bad arguments
// are refused without touching the output.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "ostrel/dis.h"
#include "ostrel_pipeline.h"
#include "proj_kernels.h"

namespace op = ostrel_pipeline;

namespace {

std::vector<const op::ProjForm *> supported_forms() {
    int n = 0;
    const op::ProjForm *forms = op::proj_forms(&n);
    std::vector<const op::ProjForm *> out;
    for (int i = 0; i < n; ++i)
        if (op::proj_form_supported(&forms[i])) out.push_back(&forms[i]);
    return out;
}

// The definition: sums over the window's binned area, 64-bit, then shifted.
void reference(const uint8_t *frame, ptrdiff_t stride, const ostrel_proj_layout_t &l, int32_t *buf) {
    const int b = l.bin;
    auto px = [&](int y, int x) { return frame[(l.y + y) * stride + l.x + x]; };
    for (uint32_t i = 0; i < l.rows; ++i) {
        uint64_t s = 0;
        for (int y = int(i) * b; y < int(i + 1) * b; ++y)
            for (int x = 0; x < int(l.cols) * b; ++x) s += px(y, x);
        buf[i] = int32_t(s >> l.shift);
    }
    for (uint32_t j = 0; j < l.cols; ++j) {
        uint64_t s = 0;
        for (int y = 0; y < int(l.rows) * b; ++y)
            for (int x = int(j) * b; x < int(j + 1) * b; ++x) s += px(y, x);
        buf[DIS_COL_OFFSET + j] = int32_t(s >> l.shift);
    }
}

struct PlaneCase {
    const char *name;
    int width, height, pad, bin;
    int win_x, win_y, win_w, win_h;  // win_w 0: the default layout
    bool bottom_up;
    int fill;  // -1 random, else a constant byte
};

TEST(Projections, EveryFormMatchesThePlainLoop) {
    const PlaneCase cases[] = {
        {"tiny", 1, 1, 0, 1, 0, 0, 0, 0, false, -1},
        {"odd_width_below_one_vector", 13, 7, 3, 1, 0, 0, 0, 0, false, -1},
        {"odd_sizes_with_tail", 333, 197, 5, 1, 0, 0, 0, 0, false, -1},
        {"one_vector_exactly", 32, 9, 0, 1, 0, 0, 0, 0, false, -1},
        {"bin_3_with_remainder", 100, 50, 1, 3, 0, 0, 0, 0, false, -1},
        {"bottom_up_stride", 161, 91, 7, 2, 0, 0, 0, 0, true, -1},
        {"white_tall_needs_flush", 97, 1021, 0, 1, 0, 0, 0, 0, false, 255},
        {"white_1080p_bin_2", 1920, 1080, 64, 2, 0, 0, 0, 0, false, 255},
        {"random_4k_width", 3840, 300, 0, 4, 0, 0, 0, 0, false, -1},
        {"central_window_1080p_full_res", 1920, 1080, 0, 1, 288, 28, 1344, 1024, false, -1},
        {"odd_window_unaligned_origin", 333, 197, 5, 3, 7, 11, 301, 170, false, -1},
        {"window_bottom_up", 161, 91, 7, 2, 5, 3, 150, 80, true, 255},
    };
    std::mt19937 rng(7);
    for (const PlaneCase &c : cases) {
        SCOPED_TRACE(c.name);
        const int stride = c.width + c.pad;
        std::vector<uint8_t> plane(size_t(stride) * c.height);
        for (auto &b : plane) b = c.fill < 0 ? uint8_t(rng()) : uint8_t(c.fill);
        const uint8_t *origin = plane.data();
        ptrdiff_t step = stride;
        if (c.bottom_up) {
            origin = plane.data() + size_t(stride) * (c.height - 1);
            step = -stride;
        }
        ostrel_proj_layout_t l{};
        const int rc = c.win_w ? ostrel_proj_plan_window(c.width, c.height, c.win_x, c.win_y, c.win_w,
                                                         c.win_h, c.bin, &l)
                               : ostrel_proj_plan(c.width, c.height, c.bin, &l);
        ASSERT_EQ(rc, OSTREL_PIPELINE_OK);
        std::vector<int32_t> want(DIS_PROJ_BUF_LEN, -7);
        reference(origin, step, l, want.data());
        // One byte more than asked for, so that the scratch can start at an
        // odd address.
        std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l) + 1, 0xA5);
        for (const op::ProjForm *f : supported_forms()) {
            SCOPED_TRACE(f->name);
            std::vector<int32_t> got(DIS_PROJ_BUF_LEN, -7);
            for (int frame = 0; frame < 2; ++frame)  // scratch reset between frames
                ASSERT_EQ(op::proj_compute_with(f, &l, origin, step, scratch.data() + 1, scratch.size() - 1,
                                                got.data()),
                          OSTREL_PIPELINE_OK);
            EXPECT_EQ(got, want);
        }
        std::vector<int32_t> got(DIS_PROJ_BUF_LEN, -7);
        ASSERT_EQ(ostrel_proj_compute(&l, origin, step, scratch.data(), scratch.size(), got.data()),
                  OSTREL_PIPELINE_OK);
        EXPECT_EQ(got, want) << "dispatcher's form " << ostrel_proj_form_name();
    }
}

TEST(Projections, WhitePlaneSumsAreExact) {
    // All 255: every row entry is bin * cols * bin * 255, every column entry
    // bin * rows * bin * 255 (no shift at this size).
    ostrel_proj_layout_t l{};
    ASSERT_EQ(ostrel_proj_plan(640, 480, 0, &l), OSTREL_PIPELINE_OK);
    ASSERT_EQ(l.shift, 0);
    std::vector<uint8_t> plane(640 * 480, 255);
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN, 0);
    std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l));
    ASSERT_EQ(ostrel_proj_compute(&l, plane.data(), 640, scratch.data(), scratch.size(), buf.data()),
              OSTREL_PIPELINE_OK);
    const int b = l.bin;
    EXPECT_EQ(buf[0], b * int(l.cols) * b * 255);
    EXPECT_EQ(buf[l.rows - 1], b * int(l.cols) * b * 255);
    EXPECT_EQ(buf[DIS_COL_OFFSET], b * int(l.rows) * b * 255);
    EXPECT_EQ(buf[DIS_COL_OFFSET + l.cols - 1], b * int(l.rows) * b * 255);
}

TEST(Projections, LayoutFitsTheStabiliser) {
    struct Row {
        const char *name;
        int w, h;
        int bin;
        uint32_t cols, rows;
    };
    const Row rows[] = {
        {"small", 320, 180, 1, 320, 180},   {"720p", 1280, 720, 2, 640, 360},
        {"1080p", 1920, 1080, 2, 960, 540}, {"portrait_1080p", 1080, 1920, 2, 540, 960},
        {"4k", 3840, 2160, 4, 960, 540},    {"odd", 1001, 333, 2, 500, 166},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ostrel_proj_layout_t l{};
        ASSERT_EQ(ostrel_proj_plan(r.w, r.h, 0, &l), OSTREL_PIPELINE_OK);
        EXPECT_EQ(l.bin, r.bin);
        EXPECT_EQ(l.cols, r.cols);
        EXPECT_EQ(l.rows, r.rows);
        EXPECT_EQ(l.x, 0);
        EXPECT_EQ(l.y, 0);
        EXPECT_LE(l.cols, DIS_MAX_COLS);
        EXPECT_LE(l.rows, DIS_MAX_ROWS);
    }
}

TEST(Projections, WindowSumsStayFarFrom32Bits) {
    // The shift search sums up to N/4 entries of absolute differences of one
    // axis; a row entry is at most bin * cols * bin * 255 before the shift,
    // a column entry bin * rows * bin * 255.
    for (auto wh : {std::pair<int, int>{3840, 2160}, {7680, 4320}, {1920, 1080}, {1344, 1024}}) {
        ostrel_proj_layout_t l{};
        ASSERT_EQ(ostrel_proj_plan(wh.first, wh.second, 0, &l), OSTREL_PIPELINE_OK);
        const uint64_t b2 = uint64_t(l.bin) * l.bin * 255;
        const uint64_t row_window = ((b2 * l.cols) >> l.shift) * (l.rows / 4);
        const uint64_t col_window = ((b2 * l.rows) >> l.shift) * (l.cols / 4);
        EXPECT_LT(row_window, uint64_t(1) << 29) << wh.first << "x" << wh.second;
        EXPECT_LT(col_window, uint64_t(1) << 29) << wh.first << "x" << wh.second;
    }
    ostrel_proj_layout_t l{};
    ASSERT_EQ(ostrel_proj_plan(7680, 4320, 0, &l), OSTREL_PIPELINE_OK);
    EXPECT_GT(l.shift, 0);
}

TEST(Projections, RefusesLayoutsBeyondTheLimits) {
    struct Row {
        const char *name;
        int w, h, x, y, ww, wh, bin;  // ww 0: ostrel_proj_plan
        int status;
    };
    const Row rows[] = {
        {"1920_columns_at_bin_1", 1920, 1080, 0, 0, 0, 0, 1, OSTREL_PIPELINE_E_INVALID},
        {"no_pixels", 0, 10, 0, 0, 0, 0, 0, OSTREL_PIPELINE_E_INVALID},
        {"negative_factor", 100, 100, 0, 0, 0, 0, -1, OSTREL_PIPELINE_E_INVALID},
        {"no_entry_left", 10, 10, 0, 0, 0, 0, 20, OSTREL_PIPELINE_E_INVALID},
        {"largest_window", 1920, 1080, 288, 28, 1344, 1024, 1, OSTREL_PIPELINE_OK},
        {"window_one_row_too_tall", 1920, 1080, 0, 0, 1344, 1025, 1, OSTREL_PIPELINE_E_INVALID},
        {"window_past_right_edge", 1920, 1080, 577, 0, 1344, 1024, 1, OSTREL_PIPELINE_E_INVALID},
        {"window_negative_origin", 1920, 1080, 0, -1, 1344, 1024, 1, OSTREL_PIPELINE_E_INVALID},
        {"window_empty", 100, 100, 10, 10, 0, 5, 1, OSTREL_PIPELINE_E_INVALID},
        {"window_factor_0", 100, 100, 0, 0, 50, 50, 0, OSTREL_PIPELINE_E_INVALID},
        // The default factor of frames past any camera's: one entry would
        // sum far more than 32 bits hold (and the factor's own rounding
        // must not overflow near INT32_MAX).
        {"default_factor_of_a_1e9_square", 1000000000, 1000000000, 0, 0, 0, 0, 0, OSTREL_PIPELINE_E_INVALID},
        {"default_factor_near_int32_max", INT32_MAX, 1080, 0, 0, 0, 0, 0, OSTREL_PIPELINE_E_INVALID},
        {"default_factor_of_int32_max_square", INT32_MAX, INT32_MAX, 0, 0, 0, 0, 0,
         OSTREL_PIPELINE_E_INVALID},
        // One entry of a 1x1 layout sums bin x bin pixels: 4104^2 x 255 is
        // the last below 2^32.
        {"factor_4104_sums_within_32_bits", 4104, 4104, 0, 0, 4104, 4104, 4104, OSTREL_PIPELINE_OK},
        {"factor_4105_sums_past_32_bits", 4105, 4105, 0, 0, 4105, 4105, 4105, OSTREL_PIPELINE_E_INVALID},
        {"factor_133_at_960_entries", 960 * 133, 540 * 133, 0, 0, 0, 0, 133, OSTREL_PIPELINE_E_INVALID},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        ostrel_proj_layout_t l{};
        l.bin = 77;  // left alone on refusal
        const bool window = r.ww != 0 || r.wh != 0;
        const int rc = window ? ostrel_proj_plan_window(r.w, r.h, r.x, r.y, r.ww, r.wh, r.bin, &l)
                              : ostrel_proj_plan(r.w, r.h, r.bin, &l);
        EXPECT_EQ(rc, r.status);
        if (rc != OSTREL_PIPELINE_OK) {
            EXPECT_EQ(l.bin, 77);
        }
    }
    EXPECT_EQ(ostrel_proj_plan(100, 100, 0, nullptr), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_proj_plan_window(100, 100, 0, 0, 10, 10, 1, nullptr), OSTREL_PIPELINE_E_NULL);
}

// Whatever planning gives, compute takes: over frame sizes from one pixel to
// INT32_MAX and factors from the default to INT32_MAX, every layout planned
// has a shift within 0..31 and is one compute accepts.
TEST(Projections, EveryPlannedLayoutIsOneComputeTakes) {
    const int32_t sizes[] = {1,      2,       539,     540,        541,           959,
                             960,    1920,    4105,    71280,      71281,         126720,
                             126721, 1000000, 1 << 24, 1000000000, INT32_MAX - 1, INT32_MAX};
    const int32_t bins[] = {0, 1, 2, 3, 132, 133, 4104, 4105, 1 << 20, INT32_MAX};
    int planned = 0;
    for (int32_t w : sizes)
        for (int32_t h : sizes)
            for (int32_t bin : bins) {
                ostrel_proj_layout_t l{};
                if (ostrel_proj_plan(w, h, bin, &l) != OSTREL_PIPELINE_OK) continue;
                ++planned;
                ASSERT_GE(l.shift, 0) << w << "x" << h << " bin " << bin;
                ASSERT_LE(l.shift, 31) << w << "x" << h << " bin " << bin;
                ASSERT_GT(ostrel_proj_scratch_bytes(&l), 0u)
                    << w << "x" << h << " bin " << bin << ": compute would refuse it";
            }
    EXPECT_GT(planned, 100);
    // The largest frames the header promises the default factor for.
    for (auto wh : {std::pair<int32_t, int32_t>{126720, 71280}, {71280, 126720}}) {
        ostrel_proj_layout_t l{};
        EXPECT_EQ(ostrel_proj_plan(wh.first, wh.second, 0, &l), OSTREL_PIPELINE_OK)
            << wh.first << "x" << wh.second;
    }
}

// The coarsest factor whose entries fit 32 bits sums a white plane exactly
// (a wrapped 32-bit sum would come out far smaller), and a layout made by
// hand one factor coarser is refused by compute as by planning.
TEST(Projections, CoarsestFactorSumsExactly) {
    const int32_t b = 4104;
    ostrel_proj_layout_t l{};
    ASSERT_EQ(ostrel_proj_plan_window(b, b, 0, 0, b, b, b, &l), OSTREL_PIPELINE_OK);
    ASSERT_EQ(l.cols, 1u);
    ASSERT_EQ(l.rows, 1u);
    std::vector<uint8_t> plane(size_t(b) * b, 255);
    std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l));
    std::vector<int32_t> buf(DIS_PROJ_BUF_LEN, -7);
    ASSERT_EQ(ostrel_proj_compute(&l, plane.data(), b, scratch.data(), scratch.size(), buf.data()),
              OSTREL_PIPELINE_OK);
    const uint64_t sum = uint64_t(b) * b * 255;
    ASSERT_LT(sum, uint64_t(1) << 32);
    EXPECT_EQ(buf[0], int32_t(sum >> l.shift));
    EXPECT_EQ(buf[DIS_COL_OFFSET], int32_t(sum >> l.shift));
    ostrel_proj_layout_t coarser = l;
    coarser.width = coarser.height = coarser.bin = b + 1;
    EXPECT_EQ(ostrel_proj_scratch_bytes(&coarser), 0u);
    EXPECT_EQ(ostrel_proj_compute(&coarser, plane.data(), b, scratch.data(), scratch.size(), buf.data()),
              OSTREL_PIPELINE_E_INVALID);
}

TEST(Projections, ComputeRefusesBadArgumentsAndLeavesTheBufferAlone) {
    ostrel_proj_layout_t good{};
    ASSERT_EQ(ostrel_proj_plan(64, 48, 0, &good), OSTREL_PIPELINE_OK);
    std::vector<uint8_t> plane(64 * 48, 9);
    std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&good));
    ostrel_proj_layout_t outside = good;
    outside.x = 1;  // the binned area now leaves the frame
    ostrel_proj_layout_t too_long = good;
    too_long.width = 4000;
    too_long.cols = DIS_MAX_COLS + 1;
    // A frame whose planned shift is above 0 (its sums would otherwise let
    // the stabiliser's window sums near 2^32): one bit less is refused, one
    // more taken (it only drops a low bit); 32 is no shift at all.
    ostrel_proj_layout_t big{};
    ASSERT_EQ(ostrel_proj_plan(7680, 4320, 0, &big), OSTREL_PIPELINE_OK);
    ASSERT_GT(big.shift, 0);
    ostrel_proj_layout_t under_shifted = big;
    --under_shifted.shift;
    ostrel_proj_layout_t over_shifted = good;
    over_shifted.shift = 32;
    ostrel_proj_layout_t negative_shift = good;
    negative_shift.shift = -1;
    struct Row {
        const char *name;
        const ostrel_proj_layout_t *layout;
        const uint8_t *frame;
        size_t scratch_bytes;
        int status;
    };
    const Row rows[] = {
        {"null_layout", nullptr, plane.data(), scratch.size(), OSTREL_PIPELINE_E_NULL},
        {"null_frame", &good, nullptr, scratch.size(), OSTREL_PIPELINE_E_NULL},
        {"window_leaves_frame", &outside, plane.data(), scratch.size(), OSTREL_PIPELINE_E_INVALID},
        {"beyond_the_limits", &too_long, plane.data(), scratch.size(), OSTREL_PIPELINE_E_INVALID},
        {"shift_below_planned", &under_shifted, plane.data(), scratch.size(), OSTREL_PIPELINE_E_INVALID},
        {"shift_32", &over_shifted, plane.data(), scratch.size(), OSTREL_PIPELINE_E_INVALID},
        {"shift_negative", &negative_shift, plane.data(), scratch.size(), OSTREL_PIPELINE_E_INVALID},
        {"scratch_one_byte_short", &good, plane.data(), scratch.size() - 1, OSTREL_PIPELINE_E_NO_MEMORY},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<int32_t> buf(DIS_PROJ_BUF_LEN, -7);
        EXPECT_EQ(ostrel_proj_compute(r.layout, r.frame, 64, scratch.data(), r.scratch_bytes, buf.data()),
                  r.status);
        EXPECT_EQ(buf, std::vector<int32_t>(DIS_PROJ_BUF_LEN, -7));
    }
    EXPECT_EQ(ostrel_proj_scratch_bytes(nullptr), 0u);
    EXPECT_EQ(ostrel_proj_scratch_bytes(&outside), 0u);
    EXPECT_EQ(ostrel_proj_scratch_bytes(&under_shifted), 0u);
    // A shift above the planned one is taken, and drops the low bits.
    ostrel_proj_layout_t one_more = good;
    ++one_more.shift;
    std::vector<int32_t> planned(DIS_PROJ_BUF_LEN, 0), shifted(DIS_PROJ_BUF_LEN, 0);
    ASSERT_EQ(ostrel_proj_compute(&good, plane.data(), 64, scratch.data(), scratch.size(), planned.data()),
              OSTREL_PIPELINE_OK);
    ASSERT_EQ(ostrel_proj_compute(&one_more, plane.data(), 64, scratch.data(), scratch.size(),
                                  shifted.data()),
              OSTREL_PIPELINE_OK);
    EXPECT_EQ(shifted[0], planned[0] >> 1);
    EXPECT_EQ(shifted[DIS_COL_OFFSET], planned[DIS_COL_OFFSET] >> 1);
    EXPECT_EQ(ostrel_proj_compute(&good, plane.data(), 64, nullptr, 0, nullptr), OSTREL_PIPELINE_E_NULL);
}

}  // namespace

// The fine layout is the session's, and refuses what no layout serves.
TEST(Projections, FineLayoutIsTheSessionsAndRefusesFramesNoLayoutServes) {
    ostrel_proj_layout_t l{};
    ASSERT_EQ(ostrel_proj_plan_fine(1920, 1080, &l), OSTREL_PIPELINE_OK);
    EXPECT_EQ(l.x, 288);
    EXPECT_EQ(l.y, 28);
    EXPECT_EQ(l.bin, 1);
    EXPECT_EQ(l.cols, 1344u);
    EXPECT_EQ(l.rows, 1024u);
    EXPECT_EQ(ostrel_proj_plan_fine(1280, 720, nullptr), OSTREL_PIPELINE_E_NULL);
    const ostrel_proj_layout_t before = l;
    EXPECT_EQ(ostrel_proj_plan_fine(0, 720, &l), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(ostrel_proj_plan_fine(INT32_MAX, INT32_MAX, &l), OSTREL_PIPELINE_E_INVALID);
    EXPECT_EQ(l.cols, before.cols);
}
