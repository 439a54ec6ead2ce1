// Gyro calibration from the footage: axis map, signs, time offset and gain
// fitted by comparing each frame's image motion with the rotation the gyro
// reports over the same interval (see the header for the method).
//
// Everything is plain C in spirit: no exceptions, no C++ runtime, the heap
// only in ostrel_calib_init. Sums are formed in double precision in frame
// order, so a run gives the same bits on every platform.
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ostrel/eis.h"
#include "ostrel_pipeline.h"

namespace {

constexpr uint32_t kMaxFrames = 4000000;
constexpr uint32_t kMaxSamples = 40000000;
constexpr int32_t kMaxSearchUs = 10000000;
// An outlier lies this far from the fit at the least, whatever the spread:
// whole-pixel measurements of a binned image (steps of 2 px) scatter by a
// step even on a perfect fit, and most of them sit exactly on it, which
// makes the median spread 0.
constexpr double kOutlierFloorPx = 2.5;
constexpr double kPi = 3.14159265358979323846;
// The EIS's own radian-to-degree factor, from its header.
constexpr double kEisDegPerRad = static_cast<double>(EIS_Q16_180_DEGREES) / EIS_Q16_PI;

// Sums over the frames of one trial offset.
struct Stats {
    uint32_t n;
    double sm[2], smm[2];  // image motion, per image axis
    double sg[3], sgg[3];  // angle, per gyro axis
    double sgm[3][2];
};

// The best signed assignment for one Stats.
struct Fit {
    int axis[2];
    int sign[2];
    double score;  // share of the motion's variance explained
    double r[3][2];
    uint32_t n;
};

double variance_sum(double s, double ss, uint32_t n) {
    const double v = ss - s * s / static_cast<double>(n);
    return v > 0 ? v : 0;
}

double correlation(const Stats &st, int a, int i) {
    const double n = static_cast<double>(st.n);
    const double vg = st.sgg[a] * n - st.sg[a] * st.sg[a];
    const double vm = st.smm[i] * n - st.sm[i] * st.sm[i];
    if (!(vg > 0) || !(vm > 0)) return 0;
    return (st.sgm[a][i] * n - st.sg[a] * st.sm[i]) / sqrt(vg * vm);
}

// Picks the best of the 24 signed assignments: two distinct gyro axes for
// the two image axes, each with a sign. The score weighs each image axis by
// its share of the motion's variance, so that a clip that moves mostly
// sideways is judged mostly by its horizontal fit; a wrong sign explains
// nothing (its correlation counts as 0, not as its square).
Fit best_fit(const Stats &st) {
    Fit f;
    memset(&f, 0, sizeof f);
    f.n = st.n;
    f.score = -1;
    if (st.n < 2) return f;
    const double vm[2] = {variance_sum(st.sm[0], st.smm[0], st.n), variance_sum(st.sm[1], st.smm[1], st.n)};
    const double total = vm[0] + vm[1];
    for (int a = 0; a < 3; ++a)
        for (int i = 0; i < 2; ++i) f.r[a][i] = correlation(st, a, i);
    for (int a0 = 0; a0 < 3; ++a0)
        for (int a1 = 0; a1 < 3; ++a1) {
            if (a0 == a1) continue;
            for (int s0 = -1; s0 <= 1; s0 += 2)
                for (int s1 = -1; s1 <= 1; s1 += 2) {
                    const double r0 = s0 * f.r[a0][0], r1 = s1 * f.r[a1][1];
                    const double e0 = r0 > 0 ? r0 * r0 : 0, e1 = r1 > 0 ? r1 * r1 : 0;
                    const double score = total > 0 ? (vm[0] * e0 + vm[1] * e1) / total : 0;
                    if (score > f.score) {
                        f.score = score;
                        f.axis[0] = a0;
                        f.axis[1] = a1;
                        f.sign[0] = s0;
                        f.sign[1] = s1;
                    }
                }
        }
    return f;
}

// The frame's interval on the gyro clock, in microseconds after the first
// sample, for a trial offset.
double frame_rel(const ostrel_calib_t *c, uint32_t k, double offset_us) {
    // In double: frame and sample times may lie arbitrarily far apart (the
    // difference could overflow 64 bits), and below 2^53 us the difference
    // is exact anyway.
    return (static_cast<double>(c->frame_t_us[k]) - static_cast<double>(c->sample_t_us[0])) + offset_us;
}

// Frames that count at an offset: measured, not left out, and inside the log
// at both ends of their interval. When angles is given, each counted frame's
// three angles are written to it (3 per frame, by frame index) and the
// frame's entry of counted is set.
Stats gather(const ostrel_calib_t *c, double offset_us, bool use_keep, double *angles, uint8_t *counted) {
    Stats st;
    memset(&st, 0, sizeof st);
    if (c->samples < 2 || c->frames < 2) return st;
    // Times are taken relative to the first sample, formed on the fly (exact
    // in double below 2^53 us), so nothing is stored per offset. The running
    // angle between two samples integrates the linearly interpolated rate.
    const double span = static_cast<double>(c->sample_t_us[c->samples - 1] - c->sample_t_us[0]);
    uint32_t j = 0;
    double prev[3] = {0, 0, 0};
    bool prev_in = false;
    for (uint32_t k = 0; k < c->frames; ++k) {
        const double x = frame_rel(c, k, offset_us);
        const bool in = x >= 0 && x <= span;
        double cur[3] = {0, 0, 0};
        if (in) {
            // Frame times rise, so the segment index only moves forward.
            const uint32_t last = c->samples - 1;
            while (j + 1 < last && static_cast<double>(c->sample_t_us[j + 1] - c->sample_t_us[0]) <= x) ++j;
            const double t0 = static_cast<double>(c->sample_t_us[j] - c->sample_t_us[0]);
            const double t1 = static_cast<double>(c->sample_t_us[j + 1] - c->sample_t_us[0]);
            const double d = t1 - t0, u = x - t0;
            for (int a = 0; a < 3; ++a) {
                const double r0 = c->rate[3 * j + a], r1 = c->rate[3 * (j + 1) + a];
                cur[a] = c->angle[3 * j + a] + (r0 * u + (r1 - r0) * u * u / (2 * d)) * 1e-6;
            }
        }
        if (in && prev_in && k > 0 && c->measured[k] && (!use_keep || c->keep[k])) {
            const double m[2] = {c->motion[2 * k], c->motion[2 * k + 1]};
            double g[3];
            for (int a = 0; a < 3; ++a) g[a] = cur[a] - prev[a];
            ++st.n;
            for (int i = 0; i < 2; ++i) {
                st.sm[i] += m[i];
                st.smm[i] += m[i] * m[i];
            }
            for (int a = 0; a < 3; ++a) {
                st.sg[a] += g[a];
                st.sgg[a] += g[a] * g[a];
                for (int i = 0; i < 2; ++i) st.sgm[a][i] += g[a] * m[i];
            }
            if (angles)
                for (int a = 0; a < 3; ++a) angles[3 * k + a] = g[a];
            if (counted) counted[k] = 1;
        }
        for (int a = 0; a < 3; ++a) prev[a] = cur[a];
        prev_in = in;
    }
    return st;
}

// Frames whose interval lies inside the log at an offset (measured ones
// only), without integrating: for the coverage bar of the search.
uint32_t covered(const ostrel_calib_t *c, double offset_us) {
    const double span = static_cast<double>(c->sample_t_us[c->samples - 1] - c->sample_t_us[0]);
    uint32_t n = 0;
    for (uint32_t k = 1; k < c->frames; ++k) {
        if (!c->measured[k]) continue;
        const double a = frame_rel(c, k - 1, offset_us), b = frame_rel(c, k, offset_us);
        n += a >= 0 && b <= span;
    }
    return n;
}

struct Search {
    double offset_us;
    Fit fit;
    bool found;
};

// Scores offsets from lo to hi in steps; offsets where fewer than min_n
// frames count are skipped.
Search scan(const ostrel_calib_t *c, double lo, double hi, double step, uint32_t min_n, bool use_keep) {
    Search s;
    memset(&s, 0, sizeof s);
    s.fit.score = -1;
    const long steps = static_cast<long>(floor((hi - lo) / step + 0.5));
    for (long i = 0; i <= steps; ++i) {
        const double off = lo + static_cast<double>(i) * step;
        const Stats st = gather(c, off, use_keep, nullptr, nullptr);
        if (st.n < min_n) continue;
        const Fit f = best_fit(st);
        if (f.score > s.fit.score) {
            s.fit = f;
            s.offset_us = off;
            s.found = true;
        }
    }
    return s;
}

double score_at(const ostrel_calib_t *c, double off, uint32_t min_n, bool use_keep) {
    const Stats st = gather(c, off, use_keep, nullptr, nullptr);
    return st.n < min_n ? -1 : best_fit(st).score;
}

// Coarse over the whole range, fine around the best, then the vertex of
// the parabola through the best fine point and its neighbours.
Search search(const ostrel_calib_t *c, double range, uint32_t min_n, bool use_keep) {
    const double coarse = OSTREL_CALIB_COARSE_STEP_US, fine = OSTREL_CALIB_FINE_STEP_US;
    const double reach = floor(range / coarse) * coarse;
    Search s = scan(c, -reach, reach, coarse, min_n, use_keep);
    if (!s.found) return s;
    const double lo = s.offset_us - coarse < -range ? -range : s.offset_us - coarse;
    const double hi = s.offset_us + coarse > range ? range : s.offset_us + coarse;
    s = scan(c, lo, hi, fine, min_n, use_keep);
    const double at = s.offset_us;
    const double sl = at - fine >= -range ? score_at(c, at - fine, min_n, use_keep) : -1;
    const double sr = at + fine <= range ? score_at(c, at + fine, min_n, use_keep) : -1;
    const double s0 = s.fit.score;
    const double den = sl - 2 * s0 + sr;
    if (sl >= 0 && sr >= 0 && den < 0) {
        double v = 0.5 * fine * (sl - sr) / den;
        if (v > 0.5 * fine) v = 0.5 * fine;
        if (v < -0.5 * fine) v = -0.5 * fine;
        const double off = at + v;
        const Stats st = gather(c, off, use_keep, nullptr, nullptr);
        if (st.n >= min_n) {
            const Fit f = best_fit(st);
            // The vertex keeps the axis map of the peak; should the map
            // change there, the fine point stands.
            if (f.axis[0] == s.fit.axis[0] && f.axis[1] == s.fit.axis[1] && f.sign[0] == s.fit.sign[0] &&
                f.sign[1] == s.fit.sign[1]) {
                s.fit = f;
                s.offset_us = off;
            }
        }
    }
    return s;
}

int compare_doubles(const void *a, const void *b) {
    const double x = *static_cast<const double *>(a), y = *static_cast<const double *>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// Median of n values, reordering them.
double median(double *v, uint32_t n) {
    qsort(v, n, sizeof *v, compare_doubles);
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct Line {
    double slope, intercept, r, ss_res;
};

Line line_fit(const Stats &st, int a, int sign, int i) {
    Line l;
    const double n = static_cast<double>(st.n);
    const double sg = sign * st.sg[a], sgm = sign * st.sgm[a][i];
    const double vg = st.sgg[a] - sg * sg / n;
    const double cov = sgm - sg * st.sm[i] / n;
    const double vm = variance_sum(st.sm[i], st.smm[i], st.n);
    l.slope = vg > 0 ? cov / vg : 0;
    l.intercept = (st.sm[i] - l.slope * sg) / n;
    l.r = vg > 0 && vm > 0 ? cov / sqrt(vg * vm) : 0;
    const double res = vm - (vg > 0 ? cov * cov / vg : 0);
    l.ss_res = res > 0 ? res : 0;
    return l;
}

// Marks the frames far from the fit at an offset as outliers (keep 0) and
// returns how many; the spread is the median absolute residual, per axis.
uint32_t mark_outliers(ostrel_calib_t *c, double off, const Fit &f) {
    double *angles = c->work;  // 3 per frame
    double *res = c->work + 3 * c->frames;  // 2 per frame, packed
    uint8_t *counted = c->keep;
    memset(counted, 0, c->frames);
    const Stats st = gather(c, off, false, angles, counted);
    Line l[2];
    for (int i = 0; i < 2; ++i) l[i] = line_fit(st, f.axis[i], f.sign[i], i);
    uint32_t n = 0;
    for (uint32_t k = 0; k < c->frames; ++k) {
        if (!counted[k]) continue;
        for (int i = 0; i < 2; ++i) {
            const double g = f.sign[i] * angles[3 * k + f.axis[i]];
            res[2 * n + i] = c->motion[2 * k + i] - (l[i].intercept + l[i].slope * g);
        }
        ++n;
    }
    double limit[2];
    for (int i = 0; i < 2; ++i) {
        // Spread of axis i: gather its absolute residuals into the first n
        // slots of the angle area (no longer needed), then their median.
        double *v = angles;
        for (uint32_t m = 0; m < n; ++m) v[m] = fabs(res[2 * m + i]);
        const double sigma = n ? 1.4826 * median(v, n) : 0;
        limit[i] = OSTREL_CALIB_OUTLIER_SIGMAS * sigma;
        if (limit[i] < kOutlierFloorPx) limit[i] = kOutlierFloorPx;
    }
    uint32_t out = 0, m = 0;
    for (uint32_t k = 0; k < c->frames; ++k) {
        if (!counted[k]) {
            c->keep[k] = 1;  // not counted at this offset: never an outlier
            continue;
        }
        const bool far = fabs(res[2 * m]) > limit[0] || fabs(res[2 * m + 1]) > limit[1];
        c->keep[k] = far ? 0 : 1;
        out += far;
        ++m;
    }
    return out;
}

void clear_result(ostrel_calib_result_t *r) {
    memset(r, 0, sizeof *r);
    r->axis[0] = 1;
    r->axis[1] = 0;
    r->sign[0] = 1;
    r->sign[1] = 1;
}

}  // namespace

extern "C" {

int ostrel_calib_init(ostrel_calib_t *c, const ostrel_calib_config_t *cfg) {
    if (!c || !cfg) return OSTREL_PIPELINE_E_NULL;
    memset(c, 0, sizeof *c);
    if (cfg->max_frames < 2 || cfg->max_frames > kMaxFrames || cfg->max_samples < 2 ||
        cfg->max_samples > kMaxSamples || cfg->search_us < 0 || cfg->search_us > kMaxSearchUs ||
        cfg->frame_width < 1 || cfg->frame_width > 65535)
        return OSTREL_PIPELINE_E_INVALID;
    c->config = *cfg;
    if (c->config.search_us == 0) c->config.search_us = OSTREL_CALIB_DEFAULT_SEARCH_US;
    const uint64_t f = cfg->max_frames, s = cfg->max_samples;
    // Sizes in 64 bits: on 32-bit ARM the largest limits exceed the address
    // space, which must read as "no memory", never as a wrapped small size.
    const uint64_t sizes[8] = {f * 8, f * 16, f, s * 8, s * 24, s * 24, f * 40, f};
    void *p[8] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    bool ok = true;
    for (int i = 0; i < 8 && ok; ++i) {
        ok = sizes[i] <= SIZE_MAX;
        if (ok) p[i] = malloc(static_cast<size_t>(sizes[i]));
        ok = ok && p[i];
    }
    if (!ok) {
        for (void *q : p) free(q);
        memset(c, 0, sizeof *c);
        return OSTREL_PIPELINE_E_NO_MEMORY;
    }
    c->frame_t_us = static_cast<int64_t *>(p[0]);
    c->motion = static_cast<double *>(p[1]);
    c->measured = static_cast<uint8_t *>(p[2]);
    c->sample_t_us = static_cast<int64_t *>(p[3]);
    c->rate = static_cast<double *>(p[4]);
    c->angle = static_cast<double *>(p[5]);
    c->work = static_cast<double *>(p[6]);
    c->keep = static_cast<uint8_t *>(p[7]);
    return OSTREL_PIPELINE_OK;
}

void ostrel_calib_exit(ostrel_calib_t *c) {
    if (!c) return;
    free(c->frame_t_us);
    free(c->motion);
    free(c->measured);
    free(c->sample_t_us);
    free(c->rate);
    free(c->angle);
    free(c->work);
    free(c->keep);
    memset(c, 0, sizeof *c);
}

int ostrel_calib_add_sample(ostrel_calib_t *c, int64_t t_us, const double rate[3]) {
    if (!c || !rate) return OSTREL_PIPELINE_E_NULL;
    if (!c->sample_t_us) return OSTREL_PIPELINE_E_INVALID;
    if (c->samples >= c->config.max_samples) {
        ++c->samples_refused;
        return OSTREL_PIPELINE_E_NO_MEMORY;
    }
    // Times further apart than 2^52 us could not be told apart in double.
    // The span is taken in unsigned arithmetic: t_us lies after the first
    // sample, so the difference is positive, but it may not fit int64_t.
    const bool in_order =
        c->samples == 0 || (t_us > c->sample_t_us[c->samples - 1] &&
                            static_cast<uint64_t>(t_us) - static_cast<uint64_t>(c->sample_t_us[0]) <
                                (static_cast<uint64_t>(1) << 52));
    if (!in_order || !isfinite(rate[0]) || !isfinite(rate[1]) || !isfinite(rate[2])) {
        ++c->samples_refused;
        return OSTREL_PIPELINE_E_INVALID;
    }
    const uint32_t i = c->samples++;
    c->sample_t_us[i] = t_us;
    for (int a = 0; a < 3; ++a) c->rate[3 * i + a] = rate[a];
    return OSTREL_PIPELINE_OK;
}

int ostrel_calib_add_frame(ostrel_calib_t *c, int64_t t_us, const double *motion, int measured) {
    if (!c || (measured && !motion)) return OSTREL_PIPELINE_E_NULL;
    if (!c->frame_t_us) return OSTREL_PIPELINE_E_INVALID;
    if (c->frames >= c->config.max_frames) {
        ++c->frames_refused;
        return OSTREL_PIPELINE_E_NO_MEMORY;
    }
    if (c->frames > 0 && t_us <= c->frame_t_us[c->frames - 1]) {
        ++c->frames_refused;
        return OSTREL_PIPELINE_E_INVALID;
    }
    const uint32_t k = c->frames++;
    c->frame_t_us[k] = t_us;
    const bool ok = measured && isfinite(motion[0]) && isfinite(motion[1]);
    c->measured[k] = ok ? 1 : 0;
    c->motion[2 * k] = ok ? motion[0] : 0;
    c->motion[2 * k + 1] = ok ? motion[1] : 0;
    return OSTREL_PIPELINE_OK;
}

int ostrel_calib_solve(ostrel_calib_t *c, ostrel_calib_result_t *r) {
    if (!c || !r) return OSTREL_PIPELINE_E_NULL;
    clear_result(r);
    if (!c->frame_t_us) return OSTREL_PIPELINE_E_INVALID;
    uint32_t measured = 0;
    for (uint32_t k = 1; k < c->frames; ++k) measured += c->measured[k];
    if (c->samples < 2 || measured < OSTREL_CALIB_MIN_FRAMES) {
        // Enough frames of which too few were measured: a still picture, or
        // one the image motion could not follow; either way too little motion
        // to go by.
        r->poor_fit =
            c->frames > OSTREL_CALIB_MIN_FRAMES ? OSTREL_CALIB_LITTLE_MOTION : OSTREL_CALIB_TOO_SHORT;
        if (c->samples < 2) r->poor_fit |= OSTREL_CALIB_NO_OVERLAP;
        return OSTREL_PIPELINE_E_POOR_FIT;
    }
    // Running angles at the sample times (trapezoid rule).
    for (int a = 0; a < 3; ++a) c->angle[a] = 0;
    for (uint32_t j = 1; j < c->samples; ++j) {
        const double dt = static_cast<double>(c->sample_t_us[j] - c->sample_t_us[j - 1]) * 1e-6;
        for (int a = 0; a < 3; ++a)
            c->angle[3 * j + a] =
                c->angle[3 * (j - 1) + a] + 0.5 * (c->rate[3 * (j - 1) + a] + c->rate[3 * j + a]) * dt;
    }
    const double range = c->config.search_us;
    // Offsets that leave less than half the best coverage out of the race,
    // so that a few frames at the log's edge cannot win by chance.
    uint32_t best_cover = 0;
    const double coarse = OSTREL_CALIB_COARSE_STEP_US;
    const double reach = floor(range / coarse) * coarse;
    for (double off = -reach; off <= reach; off += coarse) {
        const uint32_t n = covered(c, off);
        if (n > best_cover) best_cover = n;
    }
    if (best_cover < OSTREL_CALIB_MIN_FRAMES) {
        r->frames_used = best_cover;
        r->poor_fit = best_cover == 0 ? OSTREL_CALIB_NO_OVERLAP : OSTREL_CALIB_TOO_SHORT;
        return OSTREL_PIPELINE_E_POOR_FIT;
    }
    const uint32_t min_n =
        best_cover / 2 > OSTREL_CALIB_MIN_FRAMES ? best_cover / 2 : OSTREL_CALIB_MIN_FRAMES;
    Search s = search(c, range, min_n, false);
    if (!s.found) {
        r->poor_fit = OSTREL_CALIB_TOO_SHORT;
        return OSTREL_PIPELINE_E_POOR_FIT;
    }
    // Leave out the frames far from that fit and search again without them.
    const uint32_t out = mark_outliers(c, s.offset_us, s.fit);
    if (out > 0) {
        // The coverage bar drops by the frames left out, never below the
        // fewest a fit may rest on.
        const uint32_t bar = min_n > out + OSTREL_CALIB_MIN_FRAMES ? min_n - out : OSTREL_CALIB_MIN_FRAMES;
        const Search again = search(c, range, bar, true);
        if (again.found) s = again;
    } else {
        memset(c->keep, 1, c->frames);
    }

    const Stats st = gather(c, s.offset_us, true, nullptr, nullptr);
    const Fit &f = s.fit;
    double ss_res = 0, ss_tot = 0;
    for (int i = 0; i < 2; ++i) {
        const Line l = line_fit(st, f.axis[i], f.sign[i], i);
        r->axis[i] = f.axis[i];
        r->sign[i] = f.sign[i];
        r->px_per_rad[i] = l.slope;
        r->correlation[i] = l.r;
        const double vm = variance_sum(st.sm[i], st.smm[i], st.n);
        r->motion_rms_px[i] = st.n ? sqrt(vm / static_cast<double>(st.n)) : 0;
        ss_res += l.ss_res;
        ss_tot += vm;
        // The best other gyro axis for this image axis, either sign.
        double alt = 0;
        for (int a = 0; a < 3; ++a)
            if (a != f.axis[i] && fabs(f.r[a][i]) > alt) alt = fabs(f.r[a][i]);
        r->runner_up[i] = alt;
    }
    r->offset_us = s.offset_us;
    r->explained = ss_tot > 0 ? 1 - ss_res / ss_tot : 0;
    r->residual_px = st.n ? sqrt(ss_res / (2.0 * st.n)) : 0;
    r->frames_used = st.n;
    r->outliers = out;
    r->hfov_deg = ostrel_calib_hfov_from_px_per_rad(r->px_per_rad[0], c->config.frame_width);

    uint32_t why = 0;
    if (st.n < OSTREL_CALIB_MIN_FRAMES) why |= OSTREL_CALIB_TOO_SHORT;
    for (int i = 0; i < 2; ++i) {
        if (r->motion_rms_px[i] < OSTREL_CALIB_MIN_MOTION_PX) why |= OSTREL_CALIB_LITTLE_MOTION;
        if (!(r->correlation[i] >= OSTREL_CALIB_MIN_CORRELATION)) why |= OSTREL_CALIB_UNRELATED;
        if (r->correlation[i] - r->runner_up[i] < OSTREL_CALIB_MIN_LEAD) why |= OSTREL_CALIB_AMBIGUOUS;
    }
    if (static_cast<double>(out) > OSTREL_CALIB_MAX_OUTLIER_SHARE * static_cast<double>(st.n + out))
        why |= OSTREL_CALIB_UNRELATED;
    if (fabs(s.offset_us) > range - coarse) why |= OSTREL_CALIB_AMBIGUOUS;
    r->poor_fit = why;
    return why ? OSTREL_PIPELINE_E_POOR_FIT : OSTREL_PIPELINE_OK;
}

const char *ostrel_calib_poor_fit_text(uint32_t bit) {
    switch (bit) {
    case 0:
        return "";
    case OSTREL_CALIB_TOO_SHORT:
        return "too few frames to fit";
    case OSTREL_CALIB_NO_OVERLAP:
        return "the gyro log does not overlap the frames";
    case OSTREL_CALIB_LITTLE_MOTION:
        return "too little measurable motion in the picture";
    case OSTREL_CALIB_UNRELATED:
        return "the gyro does not explain the image motion";
    case OSTREL_CALIB_AMBIGUOUS:
        return "no clear axis map or time offset";
    default:
        return "unknown reason";
    }
}

double ostrel_calib_px_per_rad_from_hfov(double hfov_deg, int32_t full_width) {
    if (!(hfov_deg > 0 && hfov_deg < 180) || full_width <= 0) return 0;
    return 0.5 * full_width / tan(0.5 * hfov_deg * kPi / 180.0);
}

double ostrel_calib_hfov_from_px_per_rad(double px_per_rad, int32_t full_width) {
    if (!(px_per_rad > 0) || full_width <= 0) return 0;
    return 2.0 * atan(0.5 * full_width / px_per_rad) * 180.0 / kPi;
}

double ostrel_calib_eis_px_per_rad(float eis_gain) {
    return static_cast<double>(eis_gain) / 65536.0 * kEisDegPerRad;
}

int32_t ostrel_calib_scale_angle(int32_t angle_q16, double scale) {
    if (!isfinite(scale)) return 0;
    const double v = static_cast<double>(angle_q16) * scale;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v < 0 ? -floor(-v + 0.5) : floor(v + 0.5));
}

}  // extern "C"
