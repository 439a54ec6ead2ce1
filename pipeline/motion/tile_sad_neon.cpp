// NEON form of the tile search: eight differences per vector, four offsets
// per pass so that each vector of `a` is loaded once for four comparisons.
// The absolute differences (vabd, exact within +-16383) widen pairwise into
// 32-bit lanes (vpadal). The last block's lanes past `count` are masked.
#include <arm_neon.h>

#include "tile_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

inline uint16x8_t absdiff(int16x8_t a, const int16_t *b) {
    return vreinterpretq_u16_s16(vabdq_s16(a, vld1q_s16(b)));
}

inline uint32_t hsum(uint32x4_t v) {
    const uint64x2_t w = vpaddlq_u32(v);
    return static_cast<uint32_t>(vgetq_lane_u64(w, 0) + vgetq_lane_u64(w, 1));
}

// Lanes 0 .. n-1 set, n in 1 .. 8.
inline uint16x8_t lane_mask(int n) {
    static const uint16_t kOnes[16] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,
                                       0,      0,      0,      0,      0,      0,      0,      0};
    return vld1q_u16(kOnes + 8 - n);
}

// K offsets at once (K <= 4): each vector of `a` loaded once for all of
// them, the last block's lanes past `count` masked.
template <int K>
inline void offsets(const int16_t *a, const int16_t *b, int whole, int count, uint16x8_t tail_mask,
                    uint32_t *sums) {
    uint32x4_t s[4] = {vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0), vdupq_n_u32(0)};
    int j = 0;
    for (; j < whole; j += 8) {
        const int16x8_t va = vld1q_s16(a + j);
        _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) s[k] = vpadalq_u16(s[k], absdiff(va, b + k + j));
    }
    if (j < count) {
        const int16x8_t va = vld1q_s16(a + j);
        _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) s[k] =
            vpadalq_u16(s[k], vandq_u16(absdiff(va, b + k + j), tail_mask));
    }
    _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) sums[k] = hsum(s[k]);
}

}  // namespace

// Four offsets a pass, and the one to three left over in one more pass.
void tile_sad_neon(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums) {
    const int whole = count & ~7;
    const uint16x8_t tail_mask = lane_mask(count - whole > 0 ? count - whole : 8);
    int o = 0;
    for (; o + 4 <= noffs; o += 4) offsets<4>(a, b + o, whole, count, tail_mask, sums + o);
    switch (noffs - o) {
    case 3:
        offsets<3>(a, b + o, whole, count, tail_mask, sums + o);
        break;
    case 2:
        offsets<2>(a, b + o, whole, count, tail_mask, sums + o);
        break;
    case 1:
        offsets<1>(a, b + o, whole, count, tail_mask, sums + o);
        break;
    default:
        break;
    }
}

}  // namespace ostrel_pipeline

namespace ostrel_pipeline {

// Four entries a step against their neighbours, their four bits gathered by
// weighting the lanes' masks and adding them pairwise; the last entries as
// the scalar form takes them.
void tile_minima_neon(const uint32_t *sums, int n, uint64_t *masks) {
    for (int w = 0; w < (n + 63) / 64; ++w) masks[w] = 0;
    static const uint32_t kWeights[4] = {1, 2, 4, 8};
    const uint32x4_t weights = vld1q_u32(kWeights);
    int o = 0;
    for (; o + 4 <= n; o += 4) {
        const uint32x4_t s = vld1q_u32(sums + o);
        const uint32x4_t low =
            vandq_u32(vcleq_u32(s, vld1q_u32(sums + o - 1)), vcleq_u32(s, vld1q_u32(sums + o + 1)));
        const uint32x2_t half =
            vpadd_u32(vget_low_u32(vandq_u32(low, weights)), vget_high_u32(vandq_u32(low, weights)));
        const uint64_t bits = vget_lane_u32(vpadd_u32(half, half), 0);
        masks[o / 64] |= bits << (o % 64);
    }
    for (; o < n; ++o)
        if (sums[o] <= sums[o - 1] && sums[o] <= sums[o + 1]) masks[o / 64] |= uint64_t(1) << (o % 64);
}

// Eight differences a step, the scalar form's arithmetic lane by lane (a
// shift by a negative count is NEON's right shift); the results lie within
// int16, so narrowing keeps them.
void tile_signal_neon(const uint32_t *c, int count, int shift, int16_t *out) {
    const uint32_t bias = uint32_t(1) << 30;
    const uint32x4_t add = vdupq_n_u32(bias + ((uint32_t(1) << shift) >> 1));
    const int32x4_t sub = vdupq_n_s32(static_cast<int32_t>(bias >> shift));
    const int32x4_t sh = vdupq_n_s32(-shift);
    auto lanes = [&](const uint32_t *q) {
        const uint32x4_t u = vaddq_u32(vsubq_u32(vld1q_u32(q + 2), vld1q_u32(q)), add);
        return vmovn_s32(vsubq_s32(vreinterpretq_s32_u32(vshlq_u32(u, sh)), sub));
    };
    int i = 0;
    for (; i + 8 <= count; i += 8) vst1q_s16(out + i, vcombine_s16(lanes(c + i), lanes(c + i + 4)));
    tile_signal_scalar(c + i, count - i, shift, out + i);
}

}  // namespace ostrel_pipeline
