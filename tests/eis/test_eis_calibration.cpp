// The matrix toolkit and the pixels-per-degree calibration: exact
// single-precision results, and no leak on any allocation failure.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include "eis/eis_matrix.h"
#include "ostrel/eis.h"
#include "platform.h"

using namespace ostrel;

namespace {

// A matrix backed by test-owned storage (no heap), up to 3 x 4.
struct Local {
    float cells[3][4];
    float *rows[3];
    eis_matrix_t m;
    Local(int32_t r, int32_t c, const float *values = nullptr) {
        for (int i = 0; i < 3; ++i) rows[i] = cells[i];
        m = {rows, r, c};
        for (auto &row : cells)
            for (float &v : row) v = -99.0f;
        if (values) eis_matrix_fill(&m, values);
    }
};

float bits_to_float(uint32_t u) {
    float f;
    memcpy(&f, &u, sizeof f);
    return f;
}

TEST(EisMatrix, MultiplyRoundsEveryProductAndPartialSumInAscendingOrder) {
    // Products: (1 + 2^-12)^2 rounds to 1 + 2^-11 in single precision, so the
    // dot product below is exactly 0; kept in double (or fused) it is 2^-24.
    const float e = bits_to_float(0x3F800800u);  // 1 + 2^-12
    const float a_vals[] = {e, -(1.0f + 1.0f / 2048.0f), 0.0f};
    const float b_vals[] = {e, 1.0f, 0.0f};
    Local a(1, 3, a_vals), b(3, 1, b_vals), r(1, 1);
    ASSERT_EQ(eis_matrix_multiply(a.m, b.m, &r.m), 0);
    EXPECT_EQ(r.cells[0][0], 0.0f);

    // Ascending k: 1e8 - 1e8 + 1 is 1; any other order loses the 1.
    const float c_vals[] = {1e8f, -1e8f, 1.0f};
    const float ones[] = {1.0f, 1.0f, 1.0f};
    Local c(1, 3, c_vals), o(3, 1, ones), s(3, 3);
    s.m.rows = 7;  // the product sets the result's size
    ASSERT_EQ(eis_matrix_multiply(c.m, o.m, &s.m), 0);
    EXPECT_EQ(s.cells[0][0], 1.0f);
    EXPECT_EQ(s.m.rows, 1);
    EXPECT_EQ(s.m.cols, 1);
    EXPECT_EQ(s.cells[0][1], -99.0f);
}

TEST(EisMatrix, SizeMismatchWritesNothing) {
    Local a(2, 3), b(2, 3), c(3, 2), d(1, 3), r(3, 3);
    struct Row {
        const char *name;
        int32_t (*op)(eis_matrix_t, eis_matrix_t, eis_matrix_t *);
        eis_matrix_t lhs, rhs;
    } rows[] = {
        {"multiply 2x3 * 2x3", eis_matrix_multiply, a.m, b.m},
        {"subtract 2x3 - 3x2", eis_matrix_subtract, a.m, c.m},
        {"elementwise 3x2 .* 2x3", eis_matrix_mul_elementwise, c.m, a.m},
        {"subtract rows differ", eis_matrix_subtract, d.m, a.m},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.op(row.lhs, row.rhs, &r.m), 5);
        EXPECT_EQ(r.m.rows, 3);
        EXPECT_EQ(r.m.cols, 3);
        for (auto &line : r.cells)
            for (float v : line) EXPECT_EQ(v, -99.0f);
    }
    // Matching sizes: over a's size only, result's size fields untouched.
    const float av[] = {1, 2, 3, 4, 5, 6}, bv[] = {0.5f, 1, 1.5f, 2, 2.5f, 3};
    Local x(2, 3, av), y(2, 3, bv);
    EXPECT_EQ(eis_matrix_subtract(x.m, y.m, &r.m), 0);
    EXPECT_EQ(r.cells[1][2], 3.0f);
    EXPECT_EQ(eis_matrix_mul_elementwise(x.m, y.m, &r.m), 0);
    EXPECT_EQ(r.cells[1][2], 18.0f);
    EXPECT_EQ(r.cells[2][0], -99.0f);
    EXPECT_EQ(r.m.rows, 3);
}

