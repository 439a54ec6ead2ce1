// dis_init / dis_exit: derived fields, the configuration checks (nothing
// written on a rejection), and the heap on every failure path.
#include <gtest/gtest.h>
#include <string.h>

#include <memory>

#include "dis/dis_internal.h"
#include "dis_scene.h"
#include "platform.h"

using namespace ostrel;
using dis_test::config;

namespace {

#if !defined(OSTREL_FAULT_INJECTION)
// Without the hidden heap hooks the bookkeeping checks below see nothing.
long test_heap_outstanding() { return 0; }
// With both counters fixed at 0, the checks for equal or zero counts hold trivially; checks that
// need real counts are compiled only with fault injection.
long test_heap_alloc_calls() { return 0; }
void test_fail_alloc_at(int) {}
#endif

// A full-HD-like configuration that every check accepts.
dis_config_t good() { return config(1920, 1080, 96, 54, 32, 32, 16, 1024, 1344); }

// Returns a zeroed record on the heap. Zeroed pointers matter because several tests call dis_exit
// on it, even after a refused dis_init that wrote nothing.
std::unique_ptr<dis_context_t> cleared() {
    auto ctx = std::make_unique<dis_context_t>();
    memset(ctx.get(), 0, sizeof(dis_context_t));
    return ctx;
}

// The lengths fit a quarter of the span rounded to a power of two, with a minimum of 2: down when
// the span is a multiple of 4, up otherwise. Thus 12 gives 3 and then 2, while 13 gives 3.25 and
// then 4. The length therefore does not grow steadily with the span.
TEST(DisInit, HistoryLengthFromSmoothSpan) {
    const struct {
        uint16_t span;
        int32_t len;
    } cases[] = {{0, 2},  {3, 2},   {8, 2},  {9, 4},   {11, 4},       {12, 2}, {13, 4},
                 {16, 4}, {17, 8},  {19, 8}, {20, 4},  {24, 4},       {28, 4}, {30, 8},
                 {32, 8}, {33, 16}, {60, 8}, {64, 16}, {65535, 16384}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.span);
        auto ctx = cleared();
        dis_config_t cfg = good();
        cfg.smooth_span = c.span;
        ASSERT_EQ(dis_init(&cfg, ctx.get()), 0);
        EXPECT_EQ(ctx->history_len, c.len);
        for (int32_t i = 0; i < c.len; ++i) {
            // Or-ing the three fields gives 0 only if each one is 0, so one check covers the whole
            // entry.
            EXPECT_EQ(ctx->history[i].x | ctx->history[i].y | ctx->history[i].reserved, 0);
        }
        EXPECT_EQ(dis_exit(ctx.get()), 0);
    }
}

// The search range is the smallest of the margin, max_search and 128: margin 200 with 300 gives
// 128, margin 16 with 300 gives 16, and margin 100 with 40 gives 40.
TEST(DisInit, SearchRangesAndStoredFields) {
    const struct {
        uint16_t margin, max_search;
        uint32_t search;
    } cases[] = {{200, 300, 128}, {16, 300, 16}, {200, 0, 0}, {100, 40, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.margin);
        auto ctx = cleared();
        ctx->proj_buf_a[5] = 1234;  // the buffers are the caller's: untouched
        dis_config_t cfg = config(1920, 1080, c.margin, c.margin, c.max_search, c.max_search, 8, 1024, 1344);
        ASSERT_EQ(dis_init(&cfg, ctx.get()), 0);
        EXPECT_EQ(ctx->search_x, c.search);
        EXPECT_EQ(ctx->search_y, c.search);
        EXPECT_EQ(ctx->margin_x, c.margin);
        // The margin is taken from both sides, so a margin of 200 leaves 1920 - 400 = 1520
        // columns.
        EXPECT_EQ(ctx->out_width, 1920 - 2 * c.margin);
        EXPECT_EQ(ctx->out_height, 1080 - 2 * c.margin);
        EXPECT_EQ(ctx->mode, 1u);
        // The descriptor and its buffers lie inside the record, so these pointers refer back into
        // it. A plain copy of the record would still point at the original.
        EXPECT_EQ(ctx->proj, &ctx->proj_desc);
        EXPECT_EQ(ctx->proj->cur, ctx->proj_buf_a);
        EXPECT_EQ(ctx->proj->prev, ctx->proj_buf_b);
        EXPECT_EQ(ctx->proj->row_count, 1024u);
        EXPECT_EQ(ctx->proj->col_count, 1344u);
        EXPECT_EQ(ctx->proj->window_flag, 1);
        EXPECT_EQ(ctx->proj->window.width, 1920);
        EXPECT_EQ(ctx->window.height, 1080);
        EXPECT_EQ(ctx->window.scale_q16, 65536);
        EXPECT_EQ(ctx->window.factor, 3.9);
        EXPECT_EQ(ctx->proj_buf_a[5], 1234);
        EXPECT_EQ(ctx->frame_count, 0);
        dis_exit(ctx.get());
    }
}

