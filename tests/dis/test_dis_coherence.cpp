// Coherence test: the sort, the vote, the corner test on real windows, the
// history vetoes, and the logged sort failure.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <array>
#include <random>

#include "dis/dis_internal.h"
#include "dis_scene.h"
#include "log_capture.h"

using namespace ostrel;
using dis_test::DisRun;

namespace {

using Hist4 = std::array<int32_t, 4>;

// Overwrites the three history arrays that the coherence code reads. The record comes from an
// accessor that takes no context, so it is shared and outlives a DisRun; a test that depends on
// its contents must seed it first. Entry 3 is the newest and entry 0 the oldest. Note the argument
// order: x, rejections, y.
void set_history(const Hist4 &x, const Hist4 &rej, const Hist4 &y) {
    DisCoherenceHistory *h = dis_coherence_history();
    memcpy(h->dis_hist_x, x.data(), sizeof h->dis_hist_x);
    memcpy(h->dis_hist_reject, rej.data(), sizeof h->dis_hist_reject);
    memcpy(h->dis_hist_y, y.data(), sizeof h->dis_hist_y);
}

TEST(DisSort8, SortsLikeStdSort) {
    // INT32_MIN beside INT32_MAX would expose a comparison done by subtraction, because the
    // difference overflows.
    std::array<int32_t, 8> fixed[] = {
        {8, 7, 6, 5, 4, 3, 2, 1}, {1, 2, 3, 4, 5, 6, 7, 8},
        {3, 3, 3, 3, 3, 3, 3, 3}, {INT32_MAX, INT32_MIN, 0, -1, 1, INT32_MIN, INT32_MAX, 0},
        {2, 2, 2, 7, 5, 5, 9, 9},
    };
    // The fixed seed makes the 2000 random arrays the same on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(3);
    std::vector<std::array<int32_t, 8>> cases(std::begin(fixed), std::end(fixed));
    for (int i = 0; i < 2000; ++i) {
        std::array<int32_t, 8> v;
        // The values run from -2 to 2, so eight draws from five values must repeat at least one.
        // The remainder is taken while still unsigned and converted before the subtraction, which
        // keeps the negative results correct.
        for (auto &x : v) x = int32_t(rng() % 5u) - 2;  // duplicates everywhere
        cases.push_back(v);
    }
    // The loop copies each case because dis_sort8 sorts in place and the expected array must start
    // from the same unsorted values.
    for (auto v : cases) {
        auto want = v;
        std::sort(want.begin(), want.end());
        ASSERT_EQ(dis_sort8(v.data()), 1);
        ASSERT_EQ(v, want);
    }
}

// The vote takes sorted candidates plus a reference, the fourth smallest. The highest count wins,
// then the smaller distance to the reference, then the larger value. For {1, 5, 3, 9, 1, 1, 5, 5}
// the sorted array is 1 1 1 3 5 5 5 9 and the reference is 3; 1 and 5 both occur three times at
// distance 2, so 5 wins. The axis pick accepts the winner from a count of three up and otherwise
// returns the fourth smallest: 10, 10 among 1, 2, 3, 4, 20, 20 wins the vote with two, yet the
// axis gives 4.
TEST(DisModeVote, MostFrequentNearestLargest) {
    const struct {
        const char *name;
        std::array<int32_t, 8> cand;
        int32_t winner, count, axis;
    } cases[] = {
        {"three of a kind wins", {2, 2, 2, 7, 5, 5, 9, 9}, 2, 3, 2},
        {"tie: nearer the fourth smallest", {4, 4, 4, 6, 6, 6, 0, 0}, 4, 3, 4},
        {"tie at equal distance: larger", {1, 5, 3, 9, 1, 1, 5, 5}, 5, 3, 5},
        {"negative tie at equal distance: larger", {-2, -2, -2, 0, 2, 2, 2, 9}, 2, 3, 2},
        {"only pairs: the axis takes the fourth smallest", {1, 2, 3, 4, 10, 10, 20, 20}, 10, 2, 4},
        {"all different", {8, 1, 6, 3, 4, 5, 2, 7}, 4, 1, 4},
        {"last run is counted", {0, 1, 9, 9, 9, 9, 2, 3}, 9, 4, 9},
        {"all equal", {-5, -5, -5, -5, -5, -5, -5, -5}, -5, 8, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto v = c.cand;
        ASSERT_EQ(dis_sort8(v.data()), 1);
        // Starts at a count no vote can produce, so an output left unwritten fails the check.
        int32_t count = -1;
        EXPECT_EQ(dis_mode_vote(v.data(), v[3], &count), c.winner);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(dis_axis_pick(v.data()), c.axis);
    }
}

TEST(DisCornerTest, MagnitudesWithin30) {
    // Arguments are grouped by axis, so the first vector is (g0x, g0y) and the second (g1x, g1y).
    // A difference in length of 30 or more rejects, whichever vector is longer. The last case has
    // components of only 22 each, so it shows that the length counts and not the single axis.
    const struct {
        int32_t g0x, g1x, g0y, g1y;
        bool reject;
    } cases[] = {
        {10, -10, 0, 0, false},  {30, 0, 0, 0, true}, {29, 0, 0, 0, false}, {0, 0, -30, 0, true},
        {18, 18, 24, 24, false}, {3, 0, 4, 0, false}, {0, 22, 0, 22, true},  // 0 against 22 * sqrt(2) = 31.1
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dis_corner_reject(c.g0x, c.g1x, c.g0y, c.g1y), c.reject)
            << c.g0x << " " << c.g1x << " " << c.g0y << " " << c.g1y;
    }
}

// Real windows: the leading and trailing global windows of the columns see
// different motion (1344 columns: the two windows do not overlap), the rows
// none; the corner test must follow the global windows, whatever the enable
// flags. The second frame of a run (F = 2) leaves the history out.
TEST(DisCoherence, CornerTestOnTheGlobalWindows) {
    const struct {
        const char *name;
        int lead, trail;
        int32_t enable_x;
        int32_t rejected;
    } cases[] = {
        {"opposite, equal lengths", 10, -10, 1, 0},
        {"30 against 0", 30, 0, 1, 1},
        {"29 against 0", 29, 0, 1, 0},
        {"x disabled still rejects", 30, 0, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DisRun run(1344, 64, 40, 8, 8);
        ASSERT_EQ(run.init_rc, 0);
        run.ctx->enable_x = c.enable_x;
        // Seeding before the reference frame is enough: the first frame runs no coherence test, so
        // these values reach the second frame unchanged.
        set_history({5, 5, 5, 5}, {1, 1, 1, 1}, {5, 5, 5, 5});
        run.frame(0, 0);
        const int lead = c.lead, trail = c.trail;
        // Columns below 600 move by lead and the rest by trail, so each global window sees one
        // uniform motion of its own.
        run.frame([=](int j) { return j < 600 ? lead : trail; }, dis_test::uniform(0));
        const DisCoherenceHistory *h = dis_coherence_history();
        // The frame just processed stores its result in entry 3, after the older entries have
        // moved down by one.
        EXPECT_EQ(h->dis_hist_reject[3], c.rejected);
        if (c.rejected) {
            EXPECT_EQ(run.ctx->last_gmv.x, 0);
            EXPECT_EQ(run.ctx->last_gmv.y, 0);
            EXPECT_EQ(h->dis_hist_x[3], 0);
        }
        // Entry 0 was cleared before the shift; the rest moved down.
        EXPECT_EQ(h->dis_hist_reject[0], 1);
        // This 5 is the old entry 3, moved down to entry 2.
        EXPECT_EQ(h->dis_hist_x[2], 5);
    }
}

TEST(DisCoherence, UniformMotionAndEnableFlags) {
    const struct {
        // The expected motion is the negated displacement: a picture moved by (5, -3) measures
        // (-5, 3). A disabled axis reports 0, and that alone does not count as a rejection.
        int32_t enable_x, enable_y, gx, gy;
    } cases[] = {{1, 1, -5, 3}, {0, 1, 0, 3}, {1, 0, -5, 0}, {0, 0, 0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.enable_x * 2 + c.enable_y);
        DisRun run(320, 180, 32, 24, 8);
        ASSERT_EQ(run.init_rc, 0);
        run.ctx->enable_x = c.enable_x;
        run.ctx->enable_y = c.enable_y;
        run.frame(0, 0);
        run.frame(5, -3);
        EXPECT_EQ(run.ctx->last_gmv.x, c.gx);
        EXPECT_EQ(run.ctx->last_gmv.y, c.gy);
        EXPECT_EQ(dis_coherence_history()->dis_hist_reject[3], 0);
    }
}

// History vetoes, frame number by frame number. Entry 0 is what the
// coherence test leaves there (cleared) unless a case says otherwise.
TEST(DisHistory, VetoesAndWhatIsStored) {
    // Frame 4 consults entry 2 only, and from frame 6 on entries 2, 1 and 0 all count. Two
    // standstills or two rejections among them zero the output; one of either lets it through. A
    // standstill needs both x and y at zero. As the coherence test clears entry 0, a single
    // further standstill at entry 1 or 2 is then enough for a veto. A standstill veto still stores
    // the measured motion, so the vetoed frame does not itself become a standstill, while a
    // rejection veto stores zero.
    const struct {
        const char *name;
        int32_t frame;
        Hist4 x, rej, y;
        bool reject;
        int32_t mx, my;  // the vote
        int32_t gx, gy;  // gmv out
        int32_t sx, sy;  // stored as entry 3
    } cases[] = {
        {"F=2 looks at nothing", 2, {0, 0, 0, 0}, {0, 1, 1, 1}, {0, 0, 0, 0}, false, 4, 1, 4, 1, 4, 1},
        {"F=3 looks at nothing", 3, {0, 0, 0, 0}, {0, 1, 1, 1}, {0, 0, 0, 0}, false, 4, 1, 4, 1, 4, 1},
        {"F=4: entry 2 only, one standstill",
         4,
         {0, 0, 0, 9},
         {0, 1, 0, 1},
         {0, 0, 0, 9},
         false,
         4,
         1,
         4,
         1,
         4,
         1},
        {"F=4: entry 2 only, one rejection",
         4,
         {0, 7, 7, 7},
         {0, 1, 1, 1},
         {0, 7, 7, 7},
         false,
         4,
         1,
         4,
         1,
         4,
         1},
        {"F=5: two standstills zero, store the measurement",
         5,
         {0, 0, 0, 9},
         {0, 0, 0, 0},
         {0, 0, 0, 9},
         false,
         4,
         1,
         0,
         0,
         4,
         1},
        {"F=5: two rejections zero, store zero",
         5,
         {0, 7, 7, 7},
         {0, 1, 1, 0},
         {0, 7, 7, 7},
         false,
         4,
         1,
         0,
         0,
         0,
         0},
        {"F=6: cleared entry 0 plus a standstill",
         6,
         {0, 7, 0, 7},
         {0, 0, 0, 0},
         {0, 7, 0, 7},
         false,
         4,
         1,
         0,
         0,
         4,
         1},
        {"F=6: standstill at entry 1",
         6,
         {0, 0, 7, 7},
         {0, 0, 0, 0},
         {0, 0, 7, 7},
         false,
         -4,
         0,
         0,
         0,
         -4,
         0},
        {"F=6: moving history lets it through",
         6,
         {0, 7, 7, 0},
         {0, 0, 0, 0},
         {0, 7, 7, 0},
         false,
         4,
         1,
         4,
         1,
         4,
         1},
        {"F=9: half a standstill is none",
         9,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {0, 3, 3, 0},
         false,
         4,
         1,
         4,
         1,
         4,
         1},
        {"F=6: entry 3 is never consulted",
         6,
         {0, 7, 7, 7},
         {0, 0, 1, 1},
         {0, 7, 7, 7},
         false,
         4,
         1,
         4,
         1,
         4,
         1},
        {"F=6: rejections at entries 2 and 1",
         6,
         {0, 7, 7, 7},
         {0, 1, 1, 0},
         {0, 7, 7, 7},
         false,
         4,
         1,
         0,
         0,
         0,
         0},
        {"F=6: rejections at 1 and 0 (only if 0 was not cleared)",
         6,
         {7, 7, 7, 7},
         {1, 1, 0, 0},
         {7, 7, 7, 7},
         false,
         4,
         1,
         0,
         0,
         0,
         0},
        {"zero measurement counts no standstill",
         6,
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         {0, 0, 0, 0},
         false,
         0,
         0,
         0,
         0,
         0,
         0},
        {"rejected: zero, flag 1", 2, {0, 7, 7, 7}, {0, 0, 0, 0}, {0, 7, 7, 7}, true, 4, 1, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_history(c.x, c.rej, c.y);
        // The 55 is a marker showing that the reserved field passes through untouched.
        dis_motion_t gmv = {0, 0, 55};
        // Calling this step directly skips the clearing of entry 0, which is what lets one case
        // keep a rejection there.
        dis_history_apply(c.frame, c.reject, c.mx, c.my, &gmv);
        EXPECT_EQ(gmv.x, c.gx);
        EXPECT_EQ(gmv.y, c.gy);
        EXPECT_EQ(gmv.reserved, 55);
        const DisCoherenceHistory *h = dis_coherence_history();
        // Old entries 1 to 3 move to 0 to 2 and the new value goes last: {0, 7, 0, 7} with a
        // stored 4 becomes {7, 0, 7, 4}.
        EXPECT_EQ(Hist4({h->dis_hist_x[0], h->dis_hist_x[1], h->dis_hist_x[2], h->dis_hist_x[3]}),
                  Hist4({c.x[1], c.x[2], c.x[3], c.sx}));
        EXPECT_EQ(Hist4({h->dis_hist_y[0], h->dis_hist_y[1], h->dis_hist_y[2], h->dis_hist_y[3]}),
                  Hist4({c.y[1], c.y[2], c.y[3], c.sy}));
        // The stored flag is this frame's own corner result. A frame zeroed by earlier rejections
        // stores 0, so a veto does not feed further vetoes.
        EXPECT_EQ(Hist4({h->dis_hist_reject[0], h->dis_hist_reject[1], h->dis_hist_reject[2],
                         h->dis_hist_reject[3]}),
                  Hist4({c.rej[1], c.rej[2], c.rej[3], c.reject ? 1 : 0}));
    }
}

#if defined(OSTREL_FAULT_INJECTION)
// The sort cannot fail on eight values; the hidden hook makes it, to check
// what the failure path leaves: one log line, the caller's gmv as it was,
// the history cleared at entry 0 and otherwise not shifted.
TEST(DisCoherence, SortFailureIsLoggedAndChangesNothingElse) {
    const struct {
        int fail_at;
        const char *message;
    } cases[] = {
        {0, "dis_gmv_coherence_test: problem with bubble sort gmv_x"},
        {1, "dis_gmv_coherence_test: problem with bubble sort gmv_y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        DisRun run(320, 180, 32, 24, 8);
        ASSERT_EQ(run.init_rc, 0);
        run.frame(0, 0);
        run.frame(2, 2);
        // Writes a new projection straight into the current buffer, so the coherence test can be
        // called on its own without the frame entry point.
        run.scene.write(run.ctx->proj->cur, 4, 4);
        set_history({1, 2, 3, 4}, {1, 0, 1, 0}, {5, 6, 7, 8});
        run.ctx->frame_count = 7;
        dis_motion_t gmv = {11, 12, 13};
        // Capture starts after the setup frames, so only lines logged from here on are counted.
        ostrel_test::LogCapture cap;
        dis_test_fail_sort_at(c.fail_at);
        dis_gmv_coherence_test(run.ctx.get(), &gmv);
        // Disarmed before the first assertion, since a failing ASSERT returns at once and would
        // leave the hook armed for later tests.
        dis_test_fail_sort_at(-1);
        const auto lines = cap.lines();
        ASSERT_EQ(lines.size(), 1u) << cap.text();
        EXPECT_EQ(lines[0].priority, 6);
        EXPECT_EQ(lines[0].tag, "ostrel");
        EXPECT_EQ(lines[0].message, c.message);
        EXPECT_EQ(gmv.x, 11);
        EXPECT_EQ(gmv.y, 12);
        EXPECT_EQ(gmv.reserved, 13);
        const DisCoherenceHistory *h = dis_coherence_history();
        // A shift would have put 2 in entry 0; the 0 there with 2, 3, 4 still in place shows that
        // only the clearing took place.
        EXPECT_EQ(Hist4({h->dis_hist_x[0], h->dis_hist_x[1], h->dis_hist_x[2], h->dis_hist_x[3]}),
                  Hist4({0, 2, 3, 4}));
        EXPECT_EQ(h->dis_hist_reject[0], 0);
        EXPECT_EQ(h->dis_hist_y[0], 0);
        EXPECT_EQ(h->dis_hist_y[3], 8);
    }
}
#endif

}  // namespace
