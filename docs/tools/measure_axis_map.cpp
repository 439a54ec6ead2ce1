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
// frames the gyro samples are poked into the library's gyro service, the run
// around the interval from the previous frame's mid-exposure to this one's is
// fetched and integrated with get_integrated_gyro_data into three angles, and
// the lens position is interpolated at both times. The Pearson correlation of
// each angle with the lens displacement in x and in y picks, for each image
// axis, the gyro axis with the largest |r|; the sign of r is the sign of the
// angle word. The result is printed in the "H,V" form of ostrel-stab's
// --gyro-axes (for instance "-y,x": word 0 = -angle y, word 1 = +angle x).
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ostrel/ostrel_image_stab.h>

namespace {

struct Gyro { uint64_t t_us; double r[3]; };
struct Lens { uint64_t t_us; double x, y; };

bool read_lines(const std::string &path, std::vector<std::vector<double>> *rows, size_t min_fields) {
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        std::vector<double> v;
        double d;
        while (s >> d) v.push_back(d);
        if (v.size() >= min_fields) rows->push_back(v);
    }
    return true;
}

double lerp_lens(const std::vector<Lens> &l, uint64_t t, bool want_x) {
    size_t i = 1;
    while (i + 1 < l.size() && l[i].t_us < t) ++i;
    const Lens &a = l[i - 1], &b = l[i];
    const double u = b.t_us == a.t_us ? 0.0 : (double(t) - double(a.t_us)) / (double(b.t_us) - double(a.t_us));
    return want_x ? a.x + u * (b.x - a.x) : a.y + u * (b.y - a.y);
}

double pearson(const std::vector<double> &a, const std::vector<double> &b, double *slope) {
    const size_t n = a.size();
    double ma = 0, mb = 0;
    for (size_t i = 0; i < n; ++i) { ma += a[i]; mb += b[i]; }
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

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: measure_axis_map DIR\n");
        return 1;
    }
    const std::string dir = argv[1];
    std::vector<std::vector<double>> g_rows, f_rows, o_rows;
    if (!read_lines(dir + "/gyro_log.txt", &g_rows, 4) ||
        !read_lines(dir + "/frame_timestamps.txt", &f_rows, 2) ||
        !read_lines(dir + "/ois_log.txt", &o_rows, 4)) {
        std::printf("recording not found in %s: nothing measured\n", dir.c_str());
        return 77;
    }
    std::vector<Gyro> gyro;
    for (auto &r : g_rows) gyro.push_back({uint64_t(r[0]), {r[1], r[2], r[3]}});
    std::vector<uint64_t> mid;  // mid-exposure, microseconds
    for (auto &r : f_rows) mid.push_back(uint64_t((r[0] + r[1] / 2.0) / 1000.0));
    std::vector<Lens> lens;
    for (auto &r : o_rows) {
        const uint64_t t = uint64_t(r[3] / 1000.0);
        if (lens.empty() || t > lens.back().t_us) lens.push_back({t, r[1], r[2]});
    }
    if (gyro.size() < 2 || mid.size() < 3 || lens.size() < 2) {
        std::fprintf(stderr, "measure_axis_map: too few rows in %s\n", dir.c_str());
        return 1;
    }

    // The gyro service, as a pipeline drives it: offset just before the
    // first sample, samples poked in order, one run fetched per frame.
    sns_eis2_init();
    set_sns_apps_offset(gyro[0].t_us - 1);
    gyro_sample_t run[GYROBUF_MAX_FETCH];
    gyro_data_t data = {0, run};
    size_t next = 0;

    // Lens displacements are also taken with the lens log read `lag`
    // microseconds off, to see how well the two logs' clocks agree.
    constexpr int kLags = 13;  // -30 ms to +30 ms in steps of 5 ms
    constexpr int64_t kLagGuard = 30000;
    std::vector<double> ang[3], lens_d[2], lens_lag[kLags][2];
    for (size_t k = 1; k < mid.size(); ++k) {
        const gyro_interval_t iv = {mid[k - 1], mid[k]};
        if (iv.start < gyro.front().t_us || iv.end >= gyro.back().t_us) continue;
        if (iv.start < lens.front().t_us + kLagGuard || iv.end + kLagGuard > lens.back().t_us)
            continue;
        while (next < gyro.size() && gyro[next].t_us <= iv.end) {
            poke_gyro_sample(gyro[next].t_us, int32_t(std::lround(gyro[next].r[0] * 65536.0)),
                             int32_t(std::lround(gyro[next].r[1] * 65536.0)),
                             int32_t(std::lround(gyro[next].r[2] * 65536.0)));
            ++next;
        }
        if (next < gyro.size()) {  // and the first sample after the frame
            poke_gyro_sample(gyro[next].t_us, int32_t(std::lround(gyro[next].r[0] * 65536.0)),
                             int32_t(std::lround(gyro[next].r[1] * 65536.0)),
                             int32_t(std::lround(gyro[next].r[2] * 65536.0)));
            ++next;
        }
        get_gyro_samples(&iv, &data);
        gyro_vec3_t a;
        if (data.count < 2 || get_integrated_gyro_data(&data, &iv, &a) != GYRO_MOTION_OK) continue;
        ang[0].push_back(a.x / 65536.0);
        ang[1].push_back(a.y / 65536.0);
        ang[2].push_back(a.z / 65536.0);
        lens_d[0].push_back(lerp_lens(lens, iv.end, true) - lerp_lens(lens, iv.start, true));
        lens_d[1].push_back(lerp_lens(lens, iv.end, false) - lerp_lens(lens, iv.start, false));
        for (int j = 0; j < kLags; ++j) {
            const uint64_t s0 = uint64_t(int64_t(iv.start) + (j - kLags / 2) * 5000);
            const uint64_t s1 = uint64_t(int64_t(iv.end) + (j - kLags / 2) * 5000);
            lens_lag[j][0].push_back(lerp_lens(lens, s1, true) - lerp_lens(lens, s0, true));
            lens_lag[j][1].push_back(lerp_lens(lens, s1, false) - lerp_lens(lens, s0, false));
        }
    }
    const size_t n = ang[0].size();
    if (n < 10) {
        std::fprintf(stderr, "measure_axis_map: only %zu frame pairs covered\n", n);
        return 1;
    }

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
                    l == 0 ? "horizontal" : "vertical", r[pick[l]][l] < 0 ? '-' : '+',
                    axis_name[pick[l]], r[pick[l]][l], std::fabs(slope[pick[l]][l]));
    int best = kLags / 2;
    double best_sum = 0.0, best_r[2] = {0, 0};
    for (int j = 0; j < kLags; ++j) {
        double sl, rr[2];
        for (int l = 0; l < 2; ++l) rr[l] = pearson(ang[pick[l]], lens_lag[j][l], &sl);
        const double sum = std::fabs(rr[0]) + std::fabs(rr[1]);
        if (sum > best_sum) { best_sum = sum; best = j; best_r[0] = rr[0]; best_r[1] = rr[1]; }
    }
    std::printf("best agreement with the lens log read %+d ms off: r = %+.3f (word 0), %+.3f (word 1)\n",
                (best - kLags / 2) * 5, best_r[0], best_r[1]);
    std::printf("axis map: %s%c,%s%c\n", r[pick[0]][0] < 0 ? "-" : "", axis_name[pick[0]],
                r[pick[1]][1] < 0 ? "-" : "", axis_name[pick[1]]);
    return 0;
}
