// The pieces of a reference trace: a random sequence and a digest that are
// the same on every target (no library generator or hash whose results
// differ between standard libraries), so that a digest recorded on x86-64
// must come out bit for bit under 32-bit ARM too.
#pragma once

#include <stdint.h>

namespace trace {

// splitmix64.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    int32_t range(int32_t lo, int32_t hi) {  // inclusive
        return lo + static_cast<int32_t>(next() % static_cast<uint64_t>(int64_t{hi} - lo + 1));
    }
    int32_t any() { return static_cast<int32_t>(static_cast<uint32_t>(next())); }
};

// FNV-1a over the little-endian bytes of each value.
struct Fnv {
    uint64_t h = 0xCBF29CE484222325ull;
    void add(int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        for (int i = 0; i < 4; ++i, u >>= 8) h = (h ^ (u & 0xFFu)) * 0x100000001B3ull;
    }
};

}  // namespace trace
