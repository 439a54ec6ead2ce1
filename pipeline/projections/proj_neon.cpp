// NEON forms of the projection kernels: 16-byte blocks, four image rows at a
// time, column accumulators in natural order (the widening adds of NEON take
// a block's low and high halves as they are, so no even/odd split is needed).
// Row sums come from pairwise widening adds; for even factors the pairwise
// add of the bytes is itself the pair sum, and the rows of a pair share one
// row sum.
#include <arm_neon.h>

#include "proj_kernels.h"

namespace ostrel_pipeline {
namespace {

inline uint32_t hsum32(uint32x4_t v) {
    const uint64x2_t w = vpaddlq_u32(v);
    return static_cast<uint32_t>(vgetq_lane_u64(w, 0) + vgetq_lane_u64(w, 1));
}

// R rows from p, natural order: the low and high halves of each block widen
// straight into their accumulators. Row sums gather in 16-bit lanes (two
// bytes per lane and block, at most 510) and widen every kChunk bytes.
constexpr int kChunk = 2048;  // 128 blocks: 128 * 510 = 65280

template <int R>
inline void columns_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    uint32x4_t s32[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s32[i] = vdupq_n_u32(0);
    for (int x0 = 0; x0 < width; x0 += kChunk) {
        const int end = width - x0 < kChunk ? width : x0 + kChunk;
        uint16x8_t s16[R];
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s16[i] = vdupq_n_u16(0);
        uint16_t *q = acc + x0;
        for (int x = x0; x < end; x += 16, q += 16) {
            uint16x8_t lo = vld1q_u16(q), hi = vld1q_u16(q + 8);
            _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
                const uint8x16_t a = vld1q_u8(p + i * stride + x);
                s16[i] = vpadalq_u8(s16[i], a);
                lo = vaddw_u8(lo, vget_low_u8(a));
                hi = vaddw_u8(hi, vget_high_u8(a));
            }
            vst1q_u16(q, lo);
            vst1q_u16(q + 8, hi);
        }
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s32[i] = vpadalq_u16(s32[i], s16[i]);
    }
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += hsum32(s32[i]);
}

// Four rows from p (two row pairs): the pair sums of a row pair (both rows
// lie in one entry) come from one pairwise add and one pairwise
// add-accumulate, and are added once, to the first row's sum.
inline void pairs_rows4(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    const uint8_t *p0 = p, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
    uint32x4_t s01 = vdupq_n_u32(0), s23 = s01;
    uint16_t *q = acc;
    for (int x = 0; x < width; x += 16, q += 8) {
        const uint16x8_t m01 = vpadalq_u8(vpaddlq_u8(vld1q_u8(p0 + x)), vld1q_u8(p1 + x));
        const uint16x8_t m23 = vpadalq_u8(vpaddlq_u8(vld1q_u8(p2 + x)), vld1q_u8(p3 + x));
        s01 = vpadalq_u16(s01, m01);
        s23 = vpadalq_u16(s23, m23);
        vst1q_u16(q, vaddq_u16(vld1q_u16(q), vaddq_u16(m01, m23)));
    }
    rowsum[0] += hsum32(s01);
    rowsum[2] += hsum32(s23);
}

// The last row pair of a call when n is not a multiple of four.
inline void pairs_rows2(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    uint32x4_t s01 = vdupq_n_u32(0);
    uint16_t *q = acc;
    for (int x = 0; x < width; x += 16, q += 8) {
        const uint16x8_t m01 = vpadalq_u8(vpaddlq_u8(vld1q_u8(p + x)), vld1q_u8(p + stride + x));
        s01 = vpadalq_u16(s01, m01);
        vst1q_u16(q, vaddq_u16(vld1q_u16(q), m01));
    }
    rowsum[0] += hsum32(s01);
}

}  // namespace

void proj_columns_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) columns_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) columns_rows<1>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_pairs_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) pairs_rows4(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; r += 2) pairs_rows2(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_spans_neon(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count) {
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const uint8_t *q = p + r * stride;
        for (int k = 0; k < count; ++k) {
            const ProjSpan &s = spans[k];
            if (s.pairs)
                pairs_rows4(q + s.x, stride, s.width, s.acc, s.rowsum + r);
            else
                columns_rows<4>(q + s.x, stride, s.width, s.acc, s.rowsum + r);
        }
    }
    for (int k = 0; k < count; ++k) {
        const ProjSpan &s = spans[k];
        if (s.pairs)
            for (int i = r; i < n; i += 2)
                pairs_rows2(p + i * stride + s.x, stride, s.width, s.acc, s.rowsum + i);
        else
            for (int i = r; i < n; ++i)
                columns_rows<1>(p + i * stride + s.x, stride, s.width, s.acc, s.rowsum + i);
    }
}

void proj_flush_neon(uint16_t *acc16, uint32_t *acc32, int count) {
    for (int k = 0; k < count; k += 8) {
        const uint16x8_t v = vld1q_u16(acc16 + k);
        vst1q_u32(acc32 + k, vaddw_u16(vld1q_u32(acc32 + k), vget_low_u16(v)));
        vst1q_u32(acc32 + k + 4, vaddw_u16(vld1q_u32(acc32 + k + 4), vget_high_u16(v)));
        vst1q_u16(acc16 + k, vdupq_n_u16(0));
    }
}

// Natural order already: the pairs are one pairwise widening add.
void proj_flush_pairs_neon(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width) {
    for (int x = 0; x < width; x += 8) {
        const uint16x8_t v = vld1q_u16(acc16 + x);
        vst1q_u32(cols32 + x, vaddw_u16(vld1q_u32(cols32 + x), vget_low_u16(v)));
        vst1q_u32(cols32 + x + 4, vaddw_u16(vld1q_u32(cols32 + x + 4), vget_high_u16(v)));
        vst1q_u32(pairs32 + x / 2, vpadalq_u16(vld1q_u32(pairs32 + x / 2), v));
        vst1q_u16(acc16 + x, vdupq_n_u16(0));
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
