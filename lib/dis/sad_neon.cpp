// NEON form of the shift search's inner loop: four entries per vector, one
// candidate offset at a time. Kept deliberately simple: its speed cannot be
// measured where it is tested (under emulation), its exactness can.
//
// The difference is a plain wrapping subtraction followed by VABS, which
// wraps |INT32_MIN| like the scalar form. VABD would not do: it gives the
// true |a - b| (up to 2^32 - 1), not the absolute value of the wrapped
// 32-bit difference.
#include <arm_neon.h>

#include "dis/dis_sad_kernels.h"

namespace ostrel {

void dis_sad_kernel_neon(const int32_t *a, const int32_t *b, uint32_t count,
                         uint32_t noffs, uint32_t *sums) {
    for (uint32_t o = 0; o < noffs; ++o) {
        const int32_t *bo = b + o;
        uint32x4_t s = vdupq_n_u32(0);
        for (uint32_t j = 0; j < count; j += 4) {
            const int32x4_t d = vsubq_s32(vld1q_s32(a + j), vld1q_s32(bo + j));
            s = vaddq_u32(s, vreinterpretq_u32_s32(vabsq_s32(d)));
        }
        const uint32x2_t h = vadd_u32(vget_low_u32(s), vget_high_u32(s));
        sums[o] = vget_lane_u32(vpadd_u32(h, h), 0);
    }
}

}  // namespace ostrel
