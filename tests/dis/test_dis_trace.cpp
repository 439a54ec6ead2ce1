// A reference trace of the stabiliser: a long randomised series of runs on
// scenes whose motion is not uniform (a foreground block moving on its own,
// a zoom-like ramp, flicker, bad frames), every per-frame output folded into
// one digest. The digest was recorded on x86-64; the 32-bit ARM tree must
// reproduce it bit for bit, and any change of the per-frame arithmetic (the
// search, the vote, the corner test, the history checks, the mean or the
// offset) moves it.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "dis/dis_internal.h"
#include "dis_scene.h"
#include "trace_digest.h"

using dis_test::config;

namespace {

using trace::Fnv;
using trace::Rng;

// One axis of a scene: a random profile (smooth stretches and sharp steps),
// padded so that every displacement the runs use stays inside it.
std::vector<int32_t> profile(Rng &rng, uint32_t n, int pad) {
    std::vector<int32_t> p(n + 2 * pad);
    int32_t level = rng.range(0, 1 << 18);
    for (auto &v : p) {
        const int kind = rng.range(0, 99);
        if (kind < 8)
            level = rng.range(0, 1 << 18);  // an edge
        else
            level += rng.range(-2000, 2000);  // texture
        if (level < 0) level = 0;
        v = level;
    }
    return p;
}

// Entry i of a frame shows scene entry i - disp(i); the displacement is the
// camera's shift t, plus a ramp (a zoom seen as a shift that grows across
// the frame), plus a block of entries that moves by its own amount.
struct AxisMotion {
    int32_t t, ramp_per_1024, block_start, block_len, block_shift;
    int32_t at(int32_t i, int32_t n) const {
        int32_t d = t + (i - n / 2) * ramp_per_1024 / 1024;
        if (i >= block_start && i < block_start + block_len) d += block_shift;
        return d;
    }
};

TEST(DisReferenceTrace, NonUniformScenesGiveTheSameBitsOnEveryTarget) {
    const int kPad = 200;
    Fnv hash;
    Rng rng{0xD15'7ACEull};
    int runs = 0, frames = 0, moved = 0, zero_while_moving = 0, clamped = 0;
    auto ctx = std::make_unique<dis_context_t>();
    while (runs < 64) {
        const uint32_t cols = static_cast<uint32_t>(rng.range(24, 1344));
        const uint32_t rows = static_cast<uint32_t>(rng.range(24, 1024));
        const uint16_t mx = static_cast<uint16_t>(rng.range(1, 64));
        const uint16_t my = static_cast<uint16_t>(rng.range(1, 64));
        const uint16_t span = static_cast<uint16_t>(rng.range(0, 40));
        // Drawn one statement at a time: the order in which a call's
        // arguments are evaluated differs between compilers and targets.
        const uint16_t search_x = static_cast<uint16_t>(rng.range(1, 48));
        const uint16_t search_y = static_cast<uint16_t>(rng.range(1, 48));
        const dis_config_t cfg =
            config(static_cast<uint16_t>(cols + 2 * mx), static_cast<uint16_t>(rows + 2 * my), mx, my,
                   search_x, search_y, span, rows, cols);
        memset(ctx.get(), 0, sizeof(dis_context_t));
        ctx->enable_x = 1;
        ctx->enable_y = rng.range(0, 9) != 0 ? 1 : 0;
        if (dis_init(&cfg, ctx.get()) != 0) continue;  // a range that does not fit: draw again
        ++runs;
        SCOPED_TRACE(testing::Message() << "run " << runs << ": " << cols << "x" << rows << " margins " << mx
                                        << "," << my << " span " << span);
        hash.add(ctx->history_len);
        hash.add(static_cast<int32_t>(ctx->search_x));
        hash.add(static_cast<int32_t>(ctx->search_y));
        const std::vector<int32_t> col_scene = profile(rng, cols, kPad);
        const std::vector<int32_t> row_scene = profile(rng, rows, kPad);
        const int32_t pan_x = rng.range(-2, 2), pan_y = rng.range(-1, 1);
        int32_t cam_x = 0, cam_y = 0;
        const int n_frames = rng.range(60, 160);
        for (int f = 0; f < n_frames; ++f) {
            // The camera pans, shakes, sometimes stands still, sometimes jolts.
            const int kind = rng.range(0, 99);
            int32_t sx = 0, sy = 0;
            if (kind >= 15) {
                sx = pan_x + rng.range(-4, 4);
                sy = pan_y + rng.range(-3, 3);
            }
            if (kind >= 97) sx += rng.range(-20, 20);
            cam_x += sx;
            cam_y += sy;
            if (cam_x < -150 || cam_x > 150) cam_x = 0;  // stay inside the padding
            if (cam_y < -150 || cam_y > 150) cam_y = 0;
            AxisMotion mxn{cam_x, rng.range(-6, 6), rng.range(0, int32_t(cols) - 1),
                           rng.range(0, int32_t(cols) / 3), rng.range(-12, 12)};
            AxisMotion myn{cam_y, rng.range(-6, 6), rng.range(0, int32_t(rows) - 1),
                           rng.range(0, int32_t(rows) / 3), rng.range(-12, 12)};
            const int32_t flicker = rng.range(0, 9) == 0 ? rng.range(-3000, 3000) : 0;
            const bool garbage = rng.range(0, 59) == 0;  // a frame of noise
            int32_t *buf = ctx->proj->cur;
            for (uint32_t j = 0; j < cols; ++j) {
                const int32_t d = mxn.at(int32_t(j), int32_t(cols));
                buf[DIS_COL_OFFSET + j] =
                    garbage ? rng.range(0, 1 << 20) : col_scene[kPad + int32_t(j) - d] + flicker;
            }
            for (uint32_t i = 0; i < rows; ++i) {
                const int32_t d = myn.at(int32_t(i), int32_t(rows));
                buf[i] = garbage ? rng.range(0, 1 << 20) : row_scene[kPad + int32_t(i) - d] + flicker;
            }
            int32_t off[2] = {-999, -999};
            ASSERT_EQ(dis_stabilize_frame_with_1d_proj(ctx.get(), off), 0);
            ASSERT_LE(std::abs(off[0]), int(mx));
            ASSERT_LE(std::abs(off[1]), int(my));
            if (ctx->enable_y == 0) {
                ASSERT_EQ(ctx->last_gmv.y, 0);
            }
            ++frames;
            if (sx != 0 || sy != 0) {
                ++moved;
                if (ctx->last_gmv.x == 0 && ctx->last_gmv.y == 0) ++zero_while_moving;
            }
            if (std::abs(off[0]) == int(mx) || std::abs(off[1]) == int(my)) ++clamped;
            for (int32_t v : {off[0], off[1], ctx->last_gmv.x, ctx->last_gmv.y, ctx->last_mean.x,
                              ctx->last_mean.y, ctx->correction.x, ctx->correction.y})
                hash.add(v);
        }
        dis_exit(ctx.get());
    }
    // The runs reach the paths that matter: motion measured, motion refused
    // (the coherence and history checks), and offsets held at the margins.
    EXPECT_GT(frames, 5000);
    EXPECT_GT(moved - zero_while_moving, moved / 2) << moved << " " << zero_while_moving;
    EXPECT_GT(zero_while_moving, 200);
    EXPECT_GT(clamped, 30);
    // Recorded on x86-64; a 32-bit ARM build must reproduce it bit for bit.
    EXPECT_EQ(hash.h, 0x47ac60007061d9f2ull) << std::hex << hash.h;
}

}  // namespace
