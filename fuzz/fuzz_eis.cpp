// Fuzzes the EIS lifecycle and per-frame path: configurations valid and
// invalid (zero width, margins at and beyond 32768), calibrations that run
// out of memory, any angles and image motions, null arguments, re-inits and
// exits in any order.
//
// Every call goes to two contexts in lockstep, one cleared and one filled
// with garbage before its first init: they must agree on every result and
// on every field that the calls write, which catches reads of state that
// eis_init leaves unwritten, and hidden shared state. Checked besides: status
// codes only from {0, 2, 5} and each for its documented cause; a rejected
// call writes nothing (context, offset and valid keep their canaries); the
// offset is even, within [-margin, margin] or margin + 1 for an odd margin,
// and is the one the context keeps; eis_exit clears every byte; eis_init
// leaves no heap block behind.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "ostrel/eis.h"
#if defined(OSTREL_FAULT_INJECTION)
#include "platform.h"
#endif

namespace {

struct Pair {
    eis_context_t ctx[2];
};

// Everything but the parts eis_init leaves to the first frames (histories,
// the measurement words), which are compared once they are all written.
bool same_state(const eis_context_t &a, const eis_context_t &b) {
    eis_context_t x = a, y = b;
    const bool full = a.frame_count >= EIS_HISTORY_LEN && b.frame_count >= EIS_HISTORY_LEN;
    if (!full) {
        memset(x.meas_hist, 0, sizeof x.meas_hist);
        memset(y.meas_hist, 0, sizeof y.meas_hist);
        memset(x.corr_hist, 0, sizeof x.corr_hist);
        memset(y.corr_hist, 0, sizeof y.corr_hist);
    }
    x.kalman_x.measurement = y.kalman_x.measurement = 0;
    x.kalman_y.measurement = y.kalman_y.measurement = 0;
    return memcmp(&x, &y, sizeof x) == 0;
}

void check_offset(int32_t o, int32_t margin, const char *axis) {
    FUZZ_CHECK((o & 1) == 0, "%s offset %d is odd", axis, o);
    const int64_t m = margin;
    FUZZ_CHECK(o >= -m && o <= m + (m & 1), "%s offset %d beyond margin %d", axis, o, margin);
}

void do_init(fuzz::Input &in, Pair &p) {
    eis_config_t cfg;
    const uint8_t sel = in.u8();
    if (sel < 180) {
        cfg.margin_x = static_cast<uint16_t>(in.below(400));
        cfg.margin_y = static_cast<uint16_t>(in.below(400));
        cfg.width = static_cast<uint16_t>(in.below(5000));
        cfg.height = static_cast<uint16_t>(in.below(5000));
    } else {
        cfg.margin_x = in.u16();
        cfg.margin_y = in.u16();
        cfg.width = in.u16();
        cfg.height = in.u16();
    }
    const unsigned nulls = in.null_mask(2);
    int fail_at = -1;
#if defined(OSTREL_FAULT_INJECTION)
    if (in.u8() < 40) fail_at = static_cast<int>(in.below(80));
    const long heap_before = ostrel::test_heap_outstanding();
#endif
    int rc[2];
    for (int i = 0; i < 2; ++i) {
        eis_context_t before = p.ctx[i];
#if defined(OSTREL_FAULT_INJECTION)
        ostrel::test_fail_alloc_at(fail_at);
#endif
        rc[i] = eis_init((nulls & 1) ? nullptr : &cfg, (nulls & 2) ? nullptr : &p.ctx[i]);
#if defined(OSTREL_FAULT_INJECTION)
        ostrel::test_fail_alloc_at(-1);
        FUZZ_CHECK(ostrel::test_heap_outstanding() == heap_before, "eis_init left %ld blocks",
                   ostrel::test_heap_outstanding() - heap_before);
#endif
        const eis_context_t &c = p.ctx[i];
        if (nulls) {
            FUZZ_CHECK(rc[i] == EIS_E_INVALID, "null argument: %d", rc[i]);
            FUZZ_CHECK(memcmp(&before, &c, sizeof c) == 0, "null argument wrote the context");
            continue;
        }
        const bool invalid = cfg.width == 0 || cfg.margin_x >= 32768 || cfg.margin_y >= 32768;
        if (invalid) {
            FUZZ_CHECK(rc[i] == EIS_E_INVALID, "invalid configuration accepted: %d", rc[i]);
        } else {
            FUZZ_CHECK(rc[i] == EIS_OK || (rc[i] == EIS_E_NO_MEMORY && fail_at >= 0), "eis_init returned %d",
                       rc[i]);
        }
        FUZZ_CHECK(c.frame_count == 0 && c.margin_x == cfg.margin_x && c.margin_y == cfg.margin_y &&
                       c.alpha_x == 6553 && c.alpha_y == 6553,
                   "defaults not in place after status %d", rc[i]);
        if (rc[i] == EIS_OK) {
            FUZZ_CHECK(c.gain_x > 0.0f && c.gain_y > 0.0f && std::isfinite(c.gain_x) &&
                           std::isfinite(c.gain_y),
                       "calibrated gains %g, %g", c.gain_x, c.gain_y);
        } else {
            FUZZ_CHECK(c.gain_x == 0.0f && c.gain_y == 0.0f, "gains %g, %g after status %d", c.gain_x,
                       c.gain_y, rc[i]);
        }
    }
    FUZZ_CHECK(rc[0] == rc[1], "twin contexts: status %d and %d", rc[0], rc[1]);
}

void do_frame(Pair &p, const int32_t angle[2], const int32_t motion[2], unsigned nulls) {
    int32_t off[2][2], valid[2];
    int rc[2];
    for (int i = 0; i < 2; ++i) {
        eis_context_t &c = p.ctx[i];
        off[i][0] = off[i][1] = 0x5A5A5A5A;
        valid[i] = 0x5A5A5A5A;
        const eis_context_t before = c;
        rc[i] = eis_stabilize_frame((nulls & 1) ? nullptr : &c, (nulls & 2) ? nullptr : angle,
                                    (nulls & 4) ? nullptr : motion, (nulls & 8) ? nullptr : off[i],
                                    (nulls & 16) ? nullptr : &valid[i]);
        if (nulls) {
            FUZZ_CHECK(rc[i] == EIS_E_INVALID, "null argument (mask %u): %d", nulls, rc[i]);
            FUZZ_CHECK(memcmp(&before, &c, sizeof c) == 0, "null argument changed the context");
            FUZZ_CHECK(off[i][0] == 0x5A5A5A5A && off[i][1] == 0x5A5A5A5A && valid[i] == 0x5A5A5A5A,
                       "null argument wrote an output");
            continue;
        }
        FUZZ_CHECK(rc[i] == EIS_OK, "frame returned %d", rc[i]);
        FUZZ_CHECK(valid[i] == 1, "valid %d", valid[i]);
        FUZZ_CHECK(c.frame_count == before.frame_count + 1, "frame_count %u after %u", c.frame_count,
                   before.frame_count);
        FUZZ_CHECK(off[i][0] == c.offset_x && off[i][1] == c.offset_y, "offset not the one kept");
        check_offset(off[i][0], c.margin_x, "x");
        check_offset(off[i][1], c.margin_y, "y");
        if (before.frame_count == 0) FUZZ_CHECK(off[i][0] == 0 && off[i][1] == 0, "first frame moved");
    }
    FUZZ_CHECK(rc[0] == rc[1] && (rc[0] != EIS_OK || memcmp(off[0], off[1], sizeof off[0]) == 0),
               "twin contexts: offsets (%d, %d) and (%d, %d)", off[0][0], off[0][1], off[1][0], off[1][1]);
}

// A run of frames whose image motion follows the gyro prediction, so that
// the bias filter's gate passes and its correlation sees real series.
void do_burst(fuzz::Input &in, Pair &p) {
    // Up to 20 frames a burst (the bias filter starts at frame 16, and runs
    // grow over the bursts of one input): longer bursts only slowed the fuzzer.
    const uint32_t frames = 1 + in.below(20);
    uint32_t seed = in.u32() | 1u;
    const int32_t amp = in.flag() ? in.range(0, 3000) : in.pick_i32();
    const int32_t noise = in.range(0, 12);
    const double px_per_rad = p.ctx[0].gain_x / 65536.0 * 57.29577951308232;
    for (uint32_t f = 0; f < frames; ++f) {
        int32_t angle[2], motion[2];
        for (int a = 0; a < 2; ++a) {
            seed ^= seed << 13;
            seed ^= seed >> 17;
            seed ^= seed << 5;
            const int64_t r = static_cast<int64_t>(seed % 2001u) - 1000;
            angle[a] = static_cast<int32_t>(r * amp / 1000);
            const double pix = angle[a] / 65536.0 * px_per_rad;
            const double m = pix + static_cast<double>(static_cast<int32_t>(seed >> 24) % (noise + 1));
            motion[a] = fabs(m) < 1e9 ? static_cast<int32_t>(lround(m)) : 0;
        }
        do_frame(p, angle, motion, 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz::Input in(bytes, size);
    fuzz::log::reset();
    // One pair for every input, cleared below.
    static Pair *const p = new Pair;
    memset(&p->ctx[0], 0, sizeof p->ctx[0]);
    memset(&p->ctx[1], 0xA5, sizeof p->ctx[1]);
    bool ready = false;  // the garbage twin is comparable once initialised
    // 40 steps: runs of some hundred frames, a few initialisations each.
    for (int step = 0; step < 40 && !in.empty(); ++step) {
        // Initialisation (a calibration, with its matrices on the heap) and
        // exit one step in sixteen each: every start-up path is still reached,
        // and the fuzzer spends its time on frames.
        const uint8_t op = in.u8() % 16;
        if (op == 0 || !ready) {
            do_init(in, *p);
            ready = p->ctx[0].alpha_x == 6553;  // defaults written (not a null call)
        } else if (op == 1) {
            const bool null_ctx = in.u8() < 16;
            for (eis_context_t &c : p->ctx) {
                FUZZ_CHECK(eis_exit(null_ctx ? nullptr : &c) == EIS_OK, "eis_exit failed");
                if (!null_ctx) {
                    const unsigned char *b = reinterpret_cast<const unsigned char *>(&c);
                    for (size_t i = 0; i < sizeof c; ++i) FUZZ_CHECK(b[i] == 0, "byte %zu left", i);
                }
            }
        } else if (op < 9) {
            const int32_t angle[2] = {in.pick_i32(), in.pick_i32()};
            const int32_t motion[2] = {in.flag() ? in.range(-40, 40) : in.pick_i32(),
                                       in.flag() ? in.range(-40, 40) : in.pick_i32()};
            do_frame(*p, angle, motion, in.null_mask(5));
        } else {
            do_burst(in, *p);
        }
        if (ready) FUZZ_CHECK(same_state(p->ctx[0], p->ctx[1]), "twin contexts diverged");
    }
    FUZZ_CHECK(fuzz::log::lines() == 0, "EIS logged \"%s\"", fuzz::log::last_message());
    return 0;
}
