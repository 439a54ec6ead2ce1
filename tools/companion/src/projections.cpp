// Row and column projections of an 8-bit luma plane.
//
// One pass over the binned area. Column sums build up in 16-bit accumulators,
// one per pixel column, four image rows at a time; every 256 rows (256 x 255
// still fits 16 bits) they are flushed into 32-bit ones. Row sums come from
// the sum-of-absolute-differences instruction against zero (x86) or pairwise
// widening adds (NEON). The vector kernels split each block of V bytes into
// its even and odd bytes with a mask and a shift, which keeps the widening off
// the shuffle unit; the accumulators of a block therefore hold the V/2 even
// columns first, then the V/2 odd ones, and the flush puts them back in order.
// Columns past the last whole block are summed by the plain loop in natural
// order.
#include "ostrel_companion/projections.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ostrel/dis.h"
#include "ostrel_companion/error.h"

#if !defined(OSTREL_FORCE_SCALAR) && (defined(__x86_64__) || defined(__i386__))
// At most one of the two kernel macros gets defined. With neither, just the scalar loops are built
// and simd_available accepts nothing but Scalar.
#define OSTREL_PROJ_X86 1
#include <immintrin.h>
#elif !defined(OSTREL_FORCE_SCALAR) && defined(__ARM_NEON)
#define OSTREL_PROJ_NEON 1
#include <arm_neon.h>
#endif

namespace ostrel_companion {
namespace {

// Largest projection the DIS takes, and the size the default factor aims at.
constexpr int kTargetLong = 960;
constexpr int kTargetShort = 540;
// Every window sum of the shift search stays below this.
constexpr uint64_t kWindowBound = uint64_t(1) << 29;
constexpr int kFlushRows = 256;

// Rounds up for positive operands: ceil_div(1921, 960) is (1921 + 959) / 960 = 3.
int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Vector width in bytes of a kernel (0: scalar, no blocks).
int block_bytes(Simd s) {
    // These widths must equal the column step of the block and pair kernels, because compute
    // derives from them how many columns the kernels cover and leaves the rest to the scalar
    // loops.
    switch (s) {
    case Simd::Avx2: return 32;
    case Simd::Sse2: return 16;
    case Simd::Neon: return 16;
    default: return 0;
    }
}

// Position of pixel column x in the accumulators of a kernel with blocks of
// V bytes covering the first nb*V columns.
inline size_t acc_index(int x, int V, int covered) {
    // With V = 16, column 20 has base 16 and k = 4, so it sits in slot 16 + 2 = 18; column 21 has
    // k = 5 and sits in slot 16 + 8 + 2 = 26. Columns from covered onwards were summed by the
    // plain loop and keep their own index.
    if (V == 0 || x >= covered) return static_cast<size_t>(x);
    int base = x - x % V;
    int k = x % V;
    return static_cast<size_t>(base + ((k & 1) ? V / 2 + k / 2 : k / 2));
}

// Plain loop over rows [r0, r0+n) for columns [x0, width): natural order.
void block_scalar(const uint8_t *p, ptrdiff_t stride, int n, int x0, int width,
                  uint16_t *acc, uint32_t *rowsum) {
    // Nothing here guards the 16-bit accumulators against wrapping; the caller must keep n within
    // one flush interval.
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        uint32_t s = 0;
        for (int x = x0; x < width; ++x) {
            s += row[x];
            acc[x] = static_cast<uint16_t>(acc[x] + row[x]);
        }
        // Added, not assigned: a vector kernel may already have stored the share of this row that
        // lies left of x0.
        rowsum[r] += s;
    }
}

// Pair mode (even bin factors): acc[k] sums columns 2k and 2k+1, natural
// order; x0 and width are even.
void pairs_scalar(const uint8_t *p, ptrdiff_t stride, int n, int x0, int width, uint16_t *acc,
                  uint32_t *rowsum) {
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        uint32_t s = 0;
        for (int x = x0; x < width; x += 2) {
            unsigned v = row[x] + row[x + 1];
            s += v;
            // Slot x / 2 is also where the vector pair kernels write, so their output and this
            // tail form one continuous run of pairs.
            acc[x / 2] = static_cast<uint16_t>(acc[x / 2] + v);
        }
        rowsum[r] += s;
    }
}

#if defined(OSTREL_PROJ_X86)

