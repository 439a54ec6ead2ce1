/*
 * tile_sad_kernels.h - the interchangeable inner loops of the image motion
 * (the tile search, and the signals it searches), and their form table.
 *
 * Declarations only, on purpose: the vector kernels are compiled with their
 * own instruction-set flags, and a header with inline definitions included
 * there could hand the linker an AVX2 copy of a function that the rest of the
 * library then calls on a CPU without AVX2.
 */
#ifndef OSTREL_PIPELINE_TILE_SAD_KERNELS_H
#define OSTREL_PIPELINE_TILE_SAD_KERNELS_H

#include <stddef.h>
#include <stdint.h>

namespace ostrel_pipeline {

/* Largest magnitude of a signal value the kernels take: differences of two
 * values stay within int16 (|a - b| <= 32766). */
constexpr int32_t kTileSadMaxValue = 16383;
/* Most elements a kernel reads past `count` (its widest vector less one),
 * in `a` and in `b` beyond b[noffs - 1 + count - 1]: the lanes past `count`
 * are masked out of the sums, but they are loaded. */
constexpr int kTileSadOverread = 15;

/*
 * sums[o] = sum over j < count of |a[j] - b[o + j]|, for o = 0 ... noffs - 1,
 * with |a[j]|, |b[j]| <= kTileSadMaxValue (so every difference and every sum
 * is exact: count * 32766 stays below 2^32 for count below 131000). Any
 * count from 0 up: the vector forms mask the lanes of their last block past
 * `count` (reading, but never using, up to kTileSadOverread elements more).
 */
typedef void (*TileSadKernel)(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums);

/*
 * The fine signal of a projection c (its central differences, scaled down to
 * 16 bits): out[i] = floor((c[i + 2] - c[i]) / 2^shift + 1/2) for i < count,
 * halves rounded up, with every entry of c below 2^30 and a shift that brings
 * every such difference within +-kTileSadMaxValue (what the image motion's
 * plan chooses). Reads c[0 .. count + 2).
 */
typedef void (*TileSignalKernel)(const uint32_t *c, int count, int shift, int16_t *out);

/*
 * The local minima of a search's sums: bit o % 64 of masks[o / 64] is set
 * where sums[o] is no higher than sums[o - 1] and sums[o + 1], for o < n
 * (the caller sets sums[-1] = sums[0] and sums[n] = sums[n - 1], so that an
 * end is compared with its one neighbour). Every sum is below 2^31. The
 * words written are masks[0 .. (n + 63) / 64).
 */
typedef void (*TileMinimaKernel)(const uint32_t *sums, int n, uint64_t *masks);

struct MotionModel;
struct FitColumns;

/*
 * The fit's truncated quadratic scores: for each of the nh models m,
 * scores[h] = the sum over k = 0, step, 2 step, ... below obs.n, in that
 * order, of vote[k] (1 - u) where u = e e inv_tol2[k] is below 1, with
 * e = value[k] - m.t[axis[k]] - m.a ex[k] - m.b ey[k] (left to right). IEEE
 * double with + - * only, so every form gives the same bits. Votes are
 * positive.
 */
typedef void (*FitScoreKernel)(const MotionModel *models, int nh, const FitColumns &obs, int step,
                               double *scores);

struct TileSadForm {
    const char *name; /* "scalar", "sse2", "avx2", "neon" */
    uint32_t cpu; /* CPU_* features the form needs (0: none) */
    TileSadKernel kernel;
    TileSignalKernel signal;
    TileMinimaKernel minima;
    FitScoreKernel score;
};

/* The plain reference loops, compiled without auto-vectorisation. */
void tile_sad_scalar(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums);
void tile_signal_scalar(const uint32_t *c, int count, int shift, int16_t *out);
void tile_minima_scalar(const uint32_t *sums, int n, uint64_t *masks);
void fit_score_scalar(const MotionModel *models, int nh, const FitColumns &obs, int step, double *scores);

#if defined(__x86_64__)
/* Eight differences per vector; SSE2 is part of every x86-64 CPU. */
void tile_sad_sse2(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums);
void tile_signal_sse2(const uint32_t *c, int count, int shift, int16_t *out);
void tile_minima_sse2(const uint32_t *sums, int n, uint64_t *masks);
/* Two models per vector of doubles. */
void fit_score_sse2(const MotionModel *models, int nh, const FitColumns &obs, int step, double *scores);
/* Sixteen per vector; only called once the CPU and the OS support AVX2. */
void tile_sad_avx2(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums);
void tile_signal_avx2(const uint32_t *c, int count, int shift, int16_t *out);
void tile_minima_avx2(const uint32_t *sums, int n, uint64_t *masks);
/* Four models per vector of doubles. */
void fit_score_avx2(const MotionModel *models, int nh, const FitColumns &obs, int step, double *scores);
#endif

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
/* Eight per vector. */
void tile_sad_neon(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums);
void tile_signal_neon(const uint32_t *c, int count, int shift, int16_t *out);
void tile_minima_neon(const uint32_t *sums, int n, uint64_t *masks);
/* (32-bit ARM's NEON has no lanes of doubles: its form scores with the
 * scalar loop.) */
#endif

/* All compiled forms, scalar first; *count receives their number. */
const TileSadForm *tile_sad_forms(int *count);
/* Whether this CPU (less the masked features) can run the form. */
bool tile_sad_form_supported(const TileSadForm *form);
/* The form the image motion uses: the last supported one of the table,
 * looked up on every call, so that a mask takes effect at once. */
const TileSadForm *tile_sad_active_form();

}  // namespace ostrel_pipeline

#endif /* OSTREL_PIPELINE_TILE_SAD_KERNELS_H */
