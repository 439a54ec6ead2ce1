// The platform layer: the real Android log call, the clock and the heap hook.
#include <gtest/gtest.h>
#include <time.h>

#include "log_capture.h"
#include "platform.h"

namespace {

TEST(Platform, LogReachesLiblogAtErrorPriority) {
    ostrel_test::LogCapture cap;
    ostrel::log_error("eis_library", "Setting time offset to %llu", 18446744073709551615ull);
    ostrel::log_error("ostrel", "%s: problem with bubble sort gmv_x", "dis_gmv_coherence_test");
    auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u) << cap.text();
    EXPECT_EQ(lines[0].priority, 6);
    EXPECT_EQ(lines[0].tag, "eis_library");
    EXPECT_EQ(lines[0].message, "Setting time offset to 18446744073709551615");
    EXPECT_EQ(lines[1].tag, "ostrel");
    EXPECT_EQ(lines[1].message, "dis_gmv_coherence_test: problem with bubble sort gmv_x");
}

// Bounded by the same clock read before and after: time() reads the coarse
// clock, which may lag the precise one by a tick and made the bound flaky.
uint64_t realtime_us_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000ull + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

TEST(Platform, RealtimeClockInMicroseconds) {
    const uint64_t before = realtime_us_now();
    const uint64_t now = ostrel::clock_realtime_us();
    const uint64_t after = realtime_us_now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
}

#if defined(OSTREL_FAULT_INJECTION)
TEST(Platform, HeapFaultInjectionFailsTheChosenCall) {
    const long base = ostrel::test_heap_outstanding();
    ostrel::test_fail_alloc_at(1);
    void *a = ostrel::heap_alloc(16);
    void *b = ostrel::heap_alloc(16);
    void *c = ostrel::heap_alloc(16);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_NE(c, nullptr);
    EXPECT_EQ(ostrel::test_heap_alloc_calls(), 3);
    EXPECT_EQ(ostrel::test_heap_outstanding(), base + 2);
    ostrel::heap_free(a);
    ostrel::heap_free(c);
    ostrel::test_fail_alloc_at(-1);
    EXPECT_EQ(ostrel::test_heap_outstanding(), base);
}
#endif

}  // namespace