// SSE2 is part of x86-64: no run-time test needed.
void block_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                uint32_t *rowsum) {
    const __m128i zero = _mm_setzero_si128();
    // x86 is little-endian, so in each 16-bit lane the low byte is the even column and the high
    // byte the odd one. This mask keeps the even byte, and a right shift by 8 isolates the odd
    // one.
    const __m128i even = _mm_set1_epi16(0x00FF);
    int r = 0;
    // Taking four rows together means each accumulator is loaded and stored once per four rows. A
    // lane of the four-row sum reaches at most 4 x 255 = 1020 before it is added.
    for (; r + 4 <= n; r += 4) {
        const uint8_t *p0 = p + r * stride, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
        __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (int x = 0; x + 16 <= width; x += 16) {
            __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + x));
            __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + x));
            __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p2 + x));
            __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p3 + x));
            // Against zero, the instruction yields the plain sum of each group of eight bytes in a
            // 64-bit lane, so the row totals need no separate widening.
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(a0, zero));
            s1 = _mm_add_epi64(s1, _mm_sad_epu8(a1, zero));
            s2 = _mm_add_epi64(s2, _mm_sad_epu8(a2, zero));
            s3 = _mm_add_epi64(s3, _mm_sad_epu8(a3, zero));
            __m128i e = _mm_add_epi16(_mm_add_epi16(_mm_and_si128(a0, even), _mm_and_si128(a1, even)),
                                      _mm_add_epi16(_mm_and_si128(a2, even), _mm_and_si128(a3, even)));
            __m128i o = _mm_add_epi16(_mm_add_epi16(_mm_srli_epi16(a0, 8), _mm_srli_epi16(a1, 8)),
                                      _mm_add_epi16(_mm_srli_epi16(a2, 8), _mm_srli_epi16(a3, 8)));
            // Lane i of e belongs to column x + 2i and goes to slot x + i; the odd columns follow
            // eight slots later. acc_index relies on exactly this placement.
            __m128i *q = reinterpret_cast<__m128i *>(acc + x);
            _mm_storeu_si128(q, _mm_add_epi16(_mm_loadu_si128(q), e));
            __m128i *qo = reinterpret_cast<__m128i *>(acc + x + 8);
            _mm_storeu_si128(qo, _mm_add_epi16(_mm_loadu_si128(qo), o));
        }
        // The row total is split over two 64-bit lanes. Taking the low 32 bits of each loses
        // nothing while a row's byte sum stays below 2^32, which holds for rows of up to about
        // 16.8 million pixels.
        auto hsum = [](__m128i v) {
            return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) +
                   static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)));
        };
        rowsum[r] += hsum(s0);
        rowsum[r + 1] += hsum(s1);
        rowsum[r + 2] += hsum(s2);
        rowsum[r + 3] += hsum(s3);
    }
    // One to three rows remain when n is not a multiple of four. Both flush intervals are
    // multiples of four, so this happens just in the last, shorter batch of a plane.
    for (; r < n; ++r) {
        const uint8_t *p0 = p + r * stride;
        __m128i s0 = zero;
        for (int x = 0; x + 16 <= width; x += 16) {
            __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + x));
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(a0, zero));
            __m128i *q = reinterpret_cast<__m128i *>(acc + x);
            _mm_storeu_si128(q, _mm_add_epi16(_mm_loadu_si128(q), _mm_and_si128(a0, even)));
            __m128i *qo = reinterpret_cast<__m128i *>(acc + x + 8);
            _mm_storeu_si128(qo, _mm_add_epi16(_mm_loadu_si128(qo), _mm_srli_epi16(a0, 8)));
        }
        rowsum[r] += static_cast<uint32_t>(_mm_cvtsi128_si32(s0)) +
                     static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s0, s0)));
    }
}

