// The per-frame entry point: null codes, the first and second frames, offset
// sequences, the mean and offset arithmetic, and a synthetic camera run end
// to end.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "dis/dis_internal.h"
#include "dis_scene.h"

using namespace ostrel;
using dis_test::DisRun;

namespace {

TEST(DisFrame, NullArgumentsChangeNothing) {
    int32_t off[2] = {1, 2};
    EXPECT_EQ(dis_stabilize_frame_with_1d_proj(nullptr, off), 3);
    EXPECT_EQ(dis_stabilize_frame_with_1d_proj(nullptr, nullptr), 3);
    DisRun run(64, 64, 8, 8, 8);
    ASSERT_EQ(run.init_rc, 0);
    run.frame(0, 0);
    auto before = std::make_unique<dis_context_t>(*run.ctx);
    EXPECT_EQ(dis_stabilize_frame_with_1d_proj(run.ctx.get(), nullptr), 4);
    EXPECT_EQ(memcmp(before.get(), run.ctx.get(), sizeof(dis_context_t)), 0);
    EXPECT_EQ(run.ctx->frame_count, 1);
}

TEST(DisFrame, ContextWithoutWorkingArraysIsRefused) {
    int32_t off[2] = {1, 2};
    auto cleared = std::make_unique<dis_context_t>();
    memset(cleared.get(), 0, sizeof(dis_context_t));
    EXPECT_EQ(dis_stabilize_frame_with_1d_proj(cleared.get(), off), 3);
    EXPECT_EQ(cleared->frame_count, 0);

    DisRun run(64, 64, 8, 8, 8);
    ASSERT_EQ(run.init_rc, 0);
    run.frame(0, 0);
    ASSERT_EQ(dis_exit(run.ctx.get()), 0);
    auto before = std::make_unique<dis_context_t>(*run.ctx);
    EXPECT_EQ(dis_stabilize_frame_with_1d_proj(run.ctx.get(), off), 3);
    EXPECT_EQ(memcmp(before.get(), run.ctx.get(), sizeof(dis_context_t)), 0);
    EXPECT_EQ(off[0], 1);
    EXPECT_EQ(off[1], 2);
}

TEST(DisFrame, FirstFrameIsTheReferenceSecondSwaps) {
    DisRun run(100, 60, 8, 8, 8);
    ASSERT_EQ(run.init_rc, 0);
    dis_context_t *ctx = run.ctx.get();
    ctx->proj_buf_b[60] = 4242;  // beyond the rows: not part of the copy
    const int32_t hist_marker[4] = {9, 9, 9, 9};
    memcpy(dis_coherence_history()->dis_hist_x, hist_marker, sizeof hist_marker);
    int32_t *diff_a = ctx->row_diff_cur;

    EXPECT_EQ(run.frame(0, 0), std::make_pair(0, 0));
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(ctx->frame_count, 1);
    EXPECT_EQ(ctx->proj->cur, ctx->proj_buf_a);
    EXPECT_EQ(memcmp(ctx->proj_buf_a, ctx->proj_buf_b, 60 * sizeof(int32_t)), 0);
    EXPECT_EQ(memcmp(ctx->proj_buf_a + 1024, ctx->proj_buf_b + 1024, 100 * sizeof(int32_t)), 0);
    EXPECT_EQ(ctx->proj_buf_b[60], 4242);
    // No coherence test on the first frame: the history is as it was.
    EXPECT_EQ(memcmp(dis_coherence_history()->dis_hist_x, hist_marker, sizeof hist_marker), 0);
    // The difference arrays change roles every frame.
    EXPECT_EQ(ctx->row_diff_prev, diff_a);
    EXPECT_EQ(ctx->row_diff_prev[0], 0);

    run.frame(0, 0);
    EXPECT_EQ(ctx->frame_count, 2);
    EXPECT_EQ(ctx->proj->cur, ctx->proj_buf_b);
    EXPECT_EQ(ctx->proj->prev, ctx->proj_buf_a);
    EXPECT_EQ(ctx->row_diff_cur, diff_a);
    // The coherence test ran with F = 2 and shifted the history.
    EXPECT_EQ(dis_coherence_history()->dis_hist_x[2], 9);
    EXPECT_EQ(dis_coherence_history()->dis_hist_x[3], 0);
    run.frame(0, 0);
    EXPECT_EQ(ctx->proj->cur, ctx->proj_buf_a);
}

TEST(DisFrame, RingMeanRounding) {
    const struct {
        int32_t sum, len, mean;
    } cases[] = {{1, 2, 1}, {-1, 2, 0},  {-3, 2, -1}, {7, 4, 2},  {-7, 4, -1},
                 {6, 4, 2}, {-6, 4, -1}, {5, 4, 1},   {-5, 4, 0}, {0, 16384, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(dis_ring_mean(c.sum, c.len), c.mean) << c.sum << "/" << c.len;
    }
}

TEST(DisFrame, AxisOffsetShrinksRoundsUpToEvenAndClamps) {
    const struct {
        const char *name;
        int32_t g, correction, mean;
        uint32_t margin;
        int32_t offset;
    } cases[] = {
        {"d = 4", 4, 0, 0, 16, -4},
        {"d = -4: even rounding goes up", -4, 0, 0, 16, 2},
        {"d from all three terms", 1, 5, 2, 16, -4},
        {"d = 0", 3, -1, 2, 16, 0},
        {"d = -1 vanishes", -1, 0, 0, 16, 0},
        {"d = 2 stays", 2, 0, 0, 16, -2},
        {"d = -40 clamped to the margin", -40, 0, 0, 4, 4},
        {"d = 40 clamped to the margin", 40, 0, 0, 4, -4},
        {"margin 0", 9, 0, 0, 0, 0},
        {"d = INT32_MIN", INT32_MIN, 0, 0, 65535, 65535},
        {"d wraps past INT32_MAX", INT32_MAX, 1, 0, 100, 100},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dis_axis_offset(c.g, c.correction, c.mean, c.margin), c.offset);
    }
}

// Offset sequences from real frames: the picture's displacement per frame
// (cumulative position), the horizontal offsets, the horizontal means.
TEST(DisFrame, OffsetSequences) {
    const struct {
        const char *name;
        std::vector<int> position;
        std::vector<int32_t> offsets, means;
    } cases[] = {
        {"one jump of 8 fades", {0, 8, 8, 8, 8, 8}, {0, 6, 4, 2, 0, 0}, {0, -1, -1, -1, -1, 0}},
        {"steady pan of 3 per frame",
         {0, 3, 6, 9, 12, 15, 18, 21},
         {0, 2, 2, 2, 2, 2, 2, 2},
         {0, 0, -1, -1, -2, -2, -2, -2}},
        {"pan of -3 per frame, then still",
         {0, -3, -6, -9, -12, -15, -15, -15, -15, -15},
         {0, -2, -2, -2, -2, -2, 0, 0, 0, 0},
         {0, 1, 2, 2, 3, 3, 2, 2, 1, 0}},
        // The integration guide's worked example: a pan of 1 with a jolt of 8
        // on frame 4 alone, and with a step of 8 from frame 4 on.
        {"pan of 1, one-frame jolt of 8",
         {0, 1, 2, 3, 12, 5, 6, 7},
         {0, 0, 0, 0, 6, 0, 0, 0},
         {0, 0, 0, 0, -2, 0, 0, 0}},
        {"pan of 1, step of 8",
         {0, 1, 2, 3, 12, 13, 14, 15},
         {0, 0, 0, 0, 6, 4, 2, 0},
         {0, 0, 0, 0, -2, -2, -2, -2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DisRun run(320, 180, 16, 16, 16);  // history_len 4
        ASSERT_EQ(run.init_rc, 0);
        ASSERT_EQ(run.ctx->history_len, 4);
        for (size_t f = 0; f < c.position.size(); ++f) {
            SCOPED_TRACE(f + 1);
            const auto off = run.frame(c.position[f], 0);
            EXPECT_EQ(off.first, c.offsets[f]);
            EXPECT_EQ(off.second, 0);
            EXPECT_EQ(run.ctx->last_mean.x, c.means[f]);
            EXPECT_EQ(run.ctx->correction.x, -off.first);
        }
    }
}

// The history's refusals as the header and the guide state them: a moving
// frame reports (0, 0) when the frame two or three before it was still, so a
// still stretch silences the first three moving frames and one still frame
// in a pan the second and third after it.
TEST(DisFrame, StillFramesSilenceTheMovingFramesAfterThem) {
    const struct {
        const char *name;
        std::vector<int> position;
        std::vector<int32_t> gmv_x;
    } cases[] = {
        {"still stretch, then a pan of 2",
         {0, 0, 0, 0, 0, 0, 2, 4, 6, 8, 10, 12},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -2, -2}},
        {"one still frame in a pan of 2",
         {0, 2, 4, 6, 6, 8, 10, 12, 14, 16},
         {0, -2, -2, -2, 0, -2, 0, 0, -2, -2}},
        {"two still frames in a pan of 2",
         {0, 2, 4, 6, 6, 6, 8, 10, 12, 14, 16},
         {0, -2, -2, -2, 0, 0, 0, 0, 0, -2, -2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DisRun run(320, 180, 16, 16, 16);
        ASSERT_EQ(run.init_rc, 0);
        for (size_t f = 0; f < c.position.size(); ++f) {
            SCOPED_TRACE(f);
            run.frame(c.position[f], 0);
            EXPECT_EQ(run.ctx->last_gmv.x, c.gmv_x[f]);
            EXPECT_EQ(run.ctx->last_gmv.y, 0);
        }
    }
}

// A random 1-D scene seen by a jittering camera: on every frame the measured
// motion is the negated displacement, and the offsets follow the ring mean
// and the 7/8 decay computed here from the known motion. Every frame moves
// horizontally, so no frame is vetoed as a standstill; a still tail then
// lets the offsets fade.
TEST(DisFrame, SyntheticCameraEndToEnd) {
    const struct {
        const char *name;
        uint32_t cols, rows;
        uint16_t margin_x, margin_y, span;
        int frames, max_step;
    } cases[] = {
        {"320x180, divisor 2", 320, 180, 32, 24, 16, 60, 6},
        {"1344x1024, divisor 4, ranges 128", 1344, 1024, 128, 128, 33, 40, 40},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        DisRun run(c.cols, c.rows, c.margin_x, c.margin_y, c.span, 99);
        ASSERT_EQ(run.init_rc, 0);
        const int32_t len = run.ctx->history_len;
        std::mt19937 rng(1234);
        std::vector<int32_t> ring_x(len, 0), ring_y(len, 0);
        int32_t corr_x = 0, corr_y = 0;
        int px = 0, py = 0;
        auto model = [](int32_t g, int32_t corr, int32_t mean, int32_t margin) {
            const int32_t d = g + corr - mean;
            const int32_t k = d < 0 ? -((7 * -d) / 8) : (7 * d) / 8;
            int32_t o = -((k + 1) & ~1);
            return o < -margin ? -margin : (o > margin ? margin : o);
        };
        auto mean_of = [&](const std::vector<int32_t> &r) {
            int32_t s = 0;
            for (int32_t v : r) s += v;
            return ((2 * s) / len + 1) / 2;
        };
        const int still = 40;
        int32_t last_abs = 0;
        for (int f = 1; f <= c.frames + still; ++f) {
            SCOPED_TRACE(f);
            int tx = 0, ty = 0;
            if (f > 1 && f <= c.frames) {
                // Jitter that never stands still horizontally, pulled back
                // toward the centre so it stays within the search range.
                tx = 1 + int(rng() % unsigned(c.max_step));
                if (px > 0) tx = -tx;
                ty = int(rng() % 7u) - 3;
                if (py > 6) ty = -std::abs(ty);
                if (py < -6) ty = std::abs(ty);
            }
            px += tx;
            py += ty;
            const auto off = run.frame(px, py);
            ASSERT_EQ(run.rc, 0);
            const int32_t gx = -tx, gy = -ty;
            ASSERT_EQ(run.ctx->last_gmv.x, gx);
            ASSERT_EQ(run.ctx->last_gmv.y, gy);
            ring_x.erase(ring_x.begin());
            ring_x.push_back(gx);
            ring_y.erase(ring_y.begin());
            ring_y.push_back(gy);
            const int32_t ox = model(gx, corr_x, mean_of(ring_x), c.margin_x);
            const int32_t oy = model(gy, corr_y, mean_of(ring_y), c.margin_y);
            ASSERT_EQ(off.first, ox);
            ASSERT_EQ(off.second, oy);
            corr_x = -ox;
            corr_y = -oy;
            if (f > c.frames + len) {
                // The ring holds only stillness: the offset fades by 7/8 a
                // frame, to 0 from above; from below the rounding up to
                // even stops it at -8 to -2.
                EXPECT_LE(std::abs(off.first), last_abs);
            }
            last_abs = std::abs(off.first);
        }
        const int32_t rest = run.ctx->correction.x;
        EXPECT_TRUE(rest >= 0 && rest <= 8 && rest % 2 == 0) << rest;
    }
}

}  // namespace
