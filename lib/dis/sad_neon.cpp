// NEON form of the shift search's inner loop: four entries per vector, four
// candidate offsets per pass, so that each vector of `a` is loaded once for
// four offsets and the four sums are independent chains (one chain would
// wait on the add's latency every step).
//
// The difference is a plain wrapping subtraction followed by VABS, which
// wraps |INT32_MIN| like the scalar form. VABD would not do: it gives the
// true |a - b| (up to 2^32 - 1), not the absolute value of the wrapped
// 32-bit difference.
#include <arm_neon.h>

#include "dis/dis_sad_kernels.h"

namespace OSTREL_CPU_NAMESPACE {
namespace {

inline uint32x4_t absdiff(int32x4_t va, const int32_t *b) {
    return vreinterpretq_u32_s32(vabsq_s32(vsubq_s32(va, vld1q_s32(b))));
}

inline uint32_t hsum(uint32x4_t s) {
    const uint32x2_t h = vadd_u32(vget_low_u32(s), vget_high_u32(s));
    return vget_lane_u32(vpadd_u32(h, h), 0);
}

}  // namespace

void dis_sad_kernel_neon(const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs, uint32_t *sums) {
    uint32_t o = 0;
    for (; o + 4 <= noffs; o += 4) {
        uint32x4_t s0 = vdupq_n_u32(0), s1 = s0, s2 = s0, s3 = s0;
        const int32_t *bo = b + o;
        for (uint32_t j = 0; j < count; j += 4) {
            const int32x4_t va = vld1q_s32(a + j);
            s0 = vaddq_u32(s0, absdiff(va, bo + j));
            s1 = vaddq_u32(s1, absdiff(va, bo + j + 1));
            s2 = vaddq_u32(s2, absdiff(va, bo + j + 2));
            s3 = vaddq_u32(s3, absdiff(va, bo + j + 3));
        }
        sums[o] = hsum(s0);
        sums[o + 1] = hsum(s1);
        sums[o + 2] = hsum(s2);
        sums[o + 3] = hsum(s3);
    }
    for (; o < noffs; ++o) {
        uint32x4_t s = vdupq_n_u32(0);
        const int32_t *bo = b + o;
        for (uint32_t j = 0; j < count; j += 4) s = vaddq_u32(s, absdiff(vld1q_s32(a + j), bo + j));
        sums[o] = hsum(s);
    }
}

}  // namespace OSTREL_CPU_NAMESPACE