// The target attribute lets this function use AVX2 even when the rest of the file is built for a
// lower baseline. It must be reached only after simd_available has confirmed the instruction set,
// or the processor faults on an illegal instruction.
__attribute__((target("avx2"))) void block_avx2(const uint8_t *p, ptrdiff_t stride, int n,
                                                int width, uint16_t *acc, uint32_t *rowsum) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i even = _mm256_set1_epi16(0x00FF);
    // A lambda is a function of its own and does not reliably inherit the target of the enclosing
    // one, hence the repeated attribute.
    auto hsum = [](__m256i v) __attribute__((target("avx2"))) {
        // The upper 128 bits are folded onto the lower ones first, which leaves two 64-bit partial
        // sums to add.
        __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) +
               static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
    };
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const uint8_t *p0 = p + r * stride, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
        __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (int x = 0; x + 32 <= width; x += 32) {
            __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p0 + x));
            __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p1 + x));
            __m256i a2 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p2 + x));
            __m256i a3 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p3 + x));
            s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(a0, zero));
            s1 = _mm256_add_epi64(s1, _mm256_sad_epu8(a1, zero));
            s2 = _mm256_add_epi64(s2, _mm256_sad_epu8(a2, zero));
            s3 = _mm256_add_epi64(s3, _mm256_sad_epu8(a3, zero));
            __m256i e = _mm256_add_epi16(
                _mm256_add_epi16(_mm256_and_si256(a0, even), _mm256_and_si256(a1, even)),
                _mm256_add_epi16(_mm256_and_si256(a2, even), _mm256_and_si256(a3, even)));
            __m256i o = _mm256_add_epi16(
                _mm256_add_epi16(_mm256_srli_epi16(a0, 8), _mm256_srli_epi16(a1, 8)),
                _mm256_add_epi16(_mm256_srli_epi16(a2, 8), _mm256_srli_epi16(a3, 8)));
            // Mask and shift work within each 16-bit lane, so the two 128-bit halves stay in
            // column order and no cross-lane permute is needed. Slots x to x + 15 take the even
            // columns of the 32-byte block, and slots x + 16 to x + 31 the odd ones.
            __m256i *q = reinterpret_cast<__m256i *>(acc + x);
            _mm256_storeu_si256(q, _mm256_add_epi16(_mm256_loadu_si256(q), e));
            __m256i *qo = reinterpret_cast<__m256i *>(acc + x + 16);
            _mm256_storeu_si256(qo, _mm256_add_epi16(_mm256_loadu_si256(qo), o));
        }
        rowsum[r] += hsum(s0);
        rowsum[r + 1] += hsum(s1);
        rowsum[r + 2] += hsum(s2);
        rowsum[r + 3] += hsum(s3);
    }
    // Same arithmetic for the one to three rows left over, with one accumulator update per row.
    for (; r < n; ++r) {
        const uint8_t *p0 = p + r * stride;
        __m256i s0 = zero;
        for (int x = 0; x + 32 <= width; x += 32) {
            __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p0 + x));
            s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(a0, zero));
            __m256i *q = reinterpret_cast<__m256i *>(acc + x);
            _mm256_storeu_si256(q, _mm256_add_epi16(_mm256_loadu_si256(q), _mm256_and_si256(a0, even)));
            __m256i *qo = reinterpret_cast<__m256i *>(acc + x + 16);
            _mm256_storeu_si256(qo, _mm256_add_epi16(_mm256_loadu_si256(qo), _mm256_srli_epi16(a0, 8)));
        }
        rowsum[r] += hsum(s0);
    }
}

// Pair counterpart of block_sse2: the even and odd bytes of a lane are added at once, so a block
// of 16 columns gives eight sums in natural order and acc_index is not needed to read them back.
void pairs_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                uint32_t *rowsum) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i even = _mm_set1_epi16(0x00FF);
    // A lane becomes column 2k plus column 2k + 1, at most 510, so the four-row sum below stays
    // within 2040.
    auto pair = [&](__m128i a) { return _mm_add_epi16(_mm_and_si128(a, even), _mm_srli_epi16(a, 8)); };
    auto hsum = [](__m128i v) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(v)) +
               static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(v, v)));
    };
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const uint8_t *p0 = p + r * stride, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
        __m128i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
        for (int x = 0; x + 16 <= width; x += 16) {
            __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + x));
            __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p1 + x));
            __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p2 + x));
            __m128i a3 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p3 + x));
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(a0, zero));
            s1 = _mm_add_epi64(s1, _mm_sad_epu8(a1, zero));
            s2 = _mm_add_epi64(s2, _mm_sad_epu8(a2, zero));
            s3 = _mm_add_epi64(s3, _mm_sad_epu8(a3, zero));
            __m128i t = _mm_add_epi16(_mm_add_epi16(pair(a0), pair(a1)), _mm_add_epi16(pair(a2), pair(a3)));
            // Sixteen columns shrink to eight slots, so the block at x = 32 updates slots 16 to
            // 23.
            __m128i *q = reinterpret_cast<__m128i *>(acc + x / 2);
            _mm_storeu_si128(q, _mm_add_epi16(_mm_loadu_si128(q), t));
        }
        rowsum[r] += hsum(s0);
        rowsum[r + 1] += hsum(s1);
        rowsum[r + 2] += hsum(s2);
        rowsum[r + 3] += hsum(s3);
    }
    for (; r < n; ++r) {
        const uint8_t *p0 = p + r * stride;
        __m128i s0 = zero;
        for (int x = 0; x + 16 <= width; x += 16) {
            __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p0 + x));
            s0 = _mm_add_epi64(s0, _mm_sad_epu8(a0, zero));
            __m128i *q = reinterpret_cast<__m128i *>(acc + x / 2);
            _mm_storeu_si128(q, _mm_add_epi16(_mm_loadu_si128(q), pair(a0)));
        }
        rowsum[r] += hsum(s0);
    }
}

// Row sums here come from the pair sums too: per row, a 16-bit lane gathers
// one pair of every 32-byte block, at most 510 * 128 = 65280 for rows of up
// to 4096 bytes; wider rows take the sum-of-absolute-differences route.
constexpr int kPairRowSumWidth = 4096;

