// SSE2 form of the tile search: eight differences per vector, four offsets
// per pass so that each vector of `a` is loaded once for four comparisons.
// |a - b| is max - min (SSE2 has no 16-bit absolute value), exact since both
// lie within +-16383; pairs of them widen into 32-bit lanes by one
// multiply-add with ones. The last block's lanes past `count` are masked.
#include <emmintrin.h>

#include "motion_internal.h"
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

inline __m128i load(const int16_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

inline __m128i absdiff(__m128i a, const int16_t *b) {
    const __m128i v = load(b);
    return _mm_sub_epi16(_mm_max_epi16(a, v), _mm_min_epi16(a, v));
}

inline uint32_t hsum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Lanes 0 .. n-1 set, n in 1 .. 8.
inline __m128i lane_mask(int n) {
    alignas(16) static const int16_t kOnes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
    return _mm_loadu_si128(reinterpret_cast<const __m128i *>(kOnes + 8 - n));
}

// K offsets at once (K <= 4): each vector of `a` loaded once for all of
// them, the last block's lanes past `count` masked.
template <int K>
inline void offsets(const int16_t *a, const int16_t *b, int whole, int count, __m128i tail_mask,
                    uint32_t *sums) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i s[4] = {_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
    int j = 0;
    for (; j < whole; j += 8) {
        const __m128i va = load(a + j);
        _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) s[k] =
            _mm_add_epi32(s[k], _mm_madd_epi16(absdiff(va, b + k + j), ones));
    }
    if (j < count) {
        const __m128i va = load(a + j);
        _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) s[k] =
            _mm_add_epi32(s[k], _mm_madd_epi16(_mm_and_si128(absdiff(va, b + k + j), tail_mask), ones));
    }
    _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) sums[k] = hsum(s[k]);
}

}  // namespace

// Four offsets a pass, and the one to three left over in one more pass.
void tile_sad_sse2(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums) {
    const int whole = count & ~7;
    const __m128i tail_mask = lane_mask(count - whole > 0 ? count - whole : 8);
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

// Eight differences a step, the scalar form's arithmetic lane by lane; the
// results lie within int16, so the saturating pack only narrows them.
void tile_signal_sse2(const uint32_t *c, int count, int shift, int16_t *out) {
    const uint32_t bias = uint32_t(1) << 30;
    const __m128i add = _mm_set1_epi32(static_cast<int32_t>(bias + ((uint32_t(1) << shift) >> 1)));
    const __m128i sub = _mm_set1_epi32(static_cast<int32_t>(bias >> shift));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    auto lanes = [&](const uint32_t *q) {
        const __m128i d = _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(q + 2)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i *>(q)));
        return _mm_sub_epi32(_mm_srl_epi32(_mm_add_epi32(d, add), sh), sub);
    };
    int i = 0;
    for (; i + 8 <= count; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i),
                         _mm_packs_epi32(lanes(c + i), lanes(c + i + 4)));
    tile_signal_scalar(c + i, count - i, shift, out + i);
}

}  // namespace ostrel_pipeline

namespace ostrel_pipeline {

// Four entries a step against their neighbours (signed comparisons: every
// sum is below 2^31), their four bits from the sign mask; the last entries
// as the scalar form takes them.
void tile_minima_sse2(const uint32_t *sums, int n, uint64_t *masks) {
    for (int w = 0; w < (n + 63) / 64; ++w) masks[w] = 0;
    int o = 0;
    for (; o + 4 <= n; o += 4) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sums + o));
        const __m128i l = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sums + o - 1));
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i *>(sums + o + 1));
        const __m128i higher = _mm_or_si128(_mm_cmpgt_epi32(s, l), _mm_cmpgt_epi32(s, r));
        const uint64_t bits = static_cast<uint32_t>(~_mm_movemask_ps(_mm_castsi128_ps(higher)) & 15);
        masks[o / 64] |= bits << (o % 64);
    }
    for (; o < n; ++o)
        if (sums[o] <= sums[o - 1] && sums[o] <= sums[o + 1]) masks[o / 64] |= uint64_t(1) << (o % 64);
}

// Two models a vector, the scalar form's operations lane by lane in the same
// order. An observation out of reach adds +0 (the comparison's mask), which
// leaves a sum of positive terms as it was: no branch on it.
void fit_score_sse2(const MotionModel *models, int nh, const FitColumns &obs, int step, double *scores) {
    const __m128d one = _mm_set1_pd(1.0);
    int h = 0;
    for (; h + 2 <= nh; h += 2) {
        const MotionModel &m0 = models[h], &m1 = models[h + 1];
        const __m128d t[2] = {_mm_set_pd(m1.t[0], m0.t[0]), _mm_set_pd(m1.t[1], m0.t[1])};
        const __m128d a = _mm_set_pd(m1.a, m0.a), b = _mm_set_pd(m1.b, m0.b);
        __m128d s = _mm_setzero_pd();
        for (int32_t k = 0; k < obs.n; k += step) {
            __m128d e = _mm_sub_pd(_mm_set1_pd(obs.value[k]), t[obs.axis[k]]);
            e = _mm_sub_pd(e, _mm_mul_pd(a, _mm_set1_pd(obs.ex[k])));
            e = _mm_sub_pd(e, _mm_mul_pd(b, _mm_set1_pd(obs.ey[k])));
            const __m128d u = _mm_mul_pd(_mm_mul_pd(e, e), _mm_set1_pd(obs.inv_tol2[k]));
            const __m128d term = _mm_mul_pd(_mm_set1_pd(obs.vote[k]), _mm_sub_pd(one, u));
            s = _mm_add_pd(s, _mm_and_pd(_mm_cmplt_pd(u, one), term));
        }
        _mm_storeu_pd(scores + h, s);
    }
    fit_score_scalar(models + h, nh - h, obs, step, scores + h);
}

}  // namespace ostrel_pipeline
