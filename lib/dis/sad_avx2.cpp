// AVX2 form of the shift search's inner loop: eight entries per vector,
// eight candidate offsets per pass so that each vector of `a` is loaded once
// for eight comparisons. Compiled with -mavx2; called only after the
// dispatcher has checked the CPU and the OS. This file includes nothing with
// inline definitions shared with other files (see dis_sad_kernels.h).
#include <immintrin.h>

#include "dis/dis_sad_kernels.h"

namespace OSTREL_CPU_NAMESPACE {
namespace {

// _mm256_abs_epi32 maps INT32_MIN to itself, as the scalar form does.
inline __m256i absdiff(__m256i a, const int32_t *b) {
    return _mm256_abs_epi32(_mm256_sub_epi32(a, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b))));
}

inline uint32_t hsum(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

}  // namespace

void dis_sad_kernel_avx2(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums) {
    uint32_t o = 0;
    for (; o + 8 <= noffs; o += 8) {
        __m256i s0 = _mm256_setzero_si256(), s1 = s0, s2 = s0, s3 = s0;
        __m256i s4 = s0, s5 = s0, s6 = s0, s7 = s0;
        const int32_t *bo = b + o;
        for (uint32_t j = 0; j < count; j += 8) {
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + j));
            const int32_t *bj = bo + j;
            s0 = _mm256_add_epi32(s0, absdiff(va, bj));
            s1 = _mm256_add_epi32(s1, absdiff(va, bj + 1));
            s2 = _mm256_add_epi32(s2, absdiff(va, bj + 2));
            s3 = _mm256_add_epi32(s3, absdiff(va, bj + 3));
            s4 = _mm256_add_epi32(s4, absdiff(va, bj + 4));
            s5 = _mm256_add_epi32(s5, absdiff(va, bj + 5));
            s6 = _mm256_add_epi32(s6, absdiff(va, bj + 6));
            s7 = _mm256_add_epi32(s7, absdiff(va, bj + 7));
        }
        sums[o] = hsum(s0);
        sums[o + 1] = hsum(s1);
        sums[o + 2] = hsum(s2);
        sums[o + 3] = hsum(s3);
        sums[o + 4] = hsum(s4);
        sums[o + 5] = hsum(s5);
        sums[o + 6] = hsum(s6);
        sums[o + 7] = hsum(s7);
    }
    for (; o < noffs; ++o) {
        __m256i s = _mm256_setzero_si256();
        const int32_t *bo = b + o;
        for (uint32_t j = 0; j < count; j += 8) {
            const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a + j));
            s = _mm256_add_epi32(s, absdiff(va, bo + j));
        }
        sums[o] = hsum(s);
    }
}

}  // namespace OSTREL_CPU_NAMESPACE