// Adds up sixteen unsigned 16-bit lanes. They are widened with zero extension first, because a
// lane may hold up to 65280: read as signed it would turn negative, and the total, up to 16 x
// 65280 = 1044480, would not fit 16 bits.
__attribute__((target("avx2"))) inline uint32_t hsum_u16_avx2(__m256i v) {
    __m256i w = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(v)),
                                 _mm256_cvtepu16_epi32(_mm256_extracti128_si256(v, 1)));
    // Each fold halves the number of live 32-bit lanes, from eight to four, two and finally one.
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(w), _mm256_extracti128_si256(w, 1));
    s = _mm_add_epi32(s, _mm_unpackhi_epi64(s, s));
    s = _mm_add_epi32(s, _mm_srli_epi64(s, 32));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s));
}

// Counterpart for the 64-bit partial sums that the sum-of-absolute-differences route leaves
// behind.
__attribute__((target("avx2"))) inline uint32_t hsum_u64_avx2(__m256i v) {
    __m128i s = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(s)) +
           static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(s, s)));
}

// Two routes share one column update. Narrow rows get their row totals from the same pair sums
// that feed the columns, which saves an extra instruction per load; wide rows and leftover rows
// sum the bytes separately.
__attribute__((target("avx2"))) void pairs_avx2(const uint8_t *p, ptrdiff_t stride, int n,
                                                int width, uint16_t *acc, uint32_t *rowsum) {
    const __m256i zero = _mm256_setzero_si256();
    // The multiply-add treats its first operand as unsigned and its second as signed, so the
    // pixels must come first. Swapped, bytes of 128 and above would count as negative.
    const __m256i ones = _mm256_set1_epi8(1);
    int r = 0;
    // The limit protects s0 to s3, which are not flushed within a row. At 4096 bytes a lane has
    // taken 128 pair sums; a 129th and 130th could carry it to 66300, past 65535.
    if (width <= kPairRowSumWidth) {
        for (; r + 4 <= n; r += 4) {
            const uint8_t *p0 = p + r * stride, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
            __m256i s0 = zero, s1 = zero, s2 = zero, s3 = zero;
            for (int x = 0; x + 32 <= width; x += 32) {
                // Pair sums of adjacent bytes (unsigned times +1, at most 510).
                __m256i m0 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p0 + x)), ones);
                __m256i m1 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p1 + x)), ones);
                __m256i m2 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p2 + x)), ones);
                __m256i m3 = _mm256_maddubs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(p3 + x)), ones);
                s0 = _mm256_add_epi16(s0, m0);
                s1 = _mm256_add_epi16(s1, m1);
                s2 = _mm256_add_epi16(s2, m2);
                s3 = _mm256_add_epi16(s3, m3);
                // The products are reused here, so each loaded block serves its row total and the
                // column pairs alike.
                __m256i t = _mm256_add_epi16(_mm256_add_epi16(m0, m1), _mm256_add_epi16(m2, m3));
                __m256i *q = reinterpret_cast<__m256i *>(acc + x / 2);
                _mm256_storeu_si256(q, _mm256_add_epi16(_mm256_loadu_si256(q), t));
            }
            rowsum[r] += hsum_u16_avx2(s0);
            rowsum[r + 1] += hsum_u16_avx2(s1);
            rowsum[r + 2] += hsum_u16_avx2(s2);
            rowsum[r + 3] += hsum_u16_avx2(s3);
        }
    }
    // Picks up wherever r stands: at the one to three leftover rows after the loop above, or at
    // row 0 when the width ruled that loop out. The 64-bit sums used here have no practical width
    // limit.
    for (; r < n; ++r) {
        const uint8_t *p0 = p + r * stride;
        __m256i s0 = zero;
        for (int x = 0; x + 32 <= width; x += 32) {
            __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p0 + x));
            s0 = _mm256_add_epi64(s0, _mm256_sad_epu8(a0, zero));
            __m256i *q = reinterpret_cast<__m256i *>(acc + x / 2);
            _mm256_storeu_si256(q, _mm256_add_epi16(_mm256_loadu_si256(q), _mm256_maddubs_epi16(a0, ones)));
        }
        rowsum[r] += hsum_u64_avx2(s0);
    }
}

