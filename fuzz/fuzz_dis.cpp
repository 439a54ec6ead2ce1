// Fuzzes the DIS lifecycle and per-frame path: configurations valid and
// invalid (geometry without room for the margins, projection lengths and
// search ranges beyond the buffers), heap exhaustion at each allocation,
// frames of arbitrary projections (a moving scene, raw values of any
// magnitude, constant, extreme), exits, re-inits, new runs, null pointers.
//
// Checked beyond the sanitizers: status codes only from {0, 2, 3, 4, 5} and
// each for its documented cause; a refused call changes nothing in the
// context; the descriptor always designates the record's own two buffers;
// every offset lies within the margins, is even or exactly at a margin, and
// is what the context keeps as its correction, negated; frame_count counts
// the accepted frames; nothing allocated is left behind after dis_exit, a
// failed dis_init included.
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "fuzz_support.h"
#include "ostrel/dis.h"
#if defined(OSTREL_FAULT_INJECTION)
#include "platform.h"
#endif

namespace {

long heap_outstanding() {
#if defined(OSTREL_FAULT_INJECTION)
    return ostrel::test_heap_outstanding();
#else
    return 0;
#endif
}

uint32_t mix(uint32_t seed, int32_t i) {
    uint32_t h = seed ^ (static_cast<uint32_t>(i) * 0x9E3779B1u);
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

struct Fixture {
    dis_context_t ctx;
    bool initialised = false;
};

using Snapshot = fuzz::Snapshot<dis_context_t>;

// The result dis_init documents for a configuration.
int32_t expected_init(const dis_config_t &c) {
    if (c.frame_width <= 2u * c.margin_x || c.frame_height <= 2u * c.margin_y) return DIS_E_INVALID;
    if (!dis_projection_fits(c.row_count, c.col_count)) return DIS_E_INVALID;
    const uint32_t d = dis_split_divisor(c.row_count, c.col_count);
    if (!dis_search_fits(c.col_count, dis_search_range(c.margin_x, c.max_search_x), d)) return DIS_E_INVALID;
    if (!dis_search_fits(c.row_count, dis_search_range(c.margin_y, c.max_search_y), d)) return DIS_E_INVALID;
    return DIS_OK;
}

dis_config_t gen_config(fuzz::Input &in) {
    dis_config_t c;
    if (in.u8() >= 200) {  // anything at all
        c.frame_width = in.u16();
        c.frame_height = in.u16();
        c.margin_x = in.u16();
        c.margin_y = in.u16();
        c.max_search_x = in.u16();
        c.max_search_y = in.u16();
        c.smooth_span = in.u16();
        c.row_count = in.u32();
        c.col_count = in.u32();
        return c;
    }
    const bool big = in.u8() < 4;
    c.row_count = 1 + in.below(big ? DIS_MAX_ROWS : 96);
    c.col_count = 1 + in.below(big ? DIS_MAX_COLS : 128);
    const uint32_t d = dis_split_divisor(c.row_count, c.col_count);
    // Mostly a search range that fits; sometimes one just beyond.
    c.max_search_x = static_cast<uint16_t>(in.below(dis_search_limit(c.col_count, d) + 2));
    c.max_search_y = static_cast<uint16_t>(in.below(dis_search_limit(c.row_count, d) + 2));
    c.margin_x = static_cast<uint16_t>(in.flag() ? c.max_search_x + in.below(8) : in.below(200));
    c.margin_y = static_cast<uint16_t>(in.flag() ? c.max_search_y + in.below(8) : in.below(200));
    const uint8_t room = in.u8();
    c.frame_width = static_cast<uint16_t>(2u * c.margin_x + (room < 16 ? room % 2 : 1 + in.below(400)));
    c.frame_height =
        static_cast<uint16_t>(2u * c.margin_y + (room < 32 && room >= 16 ? room % 2 : 1 + in.below(400)));
    // Mostly a short history; now and then a long one (up to 16384 entries,
    // which every frame shifts: kept rare so that the fuzzer stays fast).
    c.smooth_span = static_cast<uint16_t>(in.u8() < 240 ? in.below(70) : in.u16());
    return c;
}

void check_descriptor(const dis_context_t &ctx) {
    FUZZ_CHECK(ctx.proj == &ctx.proj_desc, "proj does not point at the record's descriptor");
    const int32_t *a = ctx.proj_buf_a, *b = ctx.proj_buf_b;
    FUZZ_CHECK((ctx.proj->cur == a && ctx.proj->prev == b) || (ctx.proj->cur == b && ctx.proj->prev == a),
               "descriptor does not designate the record's two buffers");
}

void do_init(fuzz::Input &in, Fixture &f) {
    if (f.initialised) {  // an initialised record is released before it is initialised again
        FUZZ_CHECK(dis_exit(&f.ctx) == DIS_OK, "dis_exit failed");
        f.initialised = false;
    }
    const dis_config_t cfg = gen_config(in);
    const unsigned nulls = in.null_mask(2);
    int fail_at = -1;
#if defined(OSTREL_FAULT_INJECTION)
    if (in.u8() < 48) fail_at = static_cast<int>(in.below(7));
#endif
    const long heap_before = heap_outstanding();
    const Snapshot before(f.ctx);
#if defined(OSTREL_FAULT_INJECTION)
    ostrel::test_fail_alloc_at(fail_at);
#endif
    const int32_t rc = dis_init((nulls & 1) ? nullptr : &cfg, (nulls & 2) ? nullptr : &f.ctx);
#if defined(OSTREL_FAULT_INJECTION)
    ostrel::test_fail_alloc_at(-1);
#endif
    const int32_t want = (nulls & 1)   ? DIS_E_NULL_ARGUMENT
                         : (nulls & 2) ? DIS_E_NULL_CONTEXT
                                       : expected_init(cfg);
    if (want != DIS_OK) {
        FUZZ_CHECK(rc == want, "dis_init returned %d, documented %d", rc, want);
        FUZZ_CHECK(before.same(f.ctx), "refused dis_init wrote the context");
        FUZZ_CHECK(heap_outstanding() == heap_before, "refused dis_init allocated");
        return;
    }
    FUZZ_CHECK(rc == DIS_OK || (rc == DIS_E_NO_MEMORY && fail_at >= 0), "dis_init returned %d", rc);
    if (rc == DIS_E_NO_MEMORY) {
        FUZZ_CHECK(heap_outstanding() == heap_before, "failed dis_init left %ld blocks",
                   heap_outstanding() - heap_before);
        FUZZ_CHECK(f.ctx.history == nullptr && f.ctx.row_diff_cur == nullptr &&
                       f.ctx.col_diff_cur == nullptr && f.ctx.row_diff_prev == nullptr &&
                       f.ctx.col_diff_prev == nullptr,
                   "failed dis_init left a pointer set");
        return;
    }
    f.initialised = true;
    const dis_context_t &c = f.ctx;
    check_descriptor(c);
    FUZZ_CHECK(c.proj->cur == c.proj_buf_a, "a fresh context starts in buffer a");
    FUZZ_CHECK(c.history_len >= 2 && (c.history_len & (c.history_len - 1)) == 0, "history_len %d",
               c.history_len);
    FUZZ_CHECK(c.search_x == dis_search_range(cfg.margin_x, cfg.max_search_x) &&
                   c.search_y == dis_search_range(cfg.margin_y, cfg.max_search_y),
               "search ranges %u, %u", c.search_x, c.search_y);
    FUZZ_CHECK(c.margin_x == cfg.margin_x && c.margin_y == cfg.margin_y, "margins not copied");
}

// Writes one frame's projections into the buffer the descriptor designates.
struct Scene {
    uint8_t mode;
    uint32_t seed;
    uint32_t mask;
    int32_t px = 0, py = 0;
};

void write_projections(Scene &s, dis_context_t &ctx) {
    int32_t *cur = ctx.proj->cur;
    const uint32_t rows = ctx.proj->row_count, cols = ctx.proj->col_count;
    for (uint32_t i = 0; i < rows; ++i) {
        int32_t v;
        switch (s.mode) {
        case 0:
            v = static_cast<int32_t>(mix(s.seed, s.py + static_cast<int32_t>(i)) & s.mask);
            break;
        case 1:
            v = static_cast<int32_t>(
                mix(s.seed + static_cast<uint32_t>(ctx.frame_count), static_cast<int32_t>(i)));
            break;
        case 2:
            v = static_cast<int32_t>(s.seed);
            break;
        default:
            v = (i & 1) ? INT32_MIN : INT32_MAX;
            break;
        }
        cur[i] = v;
    }
    for (uint32_t j = 0; j < cols; ++j) {
        int32_t v;
        switch (s.mode) {
        case 0:
            v = static_cast<int32_t>(mix(~s.seed, s.px + static_cast<int32_t>(j)) & s.mask);
            break;
        case 1:
            v = static_cast<int32_t>(
                mix(~s.seed - static_cast<uint32_t>(ctx.frame_count), static_cast<int32_t>(j)));
            break;
        case 2:
            v = static_cast<int32_t>(~s.seed);
            break;
        default:
            v = (j % 3) ? INT32_MIN : INT32_MAX;
            break;
        }
        cur[DIS_COL_OFFSET + j] = v;
    }
}

void do_frames(fuzz::Input &in, Fixture &f) {
    static const uint32_t kMask[] = {0xFFu, 0xFFFFu, 0xFFFFFFu, 0xFFFFFFFFu};
    Scene s;
    s.mode = in.u8() % 4;
    s.seed = in.u32();
    s.mask = kMask[in.u8() % 4];
    // A few frames a step: runs grow over the steps of one input (the history
    // checks look back six frames), and the fuzzer stays fast. Frames of the
    // large projections cost some hundred times a small one: fewer of those.
    const bool large = f.initialised && f.ctx.proj_desc.row_count + f.ctx.proj_desc.col_count > 512;
    const uint32_t frames = 1 + in.below(large ? 3 : 8);
    for (uint32_t k = 0; k < frames; ++k) {
        dis_context_t &c = f.ctx;
        int32_t off[2] = {0x5A5A5A5A, 0x5A5A5A5A};
        if (!f.initialised) {  // a record without its arrays is refused untouched
            const Snapshot before(c);
            const int32_t rc = dis_stabilize_frame_with_1d_proj(&c, off);
            FUZZ_CHECK(rc == DIS_E_NULL_CONTEXT, "frame on a record without arrays returned %d", rc);
            FUZZ_CHECK(before.same(c), "refused frame changed the record");
            FUZZ_CHECK(off[0] == 0x5A5A5A5A && off[1] == 0x5A5A5A5A, "refused frame wrote the offset");
            return;
        }
        check_descriptor(c);
        const int32_t reach = static_cast<int32_t>(std::max(c.search_x, c.search_y)) + 3;
        s.px += in.range(-reach, reach);
        s.py += in.range(-reach, reach);
        write_projections(s, c);
        const int32_t frames_before = c.frame_count;
        const int32_t rc = dis_stabilize_frame_with_1d_proj(&c, off);
        FUZZ_CHECK(rc == DIS_OK, "frame returned %d", rc);
        FUZZ_CHECK(c.frame_count == frames_before + 1, "frame_count %d after %d", c.frame_count,
                   frames_before);
        check_descriptor(c);
        const int32_t m[2] = {static_cast<int32_t>(c.margin_x), static_cast<int32_t>(c.margin_y)};
        for (int a = 0; a < 2; ++a) {
            FUZZ_CHECK(off[a] >= -m[a] && off[a] <= m[a], "offset %d beyond margin %d", off[a], m[a]);
            FUZZ_CHECK((off[a] & 1) == 0 || off[a] == m[a] || off[a] == -m[a],
                       "offset %d odd and inside margin %d", off[a], m[a]);
        }
        FUZZ_CHECK(c.correction.x == -off[0] && c.correction.y == -off[1],
                   "correction (%d, %d) for offset (%d, %d)", c.correction.x, c.correction.y, off[0], off[1]);
        FUZZ_CHECK(c.last_gmv.reserved == 0 && c.last_mean.reserved == 0, "reserved words written");
        if (c.frame_count == 1) FUZZ_CHECK(off[0] == 0 && off[1] == 0, "first frame moved the window");
    }
}

void do_nulls(Fixture &f) {
    int32_t off[2] = {0x5A5A5A5A, 0x5A5A5A5A};
    FUZZ_CHECK(dis_stabilize_frame_with_1d_proj(nullptr, off) == DIS_E_NULL_CONTEXT, "null ctx");
    FUZZ_CHECK(off[0] == 0x5A5A5A5A && off[1] == 0x5A5A5A5A, "null ctx wrote the offset");
    const Snapshot before(f.ctx);
    FUZZ_CHECK(dis_stabilize_frame_with_1d_proj(&f.ctx, nullptr) == DIS_E_NULL_ARGUMENT, "null offset");
    FUZZ_CHECK(before.same(f.ctx), "null offset changed the context");
    FUZZ_CHECK(dis_exit(nullptr) == DIS_E_NULL_CONTEXT, "dis_exit(null)");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz::Input in(bytes, size);
    fuzz::log::reset();
    const long heap_start = heap_outstanding();
    // One record for every input, cleared below: a fresh 19 KB block per
    // input cost more in page faults than the frames themselves.
    static Fixture *const fixture = new Fixture;
    Fixture *const f = fixture;
    f->initialised = false;
    memset(&f->ctx, 0, sizeof f->ctx);
    f->ctx.enable_x = f->ctx.enable_y = 1;
    for (int step = 0; step < 24 && !in.empty(); ++step) {
        switch (in.u8() % 8) {
        case 0:
        case 1:
            do_init(in, *f);
            break;
        case 2:
        case 3:
        case 4:
            do_frames(in, *f);
            break;
        case 5:
            do_nulls(*f);
            break;
        case 6: {  // dis_exit, possibly twice, possibly on a released record
            const int32_t frames = f->ctx.frame_count;
            FUZZ_CHECK(dis_exit(&f->ctx) == DIS_OK, "dis_exit failed");
            FUZZ_CHECK(f->ctx.history == nullptr && f->ctx.row_diff_cur == nullptr &&
                           f->ctx.col_diff_prev == nullptr && f->ctx.frame_count == frames,
                       "dis_exit left pointers or changed frame_count");
            FUZZ_CHECK(heap_outstanding() == heap_start, "dis_exit left %ld blocks",
                       heap_outstanding() - heap_start);
            f->initialised = false;
            break;
        }
        default: {  // a new run: release, clear, choose the axes
            if (f->initialised) FUZZ_CHECK(dis_exit(&f->ctx) == DIS_OK, "dis_exit failed");
            memset(&f->ctx, 0, sizeof f->ctx);
            const uint8_t en = in.u8();
            f->ctx.enable_x = (en & 1) ? static_cast<int32_t>(en) : 0;
            f->ctx.enable_y = (en & 2) ? -1 : 0;
            f->initialised = false;
            break;
        }
        }
    }
    if (f->initialised) FUZZ_CHECK(dis_exit(&f->ctx) == DIS_OK, "dis_exit failed");
    FUZZ_CHECK(heap_outstanding() == heap_start, "input left %ld heap blocks",
               heap_outstanding() - heap_start);
    // The only DIS log lines are the sort failures, which eight values cannot cause.
    FUZZ_CHECK(fuzz::log::lines() == 0, "DIS logged \"%s\"", fuzz::log::last_message());
    return 0;
}
