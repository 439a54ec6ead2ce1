// Gyro calibration against ground truth: the demo's camera path and the gyro
// log that goes with it, re-mapped onto other axes and signs, shifted in time
// and seen through other lenses, with the image motion as a measurement would
// give it (whole pixels, some frames unmeasured, some misread).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel_companion/gyro_log.h"
#include "ostrel_demo/motion.h"
#include "ostrel_pipeline.h"
#include "shared_data.h"

namespace oc = ostrel_companion;
namespace od = ostrel_demo;

namespace {

// The demo's amplitudes at 1280x720: a few pixels a frame, against whole-pixel
// measurements.
constexpr int kWidth = 1280, kHeight = 720;

struct Recording {
    od::CameraPath path;
    std::vector<od::GyroRow> gyro;
    double px_per_rad = 0;  // the lens's focal length in pixels
    // The footage's own gain per axis: the demo turns a shift c into the
    // rotation atan(c / f), so a pan far from the start moves the picture
    // by f (1 + (c / f)^2) per radian. The best constant gain is the
    // least-squares slope of the true steps on the true rotations.
    double footage_px_per_rad[2] = {0, 0};
};

struct Lens {
    std::string axes = "y,-x";  // the mapping that undoes the device's
    double offset_ms = 0;  // gyro clock minus frame clock
    double hfov_deg = 53;
    double fps = 30;
    int frames = 300;
    double noise = 0.004, bias = 0.012;  // rad/s
    uint64_t seed = 1;
    // The demo's per-frame jitter reaches half the frame rate; a gyro
    // sampled too slowly for it under-reports the rotation (and the fitted
    // gain rightly follows), so a 60 fps row takes a 1 kHz gyro.
    double gyro_hz = 200;
};

// The demo's gyro reports the picture's horizontal rate on +y and the
// vertical one on -x; move them to where the axis map says, so that mapping
// the log with `axes` gives the picture's motion back. Noise and bias travel
// with the axes; the third axis keeps the demo's idle z.
Recording record(const Lens &l) {
    Recording r;
    od::MotionSettings ms;
    ms.width = kWidth;
    ms.height = kHeight;
    ms.frames = l.frames;
    ms.fps = l.fps;
    ms.seed = l.seed;
    r.path = od::make_camera_path(ms);
    r.px_per_rad = ostrel_calib_px_per_rad_from_hfov(l.hfov_deg, kWidth);
    for (int a = 0; a < 2; ++a) {
        const std::vector<int> &c = a == 0 ? r.path.cam_x : r.path.cam_y;
        double n = 0, st = 0, sd = 0, stt = 0, std_ = 0;
        for (size_t k = 1; k < c.size(); ++k) {
            const double t = std::atan(c[k] / r.px_per_rad) - std::atan(c[k - 1] / r.px_per_rad);
            const double d = c[k] - c[k - 1];
            n += 1;
            st += t;
            sd += d;
            stt += t * t;
            std_ += t * d;
        }
        r.footage_px_per_rad[a] = (std_ - st * sd / n) / (stt - st * st / n);
    }
    od::GyroSettings gs;
    gs.noise_rad_s = l.noise;
    for (double &b : gs.bias_rad_s) b = b / 0.012 * l.bias;
    gs.seed = l.seed;
    gs.rate_hz = l.gyro_hz;
    const oc::AxisMap m = oc::parse_axis_map(l.axes);
    const int idle = 3 - m.axis[0] - m.axis[1];
    for (od::GyroRow row : od::make_gyro_log(r.path, r.px_per_rad, gs)) {
        const double h = row.rate[1], v = -row.rate[0], z = row.rate[2];
        row.rate[m.axis[0]] = m.sign[0] * h;
        row.rate[m.axis[1]] = m.sign[1] * v;
        row.rate[idle] = z;
        row.t_us += std::llround(l.offset_ms * 1000);
        r.gyro.push_back(row);
    }
    return r;
}

struct Measurement {
    double unmeasured = 0;  // share of frames the image cannot measure
    double misread = 0;  // share measured wildly wrong
    double noise_px = 0.25;  // before rounding to whole pixels
    uint64_t seed = 7;
};

int solve(const Recording &video, const std::vector<od::GyroRow> &gyro, const Measurement &m,
          ostrel_calib_result_t *out) {
    ostrel_calib_t c;
    const ostrel_calib_config_t cfg{static_cast<uint32_t>(video.path.frames()),
                                    static_cast<uint32_t>(gyro.size() + 2), 0, kWidth};
    EXPECT_EQ(ostrel_calib_init(&c, &cfg), OSTREL_PIPELINE_OK);
    for (const od::GyroRow &g : gyro) EXPECT_EQ(ostrel_calib_add_sample(&c, g.t_us, g.rate), 0);
    od::Rng rng(m.seed);
    for (size_t k = 0; k < video.path.frames(); ++k) {
        double mo[2] = {static_cast<double>(video.path.dx(k)), static_cast<double>(video.path.dy(k))};
        for (double &v : mo) v = std::round(v + m.noise_px * rng.normal());
        const double u = rng.uniform();
        int measured = u >= m.unmeasured;
        if (measured && u < m.unmeasured + m.misread)
            for (double &v : mo) v = std::round(rng.uniform(-15, 15));
        EXPECT_EQ(ostrel_calib_add_frame(&c, video.path.frame_time_us(k), mo, measured), 0);
    }
    const int rc = ostrel_calib_solve(&c, out);
    ostrel_calib_exit(&c);
    return rc;
}

std::string axes_of(const ostrel_calib_result_t &r) { return oc::to_string(oc::fitted_axes(r)); }

struct TruthCase {
    const char *name;
    Lens lens;
    Measurement meas;
};

TEST(CalibrationTruth, RecoversAxesOffsetAndGain) {
    const TruthCase cases[] = {
        {"plain device map, clocks agree", {}, {}},
        {"flipped axes, gyro 100 ms late, wide lens", {"-x,-y", 100, 100}, {}},
        {"roll axis horizontal, gyro 100 ms early, narrow lens", {"z,-y", -100, 40}, {}},
        {"noisy biased gyro, unmeasured and misread frames",
         {"-z,x", 37.5, 72.8, 30, 360, 0.02, 0.08, 2},
         {0.15, 0.03, 0.3, 3}},
        {"60 fps, a fraction of a frame off", {"x,z", -6.3, 65, 60, 360, 0.004, 0.012, 1, 1000}, {0.1, 0.02}},
    };
    for (const TruthCase &tc : cases) {
        SCOPED_TRACE(tc.name);
        const Recording rec = record(tc.lens);
        ostrel_calib_result_t r;
        EXPECT_EQ(solve(rec, rec.gyro, tc.meas, &r), OSTREL_PIPELINE_OK)
            << ostrel_calib_poor_fit_text(r.poor_fit & (0u - r.poor_fit));
        EXPECT_EQ(axes_of(r), tc.lens.axes);
        EXPECT_NEAR(r.offset_us / 1000, tc.lens.offset_ms, 2.0);
        for (int i = 0; i < 2; ++i)
            EXPECT_NEAR(r.px_per_rad[i] / rec.footage_px_per_rad[i], 1.0, 0.03) << "axis " << i;
        EXPECT_NEAR(r.hfov_deg, tc.lens.hfov_deg, 0.03 * tc.lens.hfov_deg);
        EXPECT_GT(r.correlation[0], 0.8);
        EXPECT_GT(r.correlation[1], 0.8);
    }
}

TEST(CalibrationTruth, LogOfAnotherRecordingIsAPoorFit) {
    for (uint64_t other : {2u, 3u, 4u}) {
        SCOPED_TRACE(other);
        Lens a, b;
        b.seed = other;
        const Recording video = record(a), elsewhere = record(b);
        ostrel_calib_result_t r;
        EXPECT_EQ(solve(video, elsewhere.gyro, {}, &r), OSTREL_PIPELINE_E_POOR_FIT);
        EXPECT_TRUE(r.poor_fit & OSTREL_CALIB_UNRELATED) << r.poor_fit;
    }
}

// The phone recording has no video, but its optical stabiliser's lens
// positions move against the picture's motion: their steps are, up to a
// scale, the image motion in the EIS's signs. The calibration finds the map
// that the guide measured by hand, and a lag of the lens of some 13 ms.
TEST(CalibrationTruth, PhoneRecordingAgainstItsLensLog) {
    OSTREL_REQUIRE_SHARED_DATA(gyro_path, "phone-gyro-run/gyro_log.txt");
    OSTREL_REQUIRE_SHARED_DATA(frames_path, "phone-gyro-run/frame_timestamps.txt");
    OSTREL_REQUIRE_SHARED_DATA(lens_path, "phone-gyro-run/ois_log.txt");
    const oc::GyroLog log = oc::read_gyro_log(gyro_path);
    const oc::FrameTimes frames = oc::read_frame_times(frames_path);
    struct LensAt {
        double t_us, x, y;
    };
    std::vector<LensAt> lens;
    std::ifstream in(lens_path);
    for (std::string line; std::getline(in, line);) {
        std::istringstream s(line);
        double frame, x, y, t_ns;
        if (s >> frame >> x >> y >> t_ns) lens.push_back({t_ns / 1000, x, y});
    }
    ASSERT_GT(lens.size(), 100u);
    auto lens_at = [&](double t, double out[2]) {
        size_t i = 1;
        while (i + 1 < lens.size() && lens[i].t_us < t) ++i;
        const LensAt &a = lens[i - 1], &b = lens[i];
        const double u = (t - a.t_us) / (b.t_us - a.t_us);
        out[0] = a.x + u * (b.x - a.x);
        out[1] = a.y + u * (b.y - a.y);
    };
    ostrel_calib_t c;
    const ostrel_calib_config_t cfg{static_cast<uint32_t>(frames.t_us.size()),
                                    static_cast<uint32_t>(log.samples.size()), 0, 1920};
    ASSERT_EQ(ostrel_calib_init(&c, &cfg), 0);
    for (const oc::GyroSample &g : log.samples) ostrel_calib_add_sample(&c, g.t_us, g.rate);
    double prev[2] = {0, 0};
    for (size_t k = 0; k < frames.t_us.size(); ++k) {
        double now[2];
        lens_at(static_cast<double>(frames.t_us[k]), now);
        const double step[2] = {now[0] - prev[0], now[1] - prev[1]};
        ostrel_calib_add_frame(&c, frames.t_us[k], step, k > 0);
        prev[0] = now[0];
        prev[1] = now[1];
    }
    ostrel_calib_result_t r;
    const int rc = ostrel_calib_solve(&c, &r);
    ostrel_calib_exit(&c);
    EXPECT_EQ(rc, OSTREL_PIPELINE_OK) << r.poor_fit;
    EXPECT_EQ(axes_of(r), "-x,y");
    EXPECT_GT(r.correlation[0], 0.6);
    EXPECT_GT(r.correlation[1], 0.6);
    EXPECT_GT(r.offset_us, 5000);
    EXPECT_LT(r.offset_us, 25000);
    EXPECT_GT(r.frames_used, 550u);
}

}  // namespace
