#include "ostrel_companion/gyro_road.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "ostrel_companion/error.h"
#include "ostrel_pipeline.h"

namespace ostrel_companion {
namespace {

// Process-wide state: the first caller timestamp the next road may use, past
// every sample an earlier road of this process poked (the library's one gyro
// service remembers the newest one). Roads share that service, so a process
// drives one road at a time and creates roads from one thread.
uint64_t g_next_base = 2000000;
// The service's time offset sits this far below a road's first sample, so
// that intervals starting a little before the log still map to valid times.
constexpr uint64_t kOffsetLead = 1000000;

}  // namespace

GyroRoad::GyroRoad(const GyroLog &log, const GyroRoadSettings &s) : s_(s) {
    if (log.samples.empty()) throw Error(file_message(log.path, "no usable gyro rows"));
    // Thin dense logs so that one frame interval needs at most
    // max_samples_per_frame samples (a fetch delivers at most 64).
    double period = log.median_period_us();
    if (period > 0 && s.frame_period_us > 0 && s.max_samples_per_frame > 0) {
        double per_frame = s.frame_period_us / period;
        thin_ = std::max(1, static_cast<int>(std::ceil(per_frame / s.max_samples_per_frame)));
    }
    const auto &in = log.samples;
    samples_.reserve(in.size() / thin_ + 1);
    for (size_t i = 0; i < in.size(); i += thin_) {
        size_t n = std::min(in.size() - i, static_cast<size_t>(thin_));
        double t = 0, r[3] = {0, 0, 0};
        for (size_t k = 0; k < n; ++k) {
            t += static_cast<double>(in[i + k].t_us - in[i].t_us);
            for (int a = 0; a < 3; ++a) r[a] += in[i + k].rate[a];
        }
        Q16Sample q;
        q.t_us = in[i].t_us + std::llround(t / static_cast<double>(n));
        for (int a = 0; a < 3; ++a) q.rate[a] = rate_to_q16(r[a] / static_cast<double>(n));
        samples_.push_back(q);
    }
    // The gap threshold: a hole is what no sensor jitter explains, and what
    // a frame's rotation cannot be read across.
    const double spacing = period * thin_, frame = std::max(0.0, s.frame_period_us);
    gap_us_ = static_cast<int64_t>(std::max(2.0 * frame, std::min(4.0 * spacing, 2.0 * frame + 250000.0)));
    for (size_t i = 1; i < samples_.size(); ++i)
        if (samples_[i].t_us - samples_[i - 1].t_us > gap_us_)
            gaps_.push_back({samples_[i - 1].t_us, samples_[i].t_us});
    t0_ = samples_.front().t_us;
    base_ = g_next_base;
    uint64_t span = static_cast<uint64_t>(samples_.back().t_us - t0_);
    if (span + kOffsetLead >= (uint64_t(1) << 32))
        throw Error(file_message(log.path, "gyro log spans more than 71 minutes"));
    g_next_base = base_ + span + 2 * kOffsetLead;

    sns_eis2_init();
    set_sns_apps_offset(base_ - kOffsetLead);
}

void GyroRoad::set_angle_scale(double horizontal, double vertical) {
    scale_[0] = horizontal;
    scale_[1] = vertical;
}

FrameGyro GyroRoad::frame(int64_t start_us, int64_t end_us) {
    FrameGyro g;
    g.start_us = start_us + s_.offset_us;
    g.end_us = end_us + s_.offset_us;
    // Poke what the sensor would have delivered by the end of the frame: up
    // to and including the first sample at or after the interval's end.
    while (next_ < samples_.size() && (next_ == 0 || samples_[next_ - 1].t_us < g.end_us)) {
        const Q16Sample &q = samples_[next_++];
        poke_gyro_sample(base_ + static_cast<uint64_t>(q.t_us - t0_), q.rate[0], q.rate[1],
                         q.rate[2]);
    }
    const int64_t first = samples_.front().t_us, last = samples_.back().t_us;
    g.covered = g.start_us >= first && g.end_us <= last;
    if (g.end_us <= first || g.start_us >= last || g.end_us < g.start_us) return g;
    // The first gap that ends after the interval starts; it touches the
    // interval when it also starts before the interval ends.
    auto gap = std::upper_bound(gaps_.begin(), gaps_.end(), g.start_us,
                                [](int64_t t, const Gap &x) { return t < x.to_us; });
    if (gap != gaps_.end() && gap->from_us < g.end_us) {
        g.in_gap = true;
        g.covered = false;
        return g;
    }
    int64_t a = std::max(g.start_us, first), b = std::min(g.end_us, last);
    gyro_interval_t iv{base_ + static_cast<uint64_t>(a - t0_), base_ + static_cast<uint64_t>(b - t0_)};
    gyro_data_t data{0, run_};
    get_gyro_samples(&iv, &data);
    g.samples = data.count;
    if (data.count == 0) {
        g.covered = false;
        return g;
    }
    get_integrated_gyro_data(&data, &iv, &g.angles);
    const int32_t v[3] = {g.angles.x, g.angles.y, g.angles.z};
    for (int i = 0; i < 2; ++i) {
        int32_t x = v[s_.axes.axis[i]];
        // -INT32_MIN has no value; saturate.
        g.image_angle[i] = s_.axes.sign[i] >= 0 ? x : (x == INT32_MIN ? INT32_MAX : -x);
        if (scale_[i] != 1.0) g.image_angle[i] = ostrel_calib_scale_angle(g.image_angle[i], scale_[i]);
    }
    return g;
}

EisDriver::EisDriver(int out_width, int out_height, int margin_x, int margin_y) {
    std::memset(&ctx_, 0, sizeof ctx_);
    if (out_width <= 0 || out_width > 65535 || out_height <= 0 || out_height > 65535 ||
        margin_x < 0 || margin_x >= 32768 || margin_y < 0 || margin_y >= 32768)
        throw Error("frame geometry out of the gyro stabiliser's range");
    eis_config_t cfg{static_cast<uint16_t>(margin_x), static_cast<uint16_t>(margin_y),
                     static_cast<uint16_t>(out_width), static_cast<uint16_t>(out_height)};
    int32_t rc = eis_init(&cfg, &ctx_);
    if (rc != EIS_OK)
        throw Error("the gyro stabiliser failed to start (status " + std::to_string(rc) + ")");
}

EisDriver::~EisDriver() { eis_exit(&ctx_); }

void EisDriver::predict(const int32_t angle[2], int32_t px[2]) const {
    const float gains[2] = {ctx_.gain_x, ctx_.gain_y};
    for (int i = 0; i < 2; ++i) {
        // The stabiliser's own Q16-pixel displacement, then the nearest
        // whole pixel (halves away from zero).
        const int32_t q16 = eis_angle_to_q16_pixels(angle[i], gains[i]);
        px[i] = static_cast<int32_t>(std::llround(q16 / 65536.0));
    }
}

EisResult EisDriver::step(const int32_t angle[2], const int32_t *image_motion) {
    EisResult r;
    predict(angle, r.predicted_px);
    const int32_t *im = image_motion ? image_motion : r.predicted_px;
    int32_t valid = 0;
    eis_stabilize_frame(&ctx_, angle, im, r.offset, &valid);
    // The corrected displacement this frame pushed into the history (the
    // first frame pushes none that means anything).
    const uint32_t n = ctx_.frame_count;
    if (n >= 2) {
        const uint32_t i = eis_history_newest(n);
        r.corrected_q16[0] = ctx_.corr_hist[i][0];
        r.corrected_q16[1] = ctx_.corr_hist[i][1];
    }
    return r;
}

}  // namespace ostrel_companion
