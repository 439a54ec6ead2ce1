// Measures of a stabilised video that need no ground truth: the
// frame-to-frame displacement of the content by phase correlation (an
// estimator that shares nothing with the projection-based stabiliser, so that
// it never grades itself), and the inter-frame PSNR.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel_demo {

// Phase correlation of consecutive luma planes of one size, on FFTW's
// single-precision real transforms. Both planes are Hann-windowed; the
// displacement is the correlation peak, refined to sub-pixel precision by a
// parabola through the peak and its neighbours on each axis.
class PhaseCorrelator {
public:
    PhaseCorrelator(int width, int height);
    ~PhaseCorrelator();
    PhaseCorrelator(const PhaseCorrelator &) = delete;
    PhaseCorrelator &operator=(const PhaseCorrelator &) = delete;

    // Feeds the next frame. Returns false for the first one; afterwards
    // true, with (dx, dy) the displacement of the content from the previous
    // frame to this one (content that moved right gives dx > 0) and peak the
    // height of the correlation peak (1 for a perfect match, near 0 for
    // unrelated frames).
    bool push(const uint8_t *luma, ptrdiff_t stride, double *dx, double *dy, double *peak);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Mean squared difference of two 8-bit planes of one size.
double mse(const uint8_t *a, ptrdiff_t stride_a, const uint8_t *b, ptrdiff_t stride_b, int width,
           int height);
// PSNR for a mean squared difference, dB; 99 for identical planes.
double psnr_db(double mse);
// Inter-frame transformation fidelity: the PSNR of the mean of the
// consecutive frames' squared differences. Pooling before the logarithm keeps
// the identical pairs that whole-pixel motion produces (infinite PSNR each)
// from swamping the mean.
double itf_db(const std::vector<double> &mse_per_pair);

// Root mean square of a series; 0 for an empty one.
double rms(const std::vector<double> &v);
double mean(const std::vector<double> &v);

}  // namespace ostrel_demo