// Every rejection leaves the record exactly as it was and allocates nothing.
TEST(DisInit, RejectsWithoutWriting) {
    // The null config is tested before the null context, so 4 wins when both are null. The size
    // cases sit just past their limits: 192 - 2 * 96 leaves no output width, and a search of 16
    // needs 33 entries where 64 - 32 leaves 32.
    const struct {
        const char *name;
        dis_config_t cfg;
        bool null_config, null_ctx;
        int32_t code;
    } cases[] = {
        {"null config", good(), true, false, 4},
        {"null config before null ctx", good(), true, true, 4},
        {"null ctx", good(), false, true, 3},
        {"width equal to twice the margin", config(192, 1080, 96, 54, 32, 32, 8, 1024, 1344), false, false,
         5},
        {"height equal to twice the margin", config(1920, 108, 96, 54, 32, 32, 8, 1024, 1344), false, false,
         5},
        {"no rows", config(1920, 1080, 96, 54, 32, 0, 8, 0, 1344), false, false, 5},
        {"rows beyond the buffer", config(1920, 1080, 96, 54, 32, 32, 8, 1025, 1344), false, false, 5},
        {"no columns", config(1920, 1080, 96, 54, 0, 32, 8, 1024, 0), false, false, 5},
        {"columns beyond the buffer", config(1920, 1080, 96, 54, 32, 32, 8, 1024, 1345), false, false, 5},
        // 64 - 32 >= 2R + 1 holds up to R = 15.
        {"x search beyond its projection", config(640, 480, 40, 8, 16, 8, 8, 64, 64), false, false, 5},
        {"y search beyond its projection", config(640, 480, 8, 40, 8, 16, 8, 64, 64), false, false, 5},
        // 288 rows keep the divisor at 2: 100 - 50 < 61.
        {"divisor 2 leaves no room", config(640, 480, 40, 8, 30, 8, 8, 288, 100), false, false, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = cleared();
        // A nonzero fill makes even a stray write of zero visible in the comparison. It also fills
        // the pointers with garbage, which is why this test never passes the record to dis_exit.
        memset(ctx.get(), 0xA5, sizeof(dis_context_t));
        auto before = std::make_unique<dis_context_t>(*ctx);
        const long held = test_heap_outstanding();
        // Besides disarming the failure hook, this restarts the allocation count, so the zero
        // expected below covers dis_init alone.
        test_fail_alloc_at(-1);
        const int32_t rc = dis_init(c.null_config ? nullptr : &c.cfg, c.null_ctx ? nullptr : ctx.get());
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(memcmp(ctx.get(), before.get(), sizeof(dis_context_t)), 0);
        EXPECT_EQ(test_heap_alloc_calls(), 0);
        EXPECT_EQ(test_heap_outstanding(), held);
    }
}

// Each case sits on the accepting side of a limit: 193 - 192 leaves one pixel, and a search of 15
// needs 31 of the 32 entries available. A one-entry projection passes because a search of 0 needs
// just one.
TEST(DisInit, AcceptsTheLimitsExactly) {
    const struct {
        const char *name;
        dis_config_t cfg;
    } cases[] = {
        {"one pixel more than twice the margin", config(193, 109, 96, 54, 8, 8, 8, 64, 64)},
        {"largest projections, ranges 128", config(4000, 3000, 128, 128, 200, 200, 8, 1024, 1344)},
        {"x search at its bound", config(640, 480, 15, 15, 15, 15, 8, 64, 64)},
        {"one entry each", config(640, 480, 8, 8, 0, 0, 8, 1, 1)},
        // 289 rows switch the divisor to 4 for both axes: 100 - 25 >= 61.
        {"divisor 4 from the other axis", config(640, 480, 30, 8, 30, 8, 8, 289, 100)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = cleared();
        EXPECT_EQ(dis_init(&c.cfg, ctx.get()), 0);
        dis_exit(ctx.get());
    }
}

// The caller rules of the public header against what dis_init really does:
// a caller that sets max_search to dis_search_limit (as the host drivers do)
// is accepted at every projection length, and one entry more is refused
// wherever the limit is below the cap. Both axes, both split divisors (the
// other axis is kept short, so the divisor follows this axis's length).
TEST(DisCallerRules, SearchLimitIsTheWidestRangeDisInitAccepts) {
    int refused = 0;
    for (int axis = 0; axis < 2; ++axis) {
        const uint32_t longest = axis == 0 ? DIS_MAX_COLS : DIS_MAX_ROWS;
        for (uint32_t n = 1; n <= longest; ++n) {
            // The other axis stays at 64, below both thresholds of 288 rows and 352 columns, so
            // the length under test alone decides the divisor.
            const uint32_t cols = axis == 0 ? n : 64, rows = axis == 0 ? 64 : n;
            ASSERT_TRUE(dis_projection_fits(rows, cols));
            const uint32_t d = dis_split_divisor(rows, cols);
            ASSERT_EQ(d, (rows > 288 || cols > 352) ? 4u : 2u);
            const uint32_t limit = dis_search_limit(n, d);
            ASSERT_LE(limit, DIS_MAX_SEARCH);
            for (uint32_t search : {limit, limit + 1}) {
                SCOPED_TRACE(testing::Message()
                             << "axis " << axis << " length " << n << " search " << search);
                // Margins of 200 leave the search range to max_search alone;
                // the other axis searches nothing.
                const uint16_t sx = static_cast<uint16_t>(axis == 0 ? search : 0);
                const uint16_t sy = static_cast<uint16_t>(axis == 0 ? 0 : search);
                // With margins of 200, a size of 401 leaves one output pixel, so the margin check
                // passes and only the search check can refuse.
                const dis_config_t cfg = config(401, 401, 200, 200, sx, sy, 8, rows, cols);
                const bool fits = dis_search_fits(n, dis_search_range(200, search), d);
                // One past the limit still fits when the limit is the cap, because
                // dis_search_range cuts 129 back to 128.
                ASSERT_EQ(fits, search == limit || limit == DIS_MAX_SEARCH);
                auto ctx = cleared();
                ASSERT_EQ(dis_init(&cfg, ctx.get()), fits ? DIS_OK : DIS_E_INVALID);
                if (!fits) ++refused;
                // Runs after refusals too; the record is then still zeroed and there is nothing to
                // release.
                dis_exit(ctx.get());
            }
        }
    }
    // With divisor 2, all column lengths up to 352 and row lengths up to 288 fall below the cap.
    // With divisor 4, rows 289 to 341 do as well, since 341 - 85 = 256 is one short of the 257
    // that a search of 128 needs. That makes 693 refusals.
    EXPECT_GT(refused, 600);  // every length whose limit is below the cap
}

#if defined(OSTREL_FAULT_INJECTION)
// A failed history allocation stops after one call. The four difference arrays are all requested
// before their results are acted on, so a failure in any of them still counts five calls, and
// whatever was obtained must be released.
TEST(DisInit, EachFailedAllocationLeavesNothingBehind) {
    const long held = test_heap_outstanding();
    // Allocation order: history, then all four difference arrays.
    for (int fail = 0; fail < 5; ++fail) {
        SCOPED_TRACE(fail);
        auto ctx = cleared();
        const dis_config_t cfg = good();
        test_fail_alloc_at(fail);
        EXPECT_EQ(dis_init(&cfg, ctx.get()), 2);
        EXPECT_EQ(test_heap_alloc_calls(), fail == 0 ? 1 : 5);
        EXPECT_EQ(test_heap_outstanding(), held);
        // The pointers must be null after the failure, or the dis_exit below would release the
        // same blocks again.
        EXPECT_EQ(ctx->history, nullptr);
        EXPECT_EQ(ctx->row_diff_cur, nullptr);
        EXPECT_EQ(ctx->col_diff_cur, nullptr);
        EXPECT_EQ(ctx->row_diff_prev, nullptr);
        EXPECT_EQ(ctx->col_diff_prev, nullptr);
        test_fail_alloc_at(-1);
        EXPECT_EQ(dis_exit(ctx.get()), 0);
        EXPECT_EQ(test_heap_alloc_calls(), 0);
        EXPECT_EQ(test_heap_outstanding(), held);
    }
}

#endif

TEST(DisExit, ReleasesOnceAndRejectsNull) {
    EXPECT_EQ(dis_exit(nullptr), 3);
    const long held = test_heap_outstanding();
    auto ctx = cleared();
    const dis_config_t cfg = good();
    test_fail_alloc_at(-1);
    ASSERT_EQ(dis_init(&cfg, ctx.get()), 0);
#if defined(OSTREL_FAULT_INJECTION)
    // One block for the history and four for the difference arrays.
    EXPECT_EQ(test_heap_outstanding(), held + 5);
#endif
    // A marker: dis_exit releases the arrays and nulls their pointers but leaves the frame count
    // alone.
    ctx->frame_count = 9;
    EXPECT_EQ(dis_exit(ctx.get()), 0);
    EXPECT_EQ(test_heap_outstanding(), held);
    EXPECT_EQ(ctx->history, nullptr);
    EXPECT_EQ(ctx->col_diff_prev, nullptr);
    EXPECT_EQ(ctx->frame_count, 9);
    // A second call finds null pointers, releases nothing and still reports success.
    EXPECT_EQ(dis_exit(ctx.get()), 0);
    EXPECT_EQ(test_heap_outstanding(), held);
}

}  // namespace
