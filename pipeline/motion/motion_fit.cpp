// The robust fit over the tiles: which group of tiles is the background, and
// how it moved.
//
// Hypotheses come from every tile (a translation: its two axes, or its one
// measured axis and the other axis's consensus), and from pairs of tiles
// with both axes half the grid apart (translation, roll and zoom: two points
// fix a similarity exactly). Each is scored by the truncated quadratic sum
// of v (1 - (e / d)^2) over every observation within its agreement distance
// d, v the area the observation stands for, so that the largest area of the
// picture that moves as one wins, and a tile far off costs nothing more than
// one just outside. The best is refined by reweighted least squares (Tukey's
// weights at twice the agreement distance, times the match quality). The
// rival is the best hypothesis over the observations the result leaves out:
// a second group that moves otherwise, whose share lowers the confidence.
//
// Arithmetic: IEEE double with + - * / only; the order of every sum is fixed.
#include <math.h>
#include <string.h>

#include "motion_internal.h"
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

constexpr int32_t kMaxObs = 2 * OSTREL_MOTION_MAX_TILES;
// A translation per tile and four pairs from each.
constexpr int32_t kMaxHypotheses = 5 * OSTREL_MOTION_MAX_TILES;
// Roll and zoom beyond this (per frame) are no camera's: such a hypothesis is
// two mismatched tiles.
constexpr double kMaxLinear = 0.1;
constexpr int32_t kRefineRounds = 4;
// A result needs this share of the measurable area, this many agreeing
// observations in all, this many on one axis and this many on the other. (A
// fast turn leaves the background few tiles on the axis across it: asking
// two there too gave up on the frames where the background was plain on
// the turn's axis, and the planner got the whole picture's shift instead.)
constexpr double kMinShare = 0.25;
constexpr uint32_t kMinInliers = 4;
constexpr uint32_t kMinPerAxis = 2;
constexpr uint32_t kMinOtherAxis = 1;

// The observations laid out for scoring: the model predicts
// t[axis] + a ex + b ey, with (ex, ey) = (px, -py) on x and (py, px) on y.
struct Packed {
    int32_t n;
    double value[kMaxObs], weight[kMaxObs], vote[kMaxObs], ex[kMaxObs], ey[kMaxObs];
    double tol[kMaxObs], inv_tol2[kMaxObs];  // agreement distance, and 1 / its square
    int32_t axis[kMaxObs];
};

// The observations less those marked in skip.
void pack(const MotionObs *obs, int32_t n, const bool *skip, const MotionFitSettings &s, Packed *p) {
    p->n = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (skip && skip[k]) continue;
        const int32_t i = p->n++;
        p->value[i] = obs[k].value;
        p->weight[i] = obs[k].weight;
        p->vote[i] = obs[k].vote;
        p->axis[i] = obs[k].axis;
        p->ex[i] = obs[k].axis == 0 ? obs[k].px : obs[k].py;
        p->ey[i] = obs[k].axis == 0 ? -obs[k].py : obs[k].px;
        const double v = obs[k].value < 0 ? -obs[k].value : obs[k].value;
        // A turn moves the picture's edges farther than its centre (the
        // pinhole's perspective: by a third more at the edges of a wide
        // lens, until the motion has learnt the lens and undoes it), and
        // blur and the rolling shutter grow with the motion too: the tiles
        // of one background then disagree in proportion to how far it
        // moved. Within the base distance below a few pixels.
        const double share = s.inlier_share * v;
        p->tol[i] = share > s.inlier_px ? share : s.inlier_px;
        p->inv_tol2[i] = 1.0 / (p->tol[i] * p->tol[i]);
    }
}

inline double residual(const MotionModel &m, const Packed &p, int32_t k) {
    return p.value[k] - m.t[p.axis[k]] - m.a * p.ex[k] - m.b * p.ey[k];
}

// The observations as the score kernels read them: each counts by the area
// it stands for (its vote), within its own agreement distance.
FitColumns columns(const Packed &p) {
    FitColumns c;
    c.n = p.n;
    c.value = p.value;
    c.vote = p.vote;
    c.inv_tol2 = p.inv_tol2;
    c.ex = p.ex;
    c.ey = p.ey;
    c.axis = p.axis;
    return c;
}

