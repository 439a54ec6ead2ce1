// The image motion's form table and dispatcher (compiled for the baseline
// CPU; the build defines OSTREL_TILE_SAD_X86 or OSTREL_TILE_SAD_NEON for this
// file when it compiled the matching kernels).
#include "cpu_features.h"
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

// Scalar first, then in order of preference (see cpu_features.h).
const TileSadForm kForms[] = {
    {"scalar", 0, tile_sad_scalar, tile_signal_scalar, tile_minima_scalar, fit_score_scalar},
#if defined(OSTREL_TILE_SAD_X86)
    {"sse2", CPU_SSE2, tile_sad_sse2, tile_signal_sse2, tile_minima_sse2, fit_score_sse2},
    {"avx2", CPU_AVX2, tile_sad_avx2, tile_signal_avx2, tile_minima_avx2, fit_score_avx2},
#elif defined(OSTREL_TILE_SAD_NEON)
    {"neon", CPU_NEON, tile_sad_neon, tile_signal_neon, tile_minima_neon, fit_score_scalar},
#endif
};
constexpr int kFormCount = static_cast<int>(sizeof(kForms) / sizeof(kForms[0]));

}  // namespace

const TileSadForm *tile_sad_forms(int *count) {
    if (count) *count = kFormCount;
    return kForms;
}

bool tile_sad_form_supported(const TileSadForm *form) {
    for (int i = 0; i < kFormCount; ++i) {
        if (form == &kForms[i]) return (form->cpu & ~cpu_features()) == 0;
    }
    return false;
}

const TileSadForm *tile_sad_active_form() { return pick_form(kForms, kFormCount, cpu_features()); }

}  // namespace ostrel_pipeline
