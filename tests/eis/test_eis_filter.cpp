// Q16 arithmetic, the per-frame helpers and the per-axis bias filter.
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "eis/eis_internal.h"
#include "eis/eis_q16.h"
#include "ostrel/eis.h"

using namespace ostrel;

namespace {

// The expected values follow (a * b + 32768) >> 16 on a 64-bit product with a flooring shift. That
// is why -0.5 goes up to 0: -32768 + 32768 = 0. For -3 the sum is -98304 + 32768 = -65536, which
// shifts to -1.
TEST(EisQ16, ProductRoundsHalvesUpAndKeepsLow32Bits) {
    struct Row {
        int32_t a, b, want;
    } rows[] = {
        {1, 32768, 1},  // +0.5 unit rounds up
        {-1, 32768, 0},  // -0.5 unit rounds up too
        {-3, 32768, -1},  // -1.5 -> -1
        {3, 32768, 2},  // 1.5 -> 2
        {65536, 65536, 65536},  // 1.0 * 1.0
        {98304, 98304, 147456},
        {INT32_MAX, INT32_MAX, -65536},  // low 32 bits of a 47-bit result
        {INT32_MIN, INT32_MIN, 0},
        {INT32_MIN, 65536, INT32_MIN},
    };
    for (const auto &r : rows) EXPECT_EQ(eis_q16_mul(r.a, r.b), r.want) << r.a << " * " << r.b;
}

// The numerator is a * 65536 + b / 2, with b / 2 keeping the sign of b. For 2 / 3 that is (131072
// + 1) / 3 = 43691. For -1 / 2 it is (-65536 + 1) / 2, cut to -32767, so negative quotients are
// not rounded to nearest. A zero divisor gives -1 whatever the numerator, 0 included.
TEST(EisQ16, QuotientTruncatesAndMapsZeroDivisorToMinusOne) {
    struct Row {
        int32_t a, b, want;
    } rows[] = {
        {1, 3, 21845},    {2, 3, 43691},  // + b/2 rounds to nearest
        {-1, 2, -32767},  {1, -2, -32767},  // b/2 and the quotient truncate toward zero
        {-7, -3, 152917}, {65536, 131072, 32768}, {5, 0, -1},
        {0, 0, -1},       {INT32_MIN, 1, 0},  // low 32 bits of -2^47
    };
    for (const auto &r : rows) EXPECT_EQ(eis_q16_div(r.a, r.b), r.want) << r.a << " / " << r.b;
}

// Two roundings follow each other: angle to Q16 degrees, then degrees times gain. Angle 1 becomes
// 57 degree units, and 57 * 2642720 / 65536 = 2298.51 gives 2299. In the saturated row, 37529 *
// (2^63 - 1) keeps 2^63 - 37529 in 64 bits; adding 32768 and shifting by 16 leaves 2^47 - 1, whose
// low 32 bits read as -1.
TEST(EisFrameHelpers, AngleToPixels) {
    struct Row {
        int32_t angle;
        float gain;
        int32_t want;
    } rows[] = {
        {655, 2642720.0f, 1513346},  // 0.01 rad: 37529 Q16 degrees, about 23.09 pixels
        {-655, 2642720.0f, -1513306},  // -37528 degrees: the pi division is not symmetric
        {1, 2642720.0f, 2299},
        {0, 2642720.0f, 0},
        {655, 0.0f, 0},
        {INT32_MAX, 2642720.0f, -843565847},  // wraps, never traps
        {655, 1e30f, -1},  // the gain saturates at INT64_MAX; the product wraps
    };
    for (const auto &r : rows) EXPECT_EQ(eis_angle_to_q16_pixels(r.angle, r.gain), r.want) << r.angle;
}

// Below half the margin the old alpha decays, 6553 * 0.9 = 5898, but not under 655. From half the
// margin on, alpha is ignored and the result is (|offset| - margin / 2) / margin in Q16. Half is
// an integer division: offset 10 with margin 9 gives (10 - 4) / 9 = 43691. A zero margin reaches
// the zero divisor, hence -1.
TEST(EisFrameHelpers, SmoothingCoefficient) {
    struct Row {
        const char *name;
        int32_t prev_offset, margin, alpha, want;
    } rows[] = {
        {"decays by 0.9", 0, 8, 6553, 5898},
        {"decay below 655.36 hits the floor", 0, 8, 700, 655},
        {"656 is above the floor", 0, 8, 729, 656},
        {"just inside half the margin", 3, 8, 6553, 5898},
        {"exactly half the margin", 4, 8, 6553, 0},
        {"negative side, half", -4, 8, 6553, 0},
        {"full margin", 8, 8, 6553, 32768},
        {"odd margin, one beyond", 10, 9, 6553, 43691},
        {"zero margin", 0, 0, 6553, -1},
        {"foreign INT32_MIN offset saturates", INT32_MIN, 8, 6553, 268402688},
    };
    for (const auto &r : rows) EXPECT_EQ(eis_next_alpha(r.prev_offset, r.margin, r.alpha), r.want) << r.name;
}

// The order is negate and round, clamp, then make even by moving odd values up. Because evening
// comes last, an odd margin can be exceeded by one: margin 5 yields 6, and 32767 yields 32768. On
// the negative side the same step moves inward, from -5 to -4.
TEST(EisFrameHelpers, OffsetRoundingClampingAndEvenness) {
    struct Row {
        const char *name;
        int32_t jitter, margin, want;
    } rows[] = {
        {"+2.5 px rounds to -3, then even -2", 163840, 10, -2},
        {"-2.5 px rounds to 3, then even 4", -163840, 10, 4},
        {"odd margin: -5.3 px gives 5, then 6", -347341, 5, 6},
        {"+0.5 px", 32768, 10, 0},
        {"-0.5 px", -32768, 10, 2},
        {"just under 1.5 px", 98303, 10, 0},
        {"zero", 0, 10, 0},
        {"clamped at -margin", 100 * 65536, 6, -6},
        {"clamped at odd -margin, then even", 100 * 65536, 5, -4},
        {"clamped at +margin", -100 * 65536, 6, 6},
        {"zero margin", -100 * 65536, 0, 0},
        {"largest margin, largest jitter", INT32_MIN, 32767, 32768},
        // Single-precision conversion first: 301.5 px minus one unit becomes 301.5.
        {"float rounding before the half", 19759103, 1000, -302},
    };
    for (const auto &r : rows) EXPECT_EQ(eis_offset_from_jitter(r.jitter, r.margin), r.want) << r.name;
}

// A context past the warm-up whose x histories the row chooses.
enum Window { kFlat, kRising, kFalling };

eis_context_t filtering_context(Window w) {
    eis_context_t ctx;
    memset(&ctx, 0, sizeof ctx);
    const eis_config_t cfg = {192, 108, 1920, 1080};
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void.
    EXPECT_EQ(eis_init(&cfg, &ctx), 0);
    ctx.frame_count = 16;
    for (int i = 0; i < EIS_HISTORY_LEN; ++i) {
        ctx.meas_hist[i][0] = w == kFlat ? 3 : i;
        // Both ramps are linear in i, so against a rising meas_hist the correlation is exactly +1
        // or -1. The constant 17 shifts the mean only and must not affect it.
        ctx.corr_hist[i][0] = w == kFalling ? -i * 65536 : i * 65536 + 17;
        ctx.meas_hist[i][1] = ctx.corr_hist[i][1] = 0;
    }
    return ctx;
}

// Marks a result the row leaves unchecked, so no row can use INT32_MIN as a real expectation.
constexpr int32_t kAny = INT32_MIN;

// R runs from 200.0 at correlation +1 through 600.0 at 0 to 1000.0 at -1. In the first row K =
// 65601 / 39387201 = 109 in Q16, the state moves by 109 for z = 1.0, and P = (65536 - 109) * 65601
// / 65536 = 65492.
TEST(EisBiasFilter, UpdateTable) {
    struct Row {
        const char *name;
        Window window;
        int32_t bias0, state0, pix, m;
        bool runs;
        int32_t want_r, want_state, want_p, want_bias;
    } rows[] = {
        // Defaults, uncorrelated window (S_mm 0), z = 1.0 pixel: R 600.0,
        // P_pred 65601, S 39387201, K 109.
        {"first filtered frame", kFlat, 0, 0, 65536, 0, true, 39321600, 109, 65492, 109},
        {"moving together: R 200", kRising, 0, 0, 65536, 0, true, 13107200, kAny, kAny, kAny},
        {"moving opposite: R 1000", kFalling, 0, 0, 65536, 0, true, 65536000, kAny, kAny, kAny},
        {"difference of 10.0 px fails", kFlat, 0, 0, 0, 10, false, 0, 0, 0, 0},
        {"difference of -10.0 px fails", kFlat, 0, 0, 655360, 0, false, 0, 0, 0, 0},
        {"difference one unit below 10 px runs", kFlat, 0, 0, 1, 10, true, 39321600, kAny, kAny, kAny},
        {"bias of 25.0 px fails", kFlat, 1638400, 0, 0, 0, false, 0, 0, 0, 0},
        {"bias of -25.0 px fails", kFlat, -1638400, 0, 0, 0, false, 0, 0, 0, 0},
        {"bias one unit inside -25 px runs", kFlat, -1638399, 0, 0, 0, true, 39321600, 0, kAny, 0},
        // z equal to the state leaves it where it is: adoption is one-sided.
        {"4 px estimate is not adopted", kFlat, 12345, 262144, 262144, 0, true, kAny, 262144, kAny, 12345},
        {"3.0 px is not adopted", kFlat, 12345, 196608, 196608, 0, true, kAny, 196608, kAny, 12345},
        {"just under 3 px is adopted", kFlat, 12345, 196607, 196607, 0, true, kAny, 196607, kAny, 196607},
        {"-5 px is adopted", kFlat, 12345, -327680, -327680, 0, true, kAny, -327680, kAny, -327680},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        eis_context_t ctx = filtering_context(r.window);
        ctx.bias_x = r.bias0;
        ctx.kalman_x.state = r.state0;
        // A marker no row produces, so a rejected update that still stored its measurement would
        // show up in the comparison below.
        ctx.kalman_x.measurement = 777;
        const eis_context_t before = ctx;
        eis_bias_update(&ctx, kEisAxisX, r.pix, r.m);
        EXPECT_EQ(memcmp(&ctx.kalman_y, &before.kalman_y, sizeof ctx.kalman_y), 0);
        EXPECT_EQ(ctx.bias_y, before.bias_y);
        if (!r.runs) {
            // A failed gate must leave the whole context as it was; the want_ columns of such rows
            // are placeholders and are not read.
            EXPECT_EQ(memcmp(&ctx, &before, sizeof ctx), 0);
            continue;
        }
        // pix is Q16 but m is whole pixels, so m is scaled before the subtraction.
        EXPECT_EQ(ctx.kalman_x.measurement, r.pix - r.m * 65536);
        if (r.want_r != kAny) {
            EXPECT_EQ(ctx.kalman_x.meas_noise, r.want_r);
        }
        if (r.want_state != kAny) {
            EXPECT_EQ(ctx.kalman_x.state, r.want_state);
        }
        if (r.want_p != kAny) {
            EXPECT_EQ(ctx.kalman_x.error_cov, r.want_p);
        }
        if (r.want_bias != kAny) {
            EXPECT_EQ(ctx.bias_x, r.want_bias);
        }
        EXPECT_EQ(ctx.kalman_x.transition, 65536);
        EXPECT_EQ(ctx.kalman_x.control_gain, 0);
    }
}

// The two axes get different windows on purpose: reading the x history by mistake would give R
// 200.0 instead of 600.0, and the state would no longer be 109.
TEST(EisBiasFilter, YAxisUsesItsOwnBlockAndHistory) {
    eis_context_t ctx = filtering_context(kRising);  // x correlated, y flat
    const eis_context_t before = ctx;
    eis_bias_update(&ctx, kEisAxisY, 65536, 0);
    EXPECT_EQ(memcmp(&ctx.kalman_x, &before.kalman_x, sizeof ctx.kalman_x), 0);
    EXPECT_EQ(ctx.kalman_y.meas_noise, 39321600);  // y window has zero variance
    EXPECT_EQ(ctx.kalman_y.state, 109);
    EXPECT_EQ(ctx.bias_y, 109);
    EXPECT_EQ(ctx.bias_x, 0);
}

}  // namespace
