// The reference form of the shift search's inner loop: one candidate at a
// time, one entry at a time. This file is compiled without auto-vectorisation
// so that it stays the plain baseline the vector forms are checked and
// measured against.
#include "dis/dis_sad_kernels.h"

namespace OSTREL_CPU_NAMESPACE {

void dis_sad_kernel_scalar(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs,
                           uint32_t *sums) {
    for (uint32_t o = 0; o < noffs; ++o) {
        const int32_t *bo = b + o;
        uint32_t sum = 0;
        for (uint32_t j = 0; j < count; ++j) {
            // Wrapping subtraction and absolute value through unsigned words:
            // |INT32_MIN| stays 0x80000000. The absolute value is written
            // branch-free (sign mask, xor, subtract): as a conditional, some
            // optimisation levels turn it into a branch that mispredicts on
            // every other entry of real data, which would make this baseline
            // several times slower than plain scalar code has to be.
            const uint32_t d = static_cast<uint32_t>(a[j]) - static_cast<uint32_t>(bo[j]);
            const uint32_t m = 0u - (d >> 31);
            const uint32_t ad = (d ^ m) - m;
            sum += ad;
        }
        sums[o] = sum;
    }
}

}  // namespace OSTREL_CPU_NAMESPACE
