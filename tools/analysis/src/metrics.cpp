/*
 * Measures how far the picture moves from frame to frame and turns motion and pixel differences
 * into quality figures. The correlator keeps its FFTW plans and buffers between calls: a push
 * transforms one frame, compares its spectrum with that of the frame before and keeps it for the
 * next, so frames must arrive in sequence. The other functions hold no state and work on lists of
 * per-frame values or on raw planes. They build on one another, up to steadiness, which gathers
 * the figures for both axes. A list too short to be scored gives NaN, not an error.
 */
#include "ostrel_analysis/metrics.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "ostrel_companion/error.h"

namespace ostrel_analysis {

// Owns the FFTW plans and buffers. The null start values matter: the destructor also has to cope
// with a set-up that stopped half way, so it tests the plans, while fftwf_free accepts null.
struct PhaseCorrelator::Impl {
    int w = 0, h = 0, cw = 0;  // cw: complex columns of the real transform
    std::vector<float> window;
    float *real = nullptr;
    fftwf_complex *prev = nullptr, *cur = nullptr, *cross = nullptr;
    fftwf_plan forward = nullptr, inverse = nullptr;
    bool have_prev = false;

    ~Impl() {
        if (forward) fftwf_destroy_plan(forward);
        if (inverse) fftwf_destroy_plan(inverse);
        fftwf_free(real);
        fftwf_free(prev);
        fftwf_free(cur);
        fftwf_free(cross);
    }
};

PhaseCorrelator::PhaseCorrelator(int width, int height) : impl_(new Impl) {
    Impl &m = *impl_;
    if (width < 8 || height < 8) throw ostrel_companion::Error("frames too small for phase correlation");
    m.w = width;
    m.h = height;
    // A real image has a symmetric spectrum, so FFTW stores only the first half of each row: a
    // width of 8 gives 5 complex columns.
    m.cw = width / 2 + 1;
    // Widened before the multiplication, so that a large frame does not overflow int.
    const size_t n_real = static_cast<size_t>(width) * height;
    const size_t n_cplx = static_cast<size_t>(m.cw) * height;
    m.real = fftwf_alloc_real(n_real);
    m.prev = fftwf_alloc_complex(n_cplx);
    m.cur = fftwf_alloc_complex(n_cplx);
    m.cross = fftwf_alloc_complex(n_cplx);
    if (!m.real || !m.prev || !m.cur || !m.cross)
        throw ostrel_companion::Error("out of memory for FFT buffers");
    // Both plans are made once; the inverse writes its real result over the
    // input buffer.
    m.forward = fftwf_plan_dft_r2c_2d(height, width, m.real, m.cur, FFTW_ESTIMATE);
    // A complex-to-real transform in two dimensions destroys its input. That is harmless here
    // because push refills cross before each inverse.
    m.inverse = fftwf_plan_dft_c2r_2d(height, width, m.cross, m.real, FFTW_ESTIMATE);
    if (!m.forward || !m.inverse) throw ostrel_companion::Error("FFTW could not plan the transforms");
    std::vector<float> wx(static_cast<size_t>(width)), wy(static_cast<size_t>(height));
    const double pi = 3.14159265358979323846;
    // A Hann window sampled at pixel centres, which keeps it symmetric. With a width of 8 it runs
    // from about 0.04 at x = 0 to 0.96 at x = 3 and x = 4. It fades the borders, whose jump from
    // one edge to the other would otherwise correlate at zero shift.
    for (int x = 0; x < width; ++x)
        wx[static_cast<size_t>(x)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * pi * (x + 0.5) / width));
    for (int y = 0; y < height; ++y)
        wy[static_cast<size_t>(y)] = static_cast<float>(0.5 - 0.5 * std::cos(2 * pi * (y + 0.5) / height));
    m.window.resize(n_real);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            m.window[static_cast<size_t>(y) * width + x] =
                wx[static_cast<size_t>(x)] * wy[static_cast<size_t>(y)];
}

PhaseCorrelator::~PhaseCorrelator() = default;

