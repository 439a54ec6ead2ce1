// The whole gyro road of one stabilised frame, through the exported
// interface only: samples poked at 200 Hz, each frame's exposure interval
// fetched, integrated, and handed to the EIS.
#include <gtest/gtest.h>
#include <stdint.h>

#include <cmath>

#include "ostrel/ostrel_image_stab.h"

namespace {

// Timestamps only grow across tests: the service accepts a sample only if it
// is newer than every sample accepted before, whatever test poked it.
uint64_t g_clock_us = 5'000'000'000ull;

struct Rates {
    double x, y, z;  // rad/s
};

int32_t q16(double v) { return static_cast<int32_t>(std::lround(v * 65536.0)); }

TEST(GyroRoad, IntegratedFrameRotationMatchesTheKnownRate) {
    ASSERT_EQ(sns_eis2_init(), 0);
    const uint64_t t0 = g_clock_us;
    set_sns_apps_offset(t0);
    const Rates w{0.25, -0.5, 1.0};
    const uint64_t period = 5000;  // 200 Hz
    for (int i = 0; i < 400; ++i) poke_gyro_sample(t0 + 1000 + i * period, q16(w.x), q16(w.y), q16(w.z));
    g_clock_us = t0 + 1000 + 400 * period;

    gyro_sample_t buf[64];
    gyro_data_t run{0, buf};
    // Frames of 1/30 s exposure with arbitrary phase against the samples.
    for (int f = 0; f < 40; ++f) {
        const gyro_interval_t iv{t0 + 20'000 + f * 33'333ull, t0 + 20'000 + f * 33'333ull + 16'667};
        ASSERT_EQ(get_gyro_samples(&iv, &run), 0);
        ASSERT_GE(run.count, 2u);
        ASSERT_LE(run.count, 64u);
        // The run encloses the interval.
        EXPECT_LT(run.samples[0].timestamp, iv.start);
        EXPECT_GE(run.samples[run.count - 1].timestamp, iv.end);
        gyro_vec3_t ang{};
        ASSERT_EQ(get_integrated_gyro_data(&run, &iv, &ang), 0);
        const double secs = 16'667 / 1e6;
        // Constant rates: the trapezoid is exact up to the Q16 rounding of the
        // rates and the final truncation.
        EXPECT_NEAR(ang.x, w.x * secs * 65536.0, 2.0) << "frame " << f;
        EXPECT_NEAR(ang.y, w.y * secs * 65536.0, 2.0) << "frame " << f;
        EXPECT_NEAR(ang.z, w.z * secs * 65536.0, 2.0) << "frame " << f;
    }
}

TEST(GyroRoad, GyroShakeIsCancelledByTheEis) {
    // A camera shaking about its vertical axis: rate = A w cos(w t), so the
    // angle is A sin(w t). The EIS must move the window against the
    // predicted displacement, and stay inside its margins.
    ASSERT_EQ(sns_eis2_init(), 0);
    const uint64_t t0 = g_clock_us + 1'000'000;
    set_sns_apps_offset(t0);
    const double amp = 0.004, omega = 2 * M_PI * 3.0;  // 0.23 degree at 3 Hz
    const uint64_t period = 5000;
    const int frames = 90;
    const uint64_t frame_us = 33'333;
    for (uint64_t t = t0 + 1; t < t0 + (frames + 2) * frame_us; t += period) {
        const double s = (t - t0) / 1e6;
        poke_gyro_sample(t, 0, q16(amp * omega * std::cos(omega * s)), 0);
    }
    g_clock_us = t0 + (frames + 3) * frame_us;

    eis_config_t cfg{64, 36, 1280, 720};
    eis_context_t ctx;
    ASSERT_EQ(eis_init(&cfg, &ctx), 0);
    const double px_per_rad = ctx.gain_x / 65536.0 * 180.0 / M_PI;

    gyro_sample_t buf[64];
    gyro_data_t run{0, buf};
    double shake_sq = 0, residual_sq = 0;
    double camera_px = 0;
    int counted = 0;
    for (int f = 0; f < frames; ++f) {
        const gyro_interval_t iv{t0 + 10'000 + f * frame_us, t0 + 10'000 + (f + 1) * frame_us};
        ASSERT_EQ(get_gyro_samples(&iv, &run), 0);
        gyro_vec3_t ang{};
        ASSERT_EQ(get_integrated_gyro_data(&run, &iv, &ang), 0);
        // Word 0 moves the image horizontally: the rotation about the y axis here.
        const int32_t angle[2] = {ang.y, ang.x};
        const int32_t motion[2] = {0, 0};
        int32_t off[2] = {99, 99}, valid = 0;
        ASSERT_EQ(eis_stabilize_frame(&ctx, angle, motion, off, &valid), 0);
        ASSERT_EQ(valid, 1);
        EXPECT_EQ(off[0] % 2, 0);
        EXPECT_LE(std::abs(off[0]), 64);
        camera_px += ang.y / 65536.0 * px_per_rad;
        if (f >= 30) {  // after the smoothing has settled
            shake_sq += camera_px * camera_px;
            const double r = camera_px + off[0];
            residual_sq += r * r;
            ++counted;
        }
    }
    const double shake = std::sqrt(shake_sq / counted);
    const double residual = std::sqrt(residual_sq / counted);
    EXPECT_GT(shake, 4.0);
    EXPECT_LT(residual, 0.5 * shake) << "shake " << shake << " px, residual " << residual;
    eis_exit(&ctx);
}

}  // namespace