TEST(EisMatrix, RotationAboutOneAxisIsExact) {
    const float a = 0.3f;
    const float c = static_cast<float>(cos(static_cast<double>(a)));
    const float s = static_cast<float>(sin(static_cast<double>(a)));
    struct Row {
        const char *name;
        float a, b;
        float want[9];
    } rows[] = {
        {"about x", a, 0.0f, {1, 0, 0, 0, c, -s, 0, s, c}},
        {"about y", 0.0f, a, {c, 0, s, 0, 1, 0, -s, 0, c}},
        {"none", 0.0f, 0.0f, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Local r(3, 3);
        ASSERT_EQ(eis_rotation_matrix(&r.m, row.a, row.b), 0);
        for (int i = 0; i < 9; ++i) EXPECT_EQ(r.cells[i / 3][i % 3], row.want[i]) << i;
    }
}

// Reference: gain = f * sin(1 degree) * 65536 with f from the full width.
double approx_gain(int width, int margin_x) {
    const int q = margin_x * 200 / width;
    const double full = width + width * q / 100.0;
    return full * 0.5 / 0.49858295846581185 * sin(3.1416 / 180.0) * 65536.0;
}

TEST(EisCalibration, GainsOfKnownGeometries) {
    struct Row {
        const char *name;
        int32_t width, height, margin_x;
        float exact;  // 0: only close to the pinhole reference
    } rows[] = {
        {"1080p, margin 192", 1920, 1080, 192, 2642720.0f},
        {"1080p, margin 0", 1920, 1080, 0, 2202268.0f},
        {"odd 1921x1081", 1921, 1081, 0, 0},
        {"720p, margin 64", 1280, 720, 64, 0},
        {"margin beyond half the width", 640, 480, 400, 0},
        {"tiny 1x1", 1, 1, 0, 0},
        {"widest", 65535, 65535, 32767, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        float gx = -1.0f, gy = -1.0f;
        ASSERT_EQ(eis_calibrate_gains(row.width, row.height, row.margin_x, &gx, &gy), 0);
        EXPECT_GT(gx, 0.0f);
        EXPECT_GT(gy, 0.0f);
        if (row.exact != 0) {
            EXPECT_EQ(gx, row.exact);
            EXPECT_EQ(gy, row.exact);
        }
        const double ref = approx_gain(row.width, row.margin_x);
        EXPECT_NEAR(gx, ref, ref * 1e-5);
        EXPECT_NEAR(gy, ref, ref * 2e-4);  // corner terms cancel only roughly in float
    }
}

TEST(EisCalibration, MarginPercentageIsTruncated) {
    // 96, 100 and 105 pixels on 1920 are all 10 per cent; 106 is 11.
    float g96x, g96y, g100x, g100y, g105x, g105y, g106x, g106y;
    ASSERT_EQ(eis_calibrate_gains(1920, 1080, 96, &g96x, &g96y), 0);
    ASSERT_EQ(eis_calibrate_gains(1920, 1080, 100, &g100x, &g100y), 0);
    ASSERT_EQ(eis_calibrate_gains(1920, 1080, 105, &g105x, &g105y), 0);
    ASSERT_EQ(eis_calibrate_gains(1920, 1080, 106, &g106x, &g106y), 0);
    EXPECT_EQ(g96x, g100x);
    EXPECT_EQ(g96y, g100y);
    EXPECT_EQ(g105x, g100x);
    EXPECT_GT(g106x, g100x);
}

#if defined(OSTREL_FAULT_INJECTION)
// Fails the k-th allocation, k = 0, 1, ... until the run succeeds; every
// failing run must report 2, release everything and leave the outputs alone.
TEST(EisCalibration, EveryAllocationFailureReleasesEverything) {
    const long base = test_heap_outstanding();
    int failures = 0;
    for (int k = 0;; ++k) {
        SCOPED_TRACE(k);
        ASSERT_LT(k, 1000);
        float gx = -7.0f, gy = -7.0f;
        test_fail_alloc_at(k);
        const int32_t status = eis_calibrate_gains(1920, 1080, 192, &gx, &gy);
        const long calls = test_heap_alloc_calls();
        test_fail_alloc_at(-1);
        EXPECT_EQ(test_heap_outstanding(), base);
        if (status == 0) {
            EXPECT_EQ(calls, k);  // the first k that succeeds is one past the last allocation
            EXPECT_EQ(gx, 2642720.0f);
            break;
        }
        ++failures;
        EXPECT_EQ(status, 2);
        EXPECT_EQ(gx, -7.0f);
        EXPECT_EQ(gy, -7.0f);
    }
    // Six matrices of the calibration and four in each of two rotation
    // builds, a pointer array plus three rows each.
    EXPECT_EQ(failures, (6 + 4 + 4) * 4);
}

TEST(EisCalibration, MatrixAllocFailureLeavesNoHalfBuiltMatrix) {
    const long base = test_heap_outstanding();
    for (int k = 0; k <= 3; ++k) {
        SCOPED_TRACE(k);
        float *stale[1] = {nullptr};
        eis_matrix_t m = {stale, 3, 4};
        test_fail_alloc_at(k);
        EXPECT_EQ(eis_matrix_alloc(&m), 2);
        test_fail_alloc_at(-1);
        EXPECT_EQ(m.data, nullptr);
        EXPECT_EQ(test_heap_outstanding(), base);
    }
    eis_matrix_t bad = {nullptr, -1, 4};
    EXPECT_EQ(eis_matrix_alloc(&bad), 2);
    EXPECT_EQ(bad.data, nullptr);
    eis_matrix_t m = {nullptr, 3, 4};
    ASSERT_EQ(eis_matrix_alloc(&m), 0);
    eis_matrix_free(&m);
    EXPECT_EQ(test_heap_outstanding(), base);
}

TEST(EisCalibration, RotationFailureLeavesResultUnwritten) {
    const long base = test_heap_outstanding();
    for (int k = 0; k < 16; ++k) {
        SCOPED_TRACE(k);
        Local r(3, 3);
        test_fail_alloc_at(k);
        EXPECT_EQ(eis_rotation_matrix(&r.m, 0.5f, 0.25f), 2);
        test_fail_alloc_at(-1);
        EXPECT_EQ(test_heap_outstanding(), base);
        for (auto &line : r.cells)
            for (float v : line) EXPECT_EQ(v, -99.0f);
    }
}

TEST(EisCalibration, InitReportsOutOfMemoryWithDefaultsInPlace) {
    const long base = test_heap_outstanding();
    const eis_config_t cfg = {192, 108, 1920, 1080};
    for (int k : {0, 13, 30, 55}) {
        SCOPED_TRACE(k);
        eis_context_t ctx;
        memset(&ctx, 0x5A, sizeof ctx);
        test_fail_alloc_at(k);
        EXPECT_EQ(eis_init(&cfg, &ctx), 2);
        test_fail_alloc_at(-1);
        EXPECT_EQ(test_heap_outstanding(), base);
        EXPECT_EQ(ctx.frame_count, 0u);
        EXPECT_EQ(ctx.alpha_x, 6553);
        EXPECT_EQ(ctx.kalman_y.meas_noise, 13107200);
        EXPECT_EQ(ctx.margin_y, 108);
        EXPECT_EQ(ctx.gain_x, 0.0f);
        EXPECT_EQ(ctx.gain_y, 0.0f);
    }
}
#endif

}  // namespace
