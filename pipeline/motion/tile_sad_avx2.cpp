// AVX2 form of the tile search: sixteen differences per vector, four
// offsets per pass so that each vector of `a` is loaded once for four
// comparisons; pairs of differences widen into 32-bit lanes by one
// multiply-add with ones. The last block's lanes past `count` are masked.
// Compiled with -mavx2; called only after the dispatcher has checked the CPU
// and the OS.
#include <immintrin.h>

#include "motion_internal.h"
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

inline __m256i load(const int16_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

inline __m256i absdiff(__m256i a, const int16_t *b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, load(b))); }

inline uint32_t hsum(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

// Four sums in one vector's low lanes (s0 .. s3 in lanes 0 .. 3).
inline __m128i hsum4(__m256i s0, __m256i s1, __m256i s2, __m256i s3) {
    const __m256i a = _mm256_hadd_epi32(s0, s1), b = _mm256_hadd_epi32(s2, s3);
    const __m256i c = _mm256_hadd_epi32(a, b);
    return _mm_add_epi32(_mm256_castsi256_si128(c), _mm256_extracti128_si256(c, 1));
}

// Lanes 0 .. n-1 set, n in 1 .. 16.
inline __m256i lane_mask(int n) {
    alignas(32) static const int16_t kOnes[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,
                                                  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(kOnes + 16 - n));
}

// K offsets at once (K <= 4): each vector of `a` loaded once for all of
// them, the last block's lanes past `count` masked.
template <int K>
inline void offsets(const int16_t *a, const int16_t *b, int whole, int count, __m256i tail_mask,
                    uint32_t *sums) {
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i s[4] = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                    _mm256_setzero_si256()};
    int j = 0;
    for (; j < whole; j += 16) {
        const __m256i va = load(a + j);
        _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) s[k] =
            _mm256_add_epi32(s[k], _mm256_madd_epi16(absdiff(va, b + k + j), ones));
    }
    if (j < count) {
        const __m256i va = load(a + j);
        _Pragma("GCC unroll 4") for (int k = 0; k < K; ++k) s[k] =
            _mm256_add_epi32(s[k],
                             _mm256_madd_epi16(_mm256_and_si256(absdiff(va, b + k + j), tail_mask), ones));
    }
    if (K == 4) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sums), hsum4(s[0], s[1], s[2], s[3]));
    } else if (K == 1) {
        sums[0] = hsum(s[0]);
    } else {
        alignas(16) uint32_t four[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(four), hsum4(s[0], s[1], s[2], s[3]));
        for (int k = 0; k < K; ++k) sums[k] = four[k];
    }
}

}  // namespace

// Four offsets a pass, and the one to three left over in one more pass.
void tile_sad_avx2(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums) {
    const int whole = count & ~15;
    const __m256i tail_mask = lane_mask(count - whole > 0 ? count - whole : 16);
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

// Sixteen differences a step, the scalar form's arithmetic lane by lane; the
// pack works within 128-bit halves, and one permutation puts its quarters
// back in order. The results lie within int16, so the pack only narrows.
void tile_signal_avx2(const uint32_t *c, int count, int shift, int16_t *out) {
    const uint32_t bias = uint32_t(1) << 30;
    const __m256i add = _mm256_set1_epi32(static_cast<int32_t>(bias + ((uint32_t(1) << shift) >> 1)));
    const __m256i sub = _mm256_set1_epi32(static_cast<int32_t>(bias >> shift));
    const __m128i sh = _mm_cvtsi32_si128(shift);
    auto lanes = [&](const uint32_t *q) {
        const __m256i d = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(q + 2)),
                                           _mm256_loadu_si256(reinterpret_cast<const __m256i *>(q)));
        return _mm256_sub_epi32(_mm256_srl_epi32(_mm256_add_epi32(d, add), sh), sub);
    };
    int i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i v = _mm256_packs_epi32(lanes(c + i), lanes(c + i + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + i), _mm256_permute4x64_epi64(v, 0xD8));
    }
    tile_signal_scalar(c + i, count - i, shift, out + i);
}

}  // namespace ostrel_pipeline

namespace ostrel_pipeline {

// Eight entries a step against their neighbours (signed comparisons: every
// sum is below 2^31), their eight bits from the sign mask; the last entries
// as the scalar form takes them.
void tile_minima_avx2(const uint32_t *sums, int n, uint64_t *masks) {
    for (int w = 0; w < (n + 63) / 64; ++w) masks[w] = 0;
    int o = 0;
    for (; o + 8 <= n; o += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums + o));
        const __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums + o - 1));
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(sums + o + 1));
        const __m256i higher = _mm256_or_si256(_mm256_cmpgt_epi32(s, l), _mm256_cmpgt_epi32(s, r));
        const uint64_t bits = static_cast<uint32_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(higher)) & 255);
        masks[o / 64] |= bits << (o % 64);
    }
    for (; o < n; ++o)
        if (sums[o] <= sums[o - 1] && sums[o] <= sums[o + 1]) masks[o / 64] |= uint64_t(1) << (o % 64);
}

// Four models a vector, the scalar form's operations lane by lane in the
// same order (no fused multiply-add). An observation out of reach adds +0
// (the comparison's mask), which leaves a sum of positive terms as it was.
void fit_score_avx2(const MotionModel *models, int nh, const FitColumns &obs, int step, double *scores) {
    const __m256d one = _mm256_set1_pd(1.0);
    int h = 0;
    for (; h + 4 <= nh; h += 4) {
        const MotionModel *m = models + h;
        const __m256d t[2] = {_mm256_set_pd(m[3].t[0], m[2].t[0], m[1].t[0], m[0].t[0]),
                              _mm256_set_pd(m[3].t[1], m[2].t[1], m[1].t[1], m[0].t[1])};
        const __m256d a = _mm256_set_pd(m[3].a, m[2].a, m[1].a, m[0].a);
        const __m256d b = _mm256_set_pd(m[3].b, m[2].b, m[1].b, m[0].b);
        __m256d s = _mm256_setzero_pd();
        for (int32_t k = 0; k < obs.n; k += step) {
            __m256d e = _mm256_sub_pd(_mm256_set1_pd(obs.value[k]), t[obs.axis[k]]);
            e = _mm256_sub_pd(e, _mm256_mul_pd(a, _mm256_set1_pd(obs.ex[k])));
            e = _mm256_sub_pd(e, _mm256_mul_pd(b, _mm256_set1_pd(obs.ey[k])));
            const __m256d u = _mm256_mul_pd(_mm256_mul_pd(e, e), _mm256_set1_pd(obs.inv_tol2[k]));
            const __m256d term = _mm256_mul_pd(_mm256_set1_pd(obs.vote[k]), _mm256_sub_pd(one, u));
            s = _mm256_add_pd(s, _mm256_and_pd(_mm256_cmp_pd(u, one, _CMP_LT_OQ), term));
        }
        _mm256_storeu_pd(scores + h, s);
    }
    fit_score_sse2(models + h, nh - h, obs, step, scores + h);
}

}  // namespace ostrel_pipeline
