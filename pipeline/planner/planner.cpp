// The path planner: a smooth path inside the band the margins leave around
// the camera path, causal or with a look-ahead of up to 30 frames.
//
// Everything is kept relative to the camera path (offset = smooth path minus
// camera path), so nothing grows with the length of the footage and a long
// pan loses no precision. Only IEEE + - * / and floor are used, each of which
// is exactly rounded on every target; the gains are formed with a rational
// approximation instead of exp() because libm's exp is not bit-identical
// between x86-64 (which may pick a fused-multiply-add form at run time) and
// 32-bit ARM.
#include <math.h>
#include <string.h>

#include "ostrel_pipeline.h"

namespace {

const double kTwoPi = 6.283185307179586;
const double kQ16 = 65536.0;
// The recent camera velocity is averaged over about half a second: short
// enough to follow a pan as it starts, long enough to average out a shake
// of 1 to 3 Hz.
const double kPanSeconds = 0.5;
// Frames of band the look-ahead form always considers (see lookahead_step).
const int kMinHorizon = 5;

// Gain per frame of a one-pole low-pass whose corner is w radians a frame:
// the rational form w / (1 + w) of 1 - exp(-w), exact in IEEE arithmetic.
double pole_gain(double w) { return w / (1.0 + w); }

double clampd(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The offset in whole pixels, halves upward. A planner started by
// ostrel_planner_init keeps it within its margins (16 bits); a record the
// caller filled otherwise may hold any double, NaN included, whose
// conversion would be undefined: it gives 0 instead.
int32_t round_offset(double o, double margin) {
    const double r = clampd(floor(o + 0.5), -margin, margin);
    return r >= -32767.0 && r <= 32767.0 ? static_cast<int32_t>(r) : 0;
}

// The offset in Q16 pixels: the path a resampling crop follows, without
// the whole-pixel steps.
int32_t q16_offset(double o, double margin) {
    const double r = floor(clampd(o, -margin, margin) * kQ16 + 0.5);
    return r >= -2147483647.0 && r <= 2147483647.0 ? static_cast<int32_t>(r) : 0;
}

// Whether the ring indexes and the look-ahead are those of a planner that
// ostrel_planner_init started: a record of garbage would otherwise index
// outside the ring. A few comparisons a frame.
bool state_ok(const ostrel_planner_t *p) {
    const int32_t n = p->config.lookahead;
    return n >= 0 && n <= OSTREL_PLANNER_MAX_LOOKAHEAD && p->head >= 0 &&
           p->head <= OSTREL_PLANNER_MAX_LOOKAHEAD && p->held >= 0 && p->held <= n;
}

// The motion of the frame as the planner uses it: an unmeasured frame, or a
// (0, 0) that the recent velocity makes implausible, moves at the recent
// velocity. The velocity estimate learns from measured frames only.
void frame_motion(ostrel_planner_t *p, const int32_t motion_q16[2], uint32_t flags, double m[2]) {
    bool unmeasured = (flags & OSTREL_PLANNER_UNMEASURED) != 0;
    // A zero refined to a fraction of a pixel is still the zero that may
    // stand for a rejection: whole-pixel callers see exactly (0, 0) here.
    const int32_t half = 32768;
    if (!unmeasured && (flags & OSTREL_PLANNER_ZERO_MAY_BE_REJECTED) && motion_q16[0] < half &&
        motion_q16[0] > -half && motion_q16[1] < half && motion_q16[1] > -half) {
        const double stop = OSTREL_PLANNER_IMPLAUSIBLE_STOP_Q16 / kQ16;
        unmeasured = fabs(p->axis[0].pan) >= stop || fabs(p->axis[1].pan) >= stop;
    }
    for (int a = 0; a < 2; ++a) {
        ostrel_planner_axis_t &ax = p->axis[a];
        if (unmeasured) {
            m[a] = ax.pan;
        } else {
            m[a] = motion_q16[a] / kQ16;
            ax.pan += p->pan_gain * (m[a] - ax.pan);
        }
    }
}

// Causal form, one axis: two equal one-pole stages toward the camera path,
// with a gain that rises from the easing start to the margin (quadratically,
// so the path takes up a pan smoothly rather than at a corner). A low corner
// keeps the path lazy: it moves only as far as the band makes it, which is
// what leaves the least frame-to-frame motion in the output.
//
// A pan is a motion the low-pass cannot follow by itself: at 50 mHz its two
// stages trail a steady pan by some six seconds of the pan's travel, far
// more than any margin, so the window would sit at the margin for the whole
// pan and hand the camera's every jolt to the output. The path therefore
// moves with the camera's recent velocity (the pan model) and the low-pass
// acts on what is left, in a share that says how deliberate that velocity
// is: the time it would take to carry the window across its whole margin,
// against OSTREL_PLANNER_PAN_FOLLOW_MS. Shake averages out of the recent
// velocity and leaves it far too small to cross a margin that quickly, so
// footage held still, or shaken in place, keeps the lazy path; a turn that
// would use up the margin within a few frames is followed in full, the
// window stays inside the band and the jolts on top of the turn are
// absorbed. Near the margin the easing still takes up the velocity that
// carries the window toward it, whichever share is the larger.
void causal_step(const ostrel_planner_t *p, ostrel_planner_axis_t *ax, double m) {
    ax->offset -= m;
    ax->stage1 -= m;
    double k = 1.0;
    if (ax->margin > 0) {
        const double start = OSTREL_PLANNER_EASE_START_PERMILLE / 1000.0;
        const double r = fabs(ax->offset) / ax->margin;
        double e = r > start ? (r - start) / (1.0 - start) : 0.0;
        if (e > 1.0) e = 1.0;
        k = p->gain * (1.0 + OSTREL_PLANNER_EASE_GAIN * e * e);
        if (k > 1.0) k = 1.0;
        // Near the margin, and only while the camera's recent velocity
        // carries the window toward it, the path takes up that velocity in
        // proportion: a pan is joined at its (averaged) speed before the
        // limit, instead of the window riding the limit with the camera's
        // every shake.
        double follow = ax->offset * ax->pan < 0 ? e : 0.0;
        const double pan_share = p->pan_follow * fabs(ax->pan) / ax->margin;
        if (pan_share > follow) follow = pan_share > 1.0 ? 1.0 : pan_share;
        ax->offset += follow * ax->pan;
        ax->stage1 += follow * ax->pan;
    }
    ax->stage1 -= k * ax->stage1;
    ax->offset += k * (ax->stage1 - ax->offset);
    ax->offset = clampd(ax->offset, -ax->margin, ax->margin);
}

// Look-ahead form, one axis, for the oldest frame held: the slopes that keep
// a straight line from the last path position inside the band of each frame
// seen narrow frame by frame; the path keeps its (decaying) velocity where
// it lies within them, up to the first frame that no line fits any more.
// This is the first step of the shortest path through the band seen (a
// taut string), which is what leaves the least motion in the output.
void lookahead_step(const ostrel_planner_t *p, ostrel_planner_axis_t *ax, int a) {
    const int ring = OSTREL_PLANNER_MAX_LOOKAHEAD + 1;
    const double o = ax->offset;
    const double mg = ax->margin;
    double lo = 0, hi = 0, sum = 0;
    // A short look-ahead sees the band a few frames further on, with the
    // camera carried on at its recent velocity: the path then starts to
    // turn before the band closes in, as the causal form's easing does.
    const int seen = p->held > kMinHorizon ? p->held : kMinHorizon;
    for (int h = 1; h <= seen; ++h) {
        sum += h <= p->held ? p->motion[(p->head + h - 1) % ring][a] : ax->pan;
        const double l = (sum - o - mg) / h, u = (sum - o + mg) / h;
        if (h == 1) {
            lo = l;
            hi = u;
            continue;
        }
        if ((l > lo ? l : lo) > (u < hi ? u : hi)) break;
        if (l > lo) lo = l;
        if (u < hi) hi = u;
    }
    const double m0 = p->motion[p->head][a];
    double v = clampd(p->rest * ax->velocity, lo, hi);
    double next = clampd(o + v - m0, -mg, mg);
    ax->velocity = next - o + m0;
    ax->offset = next;
}

bool plans_ahead(const ostrel_planner_t *p) {
    return p->config.lookahead >= OSTREL_PLANNER_MIN_PLANNED_LOOKAHEAD;
}

// The oldest frame held goes out: planned through the band now, or with the
// causal offset it got when it came in (a look-ahead too short to plan).
void emit_lookahead(ostrel_planner_t *p, ostrel_planner_out_t *out) {
    out->ready = 1;
    out->frame = p->frames_out++;
    if (plans_ahead(p)) {
        for (int a = 0; a < 2; ++a) {
            lookahead_step(p, &p->axis[a], a);
            out->offset[a] = round_offset(p->axis[a].offset, p->axis[a].margin);
            out->offset_q16[a] = q16_offset(p->axis[a].offset, p->axis[a].margin);
        }
    } else {
        for (int a = 0; a < 2; ++a) {
            out->offset[a] = p->held_offset[p->head][a];
            out->offset_q16[a] = p->held_offset_q16[p->head][a];
        }
    }
    p->head = (p->head + 1) % (OSTREL_PLANNER_MAX_LOOKAHEAD + 1);
    --p->held;
}

}  // namespace

extern "C" int ostrel_planner_init(ostrel_planner_t *planner, const ostrel_planner_config_t *config) {
    if (!planner || !config) return OSTREL_PIPELINE_E_NULL;
    const ostrel_planner_config_t &c = *config;
    if (c.frame_period_us < 1000 || c.frame_period_us > 1000000 || c.margin_x < 0 || c.margin_x > 32767 ||
        c.margin_y < 0 || c.margin_y > 32767 || c.lookahead < 0 || c.lookahead > OSTREL_PLANNER_MAX_LOOKAHEAD)
        return OSTREL_PIPELINE_E_INVALID;
    memset(planner, 0, sizeof *planner);
    planner->config = c;
    const double period_s = c.frame_period_us / 1e6;
    planner->gain = pole_gain(kTwoPi * (OSTREL_PLANNER_CORNER_MILLIHZ / 1000.0) * period_s);
    planner->rest = 1.0 / (1.0 + OSTREL_PLANNER_REST_PER_SECOND * period_s);
    planner->pan_gain = pole_gain(period_s / kPanSeconds);
    planner->pan_follow = (OSTREL_PLANNER_PAN_FOLLOW_MS / 1000.0) / period_s;
    planner->axis[0].margin = c.margin_x;
    planner->axis[1].margin = c.margin_y;
    return OSTREL_PIPELINE_OK;
}

extern "C" int ostrel_planner_push(ostrel_planner_t *planner, const int32_t motion_q16[2], uint32_t flags,
                                   ostrel_planner_out_t *out) {
    if (!planner || !motion_q16 || !out) return OSTREL_PIPELINE_E_NULL;
    if (!state_ok(planner)) return OSTREL_PIPELINE_E_INVALID;
    ostrel_planner_t *p = planner;
    double m[2];
    frame_motion(p, motion_q16, flags, m);
    ++p->frames_in;
    out->ready = 0;
    if (p->config.lookahead == 0) {
        for (int a = 0; a < 2; ++a) causal_step(p, &p->axis[a], m[a]);
        out->ready = 1;
        out->frame = p->frames_out++;
        for (int a = 0; a < 2; ++a) {
            out->offset[a] = round_offset(p->axis[a].offset, p->axis[a].margin);
            out->offset_q16[a] = q16_offset(p->axis[a].offset, p->axis[a].margin);
        }
        return OSTREL_PIPELINE_OK;
    }
    const int ring = OSTREL_PLANNER_MAX_LOOKAHEAD + 1;
    const int slot = (p->head + p->held) % ring;
    p->motion[slot][0] = m[0];
    p->motion[slot][1] = m[1];
    if (!plans_ahead(p)) {
        for (int a = 0; a < 2; ++a) {
            causal_step(p, &p->axis[a], m[a]);
            p->held_offset[slot][a] = round_offset(p->axis[a].offset, p->axis[a].margin);
            p->held_offset_q16[slot][a] = q16_offset(p->axis[a].offset, p->axis[a].margin);
        }
    }
    ++p->held;
    if (p->held > p->config.lookahead) emit_lookahead(p, out);
    return OSTREL_PIPELINE_OK;
}

extern "C" int ostrel_planner_drain(ostrel_planner_t *planner, ostrel_planner_out_t *out) {
    if (!planner || !out) return OSTREL_PIPELINE_E_NULL;
    if (!state_ok(planner)) return OSTREL_PIPELINE_E_INVALID;
    out->ready = 0;
    if (planner->held > 0) emit_lookahead(planner, out);
    return OSTREL_PIPELINE_OK;
}
