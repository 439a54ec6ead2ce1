// SSE2 forms of the projection kernels: 16-byte blocks, four image rows at a
// time (one 16-bit column update per four rows). Row sums come from the
// sum-of-absolute-differences instruction against zero.
#include <emmintrin.h>

#include "proj_kernels.h"

namespace ostrel_pipeline {
namespace {

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); }

// Asks for the same bytes of the row `rows` further down: the next call's
// rows, which the hardware prefetchers, following four short row streams at
// once, would fetch late. Integer arithmetic on the address, since it may lie
// past the plane (a prefetch never faults).
inline void prefetch_below(const uint8_t *p, ptrdiff_t stride, int rows) {
    _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<uintptr_t>(p) +
                                                static_cast<uintptr_t>(stride * rows)),
                 _MM_HINT_T0);
}

inline void add_to(uint16_t *acc, __m128i v) {
    __m128i *q = reinterpret_cast<__m128i *>(acc);
    _mm_storeu_si128(q, _mm_add_epi16(_mm_loadu_si128(q), v));
}

// The two 64-bit lanes of a sum-of-absolute-differences total.
inline uint32_t hsum64(__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)));
}

// R rows from p: even bytes of each block to its first 8 slots, odd ones to
// the last 8.
template <int R>
inline void columns_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i even = _mm_set1_epi16(0x00FF);
    __m128i s[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s[i] = zero;
    for (int x = 0; x < width; x += 16) {
        __m128i e = zero, o = zero;
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
            prefetch_below(p + i * stride + x, stride, R);
            const __m128i a = load(p + i * stride + x);
            s[i] = _mm_add_epi64(s[i], _mm_sad_epu8(a, zero));
            e = _mm_add_epi16(e, _mm_and_si128(a, even));
            o = _mm_add_epi16(o, _mm_srli_epi16(a, 8));
        }
        add_to(acc + x, e);
        add_to(acc + x + 8, o);
    }
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += hsum64(s[i]);
}

// R rows from p: the sums of adjacent byte pairs, natural order.
template <int R>
inline void pairs_rows(const uint8_t *p, ptrdiff_t stride, int width, uint16_t *acc, uint32_t *rowsum) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i even = _mm_set1_epi16(0x00FF);
    __m128i s[R];
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) s[i] = zero;
    for (int x = 0; x < width; x += 16) {
        __m128i t = zero;
        _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) {
            prefetch_below(p + i * stride + x, stride, R);
            const __m128i a = load(p + i * stride + x);
            s[i] = _mm_add_epi64(s[i], _mm_sad_epu8(a, zero));
            t = _mm_add_epi16(t, _mm_add_epi16(_mm_and_si128(a, even), _mm_srli_epi16(a, 8)));
        }
        add_to(acc + x / 2, t);
    }
    _Pragma("GCC unroll 4") for (int i = 0; i < R; ++i) rowsum[i] += hsum64(s[i]);
}

}  // namespace

void proj_columns_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) columns_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) columns_rows<1>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_pairs_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum) {
    int r = 0;
    for (; r + 4 <= n; r += 4) pairs_rows<4>(p + r * stride, stride, width, acc, rowsum + r);
    for (; r < n; ++r) pairs_rows<1>(p + r * stride, stride, width, acc, rowsum + r);
}

void proj_spans_sse2(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count) {
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const uint8_t *q = p + r * stride;
        for (int k = 0; k < count; ++k) {
            const ProjSpan &s = spans[k];
            if (s.pairs)
                pairs_rows<4>(q + s.x, stride, s.width, s.acc, s.rowsum + r);
            else
                columns_rows<4>(q + s.x, stride, s.width, s.acc, s.rowsum + r);
        }
    }
    for (int k = 0; k < count; ++k) {
        const ProjSpan &s = spans[k];
        if (s.pairs)
            for (int i = r; i < n; i += 1)
                pairs_rows<1>(p + i * stride + s.x, stride, s.width, s.acc, s.rowsum + i);
        else
            for (int i = r; i < n; ++i)
                columns_rows<1>(p + i * stride + s.x, stride, s.width, s.acc, s.rowsum + i);
    }
}

void proj_flush_sse2(uint16_t *acc16, uint32_t *acc32, int count) {
    const __m128i zero = _mm_setzero_si128();
    for (int k = 0; k < count; k += 8) {
        __m128i *q16 = reinterpret_cast<__m128i *>(acc16 + k);
        __m128i *q32 = reinterpret_cast<__m128i *>(acc32 + k);
        const __m128i v = _mm_loadu_si128(q16);
        _mm_storeu_si128(q32, _mm_add_epi32(_mm_loadu_si128(q32), _mm_unpacklo_epi16(v, zero)));
        _mm_storeu_si128(q32 + 1, _mm_add_epi32(_mm_loadu_si128(q32 + 1), _mm_unpackhi_epi16(v, zero)));
        _mm_storeu_si128(q16, zero);
    }
}

// Each block of 16 columns holds its even columns in its first 8 slots and
// its odd ones in the last 8: interleaved back into natural order, and added
// to each other for the pairs.
void proj_flush_pairs_sse2(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width) {
    const __m128i zero = _mm_setzero_si128();
    for (int x = 0; x < width; x += 16) {
        __m128i *q16 = reinterpret_cast<__m128i *>(acc16 + x);
        __m128i *c = reinterpret_cast<__m128i *>(cols32 + x);
        __m128i *p = reinterpret_cast<__m128i *>(pairs32 + x / 2);
        const __m128i e = _mm_loadu_si128(q16), o = _mm_loadu_si128(q16 + 1);
        const __m128i n0 = _mm_unpacklo_epi16(e, o), n1 = _mm_unpackhi_epi16(e, o);
        _mm_storeu_si128(c, _mm_add_epi32(_mm_loadu_si128(c), _mm_unpacklo_epi16(n0, zero)));
        _mm_storeu_si128(c + 1, _mm_add_epi32(_mm_loadu_si128(c + 1), _mm_unpackhi_epi16(n0, zero)));
        _mm_storeu_si128(c + 2, _mm_add_epi32(_mm_loadu_si128(c + 2), _mm_unpacklo_epi16(n1, zero)));
        _mm_storeu_si128(c + 3, _mm_add_epi32(_mm_loadu_si128(c + 3), _mm_unpackhi_epi16(n1, zero)));
        const __m128i lo = _mm_add_epi32(_mm_unpacklo_epi16(e, zero), _mm_unpacklo_epi16(o, zero));
        const __m128i hi = _mm_add_epi32(_mm_unpackhi_epi16(e, zero), _mm_unpackhi_epi16(o, zero));
        _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), lo));
        _mm_storeu_si128(p + 1, _mm_add_epi32(_mm_loadu_si128(p + 1), hi));
        _mm_storeu_si128(q16, zero);
        _mm_storeu_si128(q16 + 1, zero);
    }
}

uint64_t proj_read_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width) {
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        int x = 0;
        for (; x + 64 <= width; x += 64) {
            a = _mm_or_si128(a, load(row + x));
            b = _mm_or_si128(b, load(row + x + 16));
            c = _mm_or_si128(c, load(row + x + 32));
            d = _mm_or_si128(d, load(row + x + 48));
        }
        for (; x < width; x += 16) a = _mm_or_si128(a, load(row + x));
    }
    const __m128i v = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    return static_cast<uint64_t>(_mm_cvtsi128_si64(v)) |
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

}  // namespace ostrel_pipeline
