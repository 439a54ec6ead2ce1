/*
 * eis_q16.h - the two rounded Q16 operations of the gyro stabiliser.
 *
 * Every per-frame product and quotient of the EIS goes through these, so the
 * rounding is written down exactly once. Some steps keep an intermediate
 * product at 64 bits before the next operation; the *64 forms serve those.
 * All arithmetic wraps (through the shared helpers), never traps.
 */
#ifndef OSTREL_EIS_Q16_H
#define OSTREL_EIS_Q16_H

#include <stdint.h>

#include "internal/ostrel_arith.h"

namespace ostrel {

/* a * b in Q16, rounded with halves upwards, kept at 64 bits:
 * (a*b + 32768) >> 16 (arithmetic). The 64-bit product wraps. */
constexpr int64_t eis_q16_mul64(int64_t a, int64_t b) {
    return asr64(wrap_add64(wrap_mul64(a, b), kQ16Half), kQ16Shift);
}

/* a * b in Q16, rounded with halves upwards, low 32 bits. */
constexpr int32_t eis_q16_mul(int32_t a, int32_t b) { return low32(eis_q16_mul64(a, b)); }

/* a / b in Q16 with a 64-bit dividend: (a*65536 + b/2) / b, b/2 and the
 * quotient truncated toward zero, low 32 bits. A zero divisor gives -1 (all
 * bits set) instead of a trap. */
constexpr int32_t eis_q16_div64(int64_t a, int32_t b) {
    return b == 0 ? -1 : low32(div64(wrap_add64(shl64(a, kQ16Shift), b / 2), b));
}

/* a / b in Q16, as eis_q16_div64. */
constexpr int32_t eis_q16_div(int32_t a, int32_t b) { return eis_q16_div64(a, b); }

}  // namespace ostrel

#endif /* OSTREL_EIS_Q16_H */
