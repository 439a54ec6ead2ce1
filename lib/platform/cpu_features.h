/*
 * cpu_features.h - what the processor offers to the vector kernels, and the
 * one way every kernel family of the project picks its form.
 *
 * One detector source (cpu_features.cpp) serves both libraries of the
 * project: the shared object compiles it into namespace `ostrel`, the caller
 * library (libostrel_pipeline.a) into namespace `ostrel_pipeline` (the build
 * sets OSTREL_CPU_NAMESPACE). Two compiled copies rather than one exported
 * symbol, because the shared object exports nothing but its documented C
 * interface, and the caller library must work beside any build of it; the
 * copies are hidden and carry different names, so a program that links both
 * (the tests, the kernel harness) gets two independent switches and no
 * clash. Each copy is a handful of instructions.
 *
 * The dispatch idiom, the same for every kernel family: a constant table of
 * forms, the scalar reference first and then in order of preference, each
 * naming the features it needs; the family takes the last form whose
 * features the processor offers (pick_form). A constant table needs no code
 * at load time, and the choice lives in one place.
 *
 * Masking: cpu_mask_features() hides features from every later query, so a
 * test or the harness can run the dispatch as it would go on an older CPU.
 * It is a function rather than an environment variable because the library
 * reads no environment (an integrator's process environment is not ours to
 * interpret); the harness turns its command-line switch into this call. The
 * build option OSTREL_FORCE_SCALAR goes further and compiles the vector forms
 * out altogether.
 */
#ifndef OSTREL_CPU_FEATURES_H
#define OSTREL_CPU_FEATURES_H

#include <stdint.h>

#ifndef OSTREL_CPU_NAMESPACE
#define OSTREL_CPU_NAMESPACE ostrel
#endif

namespace OSTREL_CPU_NAMESPACE {

/* Feature bits; a form's `cpu` field is the set it needs. */
enum : uint32_t {
    CPU_SSE2 = 1u << 0, /* x86-64: always present */
    CPU_AVX2 = 1u << 1, /* x86-64: CPUID and the OS's YMM state (XGETBV) */
    CPU_NEON = 1u << 2, /* 32-bit ARM: the build targets NEON (-mfpu=neon) */
    CPU_ALL = CPU_SSE2 | CPU_AVX2 | CPU_NEON
};

/*
 * The features of this processor that the kernels may use, less the masked
 * ones. Detection runs once, on the first call; later calls read the cached
 * word. Safe from any thread (the cache is written with atomic stores; racing
 * first calls store the same value).
 */
uint32_t cpu_features();

/*
 * Hides `mask` from cpu_features() from now on (0 shows everything again).
 * Families that cache their choice re-resolve it when asked to (see each
 * family's select function). Meant for tests and the harness, between runs.
 */
void cpu_mask_features(uint32_t mask);

/* A short name of one feature bit ("sse2", "avx2", "neon"; "?" otherwise). */
const char *cpu_feature_name(uint32_t bit);

/*
 * The dispatch idiom: forms[0] is the scalar reference (needs nothing), the
 * rest in order of preference; returns the last one whose `cpu` bits are all
 * in `have`.
 */
template <class Form>
inline const Form *pick_form(const Form *forms, int count, uint32_t have) {
    for (int i = count - 1; i > 0; --i) {
        if ((forms[i].cpu & ~have) == 0) return &forms[i];
    }
    return &forms[0];
}

}  // namespace OSTREL_CPU_NAMESPACE

#endif /* OSTREL_CPU_FEATURES_H */
