// The sample ring: index search, fetch, counters, request queue, wrap.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "gyro_service/gyrobuf_internal.h"
#include "log_capture.h"

namespace {

// 100 Hz as a Q16 number, 100 * 65536. The ring derives its period from the integer part, so this
// rate gives 1000000 / 100 = 10000 us, the figure behind the expected ends further down.
constexpr uint32_t kHz100 = 6553600;

// One ring with its output record. The output has no ring attached until the first push, so a test
// must push before it fetches or enqueues. From then on out.ring points at this object's own
// state, so a copy of a used Ring would still refer to the original.
struct Ring {
    gyrobuf_config_t config{};
    gyrobuf_state_t state;
    gyrobuf_output_t out;
    // Has to stay declared directly after out: only there does a run of more than 64 samples land
    // in it.
    unsigned char after_out[256];  // catches writes past the output record

    explicit Ring(uint32_t rate_q16 = kHz100, uint8_t extend_end = 1) {
        // Needed although a reset follows, because the reset does not write every field of the
        // state.
        memset(&state, 0, sizeof state);
        memset(&out, 0, sizeof out);
        memset(after_out, 0xAB, sizeof after_out);
        config.rate_q16 = rate_q16;
        config.extend_end = extend_end;
        gyrobuf_vek_state_reset(&config, &state);
    }
    // Rates are a function of the time, so every entry tells where it came from.
    void push(uint32_t time) {
        gyrobuf_entry_t e;
        e.rate[0] = static_cast<int32_t>(time * 3u);
        // The mask keeps the value within 16 bits, so the negation cannot overflow for any time.
        e.rate[1] = -static_cast<int32_t>(time & 0xFFFFu);
        e.rate[2] = static_cast<int32_t>(time ^ 0x5A5A5A5Au);
        e.time = time;
        gyrobuf_vek_update(&state, &e, &out);
    }
    // The counters run freely through 16 bits, so the difference is cut back to 16 bits before
    // masking. With tail 0 and head 65025 it is 511. A fill of 512 would read as 0 here.
    uint32_t fill() const { return static_cast<uint16_t>(state.tail - state.head) & 0x1FFu; }
    std::vector<uint32_t> times(int32_t k) const {
        std::vector<uint32_t> v;
        for (int32_t i = 0; i < k; ++i) v.push_back(out.samples[i].time);
        return v;
    }
    // Recomputes the three rates from the stored time, which exposes an entry mixed from two
    // samples or copied only in part.
    bool entries_whole(int32_t k) const {
        for (int32_t i = 0; i < k; ++i) {
            const gyrobuf_entry_t &e = out.samples[i];
            if (e.rate[0] != static_cast<int32_t>(e.time * 3u) ||
                e.rate[1] != -static_cast<int32_t>(e.time & 0xFFFFu) ||
                e.rate[2] != static_cast<int32_t>(e.time ^ 0x5A5A5A5Au))
                return false;
        }
        return true;
    }
};

// The start search gives the last position with a time below start, or 0 if there is none; the end
// search gives the first position with a time at or above end, or the newest. The run goes from s
// to e inclusive and is empty if e < s. For 350 to 250 both searches land on 300, so one sample
// comes back, while 400 to 150 gives s = 2 and e = 1.
TEST(GyrobufFetch, FourSampleRing) {
    struct Case {
        const char *name;
        uint32_t start, end;
        uint16_t s, e;  // positions of the searches
        std::vector<uint32_t> times;
    };
    const Case cases[] = {
        {"inside", 250, 350, 1, 3, {200, 300, 400}},
        {"start and end on a stored time", 200, 200, 0, 1, {100, 200}},
        {"both on the oldest", 100, 100, 0, 0, {100}},
        {"both before the oldest", 50, 60, 0, 0, {100}},
        {"both after the newest", 500, 600, 3, 3, {400}},
        {"reversed across a sample", 350, 250, 2, 2, {300}},
        {"reversed between two samples", 280, 250, 1, 2, {200, 300}},
        {"reversed empty range", 400, 150, 2, 1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r;
        for (uint32_t t : {100u, 200u, 300u, 400u}) r.push(t);
        // 999 is no position in this ring, so a search that reported success without writing its
        // result would show.
        uint16_t s = 999, e = 999;
        // The last argument selects the search: 1 for the start of an interval, 0 for its end.
        ASSERT_EQ(gyrobuf_find_index(&s, &r.state, c.start, 1), 0);
        ASSERT_EQ(gyrobuf_find_index(&e, &r.state, c.end, 0), 0);
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(e, c.e);
        // Count and tag start at values no case expects, so the empty run also proves that the
        // fetch writes them.
        r.out.count = 77;
        r.out.tag = 0;
        const int32_t k = gyrobuf_vek_fetch_data(&r.out, c.start, c.end, 64);
        ASSERT_EQ(k, static_cast<int32_t>(c.times.size()));
        EXPECT_EQ(r.times(k), c.times);
        EXPECT_TRUE(r.entries_whole(k));
        EXPECT_EQ(r.out.count, static_cast<uint32_t>(k));
        EXPECT_EQ(r.out.start, c.start);
        // The fetch reports the end less one 10000 us period. An end of 350 thus comes back as
        // 4294957646 in 32 bits.
        EXPECT_EQ(r.out.end, c.end - 10000u);  // wraps below zero
        EXPECT_EQ(r.out.tag, 0xFF);
    }
}

// With a single entry both searches can only settle on position 0, so the run is that sample
// whether the time lies before, on or after it.
TEST(GyrobufFetch, OneSampleAnswersEveryInterval) {
    Ring r;
    r.push(5000);
    for (uint32_t t : {0u, 4999u, 5000u, 5001u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(gyrobuf_vek_fetch_data(&r.out, t, t, 64), 1);
        EXPECT_EQ(r.out.samples[0].time, 5000u);
    }
}

TEST(GyrobufFetch, MaximumKeepsTheOldestAndNeverExceeds64) {
    struct Case {
        uint32_t max;
        int32_t k;
    };
    // 100 samples at 1000, 2000, ...; the interval encloses all of them.
    for (const Case &c : {Case{64, 64}, Case{1000, 64}, Case{0xFFFFFFFFu, 64}, Case{3, 3}, Case{0, 0}}) {
        SCOPED_TRACE(c.max);
        Ring r;
        for (uint32_t i = 1; i <= 100; ++i) r.push(i * 1000);
        const int32_t k = gyrobuf_vek_fetch_data(&r.out, 500, 200000, c.max);
        ASSERT_EQ(k, c.k);
        EXPECT_EQ(r.out.count, static_cast<uint32_t>(c.k));
        for (int32_t i = 0; i < k; ++i) EXPECT_EQ(r.out.samples[i].time, (i + 1) * 1000u);
        // Checked for each maximum, because the requests above 64 are the ones that could run past
        // the sample array.
        for (unsigned char b : r.after_out) ASSERT_EQ(b, 0xAB);
    }
}

TEST(GyrobufFetch, FailuresLogAndLeaveTheOutputAlone) {
    // Attached output on a ring that was reset after its samples.
    Ring emptied;
    emptied.push(100);
    // Shows that the output is attached and the ring readable beforehand, so the later failure can
    // only come from the reset.
    ASSERT_EQ(gyrobuf_vek_fetch_data(&emptied.out, 0, 200, 64), 1);
    gyrobuf_vek_state_reset(&emptied.config, &emptied.state);
    gyrobuf_output_t before;
    // Taken after the successful fetch, so the comparison below runs against a filled record. A
    // raw copy carries any padding along, which a memcmp of the whole struct needs.
    memcpy(&before, &emptied.out, sizeof before);

    gyrobuf_output_t unattached;
    memset(&unattached, 0, sizeof unattached);

    ostrel_test::LogCapture cap;
    EXPECT_EQ(gyrobuf_vek_fetch_data(nullptr, 0, 100, 64), -1);
    EXPECT_EQ(gyrobuf_vek_fetch_data(&emptied.out, 0, 100, 64), -1);
    EXPECT_EQ(gyrobuf_vek_fetch_data(&unattached, 0, 100, 64), -1);
    // A refused request returns 0 and logs nothing, which is why five failing calls leave just
    // three log lines.
    EXPECT_EQ(gyrobuf_vek_enqueue_req(&unattached, 0, 100, 1), 0);
    EXPECT_EQ(gyrobuf_vek_enqueue_req(nullptr, 0, 100, 1), 0);
    const auto lines = cap.lines();
    EXPECT_EQ(memcmp(&before, &emptied.out, sizeof before), 0);
    ASSERT_EQ(lines.size(), 3u) << cap.text();
    for (const auto &l : lines) {
        EXPECT_EQ(l.priority, 6);
        EXPECT_EQ(l.tag, "eis_algo");
    }
    EXPECT_EQ(lines[0].message, "output pointer is NULL");
    EXPECT_EQ(lines[1].message, "Cannot report data,) cannot compute indices");
    EXPECT_EQ(lines[2].message, "Cannot report data,) cannot compute indices");

    uint16_t pos = 123;
    // On an empty ring the search fails and leaves the caller's position as it was.
    EXPECT_EQ(gyrobuf_find_index(&pos, &emptied.state, 50, 1), -1);
    EXPECT_EQ(pos, 123);
}

TEST(GyrobufFetch, SuccessLogsNothing) {
    Ring r;
    ostrel_test::LogCapture cap;
    for (uint32_t t = 1; t <= 700; ++t) r.push(t * 10);
    // The run starts one sample before 3000 and ends on 3500: 2990, 3000, ... 3500 are 52 samples.
    EXPECT_EQ(gyrobuf_vek_fetch_data(&r.out, 3000, 3500, 64), 52);
    // Start settles on 3490 and end on 3000, so the run is empty. That counts as a valid answer,
    // not a failure, and is not logged.
    EXPECT_EQ(gyrobuf_vek_fetch_data(&r.out, 3500, 3000, 64), 0);
    EXPECT_TRUE(cap.lines().empty()) << cap.text();
}

TEST(GyrobufRing, KeepsTheNewest511) {
    Ring r;
    for (uint32_t i = 1; i <= 600; ++i) r.push(i * 100);
    EXPECT_EQ(r.fill(), 511u);
    // Head counts the samples dropped so far: 600 - 511 = 89.
    EXPECT_EQ(r.state.head, 89);
    EXPECT_EQ(r.state.tail, 600);
    EXPECT_EQ(r.out.end, 60000u);  // time of the last update
    EXPECT_EQ(r.out.ring, &r.state);
    // The oldest one kept is the 90th; before it nothing is left.
    ASSERT_EQ(gyrobuf_vek_fetch_data(&r.out, 0, 9000, 64), 1);
    EXPECT_EQ(r.out.samples[0].time, 9000u);
}

TEST(GyrobufRing, CountersWrapAt65536WithoutAGap) {
    Ring r;
    // Sample i goes to slot (i - 1) mod 512, so number 65536 fills slot 511 just as the 16-bit
    // tail returns to 0.
    for (uint32_t i = 1; i <= 65536; ++i) r.push(i);
    EXPECT_EQ(r.state.tail, 0);
    EXPECT_EQ(r.state.head, static_cast<uint16_t>(65536 - 511));
    EXPECT_EQ(r.fill(), 511u);
    // The newest samples sit in slots 511, 510, ... counted from the wrap.
    EXPECT_EQ(r.state.entries[511].time, 65536u);
    // A run across the counter wrap (tail 0 -> first slots again) is contiguous.
    for (uint32_t i = 65537; i <= 65560; ++i) r.push(i);
    // The start falls back to 65519 and the end is met by 65550, which makes 32 samples, some
    // stored before the counter wrapped and some after.
    const int32_t k = gyrobuf_vek_fetch_data(&r.out, 65520, 65550, 64);
    ASSERT_EQ(k, 32);
    for (int32_t i = 0; i < k; ++i) EXPECT_EQ(r.out.samples[i].time, 65519u + i);
    EXPECT_TRUE(r.entries_whole(k));
}

// Reference: positions on an unwrapped 64-bit time line.
struct Expect {
    uint32_t s, e;
};
// Finds both positions by plain scans, independent of the ring's own search. 64-bit times need no
// wrap handling. The list must be ascending and not empty, since its last element is read at once.
Expect reference(const std::vector<uint64_t> &times, uint64_t start, uint64_t end) {
    const uint32_t n = static_cast<uint32_t>(times.size());
    Expect x{0, n - 1};
    if (start > times[n - 1])
        x.s = n - 1;
    else
        for (uint32_t p = 0; p < n; ++p)
            if (times[p] < start) x.s = p;
    // Scans from the newest down, so the last match written is the oldest time at or above end.
    for (uint32_t p = n; p-- > 0;)
        if (times[p] >= end) x.e = p;
    return x;
}

TEST(GyrobufWrap, SearchOrdersTimesAcrossThe32BitWrap) {
    constexpr uint64_t kWrap = 1ull << 32;
    constexpr uint64_t kStep = 1000;
    struct RingCase {
        const char *name;
        uint32_t samples;  // pushed; a ring keeps the newest 511
        uint64_t first;  // unwrapped time of the first pushed sample
    };
    // The first time is chosen to place the wrap among the kept samples. In the first case sample
    // 600 of 900 falls on it; 389 are dropped, so it sits at position 211 of 511. The extra 500 in
    // the fourth case puts the wrap between two samples.
    const RingCase rings[] = {
        {"full, wrap in the middle", 900, kWrap - 600 * kStep},
        {"full, wrap near the newest", 700, kWrap - 695 * kStep},
        {"full, wrap near the oldest", 700, kWrap - 195 * kStep},
        {"partly full, wrap in the middle", 300, kWrap - 150 * kStep + 500},
        {"partly full, entirely after the wrap", 300, kWrap + 5},
    };
    for (const RingCase &rc : rings) {
        SCOPED_TRACE(rc.name);
        Ring r;
        std::vector<uint64_t> kept;
        for (uint32_t i = 0; i < rc.samples; ++i) {
            const uint64_t t = rc.first + i * kStep;
            r.push(static_cast<uint32_t>(t));
            kept.push_back(t);
        }
        // Trims the reference as the ring trims itself, so that positions in both count from the
        // same oldest sample.
        if (kept.size() > 511) kept.erase(kept.begin(), kept.end() - 511);
        const uint64_t oldest = kept.front(), newest = kept.back();
        // Requests on both sides of the wrap, the edges and outside the ring.
        const uint64_t points[] = {oldest - 5 * kStep, oldest - 1, oldest, oldest + 1,
                                   kWrap - kStep - 1,  kWrap - 1,  kWrap,  kWrap + 1,
                                   kWrap + 2 * kStep,  newest - 1, newest, newest + 1,
                                   newest + 40 * kStep};
        // Each ordered pair of the 13 points is tried, so reversed intervals are covered too. For
        // any ring the points span less than 0.6 s, a tiny part of the 32-bit range.
        for (uint64_t a : points) {
            for (uint64_t b : points) {
                SCOPED_TRACE(testing::Message() << "start " << a << " end " << b);
                const Expect x = reference(kept, a, b);
                // The comparison comes first because a reversed pair would make the unsigned
                // difference wrap to a huge count.
                const uint32_t count = x.e >= x.s ? x.e - x.s + 1 : 0;
                const uint32_t k = count < 64 ? count : 64;
                ASSERT_EQ(gyrobuf_vek_fetch_data(&r.out, static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                                 64),
                          static_cast<int32_t>(k));
                for (uint32_t i = 0; i < k; ++i)
                    ASSERT_EQ(r.out.samples[i].time, static_cast<uint32_t>(kept[x.s + i]));
            }
        }
    }
}

TEST(GyrobufQueue, WidensByOnePeriod) {
    struct Case {
        const char *name;
        uint32_t rate_q16;
        uint8_t extend_end;
        uint32_t start, end;
        uint32_t want_start, want_end;
    };
    // The period comes from the whole Hz only: 100 Hz plus 65535/65536 still gives 10000 us, and
    // 65535 alone has integer part 0 and shifts nothing. Sums wrap at 32 bits, so 0xFFFFFFFF +
    // 10000 becomes 9999.
    const Case cases[] = {
        {"extend end", kHz100, 1, 1000, 2000, 1000, 12000},
        {"extend start", kHz100, 0, 1000, 2000, 11000, 2000},
        {"end wraps", kHz100, 1, 1, 0xFFFFFFFFu, 1, 9999},
        {"fractional rate only integer part", kHz100 + 65535, 1, 0, 0, 0, 10000},
        {"rate below 1 Hz has no period", 65535, 0, 1000, 2000, 1000, 2000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ring r(c.rate_q16, c.extend_end);
        // Attaches the output to the ring; without it the request would be refused.
        r.push(1);
        ASSERT_EQ(gyrobuf_vek_enqueue_req(&r.out, c.start, c.end, 0x1A7), 1);
        EXPECT_EQ(r.state.reqs[0].start, c.want_start);
        EXPECT_EQ(r.state.reqs[0].end, c.want_end);
        // The type is kept as one byte, so 0x1A7 is stored as 0xA7.
        EXPECT_EQ(r.state.reqs[0].type, 0xA7);
    }
}

TEST(GyrobufQueue, HoldsFourUntilReset) {
    Ring r;
    r.push(1);
    for (uint8_t i = 0; i < 4; ++i) {
        ASSERT_EQ(gyrobuf_vek_enqueue_req(&r.out, i, i, i), 1);
        EXPECT_EQ(r.state.reqs[i].seq, i + 1);
    }
    gyrobuf_state_t full;
    memcpy(&full, &r.state, sizeof full);
    // A fifth request is refused rather than overwriting the oldest, and the state must stay
    // identical byte for byte.
    EXPECT_EQ(gyrobuf_vek_enqueue_req(&r.out, 9, 9, 9), 0);
    EXPECT_EQ(memcmp(&full, &r.state, sizeof full), 0);
    EXPECT_EQ(r.state.req_count, 4);

    gyrobuf_vek_state_reset(&r.config, &r.state);
    EXPECT_EQ(r.state.req_count, 0);
    // No push is needed here, since a reset empties the ring but leaves the output attached.
    // Sequence numbers start again at 1.
    ASSERT_EQ(gyrobuf_vek_enqueue_req(&r.out, 5, 6, 7), 1);
    EXPECT_EQ(r.state.reqs[0].seq, 1);
    EXPECT_EQ(r.state.reqs[1].seq, 0);
}

TEST(GyrobufRing, ResetAndArguments) {
    EXPECT_EQ(gyrobuf_vek_mem_req(), 8264u);
    gyrobuf_state_t st;
    // A nonzero fill makes visible which fields a reset clears and which it leaves alone.
    memset(&st, 0x5C, sizeof st);
    gyrobuf_config_t cfg{};
    cfg.rate_q16 = 200u << 16;
    EXPECT_EQ(gyrobuf_vek_state_reset(nullptr, &st), nullptr);
    EXPECT_EQ(st.head, 0x5C5C);  // untouched
    EXPECT_EQ(gyrobuf_vek_state_reset(&cfg, nullptr), nullptr);
    EXPECT_EQ(gyrobuf_vek_state_reset(&cfg, &st), &st);
    EXPECT_EQ(st.period_us, 5000u);
    EXPECT_EQ(st.head, 0);
    EXPECT_EQ(st.tail, 0);
    EXPECT_EQ(st.entries[511].time, 0u);
    EXPECT_EQ(st.req_count, 0);
    EXPECT_EQ(st.reserved, 0x5C5C5C5Cu);  // a reset leaves it as it was
    // Rate 0 has no period; the reset must store 0 instead of dividing by it.
    cfg.rate_q16 = 0;
    gyrobuf_vek_state_reset(&cfg, &st);
    EXPECT_EQ(st.period_us, 0u);

    // Null entry or ring: nothing happens. Null output: the sample is kept.
    gyrobuf_entry_t e{{1, 2, 3}, 42};
    gyrobuf_output_t out;
    memset(&out, 0, sizeof out);
    gyrobuf_vek_update(&st, nullptr, &out);
    gyrobuf_vek_update(nullptr, &e, &out);
    // A call refused for a null argument does not attach the output either.
    EXPECT_EQ(out.ring, nullptr);
    EXPECT_EQ(st.tail, 0);
    gyrobuf_vek_update(&st, &e, nullptr);
    EXPECT_EQ(st.tail, 1);
    EXPECT_EQ(st.entries[0].time, 42u);
}

}  // namespace
