// The exact-arithmetic helpers every family builds on.
#include <gtest/gtest.h>
#include <stdint.h>

#include <cmath>
#include <limits>

#include "internal/ostrel_arith.h"

using namespace ostrel;

namespace {

// Pins the integer and fixed-point helpers at the ends of their ranges, where plain C++ signed
// overflow or an out-of-range float cast would be undefined. Tables or single checks give each
// helper exact expected values, so a change in wrapping, rounding direction or saturation shows as
// a failure. The tests share no state and can run in any order.
struct Bin32 {
    const char *name;
    int32_t a, b, add, sub, mul;
};

TEST(Arith, Wrapping32) {
    const Bin32 cases[] = {
        {"small", 3, 4, 7, -1, 12},
        {"max+1", INT32_MAX, 1, INT32_MIN, INT32_MAX - 1, INT32_MAX},
        {"min-1", INT32_MIN, -1, INT32_MAX, INT32_MIN + 1, INT32_MIN},
        {"min*min", INT32_MIN, INT32_MIN, 0, 0, 0},
        {"65536^2", 65536, 65536, 131072, 0, 0},
        {"mul wraps sign", 0x10000, 0x8000, 0x18000, 0x8000, INT32_MIN},
        {"neg operands", -7, -9, -16, 2, 63},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wrap_add(c.a, c.b), c.add);
        EXPECT_EQ(wrap_sub(c.a, c.b), c.sub);
        EXPECT_EQ(wrap_mul(c.a, c.b), c.mul);
    }
    // 2^31 has no int32_t value, so negation wraps back to INT32_MIN; wrap_abs can therefore
    // return a negative number.
    EXPECT_EQ(wrap_neg(INT32_MIN), INT32_MIN);
    EXPECT_EQ(wrap_neg(5), -5);
    EXPECT_EQ(wrap_abs(INT32_MIN), INT32_MIN);
    EXPECT_EQ(wrap_abs(-5), 5);
    // Bit 32 is dropped and the remaining 0x80000000 is read as signed.
    EXPECT_EQ(low32(0x1'8000'0000ll), INT32_MIN);
    EXPECT_EQ(low32(-1ll), -1);
}

TEST(Arith, Wrapping64) {
    EXPECT_EQ(wrap_add64(INT64_MAX, 1), INT64_MIN);
    EXPECT_EQ(wrap_sub64(INT64_MIN, 1), INT64_MAX);
    EXPECT_EQ(wrap_mul64(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(wrap_mul64(1ll << 40, 1ll << 30), 0);  // 2^70 wraps to 0
    EXPECT_EQ(wrap_mul64(-3, 5), -15);
}

TEST(Arith, ShiftsRoundTowardMinusInfinity) {
    struct Row {
        int32_t v;
        unsigned n;
        int32_t want;
    } rows[] = {{-3, 2, -1},      {3, 2, 0},           {-1, 16, -1},       {-65536, 16, -1},
                {-65537, 16, -2}, {INT32_MIN, 31, -1}, {INT32_MAX, 31, 0}, {-8, 0, -8}};
    // Flooring differs from division for negatives: -3 / 4 gives 0, but -3 shifted by 2 gives -1.
    for (const auto &r : rows) EXPECT_EQ(asr32(r.v, r.n), r.want) << r.v << " >> " << r.n;
    EXPECT_EQ(asr64(-(1ll << 40) - 1, 16), -(1ll << 24) - 1);
    EXPECT_EQ(asr64(INT64_MIN, 63), -1);
    // The bits become 0xFFFF0000, which is -65536.
    EXPECT_EQ(shl32(-1, 16), -65536);
    EXPECT_EQ(shl32(0x8000, 16), INT32_MIN);
    EXPECT_EQ(shl64(-1, 16), -65536);
}

TEST(Arith, SaturatingTruncation) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char *name;
        double v;
        int32_t want;
    } rows[] = {{"trunc pos", 163.99, 163},        {"trunc neg", -163.99, -163},
                {"max", 2147483647.0, INT32_MAX},  {"above max", 2147483647.5, INT32_MAX},
                {"min", -2147483648.0, INT32_MIN}, {"below min", -2147483649.0, INT32_MIN},
                {"inf", inf, INT32_MAX},           {"-inf", -inf, INT32_MIN},
                {"nan is zero", nan, 0},           {"-0.9", -0.9, 0}};
    for (const auto &r : rows) EXPECT_EQ(sat_f64_to_i32(r.v), r.want) << r.name;

    // Below 2^24 a float holds whole numbers exactly, so nothing may be lost here.
    EXPECT_EQ(sat_f32_to_i64(2642720.0f), 2642720);
    EXPECT_EQ(sat_f32_to_i64(-2.75f), -2);
    EXPECT_EQ(sat_f32_to_i64(1e30f), INT64_MAX);
    EXPECT_EQ(sat_f32_to_i64(-1e30f), INT64_MIN);
    EXPECT_EQ(sat_f32_to_i64(std::nanf("")), 0);
    EXPECT_EQ(sat_f64_to_i64(9223372036854775807.0), INT64_MAX);  // rounds to 2^63
    // The product is about 65529.45, and the fraction is cut, not rounded.
    EXPECT_EQ(sat_f32_to_i32(65536.0f * 0.9999f), 65529);
}

TEST(Arith, DivisionNeverTraps) {
    // The true quotient, 2^63, does not fit and wraps; a bare division instruction traps on this
    // on x86.
    EXPECT_EQ(div64(INT64_MIN, -1), INT64_MIN);
    EXPECT_EQ(div64(7, 0), 0);
    // Division truncates toward zero, -3.5 to -3, whereas asr64(-7, 1) would floor to -4.
    EXPECT_EQ(div64(-7, 2), -3);
    EXPECT_EQ(div32(INT32_MIN, -1), INT32_MIN);
    EXPECT_EQ(div32(-7, 2), -3);
}

TEST(Arith, Q16Constants) {
    EXPECT_EQ(kQ16One, 1 << kQ16Shift);
    // Doubling the half, instead of halving the one, would expose a bit lost to integer division.
    EXPECT_EQ(kQ16Half * 2, kQ16One);
}

}  // namespace
