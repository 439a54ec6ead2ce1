// The plain reference loop of the tile search: the definition every vector
// form is checked against. Compiled without auto-vectorisation so that it
// stays the baseline it is measured as.
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {

void tile_sad_scalar(const int16_t *a, const int16_t *b, int count, int noffs, uint32_t *sums) {
    for (int o = 0; o < noffs; ++o) {
        uint32_t s = 0;
        for (int j = 0; j < count; ++j) {
            const int32_t d = int32_t(a[j]) - int32_t(b[o + j]);
            s += static_cast<uint32_t>(d < 0 ? -d : d);
        }
        sums[o] = s;
    }
}

}  // namespace ostrel_pipeline
