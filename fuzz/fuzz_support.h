// Shared helpers of the fuzzers: a reader that turns the fuzzer's bytes into
// values, a check that halts with a message, and a hook that takes the
// library's log lines (so the fuzzers can check what is logged, and the
// console stays quiet).
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <limits>
#include <new>

// Halts the process (a crash for libFuzzer, a failed test for the replay)
// when an invariant that callers rely on does not hold.
#define FUZZ_CHECK(cond, ...)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant broken: %s\n  ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                                  \
            fputc('\n', stderr);                                                           \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

namespace fuzz {

// Reads values from the input front to back; once the bytes run out every
// read yields 0, so a short input is just a short call sequence.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t remaining() const { return empty() ? 0 : size_ - pos_; }

    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    bool flag() { return (u8() & 1u) != 0; }

    // A value in [0, n); n > 0.
    uint32_t below(uint32_t n) { return n <= 256 ? u8() % n : n <= 65536 ? u16() % n : u32() % n; }
    // A value in [lo, hi].
    int32_t range(int32_t lo, int32_t hi) {
        const uint32_t span = static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo) + 1u;
        return span == 0 ? i32() : static_cast<int32_t>(static_cast<uint32_t>(lo) + below(span));
    }

    // Which of `args` pointer arguments to pass as null: mostly 0 (none),
    // otherwise a non-zero mask, bit i for argument i.
    unsigned null_mask(unsigned args) {
        const uint8_t sel = u8();
        return sel < 216 ? 0u : 1u + sel % ((1u << args) - 1u);
    }

    // An int32 that is often a boundary value.
    int32_t pick_i32() {
        static const int32_t kEdge[] = {0,
                                        1,
                                        -1,
                                        2,
                                        -2,
                                        65536,
                                        -65536,
                                        32768,
                                        0x7FFF,
                                        -0x8000,
                                        std::numeric_limits<int32_t>::max(),
                                        std::numeric_limits<int32_t>::min(),
                                        std::numeric_limits<int32_t>::max() - 1,
                                        std::numeric_limits<int32_t>::min() + 1};
        const uint8_t sel = u8();
        if (sel < 96) return kEdge[sel % (sizeof kEdge / sizeof kEdge[0])];
        if (sel < 176) return range(-70000, 70000);
        return i32();
    }

    // A double that is often special: zero, one, in (0, 1), beyond, NaN, infinities.
    double pick_double() {
        static const double kEdge[] = {0.0,
                                       -0.0,
                                       1.0,
                                       0.5,
                                       0.995,
                                       0.01,
                                       -1.0,
                                       2.0,
                                       1e300,
                                       -1e300,
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::denorm_min()};
        const uint8_t sel = u8();
        if (sel < 112) return kEdge[sel % (sizeof kEdge / sizeof kEdge[0])];
        if (sel < 200) return u16() / 65535.0;
        uint64_t bits = u64();
        double d;
        memcpy(&d, &bits, sizeof d);
        return d;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

// A byte copy of a record, padding included, to show that a call left it
// alone.
template <class T>
class Snapshot {
public:
    explicit Snapshot(const T &v) : p_(::operator new(sizeof(T))) { memcpy(p_, &v, sizeof(T)); }
    ~Snapshot() { ::operator delete(p_); }
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    bool same(const T &v) const { return memcmp(p_, &v, sizeof(T)) == 0; }
    const T &value() const { return *static_cast<const T *>(p_); }

private:
    void *p_;
};

// What the library logged since the last reset(): the hook defines the
// Android log entry points in the fuzzer executable, which take precedence
// over liblog's.
namespace log {
void reset();
int lines();
const char *last_tag();
const char *last_message();
}  // namespace log

}  // namespace fuzz
