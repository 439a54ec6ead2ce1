// measure_axis_map - which gyroscope axis moves the picture horizontally and
// which vertically, with which sign, measured on a recording instead of
// assumed from a datasheet.
//
// Usage: measure_axis_map DIR
//   DIR holds gyro_log.txt (timestamp_us rate_x rate_y rate_z rad/s ...),
//   frame_timestamps.txt (exposure start ns, exposure ns, ...) and
//   ois_log.txt (frame, lens x, lens y, timestamp ns), all on one clock.
//   Exits 77 when a file is missing (so a test skips), 1 on bad input.
//
// Method. The optical stabiliser moves its lens to counter the picture's
// motion on the sensor, so between two frames the lens displacement is, up to
// a positive scale, the picture's displacement negated: the sign convention
// of the EIS's image motion (lens x and y are taken along the image's x and
// y, positive toward higher columns and rows). For each pair of consecutive
// frames the gyro road of the host companion (the one `ostrel-stab stabilize
// --gyro` drives) pokes the samples into the library's gyro service, fetches
// the run around the interval from the previous frame's mid-exposure to this
// one's and integrates it with get_integrated_gyro_data into three angles; the
// lens position is interpolated at both times. The gyro log and the frame
// times are read by the companion's readers, as the tool reads them. The Pearson correlation of
// each angle with the lens displacement in x and in y picks, for each image
// axis, the gyro axis with the largest |r|; the sign of r is the sign of the
// angle word. The result is printed in the "H,V" form of ostrel-stab's
// --gyro-axes (for instance "-y,x": word 0 = -angle y, word 1 = +angle x).
#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel/gyro_service.h"
#include "ostrel_companion/session.h"

namespace oc = ostrel_companion;

namespace {

struct Lens {
    uint64_t t_us;
    double x, y;
};

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// ois_log.txt: frame, lens x, lens y, timestamp ns a line; rows whose time
// does not rise are left out (the interpolation needs a rising time line).
std::vector<Lens> read_lens_log(const std::string &path) {
    std::vector<Lens> lens;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<double> v;
        double d;
        while (s >> d) v.push_back(d);
        if (v.size() < 4) continue;
        const uint64_t t = uint64_t(v[3] / 1000.0);
        if (lens.empty() || t > lens.back().t_us) lens.push_back({t, v[1], v[2]});
    }
    return lens;
}

double lerp_lens(const std::vector<Lens> &l, uint64_t t, bool want_x) {
    size_t i = 1;
    while (i + 1 < l.size() && l[i].t_us < t) ++i;
    const Lens &a = l[i - 1], &b = l[i];
    const double u =
        b.t_us == a.t_us ? 0.0 : (double(t) - double(a.t_us)) / (double(b.t_us) - double(a.t_us));
    return want_x ? a.x + u * (b.x - a.x) : a.y + u * (b.y - a.y);
}

double pearson(const std::vector<double> &a, const std::vector<double> &b, double *slope) {
    const size_t n = a.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= double(n);
    mb /= double(n);
    double saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < n; ++i) {
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
        sab += (a[i] - ma) * (b[i] - mb);
    }
    *slope = saa > 0 ? sab / saa : 0.0;
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0.0;
}

// Lens displacements are also taken with the lens log read `lag`
// microseconds off, to see how well the two logs' clocks agree.
constexpr int kLags = 13;  // -30 ms to +30 ms in steps of 5 ms
constexpr int64_t kLagGuard = 30000;

// Per frame pair: the three integrated angles (radians) and the lens
// displacement on both axes, also with the lens log read off by each lag.
struct Pairs {
    std::vector<double> ang[3], lens_d[2], lens_lag[kLags][2];
};

// The frame pairs that both logs cover, their rotation from the gyro road.
Pairs collect_pairs(const std::vector<int64_t> &mid, int64_t gyro_first, int64_t gyro_last,
                    const std::vector<Lens> &lens, const std::vector<oc::Window> &windows) {
    Pairs p;
    auto &ang = p.ang;
    auto &lens_d = p.lens_d;
    auto &lens_lag = p.lens_lag;
    for (size_t k = 1; k < mid.size(); ++k) {
        const int64_t start = mid[k - 1], end = mid[k];
        if (start < gyro_first || end >= gyro_last) continue;
        if (uint64_t(start) < lens.front().t_us + kLagGuard || uint64_t(end) + kLagGuard > lens.back().t_us)
            continue;
        const oc::Window &g = windows[k];
        if (g.gyro_samples < 2) continue;
        const gyro_interval_t iv = {uint64_t(start), uint64_t(end)};
        for (int i = 0; i < 3; ++i) ang[i].push_back(g.gyro_angle_q16[i] / 65536.0);
        lens_d[0].push_back(lerp_lens(lens, iv.end, true) - lerp_lens(lens, iv.start, true));
        lens_d[1].push_back(lerp_lens(lens, iv.end, false) - lerp_lens(lens, iv.start, false));
        for (int j = 0; j < kLags; ++j) {
            const uint64_t s0 = uint64_t(int64_t(iv.start) + (j - kLags / 2) * 5000);
            const uint64_t s1 = uint64_t(int64_t(iv.end) + (j - kLags / 2) * 5000);
            lens_lag[j][0].push_back(lerp_lens(lens, s1, true) - lerp_lens(lens, s0, true));
            lens_lag[j][1].push_back(lerp_lens(lens, s1, false) - lerp_lens(lens, s0, false));
        }
    }
    return p;
}

