// A model of the gyro sample ring for the ring and service fuzzers: the
// samples a ring holds (the newest 511 stored since its reset, oldest first)
// and the run a fetch must deliver.
//
// Times are ordered as the ring documents it, by their signed 32-bit
// difference to the newest sample, so a ring across the 32-bit wrap behaves
// as on an unwrapped line. When the held samples rise strictly in that order
// the model gives the exact run for any requested interval; otherwise
// (samples stored out of order, as the bare ring allows) only the structural
// checks apply: at most the maximum, and a contiguous stretch of held samples.
#pragma once

#include <stdint.h>
#include <string.h>

#include <deque>

#include "ostrel/gyro_service.h"

namespace fuzz {

class RingModel {
public:
    static constexpr size_t kCapacity = GYROBUF_SLOTS - 1;

    void clear() { held_.clear(); }
    void push(const gyrobuf_entry_t &e) {
        if (held_.size() == kCapacity) held_.pop_front();
        held_.push_back(e);
    }
    size_t size() const { return held_.size(); }
    const gyrobuf_entry_t &at(size_t p) const { return held_[p]; }

    // Times strictly rising when ordered relative to the newest sample.
    bool ordered() const {
        for (size_t p = 1; p < held_.size(); ++p)
            if (key(held_[p - 1].time) >= key(held_[p].time)) return false;
        return true;
    }

    // The documented index search; the ring must be non-empty and ordered.
    size_t find(uint32_t t, bool is_start) const {
        const size_t n = held_.size();
        const int32_t kt = key(t);
        if (kt > 0) return n - 1;
        if (kt < key(held_[0].time)) return 0;
        for (size_t i = 0; i + 1 < n; ++i) {
            const int32_t a = key(held_[n - 2 - i].time), b = key(held_[n - 1 - i].time);
            if (a < kt && kt <= b) return is_start ? n - 2 - i : n - 1 - i;
        }
        return 0;
    }

    // The run an ordered, non-empty ring delivers for [start, end]: its first
    // position and its length, clipped to max and to the output's 64.
    void expect(uint32_t start, uint32_t end, uint32_t max, size_t *first, uint32_t *count) const {
        const size_t s = find(start, true), e = find(end, false);
        uint32_t k = e >= s ? static_cast<uint32_t>(e - s + 1) : 0u;
        if (k > max) k = max;
        if (k > GYROBUF_MAX_FETCH) k = GYROBUF_MAX_FETCH;
        *first = s;
        *count = k;
    }

    // Whether run[0..k) is a contiguous stretch of the held samples.
    bool contains_run(const gyrobuf_entry_t *run, uint32_t k) const {
        if (k == 0) return true;
        for (size_t s = 0; s + k <= held_.size(); ++s) {
            bool all = true;
            for (uint32_t i = 0; i < k && all; ++i) all = same(held_[s + i], run[i]);
            if (all) return true;
        }
        return false;
    }

    // Whether the ring record holds exactly the modelled samples in its slots.
    bool matches(const gyrobuf_state_t &ring) const {
        const uint16_t fill = static_cast<uint16_t>(ring.tail - ring.head) & (GYROBUF_SLOTS - 1);
        if (fill != held_.size()) return false;
        for (size_t p = 0; p < held_.size(); ++p)
            if (!same(ring.entries[(ring.head + p) & (GYROBUF_SLOTS - 1)], held_[p])) return false;
        return true;
    }

    static bool same(const gyrobuf_entry_t &a, const gyrobuf_entry_t &b) {
        return memcmp(&a, &b, sizeof a) == 0;
    }

private:
    int32_t key(uint32_t t) const { return static_cast<int32_t>(t - held_.back().time); }
    std::deque<gyrobuf_entry_t> held_;
};

}  // namespace fuzz
