// The session's shift search over the library's own kernel forms. The build
// defines OSTREL_SESSION_SAD_X86 or OSTREL_SESSION_SAD_NEON for this file
// when it compiled the matching kernels.
#include "session/shift_search.h"

#include "cpu_features.h"
#include "dis/dis_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

struct SadForm {
    const char *name;
    DisSadKernel kernel;
    uint32_t width;
    uint32_t cpu;
};

// Scalar first, then in order of preference (pick_form takes the last one
// the processor offers).
const SadForm kForms[] = {
    {"scalar", dis_sad_kernel_scalar, 1, 0},
#if defined(OSTREL_SESSION_SAD_X86)
    {"sse2", dis_sad_kernel_sse2, 4, CPU_SSE2},
    {"avx2", dis_sad_kernel_avx2, 8, CPU_AVX2},
#elif defined(OSTREL_SESSION_SAD_NEON)
    {"neon", dis_sad_kernel_neon, 4, CPU_NEON},
#endif
};
constexpr int kFormCount = static_cast<int>(sizeof(kForms) / sizeof(kForms[0]));

const SadForm *form() { return pick_form(kForms, kFormCount, cpu_features()); }

// sums[o] = sum |a[j] - b[o + j]| over j < count: the kernel on whole
// vectors, the leftover entries here (the same wrapping arithmetic).
void sad_sums(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums) {
    const SadForm *f = form();
    const uint32_t body = count - count % f->width;
    f->kernel(a, b, body, noffs, sums);
    if (body == count) return;
    for (uint32_t o = 0; o < noffs; ++o) {
        uint32_t s = sums[o];
        for (uint32_t j = body; j < count; ++j) {
            const uint32_t d = static_cast<uint32_t>(a[j]) - static_cast<uint32_t>(b[o + j]);
            s += (d & 0x80000000u) ? 0u - d : d;
        }
        sums[o] = s;
    }
}

}  // namespace

bool best_shift(const int32_t *prev, const int32_t *cur, int n, int range, uint32_t *sums, int *shift) {
    // A tenth of the window at least on either side of the shifts.
    if (range < 1 || range > kMaxShiftRange || n - 2 * range < n / 5 + 8) return false;
    const uint32_t noffs = static_cast<uint32_t>(2 * range + 1);
    // Window j in [range, n - range) of cur against prev[j + s], s from
    // -range: the kernel's offset o is s + range.
    sad_sums(cur + range, prev, static_cast<uint32_t>(n - 2 * range), noffs, sums);
    // The projections are scaled so that every window sum of the DIS's own
    // search stays below 2^29, and these windows are no longer than its:
    // the 32-bit sums never wrap.
    uint32_t best = UINT32_MAX;
    int best_s = 0;
    for (uint32_t o = 0; o < noffs; ++o) {
        if (sums[o] < best) {
            best = sums[o];
            best_s = static_cast<int>(o) - range;
        }
    }
    const uint64_t at_zero = sums[range];
    if (best_s == 0 || 4 * static_cast<uint64_t>(best) > 3 * at_zero) return false;
    *shift = best_s;
    return true;
}

double subpixel_fraction(const int32_t *prev, const int32_t *cur, int n, int range, int s, uint32_t *sums) {
    if (range < 1 || range > kMaxShiftRange || n - 2 * range < n / 5 + 8) return 0.0;
    if (s <= -range || s >= range) return 0.0;
    // The same window as the search: cur[j], j in [range, n - range),
    // against prev[j + s + o - 1] for o = 0, 1, 2.
    sad_sums(cur + range, prev + range + s - 1, static_cast<uint32_t>(n - 2 * range), 3, sums);
    const double lo = sums[0], mid = sums[1], hi = sums[2];
    if (mid > lo || mid > hi) return 0.0;
    const double rise = (lo > hi ? lo : hi) - mid;
    if (!(rise > 0)) return 0.0;
    const double f = (lo - hi) / (2.0 * rise);
    return f < -0.5 ? -0.5 : f > 0.5 ? 0.5 : f;
}

const char *shift_search_form_name() { return form()->name; }

}  // namespace ostrel_pipeline