// ORs together each byte of the area, so all of it has to be loaded, at close to the least work
// per byte. The result is not a sum and carries no layout of its own.
uint64_t read_sse2(const uint8_t *p, ptrdiff_t stride, int rows, int width) {
    // Four separate registers keep the ORs of neighbouring loads independent, so one does not have
    // to wait for the other.
    __m128i a = _mm_setzero_si128(), b = a, c = a, d = a;
    uint64_t tail = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t *row = p + r * stride;
        int x = 0;
        for (; x + 64 <= width; x += 64) {
            a = _mm_or_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)));
            b = _mm_or_si128(b, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x + 16)));
            c = _mm_or_si128(c, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x + 32)));
            d = _mm_or_si128(d, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x + 48)));
        }
        // Whole 16-byte blocks after the last 64-byte step, then single bytes. A width of 100
        // takes one step of 64, two of 16 and four bytes, so nothing past the row's used width is
        // read.
        for (; x + 16 <= width; x += 16)
            a = _mm_or_si128(a, _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x)));
        for (; x < width; ++x) tail |= row[x];
    }
    // OR is associative, so the order in which registers and halves are folded does not affect the
    // result.
    __m128i v = _mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d));
    return tail | static_cast<uint64_t>(_mm_cvtsi128_si64(v)) |
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// Same scheme as read_sse2 with registers twice as wide. A row of 960 bytes takes seven steps of
// 128 and two of 32, with no single bytes left. It also needs a processor with AVX2.
__attribute__((target("avx2"))) uint64_t read_avx2(const uint8_t *p, ptrdiff_t stride, int rows,
                                                   int width) {
    __m256i a = _mm256_setzero_si256(), b = a, c = a, d = a;
    uint64_t tail = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t *row = p + r * stride;
        int x = 0;
        for (; x + 128 <= width; x += 128) {
            a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x)));
            b = _mm256_or_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x + 32)));
            c = _mm256_or_si256(c, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x + 64)));
            d = _mm256_or_si256(d, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x + 96)));
        }
        for (; x + 32 <= width; x += 32)
            a = _mm256_or_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row + x)));
        for (; x < width; ++x) tail |= row[x];
    }
    __m256i v = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    __m128i s = _mm_or_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return tail | static_cast<uint64_t>(_mm_cvtsi128_si64(s)) |
           static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
}

#endif  // OSTREL_PROJ_X86

#if defined(OSTREL_PROJ_NEON)

// Fills the accumulators in the same order as block_sse2, eight even columns followed by eight odd
// ones per block, so acc_index serves both with V = 16.
void block_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                uint32_t *rowsum) {
    const uint16x8_t even = vdupq_n_u16(0x00FF);
    int r = 0;
    for (; r + 4 <= n; r += 4) {
        const uint8_t *p0 = p + r * stride, *p1 = p0 + stride, *p2 = p1 + stride, *p3 = p2 + stride;
        uint32x4_t s0 = vdupq_n_u32(0), s1 = s0, s2 = s0, s3 = s0;
        for (int x = 0; x + 16 <= width; x += 16) {
            uint16x8_t a0 = vreinterpretq_u16_u8(vld1q_u8(p0 + x));
            uint16x8_t a1 = vreinterpretq_u16_u8(vld1q_u8(p1 + x));
            uint16x8_t a2 = vreinterpretq_u16_u8(vld1q_u8(p2 + x));
            uint16x8_t a3 = vreinterpretq_u16_u8(vld1q_u8(p3 + x));
            // Adjacent bytes are added into 16-bit lanes and those, again in pairs, into four
            // 32-bit lanes. A lane thus grows by at most 4 x 255 = 1020 per block, far from
            // overflow at practical widths.
            s0 = vpadalq_u16(s0, vpaddlq_u8(vreinterpretq_u8_u16(a0)));
            s1 = vpadalq_u16(s1, vpaddlq_u8(vreinterpretq_u8_u16(a1)));
            s2 = vpadalq_u16(s2, vpaddlq_u8(vreinterpretq_u8_u16(a2)));
            s3 = vpadalq_u16(s3, vpaddlq_u8(vreinterpretq_u8_u16(a3)));
            uint16x8_t e = vaddq_u16(vaddq_u16(vandq_u16(a0, even), vandq_u16(a1, even)),
                                     vaddq_u16(vandq_u16(a2, even), vandq_u16(a3, even)));
            uint16x8_t o = vaddq_u16(vaddq_u16(vshrq_n_u16(a0, 8), vshrq_n_u16(a1, 8)),
                                     vaddq_u16(vshrq_n_u16(a2, 8), vshrq_n_u16(a3, 8)));
            vst1q_u16(acc + x, vaddq_u16(vld1q_u16(acc + x), e));
            vst1q_u16(acc + x + 8, vaddq_u16(vld1q_u16(acc + x + 8), o));
        }
        auto hsum = [](uint32x4_t v) {
            // Pairs of 32-bit lanes are widened to 64 bits before the last addition, and the total
            // is then cut to the 32 bits of a rowsum entry.
            uint64x2_t w = vpaddlq_u32(v);
            return static_cast<uint32_t>(vgetq_lane_u64(w, 0) + vgetq_lane_u64(w, 1));
        };
        rowsum[r] += hsum(s0);
        rowsum[r + 1] += hsum(s1);
        rowsum[r + 2] += hsum(s2);
        rowsum[r + 3] += hsum(s3);
    }
    for (; r < n; ++r) {
        const uint8_t *p0 = p + r * stride;
        uint32x4_t s0 = vdupq_n_u32(0);
        for (int x = 0; x + 16 <= width; x += 16) {
            uint16x8_t a0 = vreinterpretq_u16_u8(vld1q_u8(p0 + x));
            s0 = vpadalq_u16(s0, vpaddlq_u8(vreinterpretq_u8_u16(a0)));
            vst1q_u16(acc + x, vaddq_u16(vld1q_u16(acc + x), vandq_u16(a0, even)));
            vst1q_u16(acc + x + 8, vaddq_u16(vld1q_u16(acc + x + 8), vshrq_n_u16(a0, 8)));
        }
        uint64x2_t w = vpaddlq_u32(s0);
        rowsum[r] += static_cast<uint32_t>(vgetq_lane_u64(w, 0) + vgetq_lane_u64(w, 1));
    }
}

