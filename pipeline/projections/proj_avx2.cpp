// AVX2 forms of the projection kernels: 32-byte blocks, four image rows at a
// time. For even factors the pair sums come from one multiply-add of the
// bytes by +1 (at most 510 per pair), and the row sums from the same pair
// sums: the two rows of a pair lie in one entry, so they share one row sum
// (see pairs_rows).
#include <immintrin.h>

#include "proj_kernels.h"

namespace ostrel_pipeline {
namespace {

inline __m256i load(const uint8_t *p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p)); }

// Asks for the same bytes of the row `rows` further down: the next call's
// rows, which the hardware prefetchers, following four short row streams at
// once, would fetch late. Integer arithmetic on the address, since it may lie
// past the plane (a prefetch never faults).
inline void prefetch_below(const uint8_t *p, ptrdiff_t stride, int rows) {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) +
                                                static_cast<uintptr_t>(stride * rows)),
                 _MM_HINT_T0);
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

// rowsum[0 .. 3] += v, one vector for four rows' sums.
inline void add_rows(uint32_t *rowsum, __m128i v) {
    __m128i *q = reinterpret_cast<__m128i *>(rowsum);
    _mm_storeu_si128(q, _mm_add_epi32(_mm_loadu_si128(q), v));
}

// The totals of four rows' sum-of-absolute-differences lanes (each below
// 2^32), as four 32-bit lanes: the rows' lanes interleaved, then the halves
// added.
inline __m128i hsum64x4(const __m256i *s) {
    const __m256i t01 = _mm256_or_si256(s[0], _mm256_slli_epi64(s[1], 32));
    const __m256i t23 = _mm256_or_si256(s[2], _mm256_slli_epi64(s[3], 32));
    const __m256i u = _mm256_add_epi32(_mm256_unpacklo_epi64(t01, t23), _mm256_unpackhi_epi64(t01, t23));
    return _mm_add_epi32(_mm256_castsi256_si128(u), _mm256_extracti128_si256(u, 1));
}

// The totals of two row pairs' 32-bit lanes as (a, 0, b, 0): the pair's total
// goes to its first row.
inline __m128i hsum32x2(__m256i a, __m256i b) {
    const __m256i t = _mm256_hadd_epi32(a, b);
    const __m128i u = _mm_add_epi32(_mm256_castsi256_si128(t), _mm256_extracti128_si256(t, 1));
    return _mm_unpacklo_epi32(_mm_hadd_epi32(u, u), _mm_setzero_si128());
}

// One 32-byte block of R rows into the columns' accumulators: the even
// bytes of the block to its first 16 slots, the odd ones to the last 16. The
// odd bytes come from a shift; the even ones from the plain 16-bit sum of the
// rows' words w = E + 256 * O (modulo 2^16, and E < 2^16), as w - (O << 8).
template <int R>
inline void columns_block(const uint8_t *p, ptrdiff_t stride, int x, uint16_t *acc, __m256i *s) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i w = zero, o = zero;
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
        const __m256i a = load(p + i * stride + x);
        s[i] = _mm256_add_epi64(s[i], _mm256_sad_epu8(a, zero));
        w = _mm256_add_epi16(w, a);
        o = _mm256_add_epi16(o, _mm256_srli_epi16(a, 8));
    }
    add_to(acc + x, _mm256_sub_epi16(w, _mm256_slli_epi16(o, 8)));
    add_to(acc + x + 16, o);
}

// R rows from p; two blocks per step, one prefetch per cache line and row.
template <int R>
inline void columns_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    __m256i s[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s[i] = _mm256_setzero_si256();
    int x = 0;
    for (; x + 64 <= width; x += 64) {
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) prefetch_below(p + i * stride + x, stride, R);
        columns_block<R>(p, stride, x, acc, s);
        columns_block<R>(p, stride, x + 32, acc, s);
    }
    if (x < width) columns_block<R>(p, stride, x, acc, s);
    if (R == 4) {
        add_rows(rowsum, hsum64x4(s));
    } else {
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += hsum64(s[i]);
    }
}

// Pair sums of one 32-byte block of two rows of the same entry.
inline __m256i pair_block(const uint8_t *r0, const uint8_t *r1) {
    const __m256i ones8 = _mm256_set1_epi8(1);
    return _mm256_add_epi16(_mm256_maddubs_epi16(load(r0), ones8), _mm256_maddubs_epi16(load(r1), ones8));
}

// Two row pairs from p (rows p0, p1 and p2, p3): the pair sums of each row
// pair (both rows lie in one entry) go to one 16-bit row accumulator, at most
// 1020 per lane and block; every kChunk bytes it is widened into 32-bit lanes
// while its lanes are still below 2^15, so that the signed multiply-add by 1
// is exact. Two blocks per step: one prefetch per cache line and row.
constexpr int kChunk = 1024;  // 32 blocks: 32 * 1020 = 32640