// Returns false for the first frame, with the outputs untouched, as there is nothing to compare it
// with. From then on it gives the shift from the previous frame to this one in pixels, with a
// fraction, and the height of the correlation peak.
bool PhaseCorrelator::push(const uint8_t *luma, ptrdiff_t stride, double *dx, double *dy, double *peak) {
    Impl &m = *impl_;
    // Remove the mean before windowing, so the window's own spectrum does
    // not dominate the correlation.
    double sum = 0;
    for (int y = 0; y < m.h; ++y)
        for (int x = 0; x < m.w; ++x) sum += luma[y * stride + x];
    const float avg = static_cast<float>(sum / (static_cast<double>(m.w) * m.h));
    for (int y = 0; y < m.h; ++y) {
        const uint8_t *row = luma + y * stride;
        float *dst = m.real + static_cast<size_t>(y) * m.w;
        const float *win = &m.window[static_cast<size_t>(y) * m.w];
        for (int x = 0; x < m.w; ++x) dst[x] = (static_cast<float>(row[x]) - avg) * win[x];
    }
    // New-array execution: the buffers all come from fftwf_alloc and share
    // the plan's alignment.
    fftwf_execute_dft_r2c(m.forward, m.real, m.cur);
    if (!m.have_prev) {
        // Swapping pointers keeps the spectrum without a copy. It is also why the forward
        // transform names its output at each call: the plan was made for the buffer that cur
        // pointed to at first.
        std::swap(m.prev, m.cur);
        m.have_prev = true;
        return false;
    }
    // Normalised cross-power spectrum cur * conj(prev): its inverse peaks at
    // the displacement from prev to cur.
    const size_t n_cplx = static_cast<size_t>(m.cw) * m.h;
    // Dividing by the magnitude leaves only the phase, which carries the shift. Bins with next to
    // no energy become zero, so a uniform frame gives an all-zero surface: shift 0, 0 and peak 0.
    for (size_t i = 0; i < n_cplx; ++i) {
        std::complex<float> a(m.cur[i][0], m.cur[i][1]), b(m.prev[i][0], m.prev[i][1]);
        std::complex<float> c = a * std::conj(b);
        float mag = std::abs(c);
        c = mag > 1e-20f ? c / mag : std::complex<float>(0, 0);
        m.cross[i][0] = c.real();
        m.cross[i][1] = c.imag();
    }
    // The spectrum of this frame is the reference of the next.
    std::swap(m.prev, m.cur);
    fftwf_execute(m.inverse);  // into real

    const float *r = m.real;
    size_t best = 0;
    for (size_t i = 1; i < static_cast<size_t>(m.w) * m.h; ++i)
        if (r[i] > r[best]) best = i;
    const int px = static_cast<int>(best % static_cast<size_t>(m.w)),
              py = static_cast<int>(best / static_cast<size_t>(m.w));
    // The surface is periodic, so a neighbour beyond one edge is read at the opposite one. Adding
    // the size once is enough for the -1 that refine's callers can pass.
    auto at = [&](int x, int y) {
        x = (x + m.w) % m.w;
        y = (y + m.h) % m.h;
        return static_cast<double>(r[static_cast<size_t>(y) * m.w + x]);
    };
    // Vertex of the parabola through three neighbouring samples, as an offset from the middle one.
    // For 0.6, 1.0, 0.8 the denominator is -0.6 and the offset 0.17, towards the larger neighbour.
    // A surface that does not curve down, or a vertex over half a pixel away, gives 0.
    auto refine = [](double l, double c, double rr) {
        double den = l - 2 * c + rr;
        if (!(den < 0)) return 0.0;
        double d = 0.5 * (l - rr) / den;
        return std::fabs(d) <= 0.5 ? d : 0.0;
    };
    const double c = at(px, py);
    double sx = px + refine(at(px - 1, py), c, at(px + 1, py));
    double sy = py + refine(at(px, py - 1), c, at(px, py + 1));
    // Positions past the middle stand for negative shifts: in a frame 640 wide, 637 means -3.
    if (sx > m.w / 2.0) sx -= m.w;
    if (sy > m.h / 2.0) sy -= m.h;
    *dx = sx;
    *dy = sy;
    // The unnormalised inverse transform multiplies by the element count.
    *peak = c / (static_cast<double>(m.w) * m.h);
    return true;
}

double mse(const uint8_t *a, ptrdiff_t sa, const uint8_t *b, ptrdiff_t sb, int w, int h) {
    uint64_t se = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int d = int(a[y * sa + x]) - int(b[y * sb + x]);
            se += static_cast<uint64_t>(d * d);
        }
    return static_cast<double>(se) / (static_cast<double>(w) * h);
}

// A mean squared error of 65.025 gives 30 dB. The cap of 99 also stands in for the infinite value
// of identical pictures.
double psnr_db(double m) { return m > 0 ? std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / m)) : 99.0; }

