// The session's two threads under load: a sensor thread that pushes samples
// as fast as it may (up to 100 ms ahead of the frames, as a sensor FIFO
// delivers them), a camera thread that pushes frames without waiting for
// it, with a calibration collecting on the way. Built under ThreadSanitizer
// too (every *_stress test is): the threads share only the session's
// lock-free counters, which this must show.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "ostrel_pipeline.h"

namespace {

TEST(SessionStress, TwoFreeRunningThreadsLoseNoFrame) {
    constexpr int kW = 160, kH = 120, kFrames = 600;
    std::vector<uint8_t> canvas((kW + 40) * (kH + 40));
    uint32_t r = 1;
    for (auto &v : canvas) {
        r = r * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(r >> 24);
    }
    for (int calibrate : {0, 1}) {
        SCOPED_TRACE(calibrate ? "calibrating" : "gyro given");
        ostrel_stab_config_t c{};
        c.width = kW;
        c.height = kH;
        c.margin_x = 16;
        c.margin_y = 12;
        c.frame_period_us = 33333;
        c.mode = OSTREL_STAB_MODE_BOTH;
        c.lookahead = 5;
        c.gyro_period_us = 1000;
        c.gyro_axis[0] = 1;
        c.gyro_sign[0] = 1;
        c.gyro_sign[1] = -1;
        c.calibrate_frames = calibrate ? 100 : 0;
        ostrel_stab_t *s = nullptr;
        ASSERT_EQ(ostrel_stab_init(&s, &c), OSTREL_PIPELINE_OK);
        std::atomic<int64_t> camera_us{0};
        std::atomic<bool> stop{false};
        std::thread sensor([&]() {
            int64_t t = 0;
            while (!stop.load(std::memory_order_acquire)) {
                if (t > camera_us.load(std::memory_order_acquire) + 100000) {
                    std::this_thread::yield();
                    continue;
                }
                const double rate[3] = {0.02 * std::sin(t / 7e4), 0.3 * std::cos(t / 9e4), 0.0};
                ostrel_stab_push_gyro(s, t, rate);
                t += 1000;
            }
            ostrel_stab_gyro_end(s);
        });
        std::vector<uint32_t> seen;
        ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
        uint32_t n = 0;
        for (int k = 0; k < kFrames; ++k) {
            const int64_t t = (k + 1) * 33333LL;
            camera_us.store(t, std::memory_order_release);
            const int dx = (k * 7) % 31, dy = (k * 3) % 23;
            ASSERT_EQ(ostrel_stab_push_frame(s, &canvas[dy * (kW + 40) + dx], kW + 40, t, w,
                                             OSTREL_STAB_MAX_READY, &n),
                      OSTREL_PIPELINE_OK);
            for (uint32_t i = 0; i < n; ++i) seen.push_back(w[i].frame);
        }
        stop.store(true, std::memory_order_release);
        sensor.join();
        do {
            ASSERT_EQ(ostrel_stab_drain(s, w, OSTREL_STAB_MAX_READY, &n), OSTREL_PIPELINE_OK);
            for (uint32_t i = 0; i < n; ++i) seen.push_back(w[i].frame);
        } while (n > 0);
        ASSERT_EQ(seen.size(), static_cast<size_t>(kFrames));
        for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
        ostrel_stab_info_t info;
        ASSERT_EQ(ostrel_stab_get_info(s, &info), OSTREL_PIPELINE_OK);
        if (calibrate) {
            EXPECT_GE(info.calibration_status, 0);
        }
        ostrel_stab_exit(s);
    }
}

}  // namespace
