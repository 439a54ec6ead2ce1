// Measures of a stabilised video that need no ground truth: the
// frame-to-frame displacement of the content by phase correlation (an
// estimator that shares nothing with the projection-based stabiliser, so that
// it never grades itself), the inter-frame PSNR, and what the field reads
// off a displacement series (residual shake, jitter, stability score) and a
// crop (cropping ratio). This is the one home of every measure the tool, the
// demo and the peer comparison report.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ostrel_analysis {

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
double mse(const uint8_t *a, ptrdiff_t stride_a, const uint8_t *b, ptrdiff_t stride_b, int width, int height);
// PSNR for a mean squared difference, dB, capped at 99 (identical planes
// give 99 rather than infinity, so that a mean of them stays finite).
double psnr_db(double mse);
// Inter-frame transformation fidelity: the PSNR of the mean of the
// consecutive frames' squared differences. Pooling before the logarithm keeps
// the identical pairs that whole-pixel motion produces (infinite PSNR each)
// from swamping the mean.
double itf_db(const std::vector<double> &mse_per_pair);

// Root mean square of a series; 0 for an empty one.
double rms(const std::vector<double> &v);
double mean(const std::vector<double> &v);

// The measures below take a displacement series: per frame from the second
// on, the content's motion from the previous frame on one axis, in pixels.
// Residual shake is rms() of it: it counts a slow pan as shake too.

// The window of the jitter's centred moving average, in frames: 15, half a
// second at 30 fps, so that what is left is the motion above about 2 Hz.
constexpr int kJitterWindow = 15;

// Jitter: the RMS of the displacement less its centred moving average over
// `window` frames (odd), taken over the frames where the whole window fits,
// so that every residual comes out of the same filter: a steady pan, and a
// pan that speeds up evenly, leave none. NaN for a series shorter than the
// window (nothing to measure).
double jitter(const std::vector<double> &d, int window = kJitterWindow);

// The frequencies the stability score counts: the 2nd to the 6th lowest of
// the path's spectrum, DC being the 1st, i.e. DFT bins 1 to 5.
constexpr int kStabilityBand = 5;

// Below this RMS of its frame-to-frame motion, in pixels, an axis counts as
// still for the stability score. The score is a share and takes no notice of
// size: on an axis that hardly moves, what is left for the spectrum is
// mostly the grading estimator's own error, which trembles about nothing
// like a shaky camera. Without this, the demo's perfectly steadied output
// (phase correlation within 0.004 px RMS of the truth there) scored 0.75,
// below vid.stab's output that still drifts by 0.2 px a frame. 0.05 px is
// the jitter this project takes as a still camera's.
constexpr double kStillShake = 0.05;

// Stability score (Liu et al. 2013, "Bundled camera paths") of one axis: the
// share of the camera path's energy in the lowest kStabilityBand frequencies
// above DC, of all its frequencies above DC up to half the frame rate. The
// path is the displacements accumulated, one position a frame (the first at
// 0); FFTW's real DFT over it, with no window, no padding and no trend
// removed, as the measure is defined. Near 1: the path moves slowly; a
// shaky one, whose position trembles about its course, scores low. To read
// it with: the transform sees a straight pan as a saw tooth, so a steady pan
// scores about 0.9 rather than 1, and a random walk (white noise in the
// displacement) scores the same on average; and the score says how the
// motion is spread over frequencies, not how much there is, so read it
// beside the shake and the jitter. An axis that barely moves (below
// kStillShake) scores 1, as a still one does; NaN for a path of fewer than
// 2 * (kStabilityBand + 1) frames, whose spectrum has no bin beyond the band.
// FFTW's planner is not re-entrant: call from one thread at a time.
double stability_score(const std::vector<double> &d);

// The score of a path: the lower of its two axes (NaN when either is).
double stability_score(const std::vector<double> &dx, const std::vector<double> &dy);

// Cropping ratio: the output's area over the input's (1 for no crop). For a
// stabiliser that shifts a window, this is the share of the picture kept.
double cropping_ratio(int out_width, int out_height, int in_width, int in_height);

// Shake, jitter and stability score of a path's two displacement series.
struct Steadiness {
    double shake[2] = {0, 0};  // rms() per axis
    double jitter[2] = {0, 0};  // jitter() per axis
    double stability = 0;  // stability_score(x, y)
};
Steadiness steadiness(const std::vector<double> &dx, const std::vector<double> &dy);

}  // namespace ostrel_analysis
