// Fuzzes the gyro service front end: pokes with arbitrary timestamps (new,
// repeated, older, zero, far beyond the offset and across the 32-bit wrap of
// the relative time), offsets, biases, fetches of arbitrary intervals,
// restarts, null arguments, in any order.
//
// The service is one process-wide object, and the last accepted timestamp
// survives a restart, so the model below is process-wide as well. Every
// input starts with a restart and takes its timestamps above everything
// accepted before, so inputs behave alike whatever ran before them.
//
// Checked: every wrapper returns 0; the exported object shows the documented
// configuration, bias and attachment; the ring holds exactly the accepted
// samples' relative times and raw rates; a fetch delivers at most 64 records,
// each one that was poked (rates minus the bias of the moment, timestamp the
// one poked, or its counterpart under a changed offset), as a contiguous run,
// exactly the enclosing run while the held times rise, and nothing beyond its
// count; a fetch that finds nothing gives count 0 with the documented log
// line; nothing else is logged but the offset line.
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "fuzz_support.h"
#include "ostrel/gyro_service.h"
#include "ring_model.h"

namespace {

// Mirrors of the library's process-wide state (zero at load).
uint64_t g_last_accepted = 0;
uint64_t g_offset_at_last = 0;  // the offset that sample was stored with
bool g_attached = false;

struct Model {
    fuzz::RingModel held;  // relative times, raw rates
    uint64_t offset = 0;
    int32_t bias[2] = {0, 0};
    uint64_t base = 0;  // this input's timestamps start above it
    uint64_t last_poke = 0;
};

uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

void check_object(const Model &m) {
    const sns_lib_utils_t &s = sns_lib_utils;
    FUZZ_CHECK(s.config.rate_q16 == 6553600u && s.config.extend_end == 1, "service configuration");
    FUZZ_CHECK(s.ring.period_us == 10000u, "ring period %u", s.ring.period_us);
    FUZZ_CHECK(s.time_offset == m.offset, "offset %" PRIu64 ", want %" PRIu64, s.time_offset, m.offset);
    FUZZ_CHECK(s.bias[0] == m.bias[0] && s.bias[1] == m.bias[1], "bias (%d, %d)", s.bias[0], s.bias[1]);
    FUZZ_CHECK(m.held.matches(s.ring), "ring holds other than the %zu accepted samples", m.held.size());
    FUZZ_CHECK(s.out.ring == (g_attached ? &s.ring : nullptr), "output attachment");
}

void do_init(fuzz::Input &in, Model &m) {
    fuzz::log::reset();
    if (in.flag())
        FUZZ_CHECK(sns_eis2_init() == 0, "sns_eis2_init");
    else
        sns_lib_utils_init();
    FUZZ_CHECK(fuzz::log::lines() == 0, "init logged \"%s\"", fuzz::log::last_message());
    m.held.clear();
    m.offset = sns_lib_utils.time_offset;
    m.bias[0] = m.bias[1] = 0;
    FUZZ_CHECK(sns_lib_utils.ring.head == sns_lib_utils.ring.tail && sns_lib_utils.ring.req_count == 0,
               "restart left samples or requests");
}

void do_offset(fuzz::Input &in, Model &m) {
    const uint8_t sel = in.u8();
    uint64_t off;
    if (sel < 100)
        off = m.base + in.u32();  // near this input's samples
    else if (sel < 180)
        off = m.last_poke - in.below(1u << 31) * 3ull;  // behind them, maybe 2^32 and more
    else
        off = in.u64();
    fuzz::log::reset();
    set_sns_apps_offset(off);
    char want[64];
    snprintf(want, sizeof want, "Setting time offset to %llu", static_cast<unsigned long long>(off));
    FUZZ_CHECK(fuzz::log::lines() == 1 && !strcmp(fuzz::log::last_tag(), "eis_library") &&
                   !strcmp(fuzz::log::last_message(), want),
               "offset logged %d lines, last \"%s\"", fuzz::log::lines(), fuzz::log::last_message());
    m.offset = off;
}

void do_bias(fuzz::Input &in, Model &m) {
    const int32_t b[2] = {in.pick_i32(), in.pick_i32()};
    const uint8_t sel = in.u8() % 4;
    if (sel == 0) {
        sns_set_utils_set_bias(nullptr);
        return;
    }
    if (sel == 1)
        sns_set_utils_set_bias(b);
    else
        FUZZ_CHECK(set_bias(b) == 0, "set_bias");
    m.bias[0] = b[0];
    m.bias[1] = b[1];
}

void poke(Model &m, uint64_t t, int32_t x, int32_t y, int32_t z) {
    poke_gyro_sample(t, x, y, z);
    if (t > g_last_accepted) {
        g_last_accepted = t;
        g_offset_at_last = m.offset;
        g_attached = true;
        m.held.push(gyrobuf_entry_t{{x, y, z}, low32(t) - low32(m.offset)});
    }
    m.last_poke = std::max(m.last_poke, t);
}

void do_poke(fuzz::Input &in, Model &m) {
    const uint8_t sel = in.u8();
    const uint32_t n = sel < 200 ? 1u : 1u + in.below(900);
    const uint32_t step = in.flag() ? 2500u : 1u + in.below(1u << 22);
    const uint8_t how = in.u8();
    uint64_t t;
    if (how < 150)
        t = m.last_poke + 1 + in.below(20000);
    else if (how < 175)
        t = m.last_poke;  // a repeat: dropped
    else if (how < 200)
        t = m.last_poke - in.below(100000);  // older: dropped
    else if (how < 215)
        t = 0;  // never accepted
    else
        t = m.last_poke + (static_cast<uint64_t>(in.u32()) << in.below(3));  // far ahead
    for (uint32_t i = 0; i < n; ++i) {
        fuzz::log::reset();
        poke(m, t, in.pick_i32(), static_cast<int32_t>(i), static_cast<int32_t>(t));
        FUZZ_CHECK(fuzz::log::lines() == 0, "poke logged \"%s\"", fuzz::log::last_message());
        t += step;
    }
}

// The timestamp a delivered record carries: the 64-bit time with the low
// bits offset + relative time that lies nearest the newest accepted sample,
// that sample shifted by any change of the offset since it was stored (all
// modulo 2^64).
uint64_t delivered_time(const Model &m, uint32_t rel) {
    const uint64_t anchor = g_last_accepted + (m.offset - g_offset_at_last);
    const int32_t d = static_cast<int32_t>(low32(m.offset) + rel - low32(anchor));
    return anchor + static_cast<uint64_t>(static_cast<int64_t>(d));
}

void do_fetch(fuzz::Input &in, Model &m) {
    gyro_interval_t iv;
    const uint8_t sel = in.u8();
    if (m.held.size() > 0 && sel < 220) {
        // Around held samples, in the caller's time base; sometimes with other
        // high bits, which take no part.
        const uint32_t rel = m.held.at(in.below(static_cast<uint32_t>(m.held.size()))).time;
        iv.start = m.offset + rel + static_cast<uint64_t>(static_cast<int64_t>(in.range(-30000, 30000)));
        iv.end = iv.start + in.below(sel < 30 ? 1u << 31 : 60000);
        if (sel < 16) {
            iv.start += static_cast<uint64_t>(in.u32()) << 32;
            iv.end += static_cast<uint64_t>(in.u32()) << 32;
        }
    } else {
        iv.start = in.u64();
        iv.end = in.flag() ? iv.start + in.u32() : in.u64();
    }
    gyro_sample_t rec[GYROBUF_MAX_FETCH];
    memset(rec, 0x5A, sizeof rec);
    const fuzz::Snapshot<gyro_sample_t[GYROBUF_MAX_FETCH]> canary(rec);
    gyro_data_t data{0xDEADBEEFu, rec};
    const unsigned nulls = in.null_mask(2);
    const bool wrapper = in.flag();
    fuzz::log::reset();
    if (nulls & 2) {  // no data record: nothing to do
        if (wrapper)
            FUZZ_CHECK(get_gyro_samples(&iv, nullptr) == 0, "get_gyro_samples");
        else
            sns_lib_utils_get_gyro_data(&iv, nullptr);
        FUZZ_CHECK(fuzz::log::lines() == 0, "null data logged");
        return;
    }
    const bool no_array = in.u8() < 8;
    if (no_array) data.samples = nullptr;
    const gyro_interval_t *ivp = (nulls & 1) ? nullptr : &iv;
    if (wrapper)
        FUZZ_CHECK(get_gyro_samples(ivp, &data) == 0, "get_gyro_samples");
    else
        sns_lib_utils_get_gyro_data(ivp, &data);
    if (ivp == nullptr || no_array) {
        FUZZ_CHECK(data.count == 0 && canary.same(rec) && fuzz::log::lines() == 0,
                   "null interval or array: count %u", data.count);
        return;
    }
    if (m.held.size() == 0) {
        FUZZ_CHECK(data.count == 0 && canary.same(rec), "empty service delivered %u records", data.count);
        FUZZ_CHECK(fuzz::log::lines() == 1 && !strcmp(fuzz::log::last_tag(), "eis_algo") &&
                       !strcmp(fuzz::log::last_message(), "Cannot report data,) cannot compute indices"),
                   "empty fetch logged %d lines, last \"%s\"", fuzz::log::lines(), fuzz::log::last_message());
        return;
    }
    FUZZ_CHECK(fuzz::log::lines() == 0, "fetch logged \"%s\"", fuzz::log::last_message());
    const uint32_t k = data.count;
    FUZZ_CHECK(k <= GYROBUF_MAX_FETCH, "count %u", k);
    FUZZ_CHECK(memcmp(&canary.value()[k], &rec[k], (GYROBUF_MAX_FETCH - k) * sizeof rec[0]) == 0,
               "records beyond count %u written", k);
    // Back to ring entries: raw rates, relative times.
    gyrobuf_entry_t raw[GYROBUF_MAX_FETCH];
    for (uint32_t i = 0; i < k; ++i) {
        raw[i].rate[0] =
            static_cast<int32_t>(static_cast<uint32_t>(rec[i].rate[0]) + static_cast<uint32_t>(m.bias[0]));
        raw[i].rate[1] =
            static_cast<int32_t>(static_cast<uint32_t>(rec[i].rate[1]) + static_cast<uint32_t>(m.bias[1]));
        raw[i].rate[2] = rec[i].rate[2];
        raw[i].time = low32(rec[i].timestamp) - low32(m.offset);
        const uint64_t want = delivered_time(m, raw[i].time);
        FUZZ_CHECK(rec[i].timestamp == want, "record %u: timestamp %" PRIu64 ", want %" PRIu64, i,
                   rec[i].timestamp, want);
    }
    FUZZ_CHECK(m.held.contains_run(raw, k), "the %u records are not a run of poked samples", k);
    const uint32_t rs = low32(iv.start) - low32(m.offset), re = low32(iv.end) - low32(m.offset);
    if (m.held.ordered()) {
        size_t first;
        uint32_t want;
        m.held.expect(rs, re, GYROBUF_MAX_FETCH, &first, &want);
        FUZZ_CHECK(k == want, "interval [%u, %u] relative: %u records, want %u", rs, re, k, want);
        for (uint32_t i = 0; i < k; ++i)
            FUZZ_CHECK(fuzz::RingModel::same(raw[i], m.held.at(first + i)),
                       "record %u is not the enclosing run", i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz::Input in(bytes, size);
    Model m;
    // Above everything accepted so far, and far from zero, so that the
    // nearest-time rule never has to reach below zero.
    m.base = std::max<uint64_t>(g_last_accepted, 1ull << 40) + 1;
    m.last_poke = m.base;
    do_init(in, m);
    if (in.flag()) {  // mostly a known offset; otherwise the clock's
        m.offset = m.base - in.below(1u << 20);
        fuzz::log::reset();
        set_sns_apps_offset(m.offset);
    }
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        switch (in.u8() % 9) {
        case 0:
            do_init(in, m);
            break;
        case 1:
            do_offset(in, m);
            break;
        case 2:
            do_bias(in, m);
            break;
        case 3:
        case 4:
        case 5:
            do_poke(in, m);
            break;
        case 6:
        case 7:
            do_fetch(in, m);
            break;
        default: {
            const fuzz::Snapshot<sns_lib_utils_t> before(sns_lib_utils);
            FUZZ_CHECK(sns_eis2_stop() == 0 && before.same(sns_lib_utils),
                       "sns_eis2_stop changed the service");
            break;
        }
        }
        check_object(m);
    }
    return 0;
}
