// The robust fit over the tiles: which group of tiles is the background, and
// how it moved.
//
// Hypotheses come from every tile with both axes measured (a translation),
// and from pairs of such tiles half the grid apart (translation, roll and
// zoom: two points fix a similarity exactly). Each is scored by the
// truncated quadratic sum of w (1 - (e / inlier)^2) over every observation
// within the agreement distance, so that a large group of tiles that agree
// well wins over a small one, and a tile far off costs nothing more than one
// just outside. The best is refined by reweighted least squares (Tukey's
// weights at twice the agreement distance). The rival is the best hypothesis
// over the observations the result leaves out: a second group that moves
// otherwise, whose share lowers the confidence.
//
// Arithmetic: IEEE double with + - * / only; the order of every sum is fixed.
#include <math.h>
#include <string.h>

#include "motion_internal.h"

namespace ostrel_pipeline {
namespace {

constexpr int32_t kMaxObs = 2 * OSTREL_MOTION_MAX_TILES;
// Roll and zoom beyond this (per frame) are no camera's: such a hypothesis is
// two mismatched tiles.
constexpr double kMaxLinear = 0.1;
constexpr int32_t kRefineRounds = 4;
// A result needs this share of the measurable weight, this many agreeing
// observations in all and this many on each axis.
constexpr double kMinShare = 0.25;
constexpr uint32_t kMinInliers = 4;
constexpr uint32_t kMinPerAxis = 2;

// The model's prediction for one observation.
double predict(const MotionModel &m, const MotionObs &o) {
    return o.axis == 0 ? m.t[0] + m.a * o.px - m.b * o.py : m.t[1] + m.b * o.px + m.a * o.py;
}

double score(const MotionModel &m, const MotionObs *obs, int32_t n, double inlier, const bool *skip) {
    const double inv = 1.0 / (inlier * inlier);
    double s = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (skip && skip[k]) continue;
        const double e = obs[k].value - predict(m, obs[k]);
        const double u = e * e * inv;
        if (u < 1.0) s += obs[k].weight * (1.0 - u);
    }
    return s;
}

// Solves the n x n system (n <= 4) in place by Gaussian elimination with
// partial pivoting; false when it is singular.
bool solve(double a[4][4], double rhs[4], int n, double *x) {
    for (int c = 0; c < n; ++c) {
        int piv = c;
        for (int r = c + 1; r < n; ++r) {
            const double v = a[r][c] < 0 ? -a[r][c] : a[r][c], w = a[piv][c] < 0 ? -a[piv][c] : a[piv][c];
            if (v > w) piv = r;
        }
        const double pv = a[piv][c] < 0 ? -a[piv][c] : a[piv][c];
        if (!(pv > 1e-12)) return false;
        if (piv != c) {
            for (int k = 0; k < n; ++k) {
                const double t = a[c][k];
                a[c][k] = a[piv][k];
                a[piv][k] = t;
            }
            const double t = rhs[c];
            rhs[c] = rhs[piv];
            rhs[piv] = t;
        }
        for (int r = c + 1; r < n; ++r) {
            const double f = a[r][c] / a[c][c];
            for (int k = c; k < n; ++k) a[r][k] = a[r][k] - f * a[c][k];
            rhs[r] = rhs[r] - f * rhs[c];
        }
    }
    for (int r = n - 1; r >= 0; --r) {
        double s = rhs[r];
        for (int k = r + 1; k < n; ++k) s = s - a[r][k] * x[k];
        x[r] = s / a[r][r];
    }
    return true;
}

// Weighted least squares with weights u[k] (0 leaves an observation out):
// the full similarity where the weighted positions spread far enough and
// both axes have observations, else a translation (roll and zoom 0).
bool least_squares(const MotionObs *obs, int32_t n, const double *u, double min_spread, MotionModel *m) {
    double sw[2] = {0, 0}, sv[2] = {0, 0}, spx = 0, spy = 0, sw_all = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (u[k] <= 0) continue;
        sw[obs[k].axis] += u[k];
        sv[obs[k].axis] += u[k] * obs[k].value;
        spx += u[k] * obs[k].px;
        spy += u[k] * obs[k].py;
        sw_all += u[k];
    }
    if (!(sw[0] > 0) || !(sw[1] > 0)) return false;
    const double mx = spx / sw_all, my = spy / sw_all;
    double spread = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (u[k] <= 0) continue;
        const double dx = obs[k].px - mx, dy = obs[k].py - my;
        spread += u[k] * (dx * dx + dy * dy);
    }
    spread = spread / sw_all;
    if (spread >= min_spread * min_spread) {
        // Positions in units of the spread keep the system well scaled.
        const double scale = min_spread > 0 ? 1.0 / min_spread : 1.0;
        double a[4][4], r[4], x[4];
        memset(a, 0, sizeof a);
        memset(r, 0, sizeof r);
        for (int32_t k = 0; k < n; ++k) {
            if (u[k] <= 0) continue;
            const double px = obs[k].px * scale, py = obs[k].py * scale;
            double row[4];
            if (obs[k].axis == 0) {
                row[0] = 1; row[1] = 0; row[2] = px; row[3] = -py;
            } else {
                row[0] = 0; row[1] = 1; row[2] = py; row[3] = px;
            }
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) a[i][j] += u[k] * row[i] * row[j];
                r[i] += u[k] * row[i] * obs[k].value;
            }
        }
        if (solve(a, r, 4, x)) {
            m->t[0] = x[0];
            m->t[1] = x[1];
            m->a = x[2] * scale;
            m->b = x[3] * scale;
            return true;
        }
    }
    m->t[0] = sv[0] / sw[0];
    m->t[1] = sv[1] / sw[1];
    m->a = 0;
    m->b = 0;
    return true;
}