inline void pairs_rows4(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    const __m256i ones16 = _mm256_set1_epi16(1);
    const uint8_t *p0 = p, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
    __m256i w01 = _mm256_setzero_si256(), w23 = w01;
    uint16_t *q = acc;
    for (int x = 0; x < width;) {
        const int end = width - x < kChunk ? width : x + kChunk;
        __m256i s01 = _mm256_setzero_si256(), s23 = s01;
        for (; x + 64 <= end; x += 64, q += 32) {
            prefetch_below(p0 + x, stride, 4);
            prefetch_below(p1 + x, stride, 4);
            prefetch_below(p2 + x, stride, 4);
            prefetch_below(p3 + x, stride, 4);
            const __m256i a01 = pair_block(p0 + x, p1 + x), a23 = pair_block(p2 + x, p3 + x);
            const __m256i b01 = pair_block(p0 + x + 32, p1 + x + 32);
            const __m256i b23 = pair_block(p2 + x + 32, p3 + x + 32);
            s01 = _mm256_add_epi16(s01, _mm256_add_epi16(a01, b01));
            s23 = _mm256_add_epi16(s23, _mm256_add_epi16(a23, b23));
            add_to(q, _mm256_add_epi16(a01, a23));
            add_to(q + 16, _mm256_add_epi16(b01, b23));
        }
        for (; x < end; x += 32, q += 16) {
            const __m256i a01 = pair_block(p0 + x, p1 + x), a23 = pair_block(p2 + x, p3 + x);
            s01 = _mm256_add_epi16(s01, a01);
            s23 = _mm256_add_epi16(s23, a23);
            add_to(q, _mm256_add_epi16(a01, a23));
        }
        w01 = _mm256_add_epi32(w01, _mm256_madd_epi16(s01, ones16));
        w23 = _mm256_add_epi32(w23, _mm256_madd_epi16(s23, ones16));
    }
    add_rows(rowsum, hsum32x2(w01, w23));
}

// The last row pair of a call when n is not a multiple of four.
inline void pairs_rows2(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    const __m256i ones16 = _mm256_set1_epi16(1);
    __m256i w = _mm256_setzero_si256();
    for (int x = 0; x < width;) {
        const int end = width - x < kChunk ? width : x + kChunk;
        __m256i s = _mm256_setzero_si256();
        for (; x < end; x += 32) {
            const __m256i a = pair_block(p + x, p + stride + x);
            s = _mm256_add_epi16(s, a);
            add_to(acc + x / 2, a);
        }
        w = _mm256_add_epi32(w, _mm256_madd_epi16(s, ones16));
    }
    rowsum[0] += hsum32(w);
}

}  // namespace

void proj_columns_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) columns_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) columns_rows<1>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_pairs_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) pairs_rows4(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; r += 2) pairs_rows2(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_spans_avx2(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count) {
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

// Each block of 32 columns holds its even columns in its first 16 slots and
// its odd ones in the last 16. Interleaving works within 128-bit halves: the
// low half of the interleaved low words is columns 0-7, its high half
// columns 16-23, and likewise 8-15 and 24-31 from the high words.
void proj_flush_pairs_avx2(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width) {
    const __m256i zero = _mm256_setzero_si256();
    for (int x = 0; x < width; x += 32) {
        __m256i *q16 = reinterpret_cast<__m256i *>(acc16 + x);
        __m256i *c = reinterpret_cast<__m256i *>(cols32 + x);
        __m256i *p = reinterpret_cast<__m256i *>(pairs32 + x / 2);
        const __m256i e = _mm256_loadu_si256(q16), o = _mm256_loadu_si256(q16 + 1);
        const __m256i lo = _mm256_unpacklo_epi16(e, o), hi = _mm256_unpackhi_epi16(e, o);
        const __m256i n[4] = {_mm256_cvtepu16_epi32(_mm256_castsi256_si128(lo)),
                              _mm256_cvtepu16_epi32(_mm256_castsi256_si128(hi)),
                              _mm256_cvtepu16_epi32(_mm256_extracti128_si256(lo, 1)),
                              _mm256_cvtepu16_epi32(_mm256_extracti128_si256(hi, 1))};
        for (int k = 0; k < 4; ++k)
            _mm256_storeu_si256(c + k, _mm256_add_epi32(_mm256_loadu_si256(c + k), n[k]));
        const __m256i p0 = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(e)),
                                            _mm256_cvtepu16_epi32(_mm256_castsi256_si128(o)));
        const __m256i p1 = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(e, 1)),
                                            _mm256_cvtepu16_epi32(_mm256_extracti128_si256(o, 1)));
        _mm256_storeu_si256(p, _mm256_add_epi32(_mm256_loadu_si256(p), p0));
        _mm256_storeu_si256(p + 1, _mm256_add_epi32(_mm256_loadu_si256(p + 1), p1));
        _mm256_storeu_si256(q16, zero);
        _mm256_storeu_si256(q16 + 1, zero);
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