// The best of nh hypotheses over p by their truncated quadratic scores
// (FitScoreKernel): each scored first on every third observation (both
// axes, every part of the frame: the tiles list x then y), the kShortlist
// best of those then on all of them (the first of equal scores wins). -1
// when no hypothesis scores above 0. (A score that counts a tile only where
// both its axes agree was tried: it lost more tiles of real footage to one
// poorly measured axis than it won against chance agreements.)
constexpr int32_t kShortlist = 6;
constexpr int32_t kFirstStep = 3;
int32_t best_hypothesis(const MotionModel *hyp, int32_t nh, const Packed &p, double *best_score) {
    const FitScoreKernel score = tile_sad_active_form()->score;
    const FitColumns obs = columns(p);
    double first[kMaxHypotheses];
    score(hyp, nh, obs, kFirstStep, first);
    int32_t list[kShortlist];
    double list_score[kShortlist];
    int32_t listed = 0;
    for (int32_t h = 0; h < nh; ++h) {
        const double sc = first[h];
        if (listed == kShortlist && !(sc > list_score[kShortlist - 1])) continue;
        int32_t i = listed < kShortlist ? listed++ : kShortlist - 1;
        while (i > 0 && sc > list_score[i - 1]) {
            list[i] = list[i - 1];
            list_score[i] = list_score[i - 1];
            --i;
        }
        list[i] = h;
        list_score[i] = sc;
    }
    MotionModel shortlist[kShortlist];
    double full[kShortlist];
    for (int32_t i = 0; i < listed; ++i) shortlist[i] = hyp[list[i]];
    score(shortlist, listed, obs, 1, full);
    int32_t best = -1;
    *best_score = 0;
    for (int32_t i = 0; i < listed; ++i) {
        const double sc = full[i];
        if (sc > *best_score || (sc == *best_score && best >= 0 && list[i] < best)) {
            *best_score = sc;
            best = list[i];
        }
    }
    return best;
}

