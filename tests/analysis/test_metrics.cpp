// The measures every report reads off a displacement series (metrics.h), on
// synthetic series whose values follow from the filter and the transform
// analytically: a still camera, a steady pan, a pan that speeds up evenly,
// slow sways and fast shakes (sinusoids on DFT bins), a pan with a shake on
// top, and white noise in the displacement and in the position; and the
// phase correlator that grades a file, on known shifts of the demo's scene.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ostrel_analysis/metrics.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/scene.h"

namespace oa = ostrel_analysis;

namespace {

const double kPi = 3.14159265358979323846;

// The centred moving average of W frames passes a sinusoid of f cycles a
// frame scaled by the Dirichlet kernel: sin(pi f W) / (W sin(pi f)).
double moving_average_gain(double f, int w) { return std::sin(kPi * f * w) / (w * std::sin(kPi * f)); }

// Jitter of A sin(2 pi f k + phase), k = 0..n-1: the residual is (1 - gain)
// times the sinusoid itself on every frame where the window fits.
double sinusoid_jitter(double a, double f, double phase, size_t n, int w) {
    const double g = 1.0 - moving_average_gain(f, w);
    double se = 0;
    size_t count = 0;
    for (size_t k = w / 2; k + w / 2 < n; ++k, ++count) {
        const double r = a * g * std::sin(2 * kPi * f * k + phase);
        se += r * r;
    }
    return std::sqrt(se / count);
}

// A ramp x_k = k, k = 0..n-1, has |X_m|^2 = n^2 / (4 sin^2(pi m / n)) at every
// bin m > 0; a random walk of n positions has the same on average (times
// its step variance over 2 / n), so both score this.
double ramp_stability(size_t n) {
    double band = 0, all = 0;
    for (size_t m = 1; m <= n / 2; ++m) {
        const double e = 1.0 / std::pow(std::sin(kPi * m / n), 2);
        all += e;
        if (m <= static_cast<size_t>(oa::kStabilityBand)) band += e;
    }
    return band / all;
}

std::vector<double> series(size_t n, double (*f)(size_t)) {
    std::vector<double> v(n);
    for (size_t k = 0; k < n; ++k) v[k] = f(k);
    return v;
}

// The displacements of a path given by position, one a frame.
std::vector<double> displacements(const std::vector<double> &path) {
    std::vector<double> d;
    for (size_t k = 1; k < path.size(); ++k) d.push_back(path[k] - path[k - 1]);
    return d;
}

struct JitterCase {
    const char *name;
    std::vector<double> d;  // displacement per frame
    double shake, jitter;
};

TEST(Measures, JitterOfSyntheticDisplacementsIsTheFiltersResponse) {
    const size_t n = 120;  // four seconds at 30 fps: bin m is m / 4 Hz
    const int w = oa::kJitterWindow;
    // A slow sway on bin 3 (0.75 Hz) and a fast shake on bin 12 (3 Hz).
    const double slow = 3.0 / n, fast = 12.0 / n;
    std::vector<double> sway(n), shake(n), pan_shake(n);
    for (size_t k = 0; k < n; ++k) {
        sway[k] = 2.0 * std::sin(2 * kPi * slow * k + 0.3);
        shake[k] = 1.5 * std::sin(2 * kPi * fast * k);
        pan_shake[k] = 4.0 + shake[k];
    }
    const JitterCase cases[] = {
        {"still camera", std::vector<double>(n, 0.0), 0.0, 0.0},
        {"steady pan", std::vector<double>(n, 3.5), 3.5, 0.0},
        // A centred average follows a straight line exactly: no jitter.
        {"pan speeding up evenly", series(n, [](size_t k) { return 0.05 * k; }),
         0.05 * std::sqrt((n - 1) * (2 * n - 1) / 6.0), 0.0},
        {"slow sway, bin 3", sway, 2.0 / std::sqrt(2.0), sinusoid_jitter(2.0, slow, 0.3, n, w)},
        {"fast shake, bin 12", shake, 1.5 / std::sqrt(2.0), sinusoid_jitter(1.5, fast, 0.0, n, w)},
        // The pan is a constant: the same jitter as the shake alone.
        {"pan with a fast shake", pan_shake, std::sqrt(16.0 + 1.5 * 1.5 / 2),
         sinusoid_jitter(1.5, fast, 0.0, n, w)},
    };
    for (const JitterCase &c : cases) {
        EXPECT_NEAR(oa::rms(c.d), c.shake, 1e-9) << c.name;
        EXPECT_NEAR(oa::jitter(c.d), c.jitter, 1e-9) << c.name;
    }
    // The fast shake passes the average's filter amplified (its gain is
    // negative there), the slow sway mostly not: the window is what makes
    // jitter differ from shake.
    EXPECT_GT(oa::jitter(shake), oa::rms(shake));
    EXPECT_LT(oa::jitter(sway), 0.3 * oa::rms(sway));
}

struct ScoreCase {
    const char *name;
    std::vector<double> path;  // position per frame
    double stability;
};

TEST(Measures, StabilityScoreOfSyntheticPathsIsTheirSpectrum) {
    const size_t n = 121;  // frames; 120 displacements
    std::vector<double> sway(n), tremor(n), pan_sway(n), faint(n);
    for (size_t k = 0; k < n; ++k) {
        sway[k] = 6.0 * std::sin(2 * kPi * 3.0 * k / n);  // bin 3: inside the band
        tremor[k] = 1.5 * std::sin(2 * kPi * 20.0 * k / n);  // bin 20: outside it
        pan_sway[k] = sway[k] + 2.0;  // an offset is DC only
        faint[k] = tremor[k] / 150;
    }
    const ScoreCase cases[] = {
        {"still camera", std::vector<double>(n, 0.0), 1.0},
        {"steady pan", series(n, [](size_t k) { return 3.5 * k; }), ramp_stability(n)},
        {"slow sway, bin 3", sway, 1.0},
        {"tremor, bin 20", tremor, 0.0},
        {"sway off centre", pan_sway, 1.0},
        // What the grader's own error looks like on a still output: below
        // kStillShake the axis counts as still, however it trembles.
        {"tremor of a hundredth of a pixel", faint, 1.0},
    };
    for (const ScoreCase &c : cases)
        EXPECT_NEAR(oa::stability_score(displacements(c.path)), c.stability, 1e-9) << c.name;
    // The path is what the score reads, not the displacement: the tremor
    // and the sway added give the sway's share of their energies.
    std::vector<double> both(n);
    for (size_t k = 0; k < n; ++k) both[k] = sway[k] + tremor[k];
    EXPECT_NEAR(oa::stability_score(displacements(both)), 36.0 / (36.0 + 1.5 * 1.5), 1e-9);
}

TEST(Measures, WhiteNoiseInPositionScoresLowAndInDisplacementLikeAPan) {
    // Unit white noise in the displacement: the residual of a W-frame
    // average has variance 1 - 1/W, and its path is a random walk, whose
    // spectrum has the shape of a ramp's. White noise in the position (a
    // camera trembling about a fixed aim) spreads evenly over the bins, so
    // the band takes kStabilityBand of n/2 of them. Averaged over seeds to
    // tame the spread of five bins.
    const size_t n = 601;  // frames
    double jitter = 0, walk = 0, tremble = 0;
    const int seeds = 20;
    for (int seed = 1; seed <= seeds; ++seed) {
        std::mt19937 rng(seed);
        std::normal_distribution<double> g(0.0, 1.0);
        std::vector<double> d(n - 1), position(n);
        for (double &v : d) v = g(rng);
        for (double &v : position) v = g(rng);
        jitter += oa::jitter(d) / seeds;
        walk += oa::stability_score(d) / seeds;
        tremble += oa::stability_score(displacements(position)) / seeds;
    }
    EXPECT_NEAR(jitter, std::sqrt(1.0 - 1.0 / oa::kJitterWindow), 0.03);
    EXPECT_NEAR(walk, ramp_stability(n), 0.05);
    EXPECT_NEAR(tremble, oa::kStabilityBand / ((n - 1) / 2.0), 0.006);
}

TEST(Measures, ShortSeriesHaveNoValueAndPathsTakeTheLowerAxis) {
    const std::vector<double> one_window(oa::kJitterWindow, 1.0), less(oa::kJitterWindow - 1, 1.0);
    EXPECT_EQ(oa::jitter(one_window), 0.0);  // one frame where the window fits
    EXPECT_TRUE(std::isnan(oa::jitter(less)));
    EXPECT_THROW(oa::jitter(one_window, 4), std::exception);  // a centred window has an odd length

    // The score needs a bin beyond its band: a path of 12 frames.
    const size_t frames = 2 * (oa::kStabilityBand + 1);
    EXPECT_TRUE(std::isnan(oa::stability_score(std::vector<double>(frames - 2, 0.0))));
    std::vector<double> fast(frames), slow(frames);
    for (size_t k = 0; k < frames; ++k) {
        fast[k] = std::cos(kPi * k);  // the Nyquist bin, outside the band
        slow[k] = std::cos(2 * kPi * k / frames);
    }
    const std::vector<double> df = displacements(fast), ds = displacements(slow);
    EXPECT_NEAR(oa::stability_score(df), 0.0, 1e-12);
    EXPECT_NEAR(oa::stability_score(ds), 1.0, 1e-12);
    EXPECT_NEAR(oa::stability_score(ds, df), 0.0, 1e-12);
    EXPECT_NEAR(oa::stability_score(df, ds), 0.0, 1e-12);
    EXPECT_TRUE(std::isnan(oa::stability_score(ds, std::vector<double>(3, 0.0))));

    const oa::Steadiness s = oa::steadiness(ds, df);
    EXPECT_NEAR(s.shake[1], 2.0, 1e-12);  // steps of 2 between -1 and 1
    EXPECT_TRUE(std::isnan(s.jitter[0]));  // 11 displacements: shorter than the window
    EXPECT_NEAR(s.stability, 0.0, 1e-12);
}

TEST(Measures, CroppingRatioAndPsnr) {
    EXPECT_DOUBLE_EQ(oa::cropping_ratio(512, 288, 640, 360), 0.64);  // 10 % margins per side
    EXPECT_DOUBLE_EQ(oa::cropping_ratio(640, 360, 640, 360), 1.0);
    // PSNR: one definition, capped for identical planes; ITF pools the
    // squared differences before the logarithm, so one identical pair does
    // not lift the mean to the cap.
    EXPECT_DOUBLE_EQ(oa::psnr_db(0.0), 99.0);
    EXPECT_NEAR(oa::psnr_db(255.0 * 255.0), 0.0, 1e-12);
    EXPECT_NEAR(oa::psnr_db(65.025), 30.0, 1e-9);
    EXPECT_NEAR(oa::itf_db({0.0, 2 * 65.025}), 30.0, 1e-9);
}

// The grader on its own: known whole-pixel shifts of one textured picture.
TEST(PhaseCorrelator, RecoversKnownShifts) {
    const struct {
        const char *name;
        int dx, dy;
    } cases[] = {{"still", 0, 0}, {"right and up", 3, -2}, {"left and down", -7, 5}, {"far right", 15, 0}};
    ostrel_demo::Scene scene(160, 96, -20, 20, -20, 20, 3);
    for (const auto &c : cases) {
        ostrel_companion::Picture a, b;
        scene.render(0, 0, &a);
        // Content moving right by dx is the camera moving left by dx.
        scene.render(-c.dx, -c.dy, &b);
        oa::PhaseCorrelator pc(160, 96);
        double dx, dy, peak;
        EXPECT_FALSE(pc.push(a.y.data(), a.y_stride, &dx, &dy, &peak));
        ASSERT_TRUE(pc.push(b.y.data(), b.y_stride, &dx, &dy, &peak));
        EXPECT_NEAR(dx, c.dx, 0.25) << c.name;
        EXPECT_NEAR(dy, c.dy, 0.25) << c.name;
        EXPECT_GT(peak, 0.2) << c.name;
    }
}

}  // namespace
