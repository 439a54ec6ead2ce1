// The path planner's promises, on synthetic camera paths in whole pixels:
// it never leaves the margins, follows a pan, removes hand-held shake, the
// look-ahead form is no worse than the causal one, unmeasured frames do not
// stop the path, and the results are the same bits on every target.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel_pipeline.h"

namespace {

const uint32_t kPeriod30 = 33333;

struct Planned {
    std::vector<int32_t> offset;  // x offsets, one per frame, in frame order
    std::vector<int32_t> offset_y;
};

// Feeds a camera path given as per-frame motion (whole pixels, x; y gets the
// same motion negated) through a planner and collects every offset,
// draining the look-ahead at the end.
Planned plan(const std::vector<int> &motion, int margin, int lookahead,
             const std::vector<uint32_t> &flags = {}) {
    ostrel_planner_t p;
    const ostrel_planner_config_t cfg{kPeriod30, margin, margin, lookahead};
    EXPECT_EQ(ostrel_planner_init(&p, &cfg), OSTREL_PIPELINE_OK);
    Planned r;
    auto take = [&](const ostrel_planner_out_t &o) {
        if (!o.ready) return;
        EXPECT_EQ(o.frame, r.offset.size());
        r.offset.push_back(o.offset[0]);
        r.offset_y.push_back(o.offset[1]);
    };
    for (size_t i = 0; i < motion.size(); ++i) {
        const int32_t m[2] = {motion[i] * 65536, -motion[i] * 65536};
        ostrel_planner_out_t o;
        EXPECT_EQ(ostrel_planner_push(&p, m, flags.empty() ? 0u : flags[i], &o), OSTREL_PIPELINE_OK);
        take(o);
    }
    for (;;) {
        ostrel_planner_out_t o;
        EXPECT_EQ(ostrel_planner_drain(&p, &o), OSTREL_PIPELINE_OK);
        if (!o.ready) break;
        take(o);
    }
    EXPECT_EQ(r.offset.size(), motion.size());
    return r;
}

// Motion of the output's content per frame: the camera's motion plus the
// change of the offset (the window follows the offset).
std::vector<int> output_motion(const std::vector<int> &motion, const std::vector<int32_t> &off) {
    std::vector<int> out(motion.size());
    for (size_t i = 0; i < motion.size(); ++i) out[i] = motion[i] + off[i] - (i ? off[i - 1] : 0);
    return out;
}

double rms(const std::vector<int> &v, size_t from = 0) {
    double s = 0;
    for (size_t i = from; i < v.size(); ++i) s += double(v[i]) * v[i];
    return std::sqrt(s / double(v.size() - from));
}

// Per-frame motion of a camera path sampled at 30 fps and rounded to whole
// pixels, so that a perfect planner could cancel it exactly.
template <class F>
std::vector<int> path_motion(int frames, F position) {
    std::vector<int> m(frames);
    long prev = 0;
    for (int i = 0; i < frames; ++i) {
        const long c = std::lround(position(i / 30.0));
        m[i] = int(c - prev);
        prev = c;
    }
    return m;
}

// Hand-held: a slow drift, sway of a fraction of a hertz and shake of 1 to
// 3 Hz, with a deterministic jitter.
std::vector<int> hand_held(int frames, double scale) {
    return path_motion(frames, [scale](double t) {
        const double jitter = std::sin(37.1 * t) * std::sin(11.3 * t);
        return scale * (0.8 * t + 6 * std::sin(2.1 * t) + 4 * std::sin(6.9 * t + 1) +
                        2.5 * std::sin(12.4 * t + 2) + 1.5 * std::sin(18.3 * t) + jitter);
    });
}

TEST(Planner, RefusesBadConfigurations) {
    ostrel_planner_t p;
    ostrel_planner_out_t o;
    const int32_t m[2] = {0, 0};
    struct Row {
        const char *name;
        ostrel_planner_config_t cfg;
    } rows[] = {
        {"no frame period", {0, 8, 8, 0}},
        {"above 1000 fps", {999, 8, 8, 0}},
        {"below 1 fps", {1000001, 8, 8, 0}},
        {"negative margin", {kPeriod30, -1, 8, 0}},
        {"margin beyond 16 bits", {kPeriod30, 8, 32768, 0}},
        {"negative look-ahead", {kPeriod30, 8, 8, -1}},
        {"look-ahead beyond the buffer", {kPeriod30, 8, 8, OSTREL_PLANNER_MAX_LOOKAHEAD + 1}},
    };
    for (const Row &r : rows) {
        std::memset(&p, 0x5a, sizeof p);
        EXPECT_EQ(ostrel_planner_init(&p, &r.cfg), OSTREL_PIPELINE_E_INVALID) << r.name;
        EXPECT_EQ(p.config.frame_period_us, 0x5a5a5a5au) << r.name << ": planner touched";
    }
    const ostrel_planner_config_t good{kPeriod30, 8, 8, OSTREL_PLANNER_MAX_LOOKAHEAD};
    EXPECT_EQ(ostrel_planner_init(nullptr, &good), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_planner_init(&p, nullptr), OSTREL_PIPELINE_E_NULL);
    ASSERT_EQ(ostrel_planner_init(&p, &good), OSTREL_PIPELINE_OK);
    EXPECT_EQ(ostrel_planner_push(nullptr, m, 0, &o), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_planner_push(&p, nullptr, 0, &o), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_planner_push(&p, m, 0, nullptr), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(ostrel_planner_drain(&p, nullptr), OSTREL_PIPELINE_E_NULL);
    EXPECT_EQ(p.frames_in, 0u) << "a refused frame counted";
}

// A record that ostrel_planner_init did not start, or whose state the
// caller wrote into: ring indexes or a look-ahead out of range are refused
// with nothing changed (they would index outside the ring); any other
// garbage, NaN included, gives offsets within 16 bits, never an undefined
// conversion (the sanitizer tree halts on one).
TEST(Planner, GarbageRecordsAreRefusedOrHarmless) {
    // Compared as they are: std::abs of INT32_MIN (what x86 makes of NaN)
    // would pass for small.
    auto wild = [](const ostrel_planner_out_t &o) {
        return o.ready &&
               (o.offset[0] < -32767 || o.offset[0] > 32767 || o.offset[1] < -32767 || o.offset[1] > 32767);
    };
    const ostrel_planner_config_t cfg{kPeriod30, 8, 8, 5};
    struct Row {
        const char *name;
        void (*spoil)(ostrel_planner_t &);
        int status;
    } rows[] = {
        {"never initialised", [](ostrel_planner_t &p) { std::memset(&p, 0x5a, sizeof p); },
         OSTREL_PIPELINE_E_INVALID},
        {"look-ahead past the ring",
         [](ostrel_planner_t &p) { p.config.lookahead = OSTREL_PLANNER_MAX_LOOKAHEAD + 1; },
         OSTREL_PIPELINE_E_INVALID},
        {"negative look-ahead", [](ostrel_planner_t &p) { p.config.lookahead = -1; },
         OSTREL_PIPELINE_E_INVALID},
        {"head past the ring", [](ostrel_planner_t &p) { p.head = OSTREL_PLANNER_MAX_LOOKAHEAD + 1; },
         OSTREL_PIPELINE_E_INVALID},
        {"negative head", [](ostrel_planner_t &p) { p.head = -1; }, OSTREL_PIPELINE_E_INVALID},
        {"more held than the look-ahead", [](ostrel_planner_t &p) { p.held = p.config.lookahead + 1; },
         OSTREL_PIPELINE_E_INVALID},
        {"negative held", [](ostrel_planner_t &p) { p.held = -1; }, OSTREL_PIPELINE_E_INVALID},
        {"NaN everywhere but the indexes",
         [](ostrel_planner_t &p) {
             for (ostrel_planner_axis_t &a : p.axis)
                 a.margin = a.offset = a.stage1 = a.velocity = a.pan = NAN;
             p.gain = p.rest = p.pan_gain = NAN;
             for (auto &m : p.motion) m[0] = m[1] = NAN;
         },
         OSTREL_PIPELINE_OK},
        {"offsets and margins far past 32 bits",
         [](ostrel_planner_t &p) {
             for (ostrel_planner_axis_t &a : p.axis) {
                 a.margin = 1e300;
                 a.offset = a.stage1 = -1e300;
             }
         },
         OSTREL_PIPELINE_OK},
    };
    for (const Row &row : rows) {
        for (int n : {0, 1, 5}) {
            SCOPED_TRACE(std::string(row.name) + ", N " + std::to_string(n));
            ostrel_planner_config_t c = cfg;
            c.lookahead = n;
            ostrel_planner_t p;
            ASSERT_EQ(ostrel_planner_init(&p, &c), OSTREL_PIPELINE_OK);
            const int32_t still[2] = {0, 0};
            ostrel_planner_out_t o;
            for (int i = 0; i < 3; ++i) ASSERT_EQ(ostrel_planner_push(&p, still, 0, &o), OSTREL_PIPELINE_OK);
            row.spoil(p);
            ostrel_planner_t before;
            std::memcpy(&before, &p, sizeof p);
            const int32_t m[2] = {3 << 16, -(5 << 16)};
            int wild_offsets = 0;
            for (int i = 0; i < 40; ++i) {
                o.ready = 0;
                const uint32_t flags = i % 3 == 0 ? uint32_t(OSTREL_PLANNER_UNMEASURED) : 0u;
                ASSERT_EQ(ostrel_planner_push(&p, m, flags, &o), row.status);
                wild_offsets += wild(o);
            }
            o.ready = 0;
            ASSERT_EQ(ostrel_planner_drain(&p, &o), row.status);
            wild_offsets += wild(o);
            EXPECT_EQ(wild_offsets, 0);
            if (row.status != OSTREL_PIPELINE_OK) {
                EXPECT_EQ(std::memcmp(&before, &p, sizeof p), 0) << "a refused record changed";
            }
        }
    }
}

// The look-ahead holds N frames back, hands every frame out once and in
// order (plan() checks the indexes), and the drain empties it.
TEST(Planner, LookAheadDelaysByItsLengthAndDrains) {
    for (int n : {0, 1, 7, OSTREL_PLANNER_MAX_LOOKAHEAD}) {
        ostrel_planner_t p;
        const ostrel_planner_config_t cfg{kPeriod30, 16, 16, n};
        ASSERT_EQ(ostrel_planner_init(&p, &cfg), OSTREL_PIPELINE_OK);
        const int32_t m[2] = {3 << 16, 0};
        int ready = 0;
        for (int i = 0; i < 40; ++i) {
            ostrel_planner_out_t o;
            ostrel_planner_push(&p, m, 0, &o);
            EXPECT_EQ(o.ready, i >= n ? 1 : 0) << "N " << n << " frame " << i;
            ready += o.ready;
        }
        int drained = 0;
        ostrel_planner_out_t o;
        while (ostrel_planner_drain(&p, &o) == OSTREL_PIPELINE_OK && o.ready) ++drained;
        EXPECT_EQ(ready + drained, 40) << "N " << n;
        EXPECT_EQ(drained, n);
    }
}

// Margins are a hard bound: jolts far beyond them, either way, at any
// look-ahead.
TEST(Planner, NeverLeavesTheMargins) {
    std::vector<int> jolts(600);
    uint32_t s = 7;
    for (int &v : jolts) {
        s = s * 1664525u + 1013904223u;
        v = int(s >> 26) - 32;  // -32..31 px a frame
        if ((s & 0x3f) == 0) v *= 8;
    }
    for (int margin : {0, 5, 24}) {
        for (int n : {0, 3, 15, OSTREL_PLANNER_MAX_LOOKAHEAD}) {
            const Planned r = plan(jolts, margin, n);
            for (size_t i = 0; i < r.offset.size(); ++i) {
                ASSERT_LE(std::abs(r.offset[i]), margin) << "N " << n << " frame " << i;
                ASSERT_LE(std::abs(r.offset_y[i]), margin) << "N " << n << " frame " << i;
            }
        }
    }
}

// A deliberate pan after a still start: two seconds after it began the
// output moves with the camera at the pan's speed (to the pixel, and on
// average to a tenth of one), the window never trailing the camera by more
// than the margin; the output's speed never changes by the whole pan speed
// from one frame to the next (by a pixel at most for slow pans): the pan is
// taken up over several frames, not in one.
TEST(Planner, FollowsAPanWithinABoundedLag) {
    struct Row {
        int speed;  // px per frame
        int lookahead;
    } rows[] = {{1, 0}, {4, 0}, {4, 15}, {10, 0}, {10, OSTREL_PLANNER_MAX_LOOKAHEAD}};
    const int margin = 32;
    for (const Row &row : rows) {
        std::vector<int> motion(60, 0);
        motion.resize(360, row.speed);
        const Planned r = plan(motion, margin, row.lookahead);
        const std::vector<int> out = output_motion(motion, r.offset);
        double sum = 0;
        for (size_t i = 60 + 60; i < 340; ++i) {
            ASSERT_LE(std::abs(out[i] - row.speed), 1)
                << "speed " << row.speed << " N " << row.lookahead << " frame " << i;
            sum += out[i];
        }
        EXPECT_NEAR(sum / 220, row.speed, 0.1) << "speed " << row.speed << " N " << row.lookahead;
        int jump = 0;
        for (size_t i = 1; i < out.size(); ++i) jump = std::max(jump, std::abs(out[i] - out[i - 1]));
        EXPECT_LE(jump, std::max(1, row.speed - 1)) << "speed " << row.speed << " N " << row.lookahead;
    }
}

// Shake of 1 to 3 Hz of a third of the margin in amplitude: the causal
// planner leaves at most a tenth of it (RMS of the output's motion, after
// two seconds of settling).
TEST(Planner, AttenuatesHandHeldShake) {
    const int margin = 48;
    for (double hz : {1.0, 2.0, 3.0}) {
        const std::vector<int> motion =
            path_motion(600, [hz](double t) { return 16.0 * std::sin(6.283185307179586 * hz * t); });
        const Planned r = plan(motion, margin, 0);
        const double in = rms(motion, 60), left = rms(output_motion(motion, r.offset), 60);
        EXPECT_LE(left, in / 10) << hz << " Hz: " << left << " of " << in;
    }
}

// Hand-held footage: the look-ahead is no worse than the causal form (and
// both beat doing nothing by far); a look-ahead too short to plan through
// the band gives the causal offsets exactly, only later.
TEST(Planner, LookAheadIsNoWorseThanCausal) {
    for (double scale : {1.0, 3.0}) {
        const std::vector<int> motion = hand_held(900, scale);
        const int margin = 24;
        const double input = rms(motion);
        const Planned causal_run = plan(motion, margin, 0);
        const double causal = rms(output_motion(motion, causal_run.offset));
        EXPECT_LT(causal, input / 2) << "scale " << scale;
        for (int n : {1, 2, 3, 4, 5, 15, OSTREL_PLANNER_MAX_LOOKAHEAD}) {
            const Planned ahead_run = plan(motion, margin, n);
            const double ahead = rms(output_motion(motion, ahead_run.offset));
            EXPECT_LE(ahead, causal) << "scale " << scale << " N " << n;
            if (n < OSTREL_PLANNER_MIN_PLANNED_LOOKAHEAD) {
                EXPECT_EQ(ahead_run.offset, causal_run.offset) << "N " << n;
                EXPECT_EQ(ahead_run.offset_y, causal_run.offset_y) << "N " << n;
            }
        }
    }
}

// A frame without a measurement, or a (0, 0) that may stand for a rejected
// measurement in the middle of a pan, does not stop the path: the offsets
// stay those of the fully measured pan. A (0, 0) at a standstill is taken
// as it is.
TEST(Planner, UnmeasuredFramesDoNotStopThePath) {
    struct Row {
        const char *name;
        int speed;
        uint32_t flag;
    } rows[] = {{"unmeasured, panning", 4, OSTREL_PLANNER_UNMEASURED},
                {"maybe rejected, panning", 4, OSTREL_PLANNER_ZERO_MAY_BE_REJECTED},
                {"maybe rejected, still", 0, OSTREL_PLANNER_ZERO_MAY_BE_REJECTED}};
    for (const Row &row : rows) {
        for (int n : {0, 10}) {
            std::vector<int> motion(300, row.speed);
            const Planned clean = plan(motion, 40, n);
            std::vector<uint32_t> flags(300, 0);
            for (size_t i = 100; i < 300; i += 9) {
                motion[i] = 0;
                flags[i] = row.flag;
            }
            const Planned gaps = plan(motion, 40, n, flags);
            // The view is the true camera path plus the offset: the same
            // camera in both runs, so the offsets must agree (to the
            // rounding of a pixel).
            int drift = 0;
            for (size_t i = 0; i < 300; ++i)
                drift = std::max(drift, std::abs(gaps.offset[i] - clean.offset[i]));
            EXPECT_LE(drift, 1) << row.name << ", N " << n;
        }
    }
}

// Offsets are rounded to the nearest pixel, halves upward: a look-ahead path
// that stays put while the camera moves half a pixel a frame puts the
// window exactly 0.5, 1.0, 1.5, ... pixels off (x) and the same the other
// way (y). Upward, not away from zero: x and y do not mirror each other.
TEST(Planner, RoundsHalvesUpward) {
    ostrel_planner_t p;
    const ostrel_planner_config_t cfg{kPeriod30, 8, 8, 10};
    ASSERT_EQ(ostrel_planner_init(&p, &cfg), OSTREL_PIPELINE_OK);
    const int32_t half[2] = {32768, -32768};
    std::vector<int32_t> x, y;
    while (x.size() < 6) {
        ostrel_planner_out_t o;
        ASSERT_EQ(ostrel_planner_push(&p, half, 0, &o), OSTREL_PIPELINE_OK);
        if (!o.ready) continue;
        // The unrounded offsets, -(k + 1) / 2 and (k + 1) / 2 for frame k.
        ASSERT_EQ(p.axis[0].offset, -0.5 * (o.frame + 1));
        ASSERT_EQ(p.axis[1].offset, 0.5 * (o.frame + 1));
        x.push_back(o.offset[0]);
        y.push_back(o.offset[1]);
    }
    EXPECT_EQ(x, (std::vector<int32_t>{0, -1, -1, -2, -2, -3}));
    EXPECT_EQ(y, (std::vector<int32_t>{1, 1, 2, 2, 3, 3}));
}

// A (0, 0) that may stand for a rejected measurement, in the middle of a
// steady motion: at a recent velocity of a pixel a frame or more on either
// axis (either sign) a standstill is implausible, and the frame is planned
// exactly as an unmeasured one; below it, exactly as a measured standstill.
TEST(Planner, ZeroAfterAFastEnoughPanIsTakenAsUnmeasured) {
    const int32_t q = 65536;
    struct Row {
        const char *name;
        int32_t motion[2];  // Q16 per frame
        bool implausible;
    } rows[] = {
        {"1.0625 px right", {q + q / 16, 0}, true},
        {"1.0625 px left", {-q - q / 16, 0}, true},
        {"1.0625 px down only", {0, q + q / 16}, true},
        {"0.9375 px right", {q - q / 16, 0}, false},
        {"0.9375 px both ways", {q - q / 16, -(q - q / 16)}, false},
    };
    const int zero_at = 200, frames = 300;
    for (const Row &row : rows) {
        for (int n : {0, 10}) {
            SCOPED_TRACE(std::string(row.name) + ", N " + std::to_string(n));
            // The offsets when frame zero_at is (0, 0) with the given flags.
            auto run = [&](uint32_t flags) {
                ostrel_planner_t p;
                const ostrel_planner_config_t cfg{kPeriod30, 40, 40, n};
                EXPECT_EQ(ostrel_planner_init(&p, &cfg), OSTREL_PIPELINE_OK);
                std::vector<int32_t> off;
                auto take = [&off](const ostrel_planner_out_t &o) {
                    if (!o.ready) return;
                    off.push_back(o.offset[0]);
                    off.push_back(o.offset[1]);
                };
                const int32_t zero[2] = {0, 0};
                for (int i = 0; i < frames; ++i) {
                    ostrel_planner_out_t o;
                    ostrel_planner_push(&p, i == zero_at ? zero : row.motion, i == zero_at ? flags : 0u, &o);
                    take(o);
                }
                ostrel_planner_out_t o;
                while (ostrel_planner_drain(&p, &o) == OSTREL_PIPELINE_OK && o.ready) take(o);
                return off;
            };
            const std::vector<int32_t> maybe = run(OSTREL_PLANNER_ZERO_MAY_BE_REJECTED);
            const std::vector<int32_t> unmeasured = run(OSTREL_PLANNER_UNMEASURED);
            const std::vector<int32_t> standstill = run(OSTREL_PLANNER_MEASURED);
            ASSERT_NE(unmeasured, standstill) << "the case tells the two readings apart";
            EXPECT_EQ(maybe, row.implausible ? unmeasured : standstill);
        }
    }
}

// The causal form joins a steady pan before the margin: once the window has
// used most of its margin and the camera's recent velocity carries it
// further, the path takes that velocity up, so the window settles inside
// the margin (two pixels short at least) with the output moving at the
// pan's speed to the pixel, and a slow pan never reaches the margin at all.
// Joined the wrong way round (only while the camera carries the window
// back), the window would ride the margin instead.
TEST(Planner, JoinsASteadyPanBeforeTheMargin) {
    struct Row {
        int speed, margin;
        bool never_at_margin;
    } rows[] = {{1, 16, true}, {2, 32, true}, {2, 16, false}, {4, 32, false}, {8, 32, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE("speed " + std::to_string(row.speed) + ", margin " + std::to_string(row.margin));
        std::vector<int> motion(60, 0);
        motion.resize(600, row.speed);
        const Planned r = plan(motion, row.margin, 0);
        const std::vector<int> out = output_motion(motion, r.offset);
        int widest = 0, widest_settled = 0, off_speed = 0;
        for (size_t i = 0; i < motion.size(); ++i) {
            const int w = std::max(std::abs(r.offset[i]), std::abs(r.offset_y[i]));
            widest = std::max(widest, w);
            if (i < 300) continue;  // 8 s of pan to settle
            widest_settled = std::max(widest_settled, w);
            off_speed += out[i] != row.speed;
        }
        EXPECT_LE(widest_settled, row.margin - 2);
        EXPECT_EQ(off_speed, 0);
        if (row.never_at_margin) {
            EXPECT_LT(widest, row.margin);
        }
    }
}

// A turn far faster than the low-pass can follow (it would use up the
// margin within a few frames), with hand-held shake on top: the window
// follows the turn from inside the band instead of riding the margin, so
// the shake on top of the turn is still taken out rather than handed to the
// output jolt for jolt. Per row: the pan's speed, the margin, the shake's
// amplitude (2.3 Hz).
TEST(Planner, RemovesTheShakeOnTopOfAFastTurn) {
    struct Row {
        double speed;  // px per frame
        int margin;
        double shake;  // px
    } rows[] = {{12, 32, 4}, {20, 48, 6}, {30, 85, 8}};
    for (const Row &row : rows) {
        SCOPED_TRACE("speed " + std::to_string(row.speed) + ", margin " + std::to_string(row.margin));
        const int still = 60, turn = 240;
        const std::vector<int> motion = path_motion(still + turn + 60, [&](double t) {
            const double u = t - still / 30.0;
            const double pan = u < 0 ? 0 : 30 * row.speed * (u < turn / 30.0 ? u : turn / 30.0);
            return pan + row.shake * std::sin(6.283185307179586 * 2.3 * t);
        });
        const Planned r = plan(motion, row.margin, 0);
        const std::vector<int> out = output_motion(motion, r.offset);
        // From one second into the turn to its end: the motion about the
        // pan's speed, in the camera and in the output.
        std::vector<int> in_shake, out_shake;
        for (int i = still + 30; i < still + turn; ++i) {
            in_shake.push_back(motion[i] - int(std::lround(row.speed)));
            out_shake.push_back(out[i] - int(std::lround(row.speed)));
        }
        EXPECT_LE(rms(out_shake), rms(in_shake) / 2) << rms(out_shake) << " of " << rms(in_shake);
    }
}

// The same bits on every target: a long run of every form over varied
// motion, flags included, folded into one checksum that is pinned here and
// checked in the host tree and under the ARM emulator alike.
// The Q16 offset is the path before the rounding: the whole-pixel offset is
// it rounded, every form keeps it inside the margins, and a sub-pixel drift
// gives a crop that moves by the drift's fraction rather than in steps.
TEST(Planner, QuarterPixelsCarryThePathBeforeItsRounding) {
    for (int n : {0, 2, 15}) {
        SCOPED_TRACE("look-ahead " + std::to_string(n));
        ostrel_planner_t p;
        const ostrel_planner_config_t c = {33333, 12, 12, n};
        ASSERT_EQ(ostrel_planner_init(&p, &c), OSTREL_PIPELINE_OK);
        uint32_t s = 11;
        int distinct_fractions = 0;
        auto check = [&](const ostrel_planner_out_t &o) {
            for (int a = 0; a < 2; ++a) {
                ASSERT_LE(std::abs(o.offset_q16[a]), 12 * 65536);
                EXPECT_EQ(o.offset[a], static_cast<int32_t>(std::floor(o.offset_q16[a] / 65536.0 + 0.5)))
                    << o.offset_q16[a];
                distinct_fractions += (o.offset_q16[a] & 0xffff) != 0;
            }
        };
        for (int i = 0; i < 400; ++i) {
            s = s * 1664525u + 1013904223u;
            // A slow drift of a quarter pixel a frame with a little shake.
            const int32_t m[2] = {16384 + int32_t(s >> 20) - 2048, -16384 + int32_t(s >> 21) - 1024};
            ostrel_planner_out_t o;
            ASSERT_EQ(ostrel_planner_push(&p, m, 0, &o), OSTREL_PIPELINE_OK);
            if (o.ready) check(o);
        }
        for (ostrel_planner_out_t o; ostrel_planner_drain(&p, &o) == OSTREL_PIPELINE_OK && o.ready;) check(o);
        EXPECT_GT(distinct_fractions, 600);
    }
}

TEST(Planner, LongRunChecksumIsPinned) {
    uint64_t h = 1469598103934665603ull;
    auto fold = [&h](int32_t v) {
        for (int b = 0; b < 4; ++b) {
            h ^= (static_cast<uint32_t>(v) >> (8 * b)) & 0xffu;
            h *= 1099511628211ull;
        }
    };
    uint32_t s = 2024;
    for (int n : {0, 1, 12, OSTREL_PLANNER_MAX_LOOKAHEAD}) {
        ostrel_planner_t p;
        const ostrel_planner_config_t cfg{n == 12 ? 16667u : kPeriod30, 37, 21, n};
        ASSERT_EQ(ostrel_planner_init(&p, &cfg), OSTREL_PIPELINE_OK);
        int32_t wave = 0, step = 23000;
        for (int i = 0; i < 50000; ++i) {
            s = s * 1664525u + 1013904223u;
            // A triangle wave of about 1 Hz (integers: no libm on the way
            // to the checksum).
            wave += step;
            if (wave > 300000 || wave < -300000) step = -step;
            // Shake with a pan that comes and goes, in Q16, and now and then
            // a frame without a measurement or a rejected one.
            const int32_t pan = ((i / 700) % 3 - 1) * 150000;
            const int32_t mx = pan + wave + int32_t(s >> 15) - 65536;
            const int32_t my = -pan / 2 + int32_t(s >> 16) - 32768;
            const uint32_t flags = (s & 0xf00) == 0    ? uint32_t(OSTREL_PLANNER_UNMEASURED)
                                   : (s & 0xf000) == 0 ? uint32_t(OSTREL_PLANNER_ZERO_MAY_BE_REJECTED)
                                                       : 0u;
            const int32_t m[2] = {flags == OSTREL_PLANNER_ZERO_MAY_BE_REJECTED ? 0 : mx,
                                  flags == OSTREL_PLANNER_ZERO_MAY_BE_REJECTED ? 0 : my};
            ostrel_planner_out_t o;
            ASSERT_EQ(ostrel_planner_push(&p, m, flags, &o), OSTREL_PIPELINE_OK);
            if (o.ready) {
                fold(o.offset[0]);
                fold(o.offset[1]);
            }
        }
    }
    EXPECT_EQ(h, 0xc68726026ef77e87ull) << std::hex << "0x" << h;
}

}  // namespace