bool plausible(const MotionModel &m) {
    return m.a < kMaxLinear && m.a > -kMaxLinear && m.b < kMaxLinear && m.b > -kMaxLinear;
}

// The hypotheses of the observations: a translation per tile with both axes,
// a similarity per pair of such tiles half the grid apart (four directions).
int32_t hypotheses(const MotionObs *obs, int32_t n, const MotionFitSettings &s, MotionModel *out) {
    int32_t at[OSTREL_MOTION_MAX_TILES][2];
    for (int32_t t = 0; t < OSTREL_MOTION_MAX_TILES; ++t) at[t][0] = at[t][1] = -1;
    for (int32_t k = 0; k < n; ++k) at[obs[k].tile][obs[k].axis] = k;
    int32_t h = 0;
    const int32_t tiles = s.grid_x * s.grid_y;
    for (int32_t t = 0; t < tiles; ++t) {
        if (at[t][0] < 0 || at[t][1] < 0) continue;
        MotionModel &m = out[h++];
        m.t[0] = obs[at[t][0]].value;
        m.t[1] = obs[at[t][1]].value;
        m.a = m.b = 0;
    }
    const int32_t hx = (s.grid_x + 1) / 2, hy = (s.grid_y + 1) / 2;
    const int32_t dirs[4][2] = {{hx, 0}, {0, hy}, {hx, hy}, {hx, -hy}};
    for (int32_t t = 0; t < tiles; ++t) {
        if (at[t][0] < 0 || at[t][1] < 0) continue;
        const int32_t cx = t % s.grid_x, cy = t / s.grid_x;
        for (const auto &d : dirs) {
            const int32_t ux = (cx + d[0]) % s.grid_x, uy = ((cy + d[1]) % s.grid_y + s.grid_y) % s.grid_y;
            const int32_t u = uy * s.grid_x + ux;
            if (u == t || at[u][0] < 0 || at[u][1] < 0) continue;
            // (m_t - m_u) = (a + i b) (q_t - q_u), complex numbers x + i y.
            const MotionObs &tx = obs[at[t][0]], &ty = obs[at[t][1]];
            const MotionObs &ox = obs[at[u][0]], &oy = obs[at[u][1]];
            const double qx = tx.px - ox.px, qy = tx.py - ox.py;
            const double mx = tx.value - ox.value, my = ty.value - oy.value;
            const double den = qx * qx + qy * qy;
            if (!(den > 0)) continue;
            MotionModel m;
            m.a = (mx * qx + my * qy) / den;
            m.b = (my * qx - mx * qy) / den;
            m.t[0] = tx.value - (m.a * tx.px - m.b * tx.py);
            m.t[1] = ty.value - (m.b * tx.px + m.a * tx.py);
            if (plausible(m)) out[h++] = m;
        }
    }
    return h;
}

}  // namespace

