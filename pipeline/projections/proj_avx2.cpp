// AVX2 forms of the projection kernels: 32-byte blocks, four image rows at a
// time. For even factors the pair sums come from one multiply-add of the
// bytes by +1 (at most 510 per pair), and the row sums from the same pair
// sums: the two rows of a pair lie in one entry, so they share one row sum
// (see pairs_rows).
#include <immintrin.h>

#include "proj_kernels.h"

namespace ostrel_pipeline {
namespace {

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

inline uint32_t hsum32(__m256i w) {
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

// R rows from p, R even: the pair sums of each row pair (both rows lie in
// one entry) go to one 16-bit row accumulator, at most 1020 per lane and
// block; every kChunk bytes it is widened into 32-bit lanes while its lanes
// are still below 2^15, so that the signed multiply-add by 1 is exact.
constexpr int kChunk = 1024;  // 32 blocks: 32 * 1020 = 32640

template <int R>
inline void pairs_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    const __m256i ones8 = _mm256_set1_epi8(1);
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256i s32[R / 2];
    _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) s32[k] = _mm256_setzero_si256();
    for (int x0 = 0; x0 < width; x0 += kChunk) {
        const int end = width - x0 < kChunk ? width : x0 + kChunk;
        __m256i s16[R / 2];
        _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) s16[k] = _mm256_setzero_si256();
        for (int x = x0; x < end; x += 32) {
            __m256i t = _mm256_setzero_si256();
            _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) {
                const __m256i m0 = _mm256_maddubs_epi16(load(p + (2 * k) * stride + x), ones8);
                const __m256i m1 = _mm256_maddubs_epi16(load(p + (2 * k + 1) * stride + x), ones8);
                const __m256i pair = _mm256_add_epi16(m0, m1);
                s16[k] = _mm256_add_epi16(s16[k], pair);
                t = _mm256_add_epi16(t, pair);
            }
            add_to(acc + x / 2, t);
        }
        _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k)
            s32[k] = _mm256_add_epi32(s32[k], _mm256_madd_epi16(s16[k], ones16));
    }
    _Pragma("GCC unroll 4") for (int k = 0; k < R / 2; ++k) rowsum[2 * k] += hsum32(s32[k]);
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
    int r = 0;
    for (; r + 4 <= n; r += 4) pairs_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; r += 2) pairs_rows<2>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_flush_avx2(uint16_t *acc16, uint32_t *acc32, int count) {
    for (int k = 0; k < count; k += 16) {
        __m256i *q16 = reinterpret_cast<__m256i *>(acc16 + k);
        __m256i *q32 = reinterpret_cast<__m256i *>(acc32 + k);
        const __m256i v = _mm256_loadu_si256(q16);
        const __m256i lo = _mm256_cvtepu16_epi32(_mm256_castsi256_si128(v));
        const __m256i hi = _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1));
        _mm256_storeu_si256(q32, _mm256_add_epi32(_mm256_loadu_si256(q32), lo));
        _mm256_storeu_si256(q32 + 1, _mm256_add_epi32(_mm256_loadu_si256(q32 + 1), hi));
        _mm256_storeu_si256(q16, _mm256_setzero_si256());
    }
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
