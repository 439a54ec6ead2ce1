// A simulated two-hour recording, 216 000 frames at 30 fps with gyro samples
// at 400 Hz, through the whole gyro road (poke, get_gyro_samples,
// get_integrated_gyro_data, eis_stabilize_frame) and through the DIS on the
// projections of a moving 1-D scene. The relative gyro time crosses its
// 32-bit wrap twice and the ring's 16-bit counters wrap about 44 times.
//
// Per frame: the fetch must enclose the exposure interval with at least two
// consecutive poked samples (timestamps and rates as poked, bias removed),
// the integrated angles must match the integral of the known rates, both
// stabilisers' offsets stay within their margins, the DIS reports either the
// true motion or none, and the work per frame must not grow over the run.
//
// OSTREL_SOAK_FRAMES in the environment shortens the run (at least 6000
// frames keep one wrap of each kind).
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "log_capture.h"
#include "ostrel/ostrel_image_stab.h"

namespace {

constexpr uint32_t kDefaultFrames = 216000;
constexpr uint64_t kSampleUs = 2500;  // 400 Hz
constexpr uint64_t kExposureUs = 20000;
constexpr uint64_t kT0 = 1700000000000000ull;  // caller's time base: µs since 1970
// The relative time starts 10 s before its first wrap.
constexpr uint64_t kOffset = kT0 - ((1ull << 32) - 10000000ull);
constexpr double kTwoPi = 6.283185307179586;
constexpr int32_t kBias[2] = {7, -5};

uint32_t frames_to_run() {
    const char *env = getenv("OSTREL_SOAK_FRAMES");
    if (env && *env) return static_cast<uint32_t>(strtoul(env, nullptr, 10));
    return kDefaultFrames;
}

uint64_t frame_start(uint32_t k) { return kT0 + 5000 + static_cast<uint64_t>(k) * 100000 / 3; }

// The known motion: a shake on each axis plus a slow drift on z, in rad/s.
struct Axis {
    double amp, freq, phase;
    double rate(double t) const { return amp * std::sin(kTwoPi * freq * t + phase); }
    double integral(double a, double b) const {
        const double w = kTwoPi * freq;
        return amp / w * (std::cos(w * a + phase) - std::cos(w * b + phase));
    }
};
const Axis kAxes[3] = {{0.08, 1.7, 0.0}, {0.05, 2.9, 1.0}, {0.3, 0.05, 2.0}};

double seconds_since_t0(uint64_t t) { return static_cast<double>(t - kT0) * 1e-6; }

// Q16 rad/s of sample i, as the sensor delivers it.
int32_t sample_rate(uint64_t i, int axis) {
    return static_cast<int32_t>(
        std::lround(kAxes[axis].rate(static_cast<double>(i * kSampleUs) * 1e-6) * 65536.0));
}

// The DIS side: a random 1-D scene per axis seen through a window that pans
// slowly and shakes, by at most `kReach` pixels per frame.
constexpr uint32_t kCols = 64, kRows = 48;
constexpr uint16_t kDisMargin = 12, kDisSearch = 6;
constexpr int kReach = kDisSearch;
constexpr int kSceneLen = 4096;

class DisScene {
public:
    DisScene() {
        uint32_t s = 12345;
        for (auto *v : {&col_, &row_}) {
            v->resize(kSceneLen);
            for (auto &x : *v) {
                s = s * 1664525u + 1013904223u;
                x = static_cast<int32_t>(s >> 12);  // up to 2^20, as sums of 8-bit pixels
            }
        }
    }
    // Moves the window for frame k; returns the displacement (dx, dy).
    void move(uint32_t k, int *dx, int *dy) {
        const int nx = target(k, 0), ny = target(k, 1);
        *dx = std::clamp(nx - px_, -kReach, kReach);
        *dy = std::clamp(ny - py_, -kReach, kReach);
        px_ += *dx;
        py_ += *dy;
    }
    void write(int32_t *buf) const {
        for (uint32_t j = 0; j < kCols; ++j) buf[DIS_COL_OFFSET + j] = col_[px_ + j];
        for (uint32_t i = 0; i < kRows; ++i) buf[i] = row_[py_ + i];
    }

private:
    static int target(uint32_t k, int axis) {
        const double t = k / 30.0;
        const double pan = 900.0 * std::sin(kTwoPi * t / (axis ? 97.0 : 61.0));
        uint32_t h = k * 2654435761u + static_cast<uint32_t>(axis);
        h ^= h >> 15;
        const int shake = static_cast<int>(h % 7u) - 3;
        return 1500 + static_cast<int>(std::lround(pan)) + shake;
    }
    std::vector<int32_t> col_, row_;
    int px_ = 1500, py_ = 1500;
};

// CPU time of this thread, ns: unlike the wall clock it does not count the
// time other processes (a parallel test run) take from this one.
double thread_cpu_ns() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

TEST(Soak, TwoHourRecordingThroughGyroRoadAndDis) {
    const uint32_t frames = frames_to_run();
    ASSERT_GE(frames, 6000u) << "too short to cross the wraps";

    // Gyro service, with a known offset and bias.
    ostrel_test::LogCapture quiet;  // the offset setter logs its one line
    ASSERT_EQ(sns_eis2_init(), 0);
    set_sns_apps_offset(kOffset);
    ASSERT_EQ(set_bias(kBias), 0);
    quiet.lines();

    eis_context_t eis;
    const eis_config_t eis_cfg{96, 54, 1920, 1080};
    ASSERT_EQ(eis_init(&eis_cfg, &eis), 0);
    const double px_per_rad = eis.gain_x / 65536.0 * 180.0 / 3.141592653589793;

    auto dis = std::make_unique<dis_context_t>();
    memset(dis.get(), 0, sizeof *dis);
    dis->enable_x = dis->enable_y = 1;
    const dis_config_t dis_cfg{2 * kCols + 2 * kDisMargin,
                               2 * kRows + 2 * kDisMargin,
                               kDisMargin,
                               kDisMargin,
                               kDisSearch,
                               kDisSearch,
                               16,
                               kRows,
                               kCols};
    ASSERT_EQ(dis_init(&dis_cfg, dis.get()), 0);
    DisScene scene;

    constexpr uint32_t kBlock = 100;  // frames per timed block
    std::vector<double> block_ns;
    double block_begin = thread_cpu_ns();
    std::vector<gyro_sample_t> buf(GYROBUF_MAX_FETCH);
    uint64_t next_sample = 0;  // index of the next sample to poke
    uint32_t rel_wraps = 0, last_rel = 0, dis_measured = 0, worst_angle_err = 0;
    const uint16_t tail_at_start = sns_lib_utils.ring.tail;
    uint32_t tail_wraps = 0;
    uint16_t last_tail = tail_at_start;

    for (uint32_t k = 0; k < frames; ++k) {
        const gyro_interval_t iv{frame_start(k), frame_start(k) + kExposureUs};

        // The sensor runs a little ahead of the frame being handled.
        while (kT0 + next_sample * kSampleUs <= iv.end + 2 * kSampleUs) {
            const uint64_t i = next_sample++;
            poke_gyro_sample(kT0 + i * kSampleUs, sample_rate(i, 0), sample_rate(i, 1), sample_rate(i, 2));
        }
        gyro_data_t run{0, buf.data()};
        ASSERT_EQ(get_gyro_samples(&iv, &run), 0);
        gyro_vec3_t angle;
        ASSERT_EQ(get_integrated_gyro_data(&run, &iv, &angle), 0);

        // EIS: the image measurement follows the true rotation, half a pixel short.
        const double true_x = kAxes[0].integral(seconds_since_t0(iv.start), seconds_since_t0(iv.end));
        const double true_y = kAxes[1].integral(seconds_since_t0(iv.start), seconds_since_t0(iv.end));
        const int32_t angles[2] = {angle.x, angle.y};
        const int32_t motion[2] = {static_cast<int32_t>(std::lround(true_x * px_per_rad - 0.5)),
                                   static_cast<int32_t>(std::lround(true_y * px_per_rad - 0.5))};
        int32_t eis_off[2], valid = 0;
        ASSERT_EQ(eis_stabilize_frame(&eis, angles, motion, eis_off, &valid), 0);

        // DIS on this frame's projections.
        int dx, dy;
        scene.move(k, &dx, &dy);
        scene.write(dis->proj->cur);
        int32_t dis_off[2];
        ASSERT_EQ(dis_stabilize_frame_with_1d_proj(dis.get(), dis_off), 0);

        if (k % kBlock == kBlock - 1) {  // the checks below are part of each block's time
            const double now = thread_cpu_ns();
            block_ns.push_back(now - block_begin);
            block_begin = now;
        }

        // The fetched run: enclosing, consecutive, as poked.
        ASSERT_GE(run.count, 2u) << "frame " << k;
        ASSERT_LE(run.count, 64u) << "frame " << k;
        ASSERT_LT(run.samples[0].timestamp, iv.start) << "frame " << k << ": run does not enclose the start";
        ASSERT_GE(run.samples[run.count - 1].timestamp, iv.end)
            << "frame " << k << ": run does not enclose the end";
        for (uint32_t i = 0; i < run.count; ++i) {
            const gyro_sample_t &s = run.samples[i];
            ASSERT_EQ((s.timestamp - kT0) % kSampleUs, 0u) << "frame " << k << ": not a poked timestamp";
            const uint64_t idx = (s.timestamp - kT0) / kSampleUs;
            ASSERT_LT(idx, next_sample) << "frame " << k;
            if (i > 0) {
                ASSERT_EQ(s.timestamp, run.samples[i - 1].timestamp + kSampleUs) << "frame " << k;
            }
            ASSERT_EQ(s.rate[0], sample_rate(idx, 0) - kBias[0]) << "frame " << k;
            ASSERT_EQ(s.rate[1], sample_rate(idx, 1) - kBias[1]) << "frame " << k;
            ASSERT_EQ(s.rate[2], sample_rate(idx, 2)) << "frame " << k;
        }
        // Angles: the integral of the known rates (the fetched x and y carry
        // the bias, a known rate error over the exposure).
        const double secs = kExposureUs * 1e-6;
        const double want[3] = {(true_x - kBias[0] / 65536.0 * secs) * 65536.0,
                                (true_y - kBias[1] / 65536.0 * secs) * 65536.0,
                                kAxes[2].integral(seconds_since_t0(iv.start), seconds_since_t0(iv.end)) *
                                    65536.0};
        const int32_t got[3] = {angle.x, angle.y, angle.z};
        for (int a = 0; a < 3; ++a) {
            const double err = std::fabs(got[a] - want[a]);
            worst_angle_err = std::max(worst_angle_err, static_cast<uint32_t>(err));
            ASSERT_LE(err, 3.0) << "frame " << k << " axis " << a << ": " << got[a] << " for " << want[a];
        }
        // Both stabilisers stay within their margins.
        ASSERT_EQ(valid, 1);
        for (int a = 0; a < 2; ++a) {
            const int32_t m = a ? eis.margin_y : eis.margin_x;
            ASSERT_EQ(eis_off[a] % 2, 0) << "frame " << k;
            ASSERT_GE(eis_off[a], -m) << "frame " << k;
            ASSERT_LE(eis_off[a], m + (m & 1)) << "frame " << k;
            ASSERT_LE(std::abs(dis_off[a]), int32_t{kDisMargin}) << "frame " << k;
        }
        // The DIS measures the picture's displacement negated (the window's
        // move: the picture moves the other way), or vetoes it.
        const dis_motion_t g = dis->last_gmv;
        if (k > 0 && (g.x != 0 || g.y != 0)) {
            ASSERT_TRUE(g.x == dx && g.y == dy) << "frame " << k << ": measured (" << g.x << ", " << g.y
                                                << ") for a move of (" << dx << ", " << dy << ")";
            ++dis_measured;
        }
        // Wraps seen so far.
        const uint32_t rel = static_cast<uint32_t>(iv.start) - static_cast<uint32_t>(kOffset);
        if (k > 0 && rel < last_rel) ++rel_wraps;
        last_rel = rel;
        const uint16_t tail = sns_lib_utils.ring.tail;
        if (tail < last_tail) ++tail_wraps;
        last_tail = tail;
    }
    ASSERT_EQ(dis_exit(dis.get()), 0);
    eis_exit(&eis);

    EXPECT_GE(rel_wraps, 1u) << "the relative time never wrapped";
    EXPECT_GE(tail_wraps, 1u) << "the ring counter never wrapped";
    EXPECT_GT(dis_measured, frames / 4) << "the DIS hardly ever measured the motion";

    // Constant time per frame: the median block of the last tenth of the run
    // may not take much more CPU time than the median block of the first.
    const size_t tenth = block_ns.size() / 10;
    const double first = median(std::vector<double>(block_ns.begin(), block_ns.begin() + tenth)) / kBlock;
    const double last = median(std::vector<double>(block_ns.end() - tenth, block_ns.end())) / kBlock;
    RecordProperty("first_tenth_median_ns", static_cast<int>(first));
    RecordProperty("last_tenth_median_ns", static_cast<int>(last));
    EXPECT_LT(last, 3.0 * first) << "frames slowed down from " << first << " ns to " << last << " ns";
    printf(
        "soak: %u frames, %u relative-time wraps, %u ring counter wraps, DIS measured %u frames, "
        "worst angle error %u, median frame %.0f ns first tenth, %.0f ns last tenth\n",
        frames, rel_wraps, tail_wraps, dis_measured, worst_angle_err, first, last);
}

}  // namespace