void motion_fit(const MotionObs *obs, int32_t n, const MotionFitSettings &s, MotionFitResult *out) {
    memset(out, 0, sizeof *out);
    out->status = OSTREL_MOTION_NO_TEXTURE;
    if (n > kMaxObs) n = kMaxObs;
    uint32_t per_axis[2] = {0, 0};
    double total = 0;
    for (int32_t k = 0; k < n; ++k) {
        ++per_axis[obs[k].axis];
        total += obs[k].weight;
    }
    if (uint32_t(n) < kMinInliers || per_axis[0] < kMinPerAxis || per_axis[1] < kMinPerAxis) return;

    MotionModel hyp[5 * OSTREL_MOTION_MAX_TILES];
    const int32_t nh = hypotheses(obs, n, s, hyp);
    out->status = OSTREL_MOTION_NO_CONSENSUS;
    if (nh == 0) return;
    const double inlier = s.inlier_px;
    int32_t best = 0;
    double best_score = -1;
    for (int32_t h = 0; h < nh; ++h) {
        const double sc = score(hyp[h], obs, n, inlier, nullptr);
        if (sc > best_score) {
            best_score = sc;
            best = h;
        }
    }

    // Reweighted least squares from the best hypothesis.
    MotionModel m = hyp[best];
    const double c = 2.0 * inlier;
    const double inv_c2 = 1.0 / (c * c);
    double u[kMaxObs];
    for (int32_t round = 0; round < kRefineRounds; ++round) {
        for (int32_t k = 0; k < n; ++k) {
            const double e = obs[k].value - predict(m, obs[k]);
            const double v = e * e * inv_c2;
            u[k] = v < 1.0 ? obs[k].weight * (1.0 - v) * (1.0 - v) : 0.0;
        }
        MotionModel next;
        if (!least_squares(obs, n, u, s.min_spread_px, &next) || !plausible(next)) break;
        m = next;
    }

    // The result's inliers, and the strongest group among the rest.
    bool taken[kMaxObs];
    double share = 0, sq = 0;
    uint32_t inliers = 0, in_axis[2] = {0, 0};
    for (int32_t k = 0; k < n; ++k) {
        const double e = obs[k].value - predict(m, obs[k]);
        taken[k] = e < inlier && e > -inlier;
        if (!taken[k]) continue;
        share += obs[k].weight;
        sq += e * e;
        ++inliers;
        ++in_axis[obs[k].axis];
        out->inlier_mask[obs[k].axis] |= uint64_t(1) << obs[k].tile;
    }
    share = total > 0 ? share / total : 0;
    int32_t rival_h = -1;
    double rival_score = 0;
    for (int32_t h = 0; h < nh; ++h) {
        const double sc = score(hyp[h], obs, n, inlier, taken);
        if (sc > rival_score) {
            rival_score = sc;
            rival_h = h;
        }
    }
    double rival = 0;
    if (rival_h >= 0) {
        for (int32_t k = 0; k < n; ++k) {
            if (taken[k]) continue;
            const double e = obs[k].value - predict(hyp[rival_h], obs[k]);
            if (e < inlier && e > -inlier) rival += obs[k].weight;
        }
    }
    rival = total > 0 ? rival / total : 0;
    out->model = m;
    out->inliers = inliers;
    out->residual_px = inliers ? sqrt(sq / inliers) : 0;
    if (inliers < kMinInliers || in_axis[0] < kMinPerAxis || in_axis[1] < kMinPerAxis || share < kMinShare) return;
    out->status = OSTREL_MOTION_MEASURED;
    const double conf = share - rival;
    out->confidence = conf > 0 ? (conf < 1 ? conf : 1) : 0;
}

}  // namespace ostrel_pipeline
