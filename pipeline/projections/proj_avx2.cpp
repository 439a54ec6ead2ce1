// AVX2 forms of the projection kernels: 32-byte blocks, four image rows at a
// time. For even factors the pair sums come from one multiply-add of the
// bytes by +1 (at most 510 per pair), and the row sums from the same pair
// sums in 16-bit lanes: per row a lane gathers one pair of every block, at
// most 510 * 128 = 65280 for rows of up to 4096 bytes; wider rows take the
// sum-of-absolute-differences route.
#include <immintrin.h>

#include "proj_kernels.h"

namespace ostrel_pipeline {
namespace {

constexpr int kPairRowSumWidth = 4096;

inline __m256i load(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

inline void add_to(uint16_t *acc, __m256i v) {
    __m256i *q = reinterpret_cast<__m256i *>(acc);
    _mm256_storeu_si256(q, _mm256_add_epi16(_mm256_loadu_si256(q), v));
}

inline uint32_t hsum64(__m256i v) {
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
}

inline uint32_t hsum16(__m256i v) {
    const __m256i w = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)),
                                       _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)));
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

template <int R>
inline void columns_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc,
                         uint32_t *rowsum) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i even = _mm256_set1_epi16(0x00FF);
    __m256i s[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s[i] = zero;
    for (int x = 0; x < width; x += 32) {
        __m256i e = zero, o = zero;
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
            const __m256i a = load(p + i * stride + x);
            s[i] = _mm256_add_epi64(s[i], _mm256_sad_epu8(a, zero));
            e = _mm256_add_epi16(e, _mm256_and_si256(a, even));
            o = _mm256_add_epi16(o, _mm256_srli_epi16(a, 8));
        }
        add_to(acc + x, e);
        add_to(acc + x + 16, o);
    }
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += hsum64(s[i]);
}

// Narrow: row sums from the pair sums in 16-bit lanes (width <= 4096).
template <int R, bool Narrow>
inline void pairs_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i s[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s[i] = zero;
    for (int x = 0; x < width; x += 32) {
        __m256i t = zero;
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
            const __m256i a = load(p + i * stride + x);
            const __m256i m = _mm256_maddubs_epi16(a, ones);
            s[i] = Narrow ? _mm256_add_epi16(s[i], m) : _mm256_add_epi64(s[i], _mm256_sad_epu8(a, zero));
            t = _mm256_add_epi16(t, m);
        }
        add_to(acc + x / 2, t);
    }
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += Narrow ? hsum16(s[i]) : hsum64(s[i]);
}

template <bool Narrow>
void pairs(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) pairs_rows<4, Narrow>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) pairs_rows<1, Narrow>(p + r * stride, stride, width, acc, rowsum + r);
}

}  // namespace

void proj_columns_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) columns_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) columns_rows<1>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_pairs_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                     uint32_t *rowsum) {
    if (width <= kPairRowSumWidth)
        pairs<true>(p, stride, n, width, acc, rowsum);
    else
        pairs<false>(p, stride, n, width, acc, rowsum);
}

uint64_t proj_read_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        int x = 0;
        for (; x + 128 <= width; x += 128) {
            a = _mm256_or_si256(a, load(row + x));
            b = _mm256_or_si256(b, load(row + x + 32));
            c = _mm256_or_si256(c, load(row + x + 64));
            d = _mm256_or_si256(d, load(row + x + 96));
        }
        for (; x < width; x += 32) a = _mm256_or_si256(a, load(row + x));
    }
    const __m256i v = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    const __m128i s = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(s)) |
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

}  // namespace ostrel_pipeline
