// The gyro service front end: time offset, bias, dropping, restored timestamps.
//
// The service object and the last accepted timestamp are process-wide and a
// restart keeps the latter, so every test starts the service and pokes
// timestamps above those of the tests before it (fresh_base).
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "log_capture.h"
#include "ostrel/gyro_service.h"
#include "platform.h"

namespace {

constexpr uint64_t kWrap = 1ull << 32;

class Service : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(sns_eis2_init(), 0);
        base_ = fresh();
    }
    // A base above every timestamp poked so far, with 2^36 us of room.
    static uint64_t fresh() {
        const uint64_t b = next_base_;
        next_base_ += 1ull << 36;
        return b;
    }
    // 1000000 for the first test of the process, as in the worked example.
    uint64_t base() const { return base_; }

    std::vector<gyro_sample_t> fetch(uint64_t start, uint64_t end) {
        gyro_interval_t iv{start, end};
        gyro_data_t d{99, buf_};
        memset(buf_, 0xEE, sizeof buf_);
        EXPECT_EQ(get_gyro_samples(&iv, &d), 0);
        return std::vector<gyro_sample_t>(buf_, buf_ + (d.count <= 64 ? d.count : 64));
    }
    uint16_t tail() const { return sns_lib_utils.ring.tail; }

    gyro_sample_t buf_[64];

private:
    uint64_t base_ = 0;
    static uint64_t next_base_;
};
uint64_t Service::next_base_ = 1000000;

TEST_F(Service, WorkedExampleWithOffsetAndBias) {
    const uint64_t o = base();
    set_sns_apps_offset(o);
    const int32_t bias[2] = {10, 20};
    EXPECT_EQ(set_bias(bias), 0);
    for (uint64_t i = 1; i <= 4; ++i) poke_gyro_sample(o + i * 10000, 100, 200, 300);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(sns_lib_utils.ring.entries[i].time, (i + 1) * 10000);

    // Only the low 32 bits of the interval select samples.
    for (uint64_t shift : {uint64_t{0}, kWrap}) {
        SCOPED_TRACE(shift);
        const auto run = fetch(o + 15000 + shift, o + 35000 + shift);
        ASSERT_EQ(run.size(), 4u);
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(run[i].timestamp, o + (i + 1) * 10000);
            EXPECT_EQ(run[i].rate[0], 90);
            EXPECT_EQ(run[i].rate[1], 180);
            EXPECT_EQ(run[i].rate[2], 300);
        }
    }
    // A new bias applies to samples stored before it; z never changes.
    const int32_t bias2[2] = {-5, INT32_MIN};
    set_bias(bias2);
    const auto run = fetch(o + 15000, o + 35000);
    ASSERT_EQ(run.size(), 4u);
    EXPECT_EQ(run[0].rate[0], 105);
    EXPECT_EQ(run[0].rate[1], INT32_MIN + 200);  // 200 - INT32_MIN wraps
    EXPECT_EQ(run[0].rate[2], 300);
}

TEST_F(Service, DropsSamplesThatAreNotNewer) {
    const uint64_t b = base();
    struct Poke {
        const char *name;
        uint64_t t;
        bool restart_before;
        bool kept;
    } pokes[] = {
        {"zero", 0, false, false},
        {"first", b + 100, false, true},
        {"same", b + 100, false, false},
        {"earlier", b + 50, false, false},
        {"later", b + 101, false, true},
        {"older than before the restart", b + 99, true, false},
        {"newer than before the restart", b + 102, false, true},
    };
    for (const Poke &p : pokes) {
        SCOPED_TRACE(p.name);
        if (p.restart_before) {
            EXPECT_EQ(sns_eis2_init(), 0);
            EXPECT_EQ(tail(), 0);
        }
        const uint16_t before = tail();
        poke_gyro_sample(p.t, 1, 2, 3);
        EXPECT_EQ(tail(), static_cast<uint16_t>(before + (p.kept ? 1 : 0)));
    }
}

TEST_F(Service, FetchWithoutSamplesGivesCountZeroAndLogs) {
    poke_gyro_sample(base() + 10, 1, 2, 3);
    sns_eis2_init();  // empties the ring; the output stays attached
    gyrobuf_state_t *attached = sns_lib_utils.out.ring;
    ASSERT_EQ(attached, &sns_lib_utils.ring);

    ostrel_test::LogCapture cap;
    EXPECT_TRUE(fetch(base(), base() + 100).empty());
    // As just after load: no ring attached yet.
    sns_lib_utils.out.ring = nullptr;
    EXPECT_TRUE(fetch(base(), base() + 100).empty());
    sns_lib_utils.out.ring = attached;
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    for (const auto &l : lines) {
        EXPECT_EQ(l.priority, 6);
        EXPECT_EQ(l.tag, "eis_algo");
        EXPECT_EQ(l.message, "Cannot report data,) cannot compute indices");
    }
}

