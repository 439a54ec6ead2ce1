#include "ostrel_demo/motion.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_demo {
namespace {

constexpr double kPi = 3.14159265358979323846;

uint64_t splitmix(uint64_t *x) {
    uint64_t z = (*x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

Rng::Rng(uint64_t seed) {
    for (auto &w : s_) w = splitmix(&seed);
}

uint64_t Rng::next() {
    uint64_t r = rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return r;
}

double Rng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
double Rng::uniform(double a, double b) { return a + (b - a) * uniform(); }

double Rng::normal() {
    // Box-Muller; 1 - u keeps the logarithm away from 0.
    double u = 1.0 - uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * kPi * v);
}

int64_t CameraPath::frame_time_us(size_t k) const { return std::llround(static_cast<double>(k) * 1e6 / fps); }

namespace {

// Cubic Hermite segment through the integer positions, with Catmull-Rom
// tangents (one-sided at the ends); u in [0, 1] within segment k .. k+1.
struct Segment {
    double p0, p1, m0, m1;  // positions and tangents in pixels per frame
};

Segment segment(const std::vector<int> &c, size_t k) {
    const size_t n = c.size();
    auto at = [&](long i) {
        return static_cast<double>(c[static_cast<size_t>(std::clamp<long>(i, 0, static_cast<long>(n) - 1))]);
    };
    long i = static_cast<long>(k);
    Segment s;
    s.p0 = at(i);
    s.p1 = at(i + 1);
    s.m0 = 0.5 * (at(i + 1) - at(i - 1));
    s.m1 = 0.5 * (at(i + 2) - at(i));
    return s;
}

void locate(const CameraPath &p, double t, size_t *k, double *u) {
    double f = t * p.fps;
    const double last = static_cast<double>(p.frames() - 1);
    if (p.frames() < 2 || f <= 0) {
        *k = 0;
        *u = 0;
        return;
    }
    if (f >= last) {
        *k = p.frames() - 2;
        *u = 1;
        return;
    }
    *k = static_cast<size_t>(std::floor(f));
    *u = f - static_cast<double>(*k);
}

}  // namespace

double CameraPath::position(int axis, double t) const {
    const std::vector<int> &c = axis == 0 ? cam_x : cam_y;
    if (c.size() < 2) return c.empty() ? 0.0 : c[0];
    size_t k;
    double u;
    locate(*this, t, &k, &u);
    Segment s = segment(c, k);
    double u2 = u * u, u3 = u2 * u;
    return (2 * u3 - 3 * u2 + 1) * s.p0 + (u3 - 2 * u2 + u) * s.m0 + (-2 * u3 + 3 * u2) * s.p1 +
           (u3 - u2) * s.m1;
}

double CameraPath::velocity(int axis, double t) const {
    const std::vector<int> &c = axis == 0 ? cam_x : cam_y;
    if (c.size() < 2) return 0.0;
    double f = t * fps;
    // Outside the clip the camera rests.
    if (f < 0 || f > static_cast<double>(c.size() - 1)) return 0.0;
    size_t k;
    double u;
    locate(*this, t, &k, &u);
    Segment s = segment(c, k);
    double u2 = u * u;
    double per_frame = (6 * u2 - 6 * u) * s.p0 + (3 * u2 - 4 * u + 1) * s.m0 + (-6 * u2 + 6 * u) * s.p1 +
                       (3 * u2 - 2 * u) * s.m1;
    return per_frame * fps;
}

CameraPath make_camera_path(const MotionSettings &s) {
    if (s.frames < 2) throw ostrel_companion::Error("the demo needs at least 2 frames");
    Rng rng(s.seed * 0x100000001B3ull + 17);
    CameraPath p;
    p.fps = s.fps;
    const int n = s.frames;
    // Amplitudes are those of a 1280x720 clip, scaled to the frame (but not
    // below 0.6, so that small test clips still shake by whole pixels).
    const double scale = std::max(0.6, std::min(s.width / 1280.0, s.height / 720.0));
    const double duration = (n - 1) / s.fps;

    // Slow pan: x sweeps 12% of the width in 10 seconds with an eased
    // speed, y tilts a little and back; shorter clips pan less.
    const double pan_share = std::min(1.0, duration / 10.0);
    const double pan_x = 0.12 * s.width * pan_share * (rng.uniform() < 0.5 ? -1 : 1);
    const double tilt_y = 0.03 * s.height * pan_share;
    // Hand-held tremor: a few sinusoids between 1.5 and 8 Hz plus white
    // jitter; a few pixels a frame at 1280x720.
    struct Wave {
        double amp, freq, phase;
    };
    const double amps[4] = {3.2, 2.2, 1.4, 0.8};
    const double freqs[4] = {1.6, 3.1, 4.8, 7.4};
    Wave waves[2][4];
    for (int a = 0; a < 2; ++a)
        for (int i = 0; i < 4; ++i)
            waves[a][i] = {amps[i] * scale * (a == 0 ? 1.0 : 0.8), freqs[i] * rng.uniform(0.85, 1.15),
                           rng.uniform(0, 2 * kPi)};
    const double white = 0.6 * scale;

    // Jolts: one per 100 frames (at least one), spread over the clip, each a
    // sudden displacement of 14 to 22 pixels that rings down in half a second.
    const int jolt_count = std::max(1, n / 100);
    for (int j = 0; j < jolt_count; ++j) {
        Jolt jo;
        double lo = n * (0.1 + 0.8 * j / jolt_count), hi = n * (0.1 + 0.8 * (j + 1) / jolt_count);
        jo.frame = std::clamp(static_cast<int>(rng.uniform(lo, hi - 0.3 * (hi - lo))), 1, n - 1);
        double mag = rng.uniform(14, 22) * scale, dir = rng.uniform(0, 2 * kPi);
        jo.amplitude[0] = mag * std::cos(dir);
        jo.amplitude[1] = mag * std::sin(dir) * 0.7;
        p.jolts.push_back(jo);
    }

    p.cam_x.resize(static_cast<size_t>(n));
    p.cam_y.resize(static_cast<size_t>(n));
    double base[2] = {0, 0};
    for (int k = 0; k < n; ++k) {
        double t = k / s.fps, u = duration > 0 ? t / duration : 0;
        double v[2];
        v[0] = pan_x * (u - std::sin(2 * kPi * u) / (2 * kPi));
        v[1] = tilt_y * std::sin(kPi * u) * std::sin(kPi * u);
        for (int a = 0; a < 2; ++a) {
            for (const Wave &w : waves[a]) v[a] += w.amp * std::sin(2 * kPi * w.freq * t + w.phase);
            v[a] += white * rng.normal();
            for (const Jolt &jo : p.jolts) {
                double tj = (k - jo.frame) / s.fps;
                if (tj >= 0) v[a] += jo.amplitude[a] * std::exp(-tj / 0.18) * std::cos(2 * kPi * 1.2 * tj);
            }
        }
        if (k == 0) {
            base[0] = v[0];
            base[1] = v[1];
        }
        p.cam_x[static_cast<size_t>(k)] = static_cast<int>(std::lround(v[0] - base[0]));
        p.cam_y[static_cast<size_t>(k)] = static_cast<int>(std::lround(v[1] - base[1]));
    }
    auto mm_x = std::minmax_element(p.cam_x.begin(), p.cam_x.end());
    auto mm_y = std::minmax_element(p.cam_y.begin(), p.cam_y.end());
    p.min_x = *mm_x.first;
    p.max_x = *mm_x.second;
    p.min_y = *mm_y.first;
    p.max_y = *mm_y.second;
    return p;
}

double pinhole_focal_px(int full_width) { return 0.5 * full_width / std::tan(26.5 * kPi / 180.0); }

std::vector<GyroRow> make_gyro_log(const CameraPath &path, double f, const GyroSettings &s) {
    Rng rng(s.seed * 0x9E3779B97F4A7C15ull + 99);
    std::vector<GyroRow> rows;
    const double period_us = 1e6 / s.rate_hz;
    const double t_end = static_cast<double>(path.frame_time_us(path.frames() - 1)) / 1e6 + s.tail_s;
    for (long i = static_cast<long>(std::floor(-s.lead_s * s.rate_hz));; ++i) {
        GyroRow r;
        r.t_us = std::llround(static_cast<double>(i) * period_us);
        double t = static_cast<double>(r.t_us) / 1e6;
        if (t > t_end) break;
        // theta = atan(c / f): its rate is f c' / (f^2 + c^2).
        double cx = path.position(0, t), cy = path.position(1, t);
        double wx = f * path.velocity(0, t) / (f * f + cx * cx);
        double wy = f * path.velocity(1, t) / (f * f + cy * cy);
        double truth[3] = {-wy, wx, 0.0};
        for (int a = 0; a < 3; ++a) r.rate[a] = truth[a] + s.bias_rad_s[a] + s.noise_rad_s * rng.normal();
        rows.push_back(r);
    }
    return rows;
}

void write_gyro_csv(const std::string &path, const std::vector<GyroRow> &rows) {
    ostrel_companion::AtomicFile file(path);
    FILE *f = std::fopen(file.temp_path().c_str(), "w");
    if (!f) throw ostrel_companion::Error(ostrel_companion::file_message(path, "cannot write"));
    std::fprintf(f, "time_us,rate_x,rate_y,rate_z\n");
    for (const GyroRow &r : rows)
        std::fprintf(f, "%lld,%.9g,%.9g,%.9g\n", static_cast<long long>(r.t_us), r.rate[0], r.rate[1],
                     r.rate[2]);
    bool ok = std::fflush(f) == 0 && !std::ferror(f);
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw ostrel_companion::Error(ostrel_companion::file_message(path, "write failed"));
    file.commit();
}

BackgroundMotion background_motion(const CameraPose &prev, const CameraPose &cur) {
    // From the projection of motion.h: a point p of the later frame lies on
    // the background at q = (1 - Z_c) R(-roll_c) (p - c - pan_c) + shift_c,
    // which the earlier pose shows at c + R(roll_p) (q - shift_p) / (1 - Z_p)
    // + pan_p.
    const double s = (1.0 - cur.forward) / (1.0 - prev.forward);
    const double d = prev.roll - cur.roll;
    const double a00 = s * std::cos(d), a10 = s * std::sin(d);
    const double dx = cur.shift[0] - prev.shift[0], dy = cur.shift[1] - prev.shift[1];
    const double cp = std::cos(prev.roll), sp = std::sin(prev.roll);
    BackgroundMotion m;
    m.motion[0] =
        prev.pan[0] - (a00 * cur.pan[0] - a10 * cur.pan[1]) + (cp * dx - sp * dy) / (1.0 - prev.forward);
    m.motion[1] =
        prev.pan[1] - (a10 * cur.pan[0] + a00 * cur.pan[1]) + (sp * dx + cp * dy) / (1.0 - prev.forward);
    m.roll = d;
    m.zoom = s - 1.0;
    return m;
}

std::vector<CameraPose> make_pose_path(const PoseSettings &s) {
    if (s.frames < 2) throw ostrel_companion::Error("a pose path needs at least 2 frames");
    Rng rng(s.seed * 0x2545F4914F6CDD1Dull + 29);
    const double scale = std::max(0.6, std::min(s.width / 1280.0, s.height / 720.0)) * s.tremor;
    struct Wave {
        double amp, freq, phase;
    };
    // The tremor of make_camera_path (turn), and the same spectrum for the roll.
    const double amps[4] = {3.2, 2.2, 1.4, 0.8};
    const double freqs[4] = {1.6, 3.1, 4.8, 7.4};
    Wave waves[3][4];
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 4; ++i) {
            const double amp =
                a == 2 ? s.roll_tremor * amps[i] / amps[0] : amps[i] * scale * (a == 0 ? 1.0 : 0.8);
            waves[a][i] = {amp, freqs[i] * rng.uniform(0.85, 1.15), rng.uniform(0, 2 * kPi)};
        }
    const double white = 0.6 * scale;
    std::vector<CameraPose> poses(static_cast<size_t>(s.frames));
    for (int k = 0; k < s.frames; ++k) {
        const double t = k / s.fps;
        CameraPose &p = poses[static_cast<size_t>(k)];
        double v[3] = {0, 0, 0};
        for (int a = 0; a < 3; ++a)
            for (const Wave &w : waves[a]) v[a] += w.amp * std::sin(2 * kPi * w.freq * t + w.phase);
        // How far the turn has gone: the integral of sin^2 over its frames.
        double turned = 0;
        if (s.turn_frames > 0) {
            const double u = std::clamp(double(k - s.turn_start) / s.turn_frames, 0.0, 1.0);
            turned = u - std::sin(2 * kPi * u) / (2 * kPi);
        }
        for (int a = 0; a < 2; ++a) {
            // The camera's position c moves the picture by -c.
            p.pan[a] = -(v[a] + white * rng.normal()) - s.pan_per_frame[a] * k - s.turn[a] * turned;
            p.shift[a] = s.shift_per_frame[a] * k +
                         (s.sway_period > 0 ? s.sway[a] * std::sin(2 * kPi * k / s.sway_period) : 0.0);
        }
        p.forward = s.forward_per_frame * k;
        p.roll = v[2];
    }
    return poses;
}

}  // namespace ostrel_demo
