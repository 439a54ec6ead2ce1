// A poking thread, a fetching thread and a bias-setting thread run against
// the one gyro service for a bounded time. Every delivered run must consist
// of whole samples (each rate is a function of its timestamp), in order and
// without gaps, with one consistent bias pair, and must be the exact
// enclosing run whenever the ring held it for the whole fetch. The relative
// time crosses the 32-bit wrap during the run. Built also with
// -fsanitize=thread, where any race report fails the process.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "ostrel/gyro_service.h"

namespace {

constexpr uint64_t kStep = 1000;  // us between samples
constexpr uint64_t kOffset = 5000000000000ull;
// The first sample sits this far below the 32-bit wrap of the relative time.
constexpr uint64_t kBelowWrap = 300000 * kStep;
constexpr uint64_t kFirst = kOffset + (1ull << 32) - kBelowWrap;

uint64_t stamp(uint64_t i) { return kFirst + i * kStep; }

int32_t s32(uint32_t v) { return static_cast<int32_t>(v); }  // two's complement on gcc and clang
int32_t fx(uint64_t t) { return s32(static_cast<uint32_t>(t) * 2654435761u); }
int32_t fy(uint64_t t) { return s32(static_cast<uint32_t>(t) ^ 0xA5A5A5A5u); }
int32_t fz(uint64_t t) {
    const uint32_t v = static_cast<uint32_t>(t >> 3);
    return s32((v << 13) | (v >> 19));
}

struct Shared {
    std::atomic<uint64_t> poked{0};  // samples poked so far
    std::atomic<bool> stop{false};
};

struct Tally {
    uint64_t runs = 0, exact = 0, failed = 0, oldest_failed = 0;
    std::string fault;
};

enum Kind { kNearNewest, kLong, kNearOldest };

// Checks one delivered run; returns an empty string when it is sound.
std::string check_run(const gyro_data_t &d, uint64_t end, uint64_t poked_after) {
    if (d.count > 64) return "count above 64";
    int32_t bias_x = 0;
    for (uint32_t i = 0; i < d.count; ++i) {
        const gyro_sample_t &s = d.samples[i];
        const uint64_t t = s.timestamp;
        if (t < kFirst || (t - kFirst) % kStep != 0) return "timestamp not a poked one";
        if ((t - kFirst) / kStep >= poked_after) return "timestamp from the future";
        if (i > 0 && t != d.samples[i - 1].timestamp + kStep) return "gap or disorder in the run";
        if (s.rate[2] != fz(t)) return "torn sample (z)";
        const int32_t bx = s32(static_cast<uint32_t>(fx(t)) - static_cast<uint32_t>(s.rate[0]));
        const int32_t by = s32(static_cast<uint32_t>(fy(t)) - static_cast<uint32_t>(s.rate[1]));
        if (static_cast<uint32_t>(by) != 2u * static_cast<uint32_t>(bx)) return "torn bias pair or sample";
        if (i > 0 && bx != bias_x) return "bias changed within a run";
        bias_x = bx;
    }
    // Samples after the interval's end existed before the fetch began. (Its
    // start may have left the ring meanwhile: checked by the caller.)
    if (d.count > 0 && d.count < 64 && d.samples[d.count - 1].timestamp < end)
        return "run ends before the interval";
    return std::string();
}

// Bursts as fast as the producer can go alternate with phases of one sample
// every 2 us, both far beyond a real gyro's 1 kHz.
void poker(Shared *sh) {
    auto next = std::chrono::steady_clock::now();
    for (uint64_t i = 0; !sh->stop.load(std::memory_order_relaxed); ++i) {
        const uint64_t t = stamp(i);
        poke_gyro_sample(t, fx(t), fy(t), fz(t));
        sh->poked.store(i + 1, std::memory_order_release);
        if ((i / 2048) % 3 == 2) {
            next += std::chrono::microseconds(2);
            while (std::chrono::steady_clock::now() < next) {}
        } else {
            next = std::chrono::steady_clock::now();
        }
    }
}

void bias_setter(Shared *sh) {
    for (uint32_t k = 1; !sh->stop.load(std::memory_order_relaxed); ++k) {
        const int32_t pair[2] = {s32(k * 7919u), s32(2u * k * 7919u)};
        set_bias(pair);
        std::this_thread::yield();
    }
}

void fetcher(Shared *sh, Tally *tally, std::chrono::steady_clock::time_point until) {
    static gyro_sample_t buf[64];
    for (uint64_t round = 0; std::chrono::steady_clock::now() < until; ++round) {
        const uint64_t p = sh->poked.load(std::memory_order_acquire);
        if (p < 600) {
            std::this_thread::yield();
            continue;
        }
        const Kind kind = static_cast<Kind>(round % 3);
        uint64_t first = 0, last = 0;  // the exact enclosing run, by sample index
        uint64_t start = 0, end = 0;
        switch (kind) {
        case kNearNewest:  // the usual frame request: a few samples back
            first = p - 40, last = p - 10;
            start = stamp(first) + 500, end = stamp(last) - 300;
            break;
        case kLong:  // longer than 64 samples: the oldest 64 of it
            first = p - 300, last = first + 63;
            start = stamp(first) + 1, end = stamp(p - 100);
            break;
        case kNearOldest:  // at the edge the producer keeps overwriting
            first = p - 505, last = p - 460;
            start = stamp(first) + 1, end = stamp(last);
            break;
        }
        memset(buf, 0xCD, sizeof buf);
        gyro_interval_t iv{start, end};
        gyro_data_t d{12345, buf};
        get_gyro_samples(&iv, &d);
        const uint64_t after = sh->poked.load(std::memory_order_acquire) + 1;  // one may be in flight
        ++tally->runs;
        std::string fault = check_run(d, end, after);
        // The ring held the whole exact run throughout if the producer did not
        // get 511 samples past its first one; then the answer is exact.
        const bool held = after < first + 511;
        if (fault.empty() && held) {
            if (d.count != last - first + 1 || d.samples[0].timestamp != stamp(first))
                fault = "run not exact although the ring held it: count " + std::to_string(d.count);
            else
                ++tally->exact;
        }
        if (d.count == 0) {
            ++tally->failed;
            if (kind == kNearOldest) ++tally->oldest_failed;
        }
        if (!fault.empty() && tally->fault.empty())
            tally->fault = fault + " (request kind " + std::to_string(kind) + ")";
    }
}

TEST(GyroServiceStress, ConcurrentPokeFetchAndBias) {
    ASSERT_EQ(sns_eis2_init(), 0);
    set_sns_apps_offset(kOffset);
    Shared sh;
    Tally tally;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    std::thread p(poker, &sh);
    std::thread b(bias_setter, &sh);
    std::thread f(fetcher, &sh, &tally, until);
    f.join();
    sh.stop.store(true);
    p.join();
    b.join();
    const uint64_t poked = sh.poked.load();
    printf(
        "poked %llu (relative time wrapped: %s), runs %llu, exact %llu, failed %llu "
        "(near oldest %llu)\n",
        static_cast<unsigned long long>(poked), poked > kBelowWrap / kStep ? "yes" : "no",
        static_cast<unsigned long long>(tally.runs), static_cast<unsigned long long>(tally.exact),
        static_cast<unsigned long long>(tally.failed), static_cast<unsigned long long>(tally.oldest_failed));
    EXPECT_TRUE(tally.fault.empty()) << tally.fault;
    EXPECT_GT(tally.runs, 100u);
    EXPECT_GT(tally.exact, tally.runs / 4);
}

}  // namespace
