/*
 * ostrel_arith.h - exact integer helpers shared by every family.
 *
 * The stabilisers are specified to the bit, in two's complement arithmetic
 * that wraps. C++ leaves signed overflow undefined, so every wrapping
 * operation goes through uint32_t/uint64_t, and every float-to-int
 * conversion saturates explicitly instead of relying on what the CPU does
 * with an out-of-range value (x86 and ARM differ there).
 *
 * Everything here is constexpr/inline and header-only so the compiler sees
 * through it on the per-frame paths.
 */
#ifndef OSTREL_INTERNAL_ARITH_H
#define OSTREL_INTERNAL_ARITH_H

#include <stdint.h>

namespace ostrel {

/* ---- Q16 fixed point ---- */
constexpr int32_t kQ16One = 65536; /* 1.0 */
constexpr int32_t kQ16Half = 32768; /* 0.5, the rounding term of Q16 products */
constexpr int kQ16Shift = 16;

/* ---- 32-bit wrapping arithmetic ---- */
constexpr int32_t u2s(uint32_t v) {
    /* Two's complement reinterpretation without implementation-defined casts. */
    return v <= 0x7FFFFFFFu ? static_cast<int32_t>(v)
                            : static_cast<int32_t>(v - 0x80000000u) - 0x7FFFFFFF - 1;
}
constexpr int32_t wrap_add(int32_t a, int32_t b) {
    return u2s(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
constexpr int32_t wrap_sub(int32_t a, int32_t b) {
    return u2s(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
constexpr int32_t wrap_mul(int32_t a, int32_t b) {
    return u2s(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
constexpr int32_t wrap_neg(int32_t a) { return u2s(0u - static_cast<uint32_t>(a)); }

/* |a| as a signed 32-bit value: |INT32_MIN| wraps to INT32_MIN. */
constexpr int32_t wrap_abs(int32_t a) { return a < 0 ? wrap_neg(a) : a; }

/* Low 32 bits of a 64-bit value, as signed. */
constexpr int32_t low32(int64_t v) { return u2s(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

/* ---- 64-bit wrapping arithmetic ---- */
constexpr int64_t u2s64(uint64_t v) {
    return v <= 0x7FFFFFFFFFFFFFFFull
               ? static_cast<int64_t>(v)
               : static_cast<int64_t>(v - 0x8000000000000000ull) - 0x7FFFFFFFFFFFFFFFll - 1;
}
constexpr int64_t wrap_add64(int64_t a, int64_t b) {
    return u2s64(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
constexpr int64_t wrap_sub64(int64_t a, int64_t b) {
    return u2s64(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t wrap_mul64(int64_t a, int64_t b) {
    return u2s64(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

/* ---- Shifts ---- */
/* Arithmetic shift right (rounds toward minus infinity), defined for negative values. */
constexpr int32_t asr32(int32_t v, unsigned n) {
    return v >= 0 ? (v >> n) : u2s(~(~static_cast<uint32_t>(v) >> n));
}
constexpr int64_t asr64(int64_t v, unsigned n) {
    return v >= 0 ? (v >> n) : u2s64(~(~static_cast<uint64_t>(v) >> n));
}
/* Left shift in 32 bits, wrapping (a << 16 of a negative value is fine through unsigned). */
constexpr int32_t shl32(int32_t v, unsigned n) { return u2s(static_cast<uint32_t>(v) << n); }
constexpr int64_t shl64(int64_t v, unsigned n) { return u2s64(static_cast<uint64_t>(v) << n); }

/* ---- Saturating float-to-integer truncation ----
 * Truncate toward zero; values beyond the range saturate to its limits.
 * NaN converts to 0: the stabilisers must never see an arbitrary value, and 0
 * is the neutral value of every quantity that goes through these (angles,
 * offsets, rates, correlations). */
inline int32_t sat_f64_to_i32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}
inline int32_t sat_f32_to_i32(float v) { return sat_f64_to_i32(static_cast<double>(v)); }
inline int64_t sat_f64_to_i64(double v) {
    if (v != v) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX; /* 2^63 exactly */
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}
inline int64_t sat_f32_to_i64(float v) { return sat_f64_to_i64(static_cast<double>(v)); }

/* Truncating signed 64-bit division that cannot trap: INT64_MIN / -1 wraps
 * to INT64_MIN (as the hardware result would be), division by zero gives 0.
 * Callers guard b == 0 themselves where a value is specified for it. */
constexpr int64_t div64(int64_t a, int64_t b) { return b == 0 ? 0 : (b == -1 ? wrap_sub64(0, a) : a / b); }
constexpr int32_t div32(int32_t a, int32_t b) { return b == 0 ? 0 : (b == -1 ? wrap_neg(a) : a / b); }

}  // namespace ostrel

#endif /* OSTREL_INTERNAL_ARITH_H */
