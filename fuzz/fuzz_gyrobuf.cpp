// Fuzzes the gyro sample ring on caller-owned records: two rings and three
// output records, every operation in any order, outputs used before any
// update attached them, null arguments, rates without an integer part,
// maxima beyond 64, sample times in and out of order and across the 32-bit
// wrap, more samples than the ring holds, more requests than the queue.
//
// Each ring is checked against a model after every call: its slots hold
// exactly the newest 511 samples stored since its reset, and a fetch delivers
// exactly the documented enclosing run (for rings whose times rise), or at
// least a contiguous run of held samples, never more than the maximum or 64.
// Failures are -1 only for their documented causes, logged once under the
// documented tag and message, and leave the output record as it was; a
// successful fetch writes no output slot beyond its count. The request queue
// follows its documented slot, widening and count rules.
#include <stdint.h>
#include <string.h>

#include <memory>

#include "fuzz_support.h"
#include "ostrel/gyro_service.h"
#include "ring_model.h"

namespace {

constexpr int kRings = 2;
constexpr int kOutputs = 3;

struct World {
    gyrobuf_state_t ring[kRings];
    gyrobuf_output_t out[kOutputs];
    // Model.
    bool was_reset[kRings] = {false, false};
    fuzz::RingModel held[kRings];
    gyrobuf_req_t reqs[kRings][GYROBUF_MAX_REQS];
    uint8_t req_count[kRings] = {0, 0};
    uint32_t period[kRings] = {0, 0};
    uint8_t extend_end[kRings] = {0, 0};
    int attached[kOutputs] = {-1, -1, -1};  // ring index, -1 for none
    uint32_t last_time[kRings] = {0, 0};  // time of the last stored sample
};

bool same_bytes(const void *a, const void *b, size_t n) { return memcmp(a, b, n) == 0; }

bool same_queue(const gyrobuf_req_t *a, const gyrobuf_req_t *b) {
    for (int i = 0; i < GYROBUF_MAX_REQS; ++i)
        if (a[i].start != b[i].start || a[i].end != b[i].end || a[i].seq != b[i].seq ||
            a[i].type != b[i].type)
            return false;
    return true;
}

void check_ring(const World &w, int r) {
    const gyrobuf_state_t &g = w.ring[r];
    FUZZ_CHECK(w.held[r].matches(g), "ring %d: slots differ from the %zu samples it should hold", r,
               w.held[r].size());
    FUZZ_CHECK(g.period_us == w.period[r], "ring %d: period %u, want %u", r, g.period_us, w.period[r]);
    FUZZ_CHECK(g.req_count == w.req_count[r] && same_queue(g.reqs, w.reqs[r]),
               "ring %d: request queue differs (count %u, want %u)", r, g.req_count, w.req_count[r]);
}

void do_reset(fuzz::Input &in, World &w, int r) {
    gyrobuf_config_t cfg;
    memset(&cfg, 0, sizeof cfg);
    const uint8_t sel = in.u8();
    cfg.rate_q16 = sel < 96    ? 6553600u
                   : sel < 160 ? in.below(65536)
                   : sel < 220 ? (1u + in.below(2000)) << 16
                               : in.u32();
    cfg.extend_end = in.u8() & 3;
    const unsigned nulls = in.null_mask(2);
    const uint32_t reserved = w.ring[r].reserved;
    if (nulls) {
        const fuzz::Snapshot<gyrobuf_state_t> before(w.ring[r]);
        gyrobuf_state_t *got =
            gyrobuf_vek_state_reset((nulls & 1) ? nullptr : &cfg, (nulls & 2) ? nullptr : &w.ring[r]);
        FUZZ_CHECK(got == nullptr, "reset with a null argument returned a ring");
        FUZZ_CHECK(before.same(w.ring[r]), "null reset wrote the ring");
        return;
    }
    FUZZ_CHECK(gyrobuf_vek_state_reset(&cfg, &w.ring[r]) == &w.ring[r], "reset returned another pointer");
    const gyrobuf_state_t &g = w.ring[r];
    FUZZ_CHECK(g.config.rate_q16 == cfg.rate_q16 && g.config.extend_end == cfg.extend_end,
               "configuration not copied");
    FUZZ_CHECK(g.head == g.tail, "reset ring not empty");
    FUZZ_CHECK(g.reserved == reserved, "reset wrote the reserved word");
    w.was_reset[r] = true;
    w.held[r].clear();
    memset(w.reqs[r], 0, sizeof w.reqs[r]);
    w.req_count[r] = 0;
    w.extend_end[r] = cfg.extend_end;
    const uint32_t hz = cfg.rate_q16 >> 16;
    w.period[r] = hz ? 1000000u / hz : 0u;
    check_ring(w, r);
}

void store(World &w, int r, const gyrobuf_entry_t &e, int o) {
    gyrobuf_vek_update(&w.ring[r], &e, o < 0 ? nullptr : &w.out[o]);
    w.held[r].push(e);
    w.last_time[r] = e.time;
    if (o >= 0) {
        w.attached[o] = r;
        FUZZ_CHECK(w.out[o].ring == &w.ring[r], "update did not attach its output");
        FUZZ_CHECK(w.out[o].end == e.time, "output end %u after storing time %u", w.out[o].end, e.time);
    }
}

uint32_t next_time(fuzz::Input &in, uint32_t last) {
    const uint8_t sel = in.u8();
    if (sel < 160) return last + 1 + in.below(20000);
    if (sel < 180) return last;  // repeated
    if (sel < 200) return last - in.below(50000);  // backwards
    if (sel < 230) return last + in.u32();  // a jump, maybe past the wrap
    return in.u32();
}

void do_update(fuzz::Input &in, World &w, int r) {
    const int o = static_cast<int>(in.below(kOutputs + 1)) - 1;
    const uint8_t sel = in.u8();
    if (sel < 12) {  // null ring or entry: nothing happens
        gyrobuf_entry_t e{{1, 2, 3}, 4};
        const fuzz::Snapshot<gyrobuf_state_t> before(w.ring[r]);
        const fuzz::Snapshot<gyrobuf_output_t> out_before(w.out[o < 0 ? 0 : o]);
        if (sel & 1)
            gyrobuf_vek_update(nullptr, &e, o < 0 ? nullptr : &w.out[o]);
        else
            gyrobuf_vek_update(&w.ring[r], nullptr, o < 0 ? nullptr : &w.out[o]);
        FUZZ_CHECK(before.same(w.ring[r]), "null update wrote the ring");
        FUZZ_CHECK(out_before.same(w.out[o < 0 ? 0 : o]), "null update wrote the output");
        return;
    }
    const uint32_t n = sel < 200 ? 1u : 1u + in.below(700);
    const uint32_t step = in.flag() ? 2500u : 1u + in.below(1u << 20);
    gyrobuf_entry_t e;
    e.time = next_time(in, w.last_time[r]);
    for (uint32_t i = 0; i < n; ++i) {
        e.rate[0] = in.pick_i32();
        e.rate[1] = static_cast<int32_t>(i);
        e.rate[2] = static_cast<int32_t>(e.time ^ 0x55AA55AAu);
        store(w, r, e, o);
        e.time += step;
    }
    check_ring(w, r);
}

uint32_t request_time(fuzz::Input &in, const World &w, int r) {
    const fuzz::RingModel &m = w.held[r];
    const uint8_t sel = in.u8();
    if (m.size() > 0 && sel < 200) {  // near a held sample
        const uint32_t t = m.at(in.below(static_cast<uint32_t>(m.size()))).time;
        return t + static_cast<uint32_t>(in.range(-30000, 30000)) * (sel < 60 ? 0u : 1u);
    }
    return in.u32();
}

void do_fetch(fuzz::Input &in, World &w) {
    const int o = static_cast<int>(in.below(kOutputs + 1)) - 1;  // -1: a null output
    const int r = o >= 0 ? w.attached[o] : -1;
    const uint32_t start = request_time(in, w, r >= 0 ? r : 0);
    const uint32_t end = in.flag() ? start + in.below(40000) : request_time(in, w, r >= 0 ? r : 0);
    const uint8_t msel = in.u8();
    const uint32_t max = msel < 160 ? 64u : msel < 220 ? in.below(80) : in.u32();
    fuzz::log::reset();
    if (o < 0) {
        FUZZ_CHECK(gyrobuf_vek_fetch_data(nullptr, start, end, max) == GYROBUF_FETCH_FAILED,
                   "null output fetched");
        FUZZ_CHECK(fuzz::log::lines() == 1 && !strcmp(fuzz::log::last_tag(), "eis_algo") &&
                       !strcmp(fuzz::log::last_message(), "output pointer is NULL"),
                   "null output logged %d lines, last \"%s\"", fuzz::log::lines(), fuzz::log::last_message());
        return;
    }
    gyrobuf_output_t &out = w.out[o];
    const fuzz::Snapshot<gyrobuf_output_t> before(out);
    const int32_t rc = gyrobuf_vek_fetch_data(&out, start, end, max);
    if (r < 0 || w.held[r].size() == 0) {
        FUZZ_CHECK(rc == GYROBUF_FETCH_FAILED, "fetch from %s returned %d",
                   r < 0 ? "an unattached output" : "an empty ring", rc);
        FUZZ_CHECK(before.same(out), "failed fetch wrote the output");
        FUZZ_CHECK(fuzz::log::lines() == 1 && !strcmp(fuzz::log::last_tag(), "eis_algo") &&
                       !strcmp(fuzz::log::last_message(), "Cannot report data,) cannot compute indices"),
                   "failed fetch logged %d lines, last \"%s\"", fuzz::log::lines(),
                   fuzz::log::last_message());
        return;
    }
    const fuzz::RingModel &m = w.held[r];
    const uint32_t limit = max < GYROBUF_MAX_FETCH ? max : GYROBUF_MAX_FETCH;
    FUZZ_CHECK(rc >= 0 && static_cast<uint32_t>(rc) <= limit, "fetch returned %d (max %u)", rc, max);
    FUZZ_CHECK(fuzz::log::lines() == 0, "successful fetch logged \"%s\"", fuzz::log::last_message());
    const uint32_t k = static_cast<uint32_t>(rc);
    FUZZ_CHECK(out.count == k && out.tag == 0xFF && out.start == start && out.end == end - w.period[r] &&
                   out.ring == &w.ring[r],
               "output record fields after a fetch of %u", k);
    FUZZ_CHECK(same_bytes(&before.value().samples[k], &out.samples[k],
                          (GYROBUF_MAX_FETCH - k) * sizeof out.samples[0]),
               "fetch of %u wrote output slots beyond its count", k);
    FUZZ_CHECK(m.contains_run(out.samples, k), "fetched run of %u is not a stretch of the held samples", k);
    if (m.ordered()) {
        size_t first;
        uint32_t want;
        m.expect(start, end, max, &first, &want);
        FUZZ_CHECK(k == want, "fetch [%u, %u] of %zu samples: %u entries, want %u", start, end, m.size(), k,
                   want);
        for (uint32_t i = 0; i < k; ++i)
            FUZZ_CHECK(fuzz::RingModel::same(out.samples[i], m.at(first + i)),
                       "fetch [%u, %u]: entry %u is time %u, want %u", start, end, i, out.samples[i].time,
                       m.at(first + i).time);
    }
    check_ring(w, r);
}

void do_enqueue(fuzz::Input &in, World &w) {
    const int o = static_cast<int>(in.below(kOutputs + 1)) - 1;
    const uint32_t start = in.u32(), end = in.u32(), type = in.u32();
    if (o < 0) {
        FUZZ_CHECK(gyrobuf_vek_enqueue_req(nullptr, start, end, type) == GYROBUF_NOT_QUEUED,
                   "null output queued");
        return;
    }
    const int r = w.attached[o];
    const int32_t rc = gyrobuf_vek_enqueue_req(&w.out[o], start, end, type);
    if (r < 0) {
        FUZZ_CHECK(rc == GYROBUF_NOT_QUEUED, "unattached output queued a request");
        return;
    }
    if (w.req_count[r] >= GYROBUF_MAX_REQS) {
        FUZZ_CHECK(rc == GYROBUF_NOT_QUEUED, "a fifth request was queued");
    } else {
        FUZZ_CHECK(rc == GYROBUF_QUEUED, "request refused with %u queued", w.req_count[r]);
        gyrobuf_req_t &q = w.reqs[r][w.req_count[r]];
        ++w.req_count[r];
        q.start = w.extend_end[r] ? start : start + w.period[r];
        q.end = w.extend_end[r] ? end + w.period[r] : end;
        q.type = static_cast<uint8_t>(type);
        q.seq = w.req_count[r];
    }
    check_ring(w, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz::Input in(bytes, size);
    std::unique_ptr<World> w(new World);
    // Rings start as garbage (a reset must not depend on their content) with
    // a reserved word that nothing may touch; outputs start cleared, as a
    // caller's statics do, unattached.
    memset(w->ring, 0xA5, sizeof w->ring);
    memset(w->out, 0, sizeof w->out);
    fuzz::log::reset();
    FUZZ_CHECK(gyrobuf_vek_mem_req() == sizeof(gyrobuf_state_t) && gyrobuf_vek_mem_req() == 8264,
               "mem_req %u", gyrobuf_vek_mem_req());
    for (int step = 0; step < 64 && !in.empty(); ++step) {
        const uint8_t op = in.u8() % 8;
        const int r = static_cast<int>(in.u8() % kRings);
        if (op == 0 || (!w->was_reset[r] && op < 4)) {
            do_reset(in, *w, r);
        } else if (op < 4) {
            do_update(in, *w, r);
        } else if (op < 7) {
            do_fetch(in, *w);
        } else {
            do_enqueue(in, *w);
        }
        for (int i = 0; i < kRings; ++i)
            FUZZ_CHECK(w->ring[i].reserved == 0xA5A5A5A5u, "ring %d: reserved word written", i);
    }
    return 0;
}
