/*
 * proj_kernels.h - the interchangeable inner loops of the projections, and
 * their form table.
 *
 * Declarations only, on purpose: the vector kernels are compiled with their
 * own instruction-set flags, and a header with inline definitions included
 * there could hand the linker an AVX2 copy of a function that the rest of the
 * library then calls on a CPU without AVX2.
 *
 * A kernel works on whole vectors: `width` is a multiple of its form's
 * `width`, and the dispatcher (projections.cpp) gives the leftover columns to
 * the scalar form. Column sums build up in 16-bit accumulators, row sums in
 * 32-bit ones; the dispatcher keeps `n` small enough that no 16-bit
 * accumulator overflows (kColumnRows, kPairRows) and flushes them between
 * calls.
 */
#ifndef OSTREL_PIPELINE_PROJ_KERNELS_H
#define OSTREL_PIPELINE_PROJ_KERNELS_H

#include <stddef.h>
#include <stdint.h>

namespace ostrel_pipeline {

/* Rows per call: 256 x 255 and 128 x 510 still fit 16 bits. */
constexpr int kColumnRows = 256;
constexpr int kPairRows = 128;

/*
 * For rows r < n of the plane at p (row r at p + r * stride) and bytes
 * x < width: rowsum[r] += sum of the row's bytes, and
 * - columns kernel (odd factors): acc[slot(x)] += p[r][x], where the x86
 *   forms split each block of V = `split` bytes into its V/2 even bytes
 *   (slots 0 .. V/2-1 of the block) and its V/2 odd ones (the rest of the
 *   block), which keeps the widening off the shuffle unit; the scalar and
 *   NEON forms keep natural order (split 1). n <= kColumnRows.
 * - pairs kernel (even factors): acc[x / 2] += p[r][x] + p[r][x + 1], in
 *   natural order for every form. n is even and n <= kPairRows; since both
 *   rows of a pair 2k, 2k + 1 lie in one entry, a form may add the pair's
 *   total to rowsum[2k] alone (only rowsum[2k] + rowsum[2k + 1] counts).
 */
typedef void (*ProjKernel)(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                           uint32_t *rowsum);

/*
 * Stretches of the same rows, each the columns or the pairs kernel's, in one
 * call: for each group of four rows (and the rows left over), every span in
 * turn, so that the plane is read row after row across all of them. Span
 * s covers bytes [s.x, s.x + s.width) of each row from p, with its own
 * accumulators (acc[0]: column s.x, or pair s.x / 2) and row sums (rowsum[r]
 * for the call's row r); its width is a multiple of the form's `width`
 * (even for pairs), and n obeys both kernels' limits for the kinds present.
 */
struct ProjSpan {
    int32_t x, width;
    int32_t pairs; /* 1: the pairs kernel's sums, 0: the columns kernel's */
    uint16_t *acc;
    uint32_t *rowsum;
};
typedef void (*ProjSpanKernel)(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count);

/*
 * The flush: acc32[k] += acc16[k] and acc16[k] = 0 for k < count, count a
 * multiple of the form's `lanes`.
 */
typedef void (*ProjFlush)(uint16_t *acc16, uint32_t *acc32, int count);

/*
 * The flush of the columns kernel's accumulators when both each column and
 * each column pair are wanted (the image motion's tiles at an even factor,
 * and a window at full resolution read by the same pass): for the `width`
 * columns at acc16, in the columns kernel's order of the form, and x <
 * width: cols32[x] += column x, pairs32[x / 2] += column x, in natural order,
 * and acc16 = 0. `width` is a multiple of the form's `width`, and even.
 */
typedef void (*ProjFlushPairs)(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width);

/*
 * Reads every byte of rows r < n, x < width with the form's vector width and
 * does nothing else: the memory-read baseline that the benchmarks hold the
 * projections against. Returns a word whose eight bytes OR together to the
 * OR of every byte read (proj_fold_bytes), so the reads cannot be dropped.
 */
typedef uint64_t (*ProjReadKernel)(const uint8_t *p, ptrdiff_t stride, int n, int width);

struct ProjForm {
    const char *name; /* "scalar", "sse2", "avx2", "neon" */
    uint32_t cpu; /* CPU_* features the form needs (0: none) */
    int width; /* bytes per block: width granularity of its kernels */
    int lanes; /* 16-bit accumulators per vector: count granularity of flush */
    int split; /* columns kernel's even/odd block (1: natural order) */
    ProjKernel columns;
    ProjKernel pairs;
    ProjSpanKernel spans;
    ProjFlush flush;
    ProjFlushPairs flush_pairs;
    ProjReadKernel read;
};

/* The plain reference loops, compiled without auto-vectorisation. */
void proj_columns_scalar(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                         uint32_t *rowsum);
void proj_pairs_scalar(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_spans_scalar(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count);
void proj_flush_scalar(uint16_t *acc16, uint32_t *acc32, int count);
void proj_flush_pairs_scalar(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width);
uint64_t proj_read_scalar(const uint8_t *p, ptrdiff_t stride, int n, int width);

#if defined(__x86_64__)
/* 16-byte blocks; SSE2 is part of every x86-64 CPU. */
void proj_columns_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_pairs_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_spans_sse2(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count);
void proj_flush_sse2(uint16_t *acc16, uint32_t *acc32, int count);
void proj_flush_pairs_sse2(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width);
uint64_t proj_read_sse2(const uint8_t *p, ptrdiff_t stride, int n, int width);
/* 32-byte blocks; only called once the CPU and the OS support AVX2. */
void proj_columns_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_pairs_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_spans_avx2(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count);
void proj_flush_avx2(uint16_t *acc16, uint32_t *acc32, int count);
void proj_flush_pairs_avx2(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width);
uint64_t proj_read_avx2(const uint8_t *p, ptrdiff_t stride, int n, int width);
#endif

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
/* 16-byte blocks. */
void proj_columns_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_pairs_neon(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc, uint32_t *rowsum);
void proj_spans_neon(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count);
void proj_flush_neon(uint16_t *acc16, uint32_t *acc32, int count);
void proj_flush_pairs_neon(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width);
uint64_t proj_read_neon(const uint8_t *p, ptrdiff_t stride, int n, int width);
#endif

/* ---- The form table and the dispatcher (projections.cpp) ---- */

/* Where the columns kernel of a form with even/odd blocks of v bytes (v =
 * its `split`) keeps pixel column x, when its blocks cover [0, covered). */
size_t proj_column_slot(int32_t x, int32_t v, int32_t covered);
/* The OR of the eight bytes of a read kernel's result. */
uint64_t proj_fold_bytes(uint64_t v);

/* All compiled forms, scalar first; *count receives their number. */
const ProjForm *proj_forms(int *count);
/* Whether this CPU (less the masked features) can run the form. */
bool proj_form_supported(const ProjForm *form);
/* The form ostrel_proj_compute uses: the last supported one of the table,
 * looked up on every call (a few instructions), so a mask takes effect at
 * once. */
const ProjForm *proj_active_form();
/* ostrel_proj_compute with a given form (which must be supported). */
int proj_compute_with(const ProjForm *form, const struct ostrel_proj_layout_t *layout, const uint8_t *frame,
                      ptrdiff_t stride, void *scratch, size_t scratch_bytes, int32_t *buf);
/* The pieces of ostrel_proj_compute's scratch: per pixel column of the
 * binned area 32-bit sums and 16-bit accumulators, per pixel row 32-bit
 * sums. */
struct ProjScratch {
    uint32_t *col32;
    uint16_t *col16;
    uint32_t *row32;
};
/* The scratch of a layout carved into its pieces, for a pass that sums the
 * layout's projections beside other work (the image motion's); false when
 * ostrel_proj_compute would refuse the layout or the scratch is too small. */
bool proj_scratch_carve(const struct ostrel_proj_layout_t *layout, void *scratch, size_t scratch_bytes,
                        ProjScratch *out);
/* The form's read baseline over the layout's binned area, leftovers included. */
uint64_t proj_read_with(const ProjForm *form, const struct ostrel_proj_layout_t *layout, const uint8_t *frame,
                        ptrdiff_t stride);

}  // namespace ostrel_pipeline

#endif /* OSTREL_PIPELINE_PROJ_KERNELS_H */