// The pairwise widening add already produces the column pairs in natural order, so its one result
// feeds both the accumulators and the row total. Rows are taken singly, so no leftover loop is
// needed for n.
void pairs_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                uint32_t *rowsum) {
    for (int r = 0; r < n; ++r) {
        const uint8_t *p0 = p + r * stride;
        uint32x4_t s0 = vdupq_n_u32(0);
        for (int x = 0; x + 16 <= width; x += 16) {
            uint16x8_t t = vpaddlq_u8(vld1q_u8(p0 + x));
            s0 = vpadalq_u16(s0, t);
            vst1q_u16(acc + x / 2, vaddq_u16(vld1q_u16(acc + x / 2), t));
        }
        uint64x2_t w = vpaddlq_u32(s0);
        rowsum[r] += static_cast<uint32_t>(vgetq_lane_u64(w, 0) + vgetq_lane_u64(w, 1));
    }
}

// Same scheme as read_sse2: four independent OR registers, then whole blocks of 16, then single
// bytes.
uint64_t read_neon(const uint8_t *p, ptrdiff_t stride, int rows, int width) {
    uint8x16_t a = vdupq_n_u8(0), b = a, c = a, d = a;
    uint64_t tail = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t *row = p + r * stride;
        int x = 0;
        for (; x + 64 <= width; x += 64) {
            a = vorrq_u8(a, vld1q_u8(row + x));
            b = vorrq_u8(b, vld1q_u8(row + x + 16));
            c = vorrq_u8(c, vld1q_u8(row + x + 32));
            d = vorrq_u8(d, vld1q_u8(row + x + 48));
        }
        for (; x + 16 <= width; x += 16) a = vorrq_u8(a, vld1q_u8(row + x));
        for (; x < width; ++x) tail |= row[x];
    }
    uint64x2_t v = vreinterpretq_u64_u8(vorrq_u8(vorrq_u8(a, b), vorrq_u8(c, d)));
    return tail | vgetq_lane_u64(v, 0) | vgetq_lane_u64(v, 1);
}

#endif  // OSTREL_PROJ_NEON

}  // namespace

// Fixes the bin factor, the projection sizes and the right shift that the compute functions later
// apply. A positive bin is used as given and may make this throw; zero or a negative one asks for
// the default.
ProjectionLayout plan_projections(int width, int height, int bin) {
    if (width <= 0 || height <= 0)
        throw Error("frame size " + std::to_string(width) + "x" + std::to_string(height) +
                    " has no pixels");
    int b = bin;
    if (b <= 0) {
        int lo = std::min(width, height), hi = std::max(width, height);
        // Takes the smallest factor that brings both sides within the targets. 1920x1080 gives
        // max(1, 2, 2) = 2. Sorting the sides first makes a portrait 1080x1920 frame come out the
        // same.
        b = std::max({1, ceil_div(hi, kTargetLong), ceil_div(lo, kTargetShort)});
    }
    ProjectionLayout l;
    l.width = width;
    l.height = height;
    l.bin = b;
    // The divisions round down, so a right or bottom strip narrower than one bin is left out of
    // the projections. With b = 4, a width of 1366 gives 341 entries covering 1364 columns, and
    // the last two are ignored.
    l.rows = static_cast<uint32_t>(height / b);
    l.cols = static_cast<uint32_t>(width / b);
    if (!dis_projection_fits(l.rows, l.cols))
        throw Error("frame " + std::to_string(width) + "x" + std::to_string(height) +
                    " binned by " + std::to_string(b) + " gives " + std::to_string(l.cols) +
                    "x" + std::to_string(l.rows) +
                    " projection entries; the stabiliser takes 1 to 1344 x 1 to 1024");
    // The shift search compares windows of up to N/D entries, D being the
    // stabiliser's split divisor; keep every such sum below kWindowBound.
    const uint32_t d = dis_split_divisor(l.rows, l.cols);
    // A row entry adds b rows of cols x b pixels of at most 255 each. The leading 64-bit operand
    // makes the whole product 64-bit, so the bound itself does not wrap for large frames.
    uint64_t row_max = uint64_t(b) * l.cols * b * 255;  // one row entry at most
    uint64_t col_max = uint64_t(b) * l.rows * b * 255;
    // The inner max counts at least one entry per window, even where the projection is shorter
    // than the divisor and the division gives zero.
    uint64_t need = std::max(row_max * std::max<uint32_t>(1, l.rows / d),
                             col_max * std::max<uint32_t>(1, l.cols / d));
    while ((need >> l.shift) >= kWindowBound) ++l.shift;
    return l;
}

