// SSE2 form of the shift search's inner loop: four entries per vector, four
// candidate offsets per pass so that each vector of `a` is loaded once for
// four comparisons. Compiled with -msse2 (the x86-64 baseline).
#include <emmintrin.h>

#include "dis/dis_sad_kernels.h"

namespace OSTREL_CPU_NAMESPACE {
namespace {

// |d| of wrapping signed lanes: (d ^ m) - m with m = d >> 31 (arithmetic);
// INT32_MIN maps to itself, as in the scalar form.
inline __m128i abs_epi32(__m128i d) {
    const __m128i m = _mm_srai_epi32(d, 31);
    return _mm_sub_epi32(_mm_xor_si128(d, m), m);
}

inline __m128i absdiff(__m128i a, const int32_t *b) {
    return abs_epi32(_mm_sub_epi32(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(b))));
}

inline uint32_t hsum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

}  // namespace

void dis_sad_kernel_sse2(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums) {
    uint32_t o = 0;
    for (; o + 4 <= noffs; o += 4) {
        __m128i s0 = _mm_setzero_si128(), s1 = s0, s2 = s0, s3 = s0;
        const int32_t *bo = b + o;
        for (uint32_t j = 0; j < count; j += 4) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + j));
            s0 = _mm_add_epi32(s0, absdiff(va, bo + j));
            s1 = _mm_add_epi32(s1, absdiff(va, bo + j + 1));
            s2 = _mm_add_epi32(s2, absdiff(va, bo + j + 2));
            s3 = _mm_add_epi32(s3, absdiff(va, bo + j + 3));
        }
        sums[o] = hsum(s0);
        sums[o + 1] = hsum(s1);
        sums[o + 2] = hsum(s2);
        sums[o + 3] = hsum(s3);
    }
    for (; o < noffs; ++o) {
        __m128i s = _mm_setzero_si128();
        const int32_t *bo = b + o;
        for (uint32_t j = 0; j < count; j += 4) {
            const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + j));
            s = _mm_add_epi32(s, absdiff(va, bo + j));
        }
        sums[o] = hsum(s);
    }
}

}  // namespace OSTREL_CPU_NAMESPACE
