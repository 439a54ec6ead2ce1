// Projection matching: the shift search with its run-time choice of kernel,
// and the edge search that places the small region windows.
#include <stddef.h>

#include "cpu_features.h"
#include "dis/dis_internal.h"
#include "internal/ostrel_arith.h"

// The build defines OSTREL_DIS_SAD_X86 or OSTREL_DIS_SAD_NEON for this file
// when it compiled the matching kernels.
#if defined(OSTREL_DIS_SAD_X86)
#define OSTREL_DIS_X86_FORMS 1
#elif defined(OSTREL_DIS_SAD_NEON)
#define OSTREL_DIS_NEON_FORM 1
#endif

namespace ostrel {
namespace {

// Scalar first, then in order of preference, each with the CPU features it
// needs: pick_form takes the last one the CPU offers. A constant table, so no
// code runs at load time.
const DisSadForm kForms[] = {
    {"scalar", dis_sad_kernel_scalar, 1, 0},
#if defined(OSTREL_DIS_X86_FORMS)
    {"sse2", dis_sad_kernel_sse2, 4, CPU_SSE2},
    {"avx2", dis_sad_kernel_avx2, 8, CPU_AVX2},
#elif defined(OSTREL_DIS_NEON_FORM)
    {"neon", dis_sad_kernel_neon, 4, CPU_NEON},
#endif
};
constexpr int kFormCount = static_cast<int>(sizeof(kForms) / sizeof(kForms[0]));

// Process-wide state: the active form, the scalar one until the first search
// resolves it. DIS calls never overlap (they share the coherence history), so
// the lazy resolution needs no lock; selecting a form (tests, benchmarks)
// follows the same rule.
const DisSadForm *g_active = &kForms[0];
bool g_resolved = false;

void resolve() {
    g_active = pick_form(kForms, kFormCount, cpu_features());
    g_resolved = true;
}

// Adds the entries from `body` to `count` that a vector kernel left over.
void add_tail(const int32_t *a, const int32_t *b, uint32_t body, uint32_t count, uint32_t noffs,
              uint32_t *sums) {
    if (body == count) return;
    for (uint32_t o = 0; o < noffs; ++o) {
        uint32_t s = sums[o];
        for (uint32_t j = body; j < count; ++j) {
            s += static_cast<uint32_t>(wrap_abs(wrap_sub(a[j], b[o + j])));
        }
        sums[o] = s;
    }
}

}  // namespace

void dis_sad_sums(const DisSadForm *form, const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs,
                  uint32_t *sums) {
    const uint32_t body = count - count % form->width;
    form->kernel(a, b, body, noffs, sums);
    add_tail(a, b, body, count, noffs, sums);
}

const DisSadForm *dis_sad_forms(int *count) {
    if (count) *count = kFormCount;
    return kForms;
}

bool dis_sad_form_supported(const DisSadForm *form) {
    if (form == nullptr) return false;
    for (int i = 0; i < kFormCount; ++i) {
        if (form == &kForms[i]) return (form->cpu & ~cpu_features()) == 0;
    }
    return false;
}

const DisSadForm *dis_sad_active_form() {
    if (!g_resolved) resolve();
    return g_active;
}

bool dis_sad_select_form(const DisSadForm *form) {
    if (form == nullptr) {
        g_active = &kForms[0];
        resolve();
        return true;
    }
    if (!dis_sad_form_supported(form)) return false;
    g_active = form;
    g_resolved = true;
    return true;
}

void dis_sad_shift_with(const DisSadForm *form, const int32_t *a, const int32_t *b, int32_t range,
                        int32_t start, int32_t count, int32_t *shift) {
    const uint32_t len = count > 0 ? static_cast<uint32_t>(count) : 0u;
    const int32_t n = range;
    const int32_t *aw = a + (static_cast<ptrdiff_t>(n) + start);
    uint32_t best = 0xFFFFFFFFu;
    int32_t best_shift = 0;
    bool found = false;
    auto consider = [&](int32_t s, uint32_t sum) {
        if (sum < best) {
            best = sum;
            best_shift = s;
            found = true;
        }
    };

    if (n < 0) {
        // No shifted candidates; s = 0 compares the windows at range + start.
        uint32_t sum = 0;
        dis_sad_sums(form, aw, b + (static_cast<ptrdiff_t>(n) + start), len, 1, &sum);
        consider(0, sum);
    } else if (n <= kDisMaxSearch) {
        // All 2n + 1 sums in one kernel call; offset o of the b window
        // (b + start + o) is the candidate s = n - o.
        uint32_t sums[2 * kDisMaxSearch + 1];
        const uint32_t noffs = 2u * static_cast<uint32_t>(n) + 1u;
        dis_sad_sums(form, aw, b + start, len, noffs, sums);
        for (int32_t k = 0; k < n; ++k) {
            consider(n - k, sums[k]);
            consider(-(n - k), sums[2 * n - k]);
        }
        consider(0, sums[n]);
    } else {
        // Wider than any range dis_init hands out: one candidate at a time,
        // same order, no bounded scratch needed.
        const int32_t *bw = b + start;
        for (int32_t k = 0; k <= n; ++k) {
            const int32_t s = n - k;
            uint32_t sum = 0;
            dis_sad_sums(form, aw, bw + (n - s), len, 1, &sum);
            consider(s, sum);
            if (s == 0) break;
            dis_sad_sums(form, aw, bw + (n + s), len, 1, &sum);
            consider(-s, sum);
        }
    }
    if (found) *shift = best_shift;
}

void dis_sad_shift(const int32_t *a, const int32_t *b, int32_t range, int32_t start, int32_t count,
                   int32_t *shift) {
    dis_sad_shift_with(dis_sad_active_form(), a, b, range, start, count, shift);
}

uint32_t dis_peak_offset(const int32_t *diff, uint32_t start, uint32_t count, uint32_t back) {
    uint32_t best = start;
    uint32_t best_mag = 0;
    const uint32_t end = start + count;  // unsigned, as the comparison is
    for (uint32_t i = start; i < end; ++i) {
        const uint32_t mag = static_cast<uint32_t>(wrap_abs(diff[i]));
        if (mag > best_mag) {
            best_mag = mag;
            best = i;
        }
    }
    return best > back ? best - back : 0u;
}

}  // namespace ostrel