// Tells whether a kernel is both compiled in and runnable here. Kernels of another architecture
// have no case label in this build and fall through to the default, so callers may ask about any
// of them.
bool simd_available(Simd s) {
    switch (s) {
    case Simd::Scalar: return true;
#if defined(OSTREL_PROJ_X86)
    case Simd::Sse2: return true;
    // AVX2 is not part of the x86 baseline, so the processor is asked at run time.
    case Simd::Avx2: return __builtin_cpu_supports("avx2");
#elif defined(OSTREL_PROJ_NEON)
    case Simd::Neon: return true;
#endif
    default: return false;
    }
}

// Tries the widest kernel first. The same chain works on each platform because kernels missing
// from the build report themselves unavailable.
Simd best_simd() {
    if (simd_available(Simd::Avx2)) return Simd::Avx2;
    if (simd_available(Simd::Sse2)) return Simd::Sse2;
    if (simd_available(Simd::Neon)) return Simd::Neon;
    return Simd::Scalar;
}

const char *simd_name(Simd s) {
    switch (s) {
    case Simd::Sse2: return "sse2";
    case Simd::Avx2: return "avx2";
    case Simd::Neon: return "neon";
    default: return "scalar";
    }
}

// A kernel that cannot run here is silently replaced by the scalar one, which gives the same sums.
// The accumulators are allocated once and reused by compute, so one Projector must not run on two
// threads at the same time.
Projector::Projector(const ProjectionLayout &layout, Simd simd) : layout_(layout), simd_(simd) {
    if (!simd_available(simd_)) simd_ = Simd::Scalar;
    // Sizes follow the binned area, not the full frame. The column buffers have one slot per pixel
    // column, which odd factors need; even factors use the first half.
    size_t w = static_cast<size_t>(layout_.cols) * layout_.bin;
    size_t h = static_cast<size_t>(layout_.rows) * layout_.bin;
    col_acc_.assign(w, 0);
    col_acc16_.assign(w, 0);
    row_acc_.assign(h, 0);
}

// Writes row entries from buf[0] and column entries from buf[DIS_COL_OFFSET], leaving any gap
// between them untouched. The plane must hold at least rows x bin lines of cols x bin readable
// bytes, and the lines are stride bytes apart.
void Projector::compute(const uint8_t *luma, ptrdiff_t stride, int32_t *buf) {
    const int b = layout_.bin;
    const int width = static_cast<int>(layout_.cols) * b;
    const int height = static_cast<int>(layout_.rows) * b;
    // Even factors need only the sums of column pairs: one accumulator per
    // pair, natural order (a pair sum is at most 510, so flush every 128
    // rows). Odd factors keep one accumulator per column.
    const bool pairs = b % 2 == 0;
    const int V = block_bytes(simd_);
    // A width of 1366 with V = 32 gives 1344 covered columns and leaves 22 to the scalar loop. The
    // scalar kernel has V = 0, so the test also avoids a modulo by zero and hands it the whole
    // row.
    const int covered = V ? width - width % V : 0;
    const int flush_rows = pairs ? kFlushRows / 2 : kFlushRows;
    const int slots = pairs ? width / 2 : width;
    std::fill(col_acc_.begin(), col_acc_.begin() + slots, 0u);
    std::fill(col_acc16_.begin(), col_acc16_.begin() + slots, uint16_t(0));
    // The kernels only add to the row sums, so totals from the previous frame have to be cleared
    // first.
    std::fill(row_acc_.begin(), row_acc_.end(), 0u);
    uint16_t *acc16 = col_acc16_.data();

    // Each batch is short enough for the 16-bit accumulators. In pair mode 1080 rows run as eight
    // batches of 128 and a last one of 56.
    for (int r0 = 0; r0 < height; r0 += flush_rows) {
        int n = std::min(flush_rows, height - r0);
        const uint8_t *p = luma + static_cast<ptrdiff_t>(r0) * stride;
        uint32_t *rs = row_acc_.data() + r0;
        switch (simd_) {
#if defined(OSTREL_PROJ_X86)
        case Simd::Avx2:
            pairs ? pairs_avx2(p, stride, n, covered, acc16, rs) : block_avx2(p, stride, n, covered, acc16, rs);
            break;
        case Simd::Sse2:
            pairs ? pairs_sse2(p, stride, n, covered, acc16, rs) : block_sse2(p, stride, n, covered, acc16, rs);
            break;
#elif defined(OSTREL_PROJ_NEON)
        case Simd::Neon:
            pairs ? pairs_neon(p, stride, n, covered, acc16, rs) : block_neon(p, stride, n, covered, acc16, rs);
            break;
#endif
        // The scalar choice does nothing here; the plain loop below then starts at column 0.
        default: break;
        }
        // The tail loop runs over the same n rows before the flush, so both parts of a row land in
        // the same batch.
        if (covered < width) {
            if (pairs)
                pairs_scalar(p, stride, n, covered, width, acc16, rs);
            else
                block_scalar(p, stride, n, covered, width, acc16, rs);
        }
        // Moves the batch into the 32-bit totals. Zeroing the small accumulators restores their
        // full headroom, without which the next batch could wrap. Slot order is kept, so even and
        // odd columns are still apart for odd factors.
        for (int k = 0; k < slots; ++k) {
            col_acc_[k] += acc16[k];
            acc16[k] = 0;
        }
    }

    // The shift is applied once to each finished entry, so its rounding down costs less than one
    // unit per entry instead of adding up over pixels. Rows and columns share it and stay on the
    // same scale.
    const int shift = layout_.shift;
    for (uint32_t i = 0; i < layout_.rows; ++i) {
        uint32_t s = 0;
        for (int k = 0; k < b; ++k) s += row_acc_[i * b + k];
        buf[i] = static_cast<int32_t>(s >> shift);
    }
    for (uint32_t j = 0; j < layout_.cols; ++j) {
        uint32_t s = 0;
        if (pairs) {
            // Each entry spans b / 2 pair slots: with b = 4, entry 3 adds slots 6 and 7, which are
            // columns 12 to 15.
            for (int k = 0; k < b / 2; ++k) s += col_acc_[j * (b / 2) + k];
        } else {
            // An odd-sized bin can straddle two blocks, so each column is looked up by itself.
            // With b = 3 and V = 16, entry 5 spans columns 15, 16 and 17, found in slots 15, 16
            // and 24 when two whole blocks are covered.
            for (int k = 0; k < b; ++k)
                s += col_acc_[acc_index(static_cast<int>(j) * b + k, V, covered)];
        }
        buf[DIS_COL_OFFSET + j] = static_cast<int32_t>(s >> shift);
    }
}