// Averages the errors first and converts once, which differs from averaging decibels: errors of 0
// and 130.05 give 30 dB. An empty list counts as error 0 and gives 99.
double itf_db(const std::vector<double> &m) { return psnr_db(mean(m)); }

double rms(const std::vector<double> &v) {
    if (v.empty()) return 0;
    double s = 0;
    for (double x : v) s += x * x;
    return std::sqrt(s / static_cast<double>(v.size()));
}

double mean(const std::vector<double> &v) {
    if (v.empty()) return 0;
    double s = 0;
    for (double x : v) s += x;
    return s / static_cast<double>(v.size());
}

// RMS distance of each value from the mean of the window centred on it. Values too near either end
// for a full window are left out: 0, 3, 0 with a window of 3 leaves one value, with mean 1 and
// residual 2, so the result is 2.
double jitter(const std::vector<double> &d, int window) {
    if (window < 1 || window % 2 == 0) throw ostrel_companion::Error("the jitter's window must be odd");
    const size_t w = static_cast<size_t>(window), half = w / 2;
    if (d.size() < w) return std::numeric_limits<double>::quiet_NaN();
    double se = 0;
    for (size_t k = half; k + half < d.size(); ++k) {
        // The window summed afresh at every frame: no running sum to drift
        // over a long clip, and 15 additions a frame cost nothing here.
        double sum = 0;
        for (size_t j = k - half; j <= k + half; ++j) sum += d[j];
        const double r = d[k] - sum / static_cast<double>(w);
        se += r * r;
    }
    return std::sqrt(se / static_cast<double>(d.size() - 2 * half));
}

// Share of the path's spectral energy that lies in its lowest frequencies: near 1 for slow
// movement, lower the more the path shakes.
double stability_score(const std::vector<double> &d) {
    const size_t n = d.size() + 1;  // frames of the path
    // This length leaves at least one bin above the band; without one the ratio would be 1 for
    // whatever path.
    if (n < 2 * (kStabilityBand + 1)) return std::numeric_limits<double>::quiet_NaN();
    if (rms(d) < kStillShake) return 1.0;  // see kStillShake: the estimator's noise, not motion
    std::vector<double> path(n, 0.0);
    for (size_t k = 1; k < n; ++k) path[k] = path[k - 1] + d[k - 1];

    const size_t bins = n / 2 + 1;
    double *in = fftw_alloc_real(n);
    fftw_complex *out = fftw_alloc_complex(bins);
    if (!in || !out) {
        fftw_free(in);
        fftw_free(out);
        throw ostrel_companion::Error("out of memory for the stability score's transform");
    }
    // FFTW_ESTIMATE plans without touching the arrays, so the path is copied
    // in after planning.
    fftw_plan plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
    if (!plan) {
        fftw_free(in);
        fftw_free(out);
        throw ostrel_companion::Error("FFTW could not plan the stability score's transform");
    }
    std::copy(path.begin(), path.end(), in);
    fftw_execute(plan);
    double band = 0, all = 0;
    // Bin 0 is left out because it holds only the path's average position.
    for (size_t k = 1; k < bins; ++k) {
        const double e = out[k][0] * out[k][0] + out[k][1] * out[k][1];
        all += e;
        if (k <= static_cast<size_t>(kStabilityBand)) band += e;
    }
    fftw_destroy_plan(plan);
    fftw_free(in);
    fftw_free(out);
    return band / all;
}

double stability_score(const std::vector<double> &dx, const std::vector<double> &dy) {
    const double x = stability_score(dx), y = stability_score(dy);
    // Tested by hand because std::min returns its first argument when the second is NaN, which
    // would hide an unscored y axis.
    if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
    return std::min(x, y);
}

// Ratio of areas, not of sides: 1280x720 out of 1600x900 gives 0.64.
double cropping_ratio(int out_width, int out_height, int in_width, int in_height) {
    return static_cast<double>(out_width) * out_height / (static_cast<double>(in_width) * in_height);
}

Steadiness steadiness(const std::vector<double> &dx, const std::vector<double> &dy) {
    Steadiness s;
    const std::vector<double> *d[2] = {&dx, &dy};
    for (int a = 0; a < 2; ++a) {
        s.shake[a] = rms(*d[a]);
        s.jitter[a] = jitter(*d[a]);
    }
    s.stability = stability_score(dx, dy);
    return s;
}

}  // namespace ostrel_analysis