// Per observation of p: whether it agrees with m within its distance.
void agreeing(const MotionModel &m, const Packed &p, bool *agree) {
    for (int32_t k = 0; k < p.n; ++k) {
        const double e = residual(m, p, k);
        agree[k] = e < p.tol[k] && e > -p.tol[k];
    }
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
//
// The observations left out are dropped from a list first, in order, rather
// than skipped by a branch in every loop (a coin toss for the predictor).
// Products with 0 are left out of the sums too: exact zeros that leave
// every sum (never -0) as it was.
bool least_squares(const Packed &p, const double *u, double min_spread, MotionModel *m) {
    int32_t in[kMaxObs], n = 0;
    for (int32_t k = 0; k < p.n; ++k) {
        in[n] = k;
        n += u[k] > 0 ? 1 : 0;
    }
    double sw[2] = {0, 0}, sv[2] = {0, 0}, spx = 0, spy = 0, sw_all = 0;
    for (int32_t q = 0; q < n; ++q) {
        const int32_t k = in[q];
        // The position (px, py) from the packed (ex, ey).
        const double px = p.axis[k] == 0 ? p.ex[k] : p.ey[k], py = p.axis[k] == 0 ? -p.ey[k] : p.ex[k];
        sw[p.axis[k]] += u[k];
        sv[p.axis[k]] += u[k] * p.value[k];
        spx += u[k] * px;
        spy += u[k] * py;
        sw_all += u[k];
    }
    if (!(sw[0] > 0) || !(sw[1] > 0)) return false;
    const double mx = spx / sw_all, my = spy / sw_all;
    double spread = 0;
    for (int32_t q = 0; q < n; ++q) {
        const int32_t k = in[q];
        const double px = p.axis[k] == 0 ? p.ex[k] : p.ey[k], py = p.axis[k] == 0 ? -p.ey[k] : p.ex[k];
        const double dx = px - mx, dy = py - my;
        spread += u[k] * (dx * dx + dy * dy);
    }
    spread = spread / sw_all;
    if (spread >= min_spread * min_spread) {
        // Positions in units of the spread keep the system well scaled.
        const double scale = min_spread > 0 ? 1.0 / min_spread : 1.0;
        // Each observation's row is (1, 0, ex, ey) on x and (0, 1, ex, ey) on
        // y: of the products u row[i] row[j] only those with the axis's own
        // 1 are not exact zeros, and (u * 1) * e and (u * e) * 1 are the same
        // double, so that each mirrored pair of that column and row sums the
        // same terms; the others are summed in both orders, as they were.
        double a00 = 0, a02 = 0, a03 = 0, a11 = 0, a12 = 0, a13 = 0, a22 = 0, a23 = 0, a32 = 0, a33 = 0;
        double r0 = 0, r1 = 0, r2 = 0, r3 = 0;
        for (int32_t q = 0; q < n; ++q) {
            const int32_t k = in[q];
            const double w = u[k], ex = p.ex[k] * scale, ey = p.ey[k] * scale, v = p.value[k];
            const double wx = w * ex, wy = w * ey;
            if (p.axis[k] == 0) {
                a00 += w;
                a02 += wx;
                a03 += wy;
                r0 += w * v;
            } else {
                a11 += w;
                a12 += wx;
                a13 += wy;
                r1 += w * v;
            }
            a22 += wx * ex;
            a23 += wx * ey;
            a32 += wy * ex;
            a33 += wy * ey;
            r2 += wx * v;
            r3 += wy * v;
        }
        double a[4][4] = {{a00, 0, a02, a03}, {0, a11, a12, a13}, {a02, a12, a22, a23}, {a03, a13, a32, a33}};
        double r[4] = {r0, r1, r2, r3}, x[4];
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

// The value of one axis that most observations of that axis agree with:
// the best of their own values as translations, scored on that axis alone
// as every hypothesis is; false when the axis has none.
bool axis_consensus(const Packed &all, int32_t axis, double *value) {
    Packed one;
    MotionModel hyp[kMaxObs];
    one.n = 0;
    for (int32_t k = 0; k < all.n; ++k) {
        if (all.axis[k] != axis) continue;
        const int32_t i = one.n++;
        one.value[i] = all.value[k];
        one.weight[i] = all.weight[k];
        one.vote[i] = all.vote[k];
        one.ex[i] = all.ex[k];
        one.ey[i] = all.ey[k];
        one.tol[i] = all.tol[k];
        one.inv_tol2[i] = all.inv_tol2[k];
        one.axis[i] = axis;
        MotionModel &m = hyp[i];
        m.t[axis] = all.value[k];
        m.t[1 - axis] = 0;
        m.a = m.b = 0;
    }
    double best_score;
    const int32_t best = best_hypothesis(hyp, one.n, one, &best_score);
    if (best < 0) return false;
    *value = hyp[best].t[axis];
    return true;
}

// The hypotheses of the observations: a translation per tile, a similarity
// per pair of tiles with both axes half the grid apart (four directions).
int32_t hypotheses(const MotionObs *obs, int32_t n, const MotionFitSettings &s, const Packed &all,
                   MotionModel *out) {
    int32_t at[OSTREL_MOTION_MAX_TILES][2];
    for (int32_t t = 0; t < OSTREL_MOTION_MAX_TILES; ++t) at[t][0] = at[t][1] = -1;
    for (int32_t k = 0; k < n; ++k) at[obs[k].tile][obs[k].axis] = k;
    int32_t h = 0;
    const int32_t tiles = s.grid_x * s.grid_y;
    double consensus[2] = {0, 0};
    // A tile with one axis measured proposes its value on that axis and the
    // other axis's consensus: on a fast turn the background's tiles often
    // keep only the axis of the turn, and without these it had no
    // hypothesis at all.
    const bool single = axis_consensus(all, 0, &consensus[0]) && axis_consensus(all, 1, &consensus[1]);
    for (int32_t t = 0; t < tiles; ++t) {
        if (at[t][0] < 0 && at[t][1] < 0) continue;
        if ((at[t][0] < 0 || at[t][1] < 0) && !single) continue;
        MotionModel &m = out[h++];
        for (int a = 0; a < 2; ++a) m.t[a] = at[t][a] >= 0 ? obs[at[t][a]].value : consensus[a];
        m.a = m.b = 0;
    }
    const int32_t hx = (s.grid_x + 1) / 2, hy = (s.grid_y + 1) / 2;
    const int32_t dirs[4][2] = {{hx, 0}, {0, hy}, {hx, hy}, {hx, -hy}};
    for (int32_t t = 0; t < tiles; ++t) {
        if (at[t][0] < 0 || at[t][1] < 0) continue;
        const int32_t cy = t / s.grid_x, cx = t - cy * s.grid_x;
        for (const auto &d : dirs) {
            // Around the grid: a step of less than a grid wraps at most once
            // (no division).
            int32_t ux = cx + d[0], uy = cy + d[1];
            ux = ux >= s.grid_x ? ux - s.grid_x : ux;
            uy = uy >= s.grid_y ? uy - s.grid_y : uy < 0 ? uy + s.grid_y : uy;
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
        total += obs[k].vote;
    }
    if (uint32_t(n) < kMinInliers || per_axis[0] < kMinPerAxis || per_axis[1] < kMinPerAxis) return;

    Packed all;
    pack(obs, n, nullptr, s, &all);
    MotionModel hyp[kMaxHypotheses];
    const int32_t nh = hypotheses(obs, n, s, all, hyp);
    out->status = OSTREL_MOTION_NO_CONSENSUS;
    if (nh == 0) return;
    double best_score;
    const int32_t best = best_hypothesis(hyp, nh, all, &best_score);
    if (best < 0) return;

    // Reweighted least squares from the best hypothesis: Tukey's weights at
    // twice the agreement distance.
    MotionModel m = hyp[best];
    double u[kMaxObs];
    for (int32_t round = 0; round < kRefineRounds; ++round) {
        for (int32_t k = 0; k < all.n; ++k) {
            const double e = residual(m, all, k);
            const double v = e * e * 0.25 * all.inv_tol2[k];
            u[k] = v < 1.0 ? all.weight[k] * (1.0 - v) * (1.0 - v) : 0.0;
        }
        MotionModel next;
        if (!least_squares(all, u, s.min_spread_px, &next) || !plausible(next)) break;
        m = next;
    }

    // The result's tiles, and the strongest group among the rest.
    bool taken[kMaxObs];
    agreeing(m, all, taken);
    double share = 0, sq = 0;
    uint32_t inliers = 0, in_axis[2] = {0, 0};
    for (int32_t k = 0; k < n; ++k) {
        if (!taken[k]) continue;
        const double e = residual(m, all, k);
        share += obs[k].vote;
        sq += e * e;
        ++inliers;
        ++in_axis[obs[k].axis];
        out->inlier_mask[obs[k].axis] |= uint64_t(1) << obs[k].tile;
    }
    share = total > 0 ? share / total : 0;
    double rival = 0;
    Packed rest;
    pack(obs, n, taken, s, &rest);
    if (uint32_t(rest.n) >= kMinInliers) {
        double rival_score;
        const int32_t r = best_hypothesis(hyp, nh, rest, &rival_score);
        if (r >= 0) {
            bool agree[kMaxObs];
            agreeing(hyp[r], rest, agree);
            for (int32_t k = 0; k < rest.n; ++k)
                if (agree[k]) rival += rest.vote[k];
        }
    }
    rival = total > 0 ? rival / total : 0;
    out->model = m;
    out->inliers = inliers;
    out->residual_px = inliers ? sqrt(sq / inliers) : 0;
    const uint32_t lo = in_axis[0] < in_axis[1] ? in_axis[0] : in_axis[1];
    const uint32_t hi = in_axis[0] < in_axis[1] ? in_axis[1] : in_axis[0];
    if (inliers < kMinInliers || hi < kMinPerAxis || lo < kMinOtherAxis || share < kMinShare) return;
    out->status = OSTREL_MOTION_MEASURED;
    const double conf = share - rival;
    out->confidence = conf > 0 ? (conf < 1 ? conf : 1) : 0;
}

}  // namespace ostrel_pipeline