TEST_F(Service, LogsOnlyTheOffsetSetter) {
    ostrel_test::LogCapture cap;
    set_sns_apps_offset(base());
    set_sns_apps_offset(base());  // unchanged, logged again
    set_sns_apps_offset(UINT64_MAX);
    set_sns_apps_offset(base());
    for (uint64_t i = 1; i <= 10; ++i) poke_gyro_sample(base() + i * 1000, 1, 2, 3);
    poke_gyro_sample(base(), 1, 2, 3);  // dropped silently
    EXPECT_EQ(fetch(base() + 2500, base() + 4500).size(), 4u);
    EXPECT_EQ(sns_eis2_stop(), 0);
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 4u) << cap.text();
    const std::string b = std::to_string(base());
    const std::string want[] = {b, b, "18446744073709551615", b};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(lines[i].priority, 6);
        EXPECT_EQ(lines[i].tag, "eis_library");
        EXPECT_EQ(lines[i].message, "Setting time offset to " + want[i]);
    }
    EXPECT_EQ(sns_lib_utils.time_offset, base());
}

TEST_F(Service, InitConfiguresTheRingAndTakesTheClock) {
    const uint64_t before = ostrel::clock_realtime_us();
    const int32_t bias[2] = {3, 4};
    set_bias(bias);
    sns_lib_utils_init();
    const uint64_t after = ostrel::clock_realtime_us();
    EXPECT_GE(sns_lib_utils.time_offset, before);
    EXPECT_LE(sns_lib_utils.time_offset, after);
    EXPECT_EQ(sns_lib_utils.config.rate_q16, 6553600u);
    EXPECT_EQ(sns_lib_utils.config.extend_end, 1);
    EXPECT_EQ(sns_lib_utils.ring.period_us, 10000u);
    EXPECT_EQ(sns_lib_utils.bias[0], 0);
    EXPECT_EQ(sns_lib_utils.bias[1], 0);
}

TEST_F(Service, RunsOf100SamplesAreCutTo64AndStopChangesNothing) {
    set_sns_apps_offset(base());
    EXPECT_EQ(sns_eis2_stop(), 0);
    for (uint64_t i = 1; i <= 100; ++i) poke_gyro_sample(base() + i * 1000, static_cast<int32_t>(i), 0, 0);
    const auto run = fetch(base() + 500, base() + 100000);
    ASSERT_EQ(run.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_EQ(run[i].timestamp, base() + (i + 1) * 1000);
        EXPECT_EQ(run[i].rate[0], static_cast<int32_t>(i + 1));
    }
}

// The ring keeps 32-bit relative times; the service hands back the
// timestamps the samples were poked with, across the wrap 2^32 us after the
// offset and below the offset. Changing the offset shifts older samples.
TEST_F(Service, TimestampsSurviveTheRelativeTimeWrap) {
    struct Case {
        const char *name;
        int64_t first;  // first sample relative to the offset, 10 ms apart
        int64_t start, end;
        std::vector<int64_t> want;
    };
    const int64_t w = static_cast<int64_t>(kWrap);
    const Case cases[] = {
        {"across the wrap",
         w - 200000,
         w - 15000,
         w + 15000,
         {w - 20000, w - 10000, w, w + 10000, w + 20000}},
        {"after the wrap", w + 5, w + 20000, w + 30000, {w + 10005, w + 20005, w + 30005}},
        {"below the offset", -200000, -25000, -5000, {-30000, -20000, -10000, 0}},
        {"far after the offset", 5 * w + 3, 5 * w + 3, 5 * w + 10003, {5 * w + 3, 5 * w + 10003}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sns_eis2_init(), 0);
        const uint64_t o = fresh() + (1ull << 35);  // room below it too
        set_sns_apps_offset(o);
        for (int64_t i = 0; i < 40; ++i)
            poke_gyro_sample(o + static_cast<uint64_t>(c.first + i * 10000), 7, 8, 9);
        const auto run = fetch(o + static_cast<uint64_t>(c.start), o + static_cast<uint64_t>(c.end));
        ASSERT_EQ(run.size(), c.want.size());
        for (size_t i = 0; i < run.size(); ++i)
            EXPECT_EQ(run[i].timestamp, o + static_cast<uint64_t>(c.want[i])) << i;
    }
    // Offset moved by +7000 after storing: old samples map and come back shifted.
    ASSERT_EQ(sns_eis2_init(), 0);
    const uint64_t o = fresh() + (1ull << 35);
    set_sns_apps_offset(o);
    for (uint64_t i = 1; i <= 5; ++i) poke_gyro_sample(o + i * 10000, 1, 1, 1);
    set_sns_apps_offset(o + 7000);
    const auto run = fetch(o + 7000 + 25000, o + 7000 + 35000);
    ASSERT_EQ(run.size(), 3u);
    EXPECT_EQ(run[0].timestamp, o + 7000 + 20000);
    EXPECT_EQ(run[2].timestamp, o + 7000 + 40000);
}

TEST_F(Service, NullPointersAreRefused) {
    poke_gyro_sample(base() + 1000, 1, 2, 3);
    gyro_interval_t iv{base(), base() + 2000};
    gyro_data_t d{55, buf_};
    EXPECT_EQ(get_gyro_samples(nullptr, &d), 0);
    EXPECT_EQ(d.count, 0u);
    EXPECT_EQ(get_gyro_samples(&iv, nullptr), 0);
    gyro_data_t no_array{55, nullptr};
    EXPECT_EQ(get_gyro_samples(&iv, &no_array), 0);
    EXPECT_EQ(no_array.count, 0u);
    const int32_t bias[2] = {1, 2};
    set_bias(bias);
    EXPECT_EQ(set_bias(nullptr), 0);
    EXPECT_EQ(sns_lib_utils.bias[0], 1);
    EXPECT_EQ(sns_lib_utils.bias[1], 2);
}

}  // namespace
