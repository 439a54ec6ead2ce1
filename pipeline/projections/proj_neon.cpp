// NEON forms of the projection kernels: 16-byte blocks, four image rows at a
// time. Row sums come from pairwise widening adds; for even factors the
// pairwise add of the bytes is itself the pair sum, in natural order, and the
// rows of a pair share one row sum.
#include <arm_neon.h>

#include "proj_kernels.h"

namespace ostrel_pipeline {
namespace {

inline uint32_t hsum32(uint32x4_t v) {
    const uint64x2_t w = vpaddlq_u32(v);
    return static_cast<uint32_t>(vgetq_lane_u64(w, 0) + vgetq_lane_u64(w, 1));
}

template <int R>
inline void columns_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc,
                         uint32_t *rowsum) {
    const uint16x8_t even = vdupq_n_u16(0x00FF);
    uint32x4_t s[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s[i] = vdupq_n_u32(0);
    for (int x = 0; x < width; x += 16) {
        uint16x8_t e = vdupq_n_u16(0), o = e;
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
            const uint8x16_t b = vld1q_u8(p + i * stride + x);
            const uint16x8_t a = vreinterpretq_u16_u8(b);
            s[i] = vpadalq_u16(s[i], vpaddlq_u8(b));
            e = vaddq_u16(e, vandq_u16(a, even));
            o = vaddq_u16(o, vshrq_n_u16(a, 8));
        }
        vst1q_u16(acc + x, vaddq_u16(vld1q_u16(acc + x), e));
        vst1q_u16(acc + x + 8, vaddq_u16(vld1q_u16(acc + x + 8), o));
    }
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += hsum32(s[i]);
}

// R rows from p, R even: the pair sums of a row pair (both rows lie in one
// entry) are added once, to the first row's sum.
template <int R>
inline void pairs_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    uint32x4_t s[R / 2];
    _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) s[k] = vdupq_n_u32(0);
    for (int x = 0; x < width; x += 16) {
        uint16x8_t t = vdupq_n_u16(0);
        _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) {
            const uint16x8_t pair = vaddq_u16(vpaddlq_u8(vld1q_u8(p + (2 * k) * stride + x)),
                                              vpaddlq_u8(vld1q_u8(p + (2 * k + 1) * stride + x)));
            s[k] = vpadalq_u16(s[k], pair);
            t = vaddq_u16(t, pair);
        }
        vst1q_u16(acc + x / 2, vaddq_u16(vld1q_u16(acc + x / 2), t));
    }
    _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) rowsum[2 * k] += hsum32(s[k]);
}

}  // namespace

void proj_columns_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) columns_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) columns_rows<1>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_pairs_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                     uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) pairs_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; r += 2) pairs_rows<2>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_flush_neon(uint16_t *acc16, uint32_t *acc32, int count) {
    for (int k = 0; k < count; k += 8) {
        const uint16x8_t v = vld1q_u16(acc16 + k);
        vst1q_u32(acc32 + k, vaddw_u16(vld1q_u32(acc32 + k), vget_low_u16(v)));
        vst1q_u32(acc32 + k + 4, vaddw_u16(vld1q_u32(acc32 + k + 4), vget_high_u16(v)));
        vst1q_u16(acc16 + k, vdupq_n_u16(0));
    }
}

uint64_t proj_read_neon(const uint8_t *p, ptrdiff_t stride, int n, int width) {
    uint8x16_t a = vdupq_n_u8(0), b = a, c = a, d = a;
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        int x = 0;
        for (; x + 64 <= width; x += 64) {
            a = vorrq_u8(a, vld1q_u8(row + x));
            b = vorrq_u8(b, vld1q_u8(row + x + 16));
            c = vorrq_u8(c, vld1q_u8(row + x + 32));
            d = vorrq_u8(d, vld1q_u8(row + x + 48));
        }
        for (; x < width; x += 16) a = vorrq_u8(a, vld1q_u8(row + x));
    }
    const uint64x2_t v = vreinterpretq_u64_u8(vorrq_u8(vorrq_u8(a, b), vorrq_u8(c, d)));
    return vgetq_lane_u64(v, 0) | vgetq_lane_u64(v, 1);
}

}  // namespace ostrel_pipeline
