// Motion estimation over a run of gyro samples: edge interpolation, trapezoid
// integration, the orientation quaternion with its pan filter, deviations.
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gyro_motion/gyro_motion_internal.h"
#include "ostrel/gyro_motion.h"

namespace {

using Samples = std::vector<gyro_sample_t>;

gyro_sample_t smp(uint64_t t, int32_t x, int32_t y = 0, int32_t z = 0) {
    gyro_sample_t s;
    s.rate[0] = x;
    s.rate[1] = y;
    s.rate[2] = z;
    s.timestamp = t;
    return s;
}

gyro_data_t data_of(Samples &run) {
    gyro_data_t d;
    d.count = static_cast<uint32_t>(run.size());
    d.samples = run.empty() ? nullptr : run.data();
    return d;
}

// Samples every period_us from t0, all with the same rates.
Samples constant_run(uint32_t n, uint64_t t0, uint64_t period_us, int32_t x, int32_t y = 0) {
    Samples r;
    for (uint32_t i = 0; i < n; ++i) r.push_back(smp(t0 + i * period_us, x, y));
    return r;
}

// Out of order: the middle step runs backward in time (2 s -> 1 s) and carries
// all of the motion; the forward steps have rates that cancel. A backward step
// must add nothing, where its unsigned duration would be some 584000 years.
Samples backward_middle_step() {
    return {smp(0, -(1 << 20)), smp(2000000, 1 << 20), smp(1000000, 1 << 20), smp(3000000, -(1 << 20))};
}

gyro_vec3_t pan_now() {
    gyro_vec3_t p = {INT32_MIN, INT32_MIN, INT32_MIN};
    EXPECT_EQ(get_last_pan(0, &p), 0);
    return p;
}

#define EXPECT_VEC3(v, ex, ey, ez) \
    do {                           \
        EXPECT_EQ((v).x, ex);      \
        EXPECT_EQ((v).y, ey);      \
        EXPECT_EQ((v).z, ez);      \
    } while (0)

// ---------------------------------------------------------------------------
// Edge interpolation

TEST(InterpolateGyroRate, LineThroughTwoPoints) {
    struct Case {
        const char *name;
        uint64_t t1;
        int32_t v1;
        uint64_t t2;
        int32_t v2;
        uint64_t target;
        int32_t want;
    } cases[] = {
        {"middle", 1000, 0, 3000, 100, 2000, 50},
        {"at first point", 1000, 0, 3000, 100, 1000, 0},
        {"at second point", 1000, 0, 3000, 100, 3000, 100},
        {"extended backward", 1000, 0, 3000, 100, 500, -25},
        {"extended forward", 1000, 0, 3000, 100, 5000, 200},
        {"points given later first", 3000, 100, 1000, 0, 2000, 50},
        {"equal times give the first value", 1000, 7, 1000, 9, 5000, 7},
        {"quotient truncates toward zero", 0, 0, 3, -1, 1, 0},
        {"negative rise", 0, 100, 4, -100, 1, 50},
        {"span wrapping to zero in 32 bits", 0, 7, 1ull << 32, 9, 5, 7},
        {"span past 2^31 is negative", 0, 0, 1ull << 31, 100, 1ull << 30, -50},
        {"rise wraps in 32 bits", 0, INT32_MAX, 2, INT32_MIN, 1, INT32_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ostrel::interpolate_gyro_rate(c.t1, c.v1, c.t2, c.v2, c.target), c.want);
    }
}

// ---------------------------------------------------------------------------
// Integrated rotation

TEST(IntegratedGyroData, TrapezoidOverTheInterval) {
    struct Case {
        const char *name;
        Samples run;
        gyro_interval_t iv;
        gyro_vec3_t want;
    } cases[] = {
        // Edge rates 16384 and 49152, mean 32768 over 0.005 s: 163.84.
        {"edges interpolated, truncated", {smp(0, 0), smp(10000, 65536)}, {2500, 7500}, {163, 0, 0}},
        {"negative truncates toward zero",
         {smp(0, 0, 0, -65536), smp(10000, 0, 0, 0)},
         {2500, 7500},
         {0, 0, -163}},
        {"edges on the samples: plain trapezoid",
         {smp(0, 0, 100), smp(1000000, 65536, 300), smp(2000000, 0, 500)},
         {0, 2000000},
         {65536, 600, 0}},
        {"odd negative sum halves toward zero", {smp(0, -1), smp(1000000, -2)}, {0, 1000000}, {-1, 0, 0}},
        {"1 rad/s over 1 s with edges mid-segment",
         constant_run(202, 0, 5000, 65536),
         {2500, 1002500},
         {65536, 0, 0}},
        // 300 segments of 1/64 s at 1 rad/s: past any 8-bit segment counter.
        {"long run", constant_run(301, 0, 15625, 65536, -65536), {0, 300 * 15625}, {307200, -307200, 0}},
        {"saturates at the 32-bit limits",
         {smp(0, 1 << 29, -(1 << 29)), smp(10000000, 1 << 29, -(1 << 29))},
         {0, 10000000},
         {INT32_MAX, INT32_MIN, 0}},
        {"mean of rates wraps in 32 bits",
         {smp(0, INT32_MAX), smp(1000000, INT32_MAX)},
         {0, 1000000},
         {-1, 0, 0}},
        // Where the header says it wraps: 2 ms at 2^30 - 1 and -2^30 is exact,
        // at 2^30 the sum of the two rates leaves 32 bits.
        {"largest rates that do not wrap",
         {smp(0, (1 << 30) - 1, -(1 << 30)), smp(2000, (1 << 30) - 1, -(1 << 30))},
         {0, 2000},
         {2147483, -2147483, 0}},
        {"a rate of 2^30 wraps", {smp(0, 1 << 30), smp(2000, 1 << 30)}, {0, 2000}, {-2147483, 0, 0}},
        {"backward segment adds nothing", backward_middle_step(), {0, 3000000}, {0, 0, 0}},
        {"interval ending before it starts", {smp(0, 0), smp(10000, 65536)}, {7500, 2500}, {0, 0, 0}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gyro_data_t d = data_of(c.run);
        gyro_vec3_t out = {12345, 12345, 12345};
        ASSERT_EQ(get_integrated_gyro_data(&d, &c.iv, &out), 0);
        EXPECT_VEC3(out, c.want.x, c.want.y, c.want.z);
    }
}

TEST(IntegratedGyroData, NullArgumentsAndShortRuns) {
    Samples two = {smp(0, 0), smp(10000, 65536)};
    gyro_data_t d = data_of(two);
    gyro_data_t null_array = {2, nullptr};
    gyro_interval_t iv = {2500, 7500};
    gyro_vec3_t out = {7, 8, 9};
    EXPECT_EQ(get_integrated_gyro_data(nullptr, &iv, &out), -1);
    EXPECT_EQ(get_integrated_gyro_data(&d, nullptr, &out), -1);
    EXPECT_EQ(get_integrated_gyro_data(&d, &iv, nullptr), -1);
    EXPECT_EQ(get_integrated_gyro_data(&null_array, &iv, &out), -1);
    EXPECT_VEC3(out, 7, 8, 9);

    for (uint32_t n : {0u, 1u}) {
        SCOPED_TRACE(n);
        gyro_data_t shorter = {n, n ? two.data() : nullptr};
        out = {7, 8, 9};
        EXPECT_EQ(get_integrated_gyro_data(&shorter, &iv, &out), 0);
        EXPECT_VEC3(out, 0, 0, 0);
    }
}

// ---------------------------------------------------------------------------
// Pan filter and quaternion. The filter state is process-wide, so every test
// starts from the load state, restored through the public functions:
// coefficients 0 on x and y (set_alpha cannot give 0 on z together with them;
// z gets 0.01, which leaves a pan of 0 at 0 while the z rates stay small),
// pan 0 and last rates 0.

class PanFilter : public ::testing::Test {
protected:
    void SetUp() override { restore_load_state(); }

    static void restore_load_state() {
        set_alpha(0.0);
        one_sample(0, 0, 0);  // last rates 0; with coefficient 0 the x/y pan stays put
        pan_filter_reset_after_breach(0.0);  // pan = last rates = 0
        const gyro_vec3_t p = pan_now();
        ASSERT_EQ(p.x, 0);
        ASSERT_EQ(p.y, 0);
        ASSERT_EQ(p.z, 0);
    }

    static gyro_quaternion_t one_sample(int32_t x, int32_t y, int32_t z) {
        Samples r = {smp(1000, x, y, z)};
        gyro_data_t d = data_of(r);
        gyro_interval_t iv = {1000, 1000};
        gyro_quaternion_t q;
        EXPECT_EQ(get_quaternion_rotation(&d, &iv, &q), 0);
        return q;
    }

    // Pan (px, py, 0) and last rates (lx, ly, lz), with coefficients 0 on x/y
    // afterwards; |lz| < 100 keeps the z pan at 0 under its 0.01 coefficient.
    static void seed(int32_t px, int32_t py, int32_t lx, int32_t ly, int32_t lz) {
        set_alpha(0.0);
        one_sample(px, py, 0);
        pan_filter_reset_after_breach(0.0);
        one_sample(lx, ly, lz);
        const gyro_vec3_t p = pan_now();
        ASSERT_EQ(p.x, px);
        ASSERT_EQ(p.y, py);
        ASSERT_EQ(p.z, 0);
    }

    // The last rates, read back through a full reset (which overwrites the pan).
    static gyro_vec3_t last_rates_via_reset() {
        pan_filter_reset_after_breach(0.0);
        return pan_now();
    }
};

void expect_quat(const gyro_quaternion_t &q, double w, double x, double y, double z) {
    EXPECT_NEAR(q.w, w, 1e-12);
    EXPECT_NEAR(q.x, x, 1e-12);
    EXPECT_NEAR(q.y, y, 1e-12);
    EXPECT_NEAR(q.z, z, 1e-12);
}

TEST_F(PanFilter, QuaternionFromLoadState) {
    const double c5 = cos(0.5), s5 = sin(0.5);
    const double h1 = -1.0 / 65536.0;  // half angle: (-1 + -2) >> 2 = -1, over 1 s
    struct Case {
        const char *name;
        Samples run;
        gyro_interval_t iv;
        double w, x, y, z;
    } cases[] = {
        {"constant 1 rad/s on x", constant_run(21, 0, 5000, 65536), {0, 100000}, cos(0.05), sin(0.05), 0, 0},
        // 1 rad about x, then 1 rad about y: the later step stands on the left.
        {"later step on the left",
         {smp(0, 131072), smp(1000000, 0), smp(2000000, 0, 131072)},
         {0, 2000000},
         c5 * c5,
         c5 * s5,
         c5 * s5,
         -s5 * s5},
        // Both edges from the filtered rates as the filter left them: 16384 and 49152.
        {"two samples, edges interpolated",
         {smp(0, 0), smp(10000, 65536)},
         {2500, 7500},
         cos(0.00125),
         sin(0.00125),
         0,
         0},
        {"half-angle sum shifts toward minus infinity",
         {smp(0, -1), smp(1000000, -2)},
         {0, 1000000},
         cos(h1),
         sin(h1),
         0,
         0},
        {"rates 1 and 2 shift to nothing", {smp(0, 1), smp(1000000, 2)}, {0, 1000000}, 1, 0, 0, 0},
        {"backward step adds no rotation", backward_middle_step(), {0, 3000000}, 1, 0, 0, 0},
        {"interval ending before it starts", {smp(0, 65536), smp(10000, 65536)}, {7500, 2500}, 1, 0, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        restore_load_state();
        gyro_data_t d = data_of(c.run);
        gyro_quaternion_t q;
        memset(&q, 0x5a, sizeof q);
        ASSERT_EQ(get_quaternion_rotation(&d, &c.iv, &q), 0);
        expect_quat(q, c.w, c.x, c.y, c.z);
        EXPECT_EQ(q.sample_count, c.run.size());
    }
}

TEST_F(PanFilter, OneSampleAdvancesThePanAndGivesTheIdentity) {
    set_alpha(0.5);
    const gyro_quaternion_t q = one_sample(1000, -2000, 100);
    expect_quat(q, 1, 0, 0, 0);
    EXPECT_EQ(q.sample_count, 1u);
    const gyro_vec3_t p = pan_now();
    EXPECT_VEC3(p, 500, -1000, 51);
    const gyro_vec3_t last = last_rates_via_reset();
    EXPECT_VEC3(last, 1000, -2000, 100);
}

// Calls that must leave the pan and the last rates alone: the null arguments
// (result untouched too) and the empty run, which reads no sample and gives
// the identity with a count of 0.
TEST_F(PanFilter, NullArgumentsAndEmptyRunLeaveTheStateAlone) {
    Samples three = {smp(0, 4000), smp(1000, 4000), smp(2000, 4000)};
    gyro_data_t d = data_of(three);
    gyro_data_t null_array = {3, nullptr};
    gyro_data_t empty = {0, nullptr};
    gyro_interval_t iv = {0, 2000};
    struct Case {
        const char *name;
        const gyro_data_t *data;
        const gyro_interval_t *iv;
        bool with_result;
        int32_t ret;
    } cases[] = {
        {"null data", nullptr, &iv, true, -1}, {"null interval", &d, nullptr, true, -1},
        {"null result", &d, &iv, false, -1},   {"null samples array", &null_array, &iv, true, -1},
        {"empty run", &empty, &iv, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seed(5, 6, 9, 8, 7);
        set_alpha(0.5);  // a filtered sample would move the pan
        gyro_quaternion_t q;
        memset(&q, 0x5a, sizeof q);
        gyro_quaternion_t before = q;
        EXPECT_EQ(get_quaternion_rotation(c.data, c.iv, c.with_result ? &q : nullptr), c.ret);
        if (c.ret == 0) {
            expect_quat(q, 1, 0, 0, 0);
            EXPECT_EQ(q.sample_count, 0u);
        } else {
            EXPECT_EQ(memcmp(&q, &before, sizeof q), 0);
        }
        const gyro_vec3_t p = pan_now();
        EXPECT_VEC3(p, 5, 6, 0);
        const gyro_vec3_t last = last_rates_via_reset();
        EXPECT_VEC3(last, 9, 8, 7);
    }
}

TEST_F(PanFilter, SetAlphaWeighsNewSamplesAndAddsOneHundredthOnZ) {
    // Two samples of 1000 on x and z, from a pan of 0, over 1 s: the x pan goes
    // to 500 then 750 (filtered 500, 250), the z pan (coefficient 0.51) to 510
    // then 759 (filtered 490, 241).
    set_alpha(0.5);
    Samples r = {smp(0, 1000, 0, 1000), smp(1000000, 1000, 0, 1000)};
    gyro_data_t d = data_of(r);
    gyro_interval_t iv = {0, 1000000};
    gyro_quaternion_t q;
    ASSERT_EQ(get_quaternion_rotation(&d, &iv, &q), 0);
    EXPECT_VEC3(pan_now(), 750, 0, 759);
    const double hx = ((500 + 250) >> 2) / 65536.0, hz = ((490 + 241) >> 2) / 65536.0;
    expect_quat(q, cos(hx) * cos(hz), sin(hx) * cos(hz), sin(hx) * sin(hz), cos(hx) * sin(hz));

    // The pan carries over from one call to the next.
    restore_load_state();
    set_alpha(0.5);
    one_sample(1000, 0, 1000);
    EXPECT_VEC3(pan_now(), 500, 0, 510);
    one_sample(1000, 0, 1000);
    EXPECT_VEC3(pan_now(), 750, 0, 759);
}

TEST_F(PanFilter, BlendTruncatesTowardZero) {
    struct Case {
        const char *name;
        int32_t pan, rate;
        double alpha;
        int32_t want;
    } cases[] = {
        {"-1.5 stored as -1", -3, 0, 0.5, -1},
        {"1.5 stored as 1", 3, 0, 0.5, 1},
        {"coefficient 1 follows the sample", 40, 1000, 1.0, 1000},
        {"coefficient above 1 used unchanged", 0, 1000, 1.5, 1500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.pan, 0, 0, 0, 0);
        set_alpha(c.alpha);
        one_sample(c.rate, 0, 0);
        EXPECT_EQ(pan_now().x, c.want);
    }
}

// Plain form of the quaternion over one working copy of the whole run, to
// check the bounded-stack form on runs of every length against.
struct RefResult {
    double w, x, y, z;
    int32_t pan[3];
};

RefResult reference_quaternion(const Samples &s, gyro_interval_t iv, const double alpha[3],
                               const int32_t pan0[3]) {
    const size_t n = s.size();
    std::vector<gyro_sample_t> e(n);
    int32_t pan[3] = {pan0[0], pan0[1], pan0[2]};
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a) {
            pan[a] = static_cast<int32_t>((1 - alpha[a]) * pan[a] + s[i].rate[a] * alpha[a]);
            e[i].rate[a] = s[i].rate[a] - pan[a];
        }
    int32_t first[3], last[3];
    for (int a = 0; a < 3; ++a) {
        first[a] = ostrel::interpolate_gyro_rate(s[0].timestamp, e[0].rate[a], s[1].timestamp, e[1].rate[a],
                                                 iv.start);
        last[a] = ostrel::interpolate_gyro_rate(s[n - 2].timestamp, e[n - 2].rate[a], s[n - 1].timestamp,
                                                e[n - 1].rate[a], iv.end);
    }
    for (int a = 0; a < 3; ++a) {
        if (s[0].timestamp != iv.start) e[0].rate[a] = first[a];
        if (s[n - 1].timestamp != iv.end) e[n - 1].rate[a] = last[a];
    }
    for (size_t j = 1; j + 1 < n; ++j) e[j].timestamp = s[j].timestamp;
    e[0].timestamp = iv.start;
    e[n - 1].timestamp = iv.end;
    double w = 1, x = 0, y = 0, z = 0;
    for (size_t k = n - 1; k >= 1; --k) {
        const double sec = static_cast<double>(e[k].timestamp - e[k - 1].timestamp) / 1000000.0;
        double h[3];
        for (int a = 0; a < 3; ++a)
            h[a] = static_cast<double>((e[k].rate[a] + e[k - 1].rate[a]) >> 2) * 1.52587890625e-05 * sec;
        const double cx = cos(h[0]), cy = cos(h[1]), cz = cos(h[2]);
        const double sx = sin(h[0]), sy = sin(h[1]), sz = sin(h[2]);
        const double pw = cx * cy * cz + sx * sy * sz, px = sx * cy * cz - cx * sy * sz;
        const double py = cx * sy * cz + sx * cy * sz, pz = cx * cy * sz - sx * sy * cz;
        const double nw = w * pw - x * px - y * py - z * pz;
        const double nx = w * px + x * pw + y * pz - z * py;
        const double ny = w * py - x * pz + y * pw + z * px;
        const double nz = w * pz + x * py - y * px + z * pw;
        const double norm = sqrt(nx * nx + nw * nw + ny * ny + nz * nz);
        w = nw / norm;
        x = nx / norm;
        y = ny / norm;
        z = nz / norm;
    }
    return {w, x, y, z, {pan[0], pan[1], pan[2]}};
}

TEST_F(PanFilter, RunsOfAnyLengthMatchOneWorkingCopy) {
    // 257 samples still fit one filter pass; 258 on need a second block, and
    // anything past 255 would wrap an 8-bit sample counter.
    for (uint32_t n : {2u, 3u, 64u, 257u, 258u, 513u, 700u}) {
        SCOPED_TRACE(n);
        seed(1234, -4321, 0, 0, 0);
        set_alpha(0.3);
        const double alpha[3] = {0.3, 0.3, 0.3 + 0.01};
        Samples r;
        uint32_t lcg = 12345u + n;
        uint64_t t = 1000000;
        for (uint32_t i = 0; i < n; ++i) {
            int32_t rate[3];
            for (int a = 0; a < 3; ++a) {
                lcg = lcg * 1664525u + 1013904223u;
                rate[a] = static_cast<int32_t>(lcg >> 12) - (1 << 19);  // about +-8 rad/s
            }
            r.push_back(smp(t, rate[0], rate[1], rate[2]));
            t += 4000 + (lcg >> 20) % 2000;
        }
        // Edges inside the first and last segments: both get interpolated.
        const gyro_interval_t iv = {r[0].timestamp + 1500, r[n - 1].timestamp - 1500};
        const int32_t pan0[3] = {1234, -4321, 0};
        const RefResult want = reference_quaternion(r, iv, alpha, pan0);

        gyro_data_t d = data_of(r);
        gyro_quaternion_t q;
        ASSERT_EQ(get_quaternion_rotation(&d, &iv, &q), 0);
        EXPECT_EQ(q.w, want.w);
        EXPECT_EQ(q.x, want.x);
        EXPECT_EQ(q.y, want.y);
        EXPECT_EQ(q.z, want.z);
        EXPECT_EQ(q.sample_count, n);
        EXPECT_VEC3(pan_now(), want.pan[0], want.pan[1], want.pan[2]);
        EXPECT_VEC3(last_rates_via_reset(), r[n - 1].rate[0], r[n - 1].rate[1], r[n - 1].rate[2]);
    }
}

// ---------------------------------------------------------------------------
// Pan reset and read-out

TEST_F(PanFilter, ResetBlendsThePanTowardTheLastRates) {
    struct Case {
        const char *name;
        int32_t pan_x, pan_y;
        int32_t last_x, last_y, last_z;
        double beta;
        gyro_vec3_t want;
    } cases[] = {
        {"beta 0 takes the last sample's rates", 0, 0, 700, -300, 20, 0.0, {700, -300, 20}},
        {"beta 0.5 halves toward the rates", 100, -100, 0, 0, 0, 0.5, {50, -50, 0}},
        {"halves truncate toward zero", 3, -3, 0, 0, 0, 0.5, {1, -1, 0}},
        {"beta 1 keeps the pan", 100, -100, 700, -300, 20, 1.0, {100, -100, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seed(c.pan_x, c.pan_y, c.last_x, c.last_y, c.last_z);
        pan_filter_reset_after_breach(c.beta);
        EXPECT_VEC3(pan_now(), c.want.x, c.want.y, c.want.z);
    }
}

TEST(GetLastPan, NullOutputIsRefused) { EXPECT_EQ(get_last_pan(0, nullptr), -1); }

// ---------------------------------------------------------------------------
// Standard deviation

TEST(GyroStdev, PerAxisFromTruncatedMeans) {
    struct Case {
        const char *name;
        Samples run;
        gyro_vec3_t want;
    } cases[] = {
        // Means 11 and 134: variance 13, where the exact deviation is 1.5.
        {"means truncate first", {smp(0, 10, -10), smp(1, 13, -13)}, {3, 3, 0}},
        {"one sample", {smp(0, 1000, -2000, 3)}, {0, 0, 0}},
        {"squares beyond 32 bits", {smp(0, 50000), smp(1, -50000)}, {50000, 0, 0}},
        {"constant rate", constant_run(4, 0, 1, 65536, -65536), {0, 0, 0}},
        {"empty run", {}, {0, 0, 0}},
        // 300 samples: past any 8-bit sample counter.
        {"long run",
         [] {
             Samples r;
             for (int i = 0; i < 300; ++i) r.push_back(smp(i, i % 2 ? 1000 : -1000));
             return r;
         }(),
         {1000, 0, 0}},
        // The squares sum to 2^63 (past the signed 64-bit range) and 2^64 (past 64 bits).
        {"sum of squares past 64 bits",
         {smp(0, 0, INT32_MIN, INT32_MIN), smp(1, 0, INT32_MIN, INT32_MIN), smp(2, 0, 0, INT32_MIN),
          smp(3, 0, 0, INT32_MIN), smp(4, 0, 0, 0)},
         {0, 1052047833, 858993460}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        gyro_data_t d = data_of(c.run);
        gyro_vec3_t out = {7, 8, 9};
        ASSERT_EQ(get_gyro_stdev(&d, &out), 0);
        EXPECT_VEC3(out, c.want.x, c.want.y, c.want.z);
    }
}

TEST(GyroStdev, NullArgumentsAreRefused) {
    Samples two = {smp(0, 10), smp(1, 13)};
    gyro_data_t d = data_of(two);
    gyro_data_t null_array = {2, nullptr};
    gyro_vec3_t out = {7, 8, 9};
    EXPECT_EQ(get_gyro_stdev(nullptr, &out), -1);
    EXPECT_EQ(get_gyro_stdev(&d, nullptr), -1);
    EXPECT_EQ(get_gyro_stdev(&null_array, &out), -1);
    EXPECT_VEC3(out, 7, 8, 9);
}

}  // namespace