// Prints the correlations, the axis map they give and the best lag; 1 when
// one gyro axis explains both image axes.
int report(const Pairs &p) {
    const size_t n = p.ang[0].size();
    const auto &ang = p.ang;
    const auto &lens_d = p.lens_d;
    const auto &lens_lag = p.lens_lag;
    const char *axis_name = "xyz";
    std::printf("frame pairs: %zu\n", n);
    std::printf("correlation of the integrated gyro angle with the lens displacement\n");
    std::printf("%-8s %10s %10s\n", "angle", "lens x", "lens y");
    double r[3][2], slope[3][2];
    for (int a = 0; a < 3; ++a) {
        for (int l = 0; l < 2; ++l) r[a][l] = pearson(ang[a], lens_d[l], &slope[a][l]);
        std::printf("%-8c %+10.3f %+10.3f\n", axis_name[a], r[a][0], r[a][1]);
    }
    int pick[2] = {0, 0};
    for (int l = 0; l < 2; ++l)
        for (int a = 1; a < 3; ++a)
            if (std::fabs(r[a][l]) > std::fabs(r[pick[l]][l])) pick[l] = a;
    if (pick[0] == pick[1]) {
        std::fprintf(stderr, "measure_axis_map: one gyro axis explains both image axes\n");
        return 1;
    }
    for (int l = 0; l < 2; ++l)
        std::printf("word %d (%s): %c%c, r = %+.3f, %.1f lens units per radian\n", l,
                    l == 0 ? "horizontal" : "vertical", r[pick[l]][l] < 0 ? '-' : '+', axis_name[pick[l]],
                    r[pick[l]][l], std::fabs(slope[pick[l]][l]));
    int best = kLags / 2;
    double best_sum = 0.0, best_r[2] = {0, 0};
    for (int j = 0; j < kLags; ++j) {
        double sl, rr[2];
        for (int l = 0; l < 2; ++l) rr[l] = pearson(ang[pick[l]], lens_lag[j][l], &sl);
        const double sum = std::fabs(rr[0]) + std::fabs(rr[1]);
        if (sum > best_sum) {
            best_sum = sum;
            best = j;
            best_r[0] = rr[0];
            best_r[1] = rr[1];
        }
    }
    std::printf("best agreement with the lens log read %+d ms off: r = %+.3f (word 0), %+.3f (word 1)\n",
                (best - kLags / 2) * 5, best_r[0], best_r[1]);
    std::printf("axis map: %s%c,%s%c\n", r[pick[0]][0] < 0 ? "-" : "", axis_name[pick[0]],
                r[pick[1]][1] < 0 ? "-" : "", axis_name[pick[1]]);
    return 0;
}

int measure(const oc::GyroLog &log, const oc::FrameTimes &frames, const std::vector<Lens> &lens,
            const std::string &dir) {
    const std::vector<int64_t> &mid = frames.t_us;  // mid-exposure, microseconds
    if (log.samples.size() < 2 || mid.size() < 3 || lens.size() < 2) {
        std::fprintf(stderr, "measure_axis_map: too few rows in %s\n", dir.c_str());
        return 1;
    }
    const int64_t gyro_first = log.samples.front().t_us, gyro_last = log.samples.back().t_us;

    // The gyro road, as `stabilize --gyro` drives it: the session over the
    // log, every axis kept apart (only the three integrated angles are
    // read), one interval per frame pair.
    oc::SessionSettings ss;
    ss.width = 1920;
    ss.height = 1080;
    ss.mode = OSTREL_STAB_MODE_GYRO;
    ss.frame_period_us = static_cast<double>(mid.back() - mid.front()) / static_cast<double>(mid.size() - 1);
    std::vector<oc::Window> windows;
    {
        oc::Session session(ss, &log);
        for (int64_t t : mid) session.push_frame(nullptr, 0, t, &windows);
        session.drain(&windows);
    }
    if (windows.size() != mid.size()) {
        std::fprintf(stderr, "measure_axis_map: frame times do not rise in %s\n", dir.c_str());
        return 1;
    }
    const Pairs pairs = collect_pairs(mid, gyro_first, gyro_last, lens, windows);
    const size_t n = pairs.ang[0].size();
    if (n < 10) {
        std::fprintf(stderr, "measure_axis_map: only %zu frame pairs covered\n", n);
        return 1;
    }
    return report(pairs);
}
}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: measure_axis_map DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    const std::string gyro_path = dir + "/gyro_log.txt", frames_path = dir + "/frame_timestamps.txt",
                      lens_path = dir + "/ois_log.txt";
    if (!exists(gyro_path) || !exists(frames_path) || !exists(lens_path)) {
        std::printf("recording not found in %s: nothing measured\n", dir.c_str());
        return 77;
    }
    try {
        return measure(oc::read_gyro_log(gyro_path), oc::read_frame_times(frames_path),
                       read_lens_log(lens_path), dir);
    } catch (const oc::Error &e) {
        std::fprintf(stderr, "measure_axis_map: %s\n", e.what());
        return 1;
    }
}