// Computes the same entries straight from their definition, in 64-bit sums and without
// accumulators or kernels, visiting the binned area once for the rows and once for the columns. It
// uses the same shift and buffer layout as Projector::compute, so the two outputs can be compared
// entry by entry.
void compute_projections_reference(const uint8_t *luma, ptrdiff_t stride,
                                   const ProjectionLayout &l, int32_t *buf) {
    const int b = l.bin;
    for (uint32_t i = 0; i < l.rows; ++i) {
        uint64_t s = 0;
        for (int y = static_cast<int>(i) * b; y < static_cast<int>(i + 1) * b; ++y)
            for (int x = 0; x < static_cast<int>(l.cols) * b; ++x) s += luma[y * stride + x];
        buf[i] = static_cast<int32_t>(s >> l.shift);
    }
    for (uint32_t j = 0; j < l.cols; ++j) {
        uint64_t s = 0;
        for (int y = 0; y < static_cast<int>(l.rows) * b; ++y)
            for (int x = static_cast<int>(j) * b; x < static_cast<int>(j + 1) * b; ++x)
                s += luma[y * stride + x];
        buf[DIS_COL_OFFSET + j] = static_cast<int32_t>(s >> l.shift);
    }
}

// Reads each pixel of the binned area once and returns the OR of what it read; a caller that uses
// the value keeps the loads from being optimised away. The number itself depends on the kernel,
// since vector kernels fold bytes into 64 bits while the scalar loop gathers them in the low byte.
// Just whether it is zero agrees between kernels.
uint64_t read_plane(const uint8_t *luma, ptrdiff_t stride, const ProjectionLayout &l, Simd simd) {
    const int width = static_cast<int>(l.cols) * l.bin;
    const int rows = static_cast<int>(l.rows) * l.bin;
    // Same fallback as in the Projector constructor, so passing an unsupported kernel does not
    // execute its instructions.
    if (!simd_available(simd)) simd = Simd::Scalar;
    switch (simd) {
#if defined(OSTREL_PROJ_X86)
    case Simd::Avx2: return read_avx2(luma, stride, rows, width);
    case Simd::Sse2: return read_sse2(luma, stride, rows, width);
#elif defined(OSTREL_PROJ_NEON)
    case Simd::Neon: return read_neon(luma, stride, rows, width);
#endif
    default: break;
    }
    uint64_t acc = 0;
    for (int r = 0; r < rows; ++r) {
        const uint8_t *row = luma + static_cast<ptrdiff_t>(r) * stride;
        for (int x = 0; x < width; ++x) acc |= row[x];
    }
    return acc;
}

}  // namespace ostrel_companion
