/*
 * dis_sad_kernels.h - the interchangeable inner loops of the shift search.
 *
 * Declarations only, on purpose: the vectorised kernels are compiled with
 * their own instruction-set flags, and a header with inline definitions
 * included there could hand the linker an AVX2 copy of a function that the
 * rest of the library then calls on a CPU without AVX2.
 */
#ifndef OSTREL_DIS_SAD_KERNELS_H
#define OSTREL_DIS_SAD_KERNELS_H

#include <stdint.h>

/* The caller library compiles these kernels a second time for its own
 * shift search, under its own namespace (the same switch as the CPU
 * detector's, see cpu_features.h), so that a program linking both gets two
 * hidden copies and no clash. */
#ifndef OSTREL_CPU_NAMESPACE
#define OSTREL_CPU_NAMESPACE ostrel
#endif

namespace OSTREL_CPU_NAMESPACE {

/*
 * sums[o] = sum over j < count of |a[j] - b[o + j]|, for o = 0 ... noffs - 1.
 * Each difference is a wrapping signed 32-bit subtraction, its absolute value
 * wraps too (|INT32_MIN| is INT32_MIN, i.e. 2^31 once read as unsigned), and
 * the sum wraps at 2^32. Since the sum is taken modulo 2^32, any order of
 * summation gives the same bits, which is what lets the vector forms split it
 * into lanes.
 *
 * `count` is a multiple of the kernel's vector width; the caller adds the
 * leftover entries itself (one shared scalar tail for every form).
 */
typedef void (*DisSadKernel)(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs,
                             uint32_t *sums);

/* The plain reference loop, compiled without auto-vectorisation: width 1. */
void dis_sad_kernel_scalar(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs,
                           uint32_t *sums);

#if defined(__x86_64__)
/* Width 4; SSE2 is part of every x86-64 CPU. */
void dis_sad_kernel_sse2(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums);
/* Width 8; only called once the CPU and the OS are known to support AVX2. */
void dis_sad_kernel_avx2(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums);
#endif

#if defined(__ARM_NEON) || defined(__ARM_NEON__)
/* Width 4. */
void dis_sad_kernel_neon(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums);
#endif

}  // namespace OSTREL_CPU_NAMESPACE

#endif /* OSTREL_DIS_SAD_KERNELS_H */
