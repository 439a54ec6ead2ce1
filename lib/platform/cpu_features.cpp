// The processor's features for the vector kernels (see cpu_features.h).
//
// x86-64: SSE2 is part of the architecture. AVX2 needs both the CPUID bit and
// the OS's promise to save the YMM registers across context switches (XGETBV
// bits 1 and 2); CPUID is read directly rather than through the compiler's
// CPU-model runtime, which would bring a static constructor of its own.
// 32-bit ARM: the whole build targets NEON (-mfpu=neon), so the compiler may
// use it anywhere; asking the OS at run time could only disagree with code
// that already runs. With OSTREL_FORCE_SCALAR no vector form is compiled and
// nothing is reported.
#include "cpu_features.h"

#if !defined(OSTREL_FORCE_SCALAR) && defined(__x86_64__)
#include <cpuid.h>
#define OSTREL_CPU_X86 1
#endif

namespace OSTREL_CPU_NAMESPACE {
namespace {

// Process-wide state (both words): the detected features with kResolved set
// once detection ran, and the mask of hidden features. Any thread; atomic.
constexpr uint32_t kResolved = 1u << 31;
uint32_t g_detected = 0;
uint32_t g_mask = 0;

uint32_t detect() {
    uint32_t f = 0;
#if defined(OSTREL_CPU_X86)
    f |= CPU_SSE2;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_OSXSAVE) && (c & bit_AVX)) {
        unsigned lo = 0, hi = 0;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        (void)hi;
        if ((lo & 6u) == 6u && __get_cpuid_max(0, nullptr) >= 7) {
            __cpuid_count(7, 0, a, b, c, d);
            if (b & bit_AVX2) f |= CPU_AVX2;
        }
    }
#elif !defined(OSTREL_FORCE_SCALAR) && (defined(__ARM_NEON) || defined(__ARM_NEON__))
    f |= CPU_NEON;
#endif
    return f;
}

}  // namespace

uint32_t cpu_features() {
    uint32_t f = __atomic_load_n(&g_detected, __ATOMIC_ACQUIRE);
    if (!(f & kResolved)) {
        f = detect() | kResolved;
        __atomic_store_n(&g_detected, f, __ATOMIC_RELEASE);
    }
    return f & ~kResolved & ~__atomic_load_n(&g_mask, __ATOMIC_ACQUIRE);
}

void cpu_mask_features(uint32_t mask) { __atomic_store_n(&g_mask, mask & CPU_ALL, __ATOMIC_RELEASE); }

const char *cpu_feature_name(uint32_t bit) {
    switch (bit) {
    case CPU_SSE2:
        return "sse2";
    case CPU_AVX2:
        return "avx2";
    case CPU_NEON:
        return "neon";
    default:
        return "?";
    }
}

}  // namespace OSTREL_CPU_NAMESPACE
