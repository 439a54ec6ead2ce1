// The output window at a position in fractions of a pixel: a crop that
// resamples luma and chroma with zimg, so that a smooth path reaches the
// output as smooth motion instead of whole-pixel steps.
//
//     SubpixelCropper cropper(in_w, in_h, out_w, out_h);   // once per geometry
//     cropper.crop(frame, x_q16, y_q16, &out);            // every frame
//
// Everything is allocated in the constructor: crop() allocates nothing (out
// is allocated once, on the first call, if the caller has not done it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ostrel_companion/video.h"

namespace ostrel_companion {

// The interpolation filters the cropper can take (all interpolating: a
// whole-pixel phase reproduces the input). Spline36 is the tool's choice (see
// SubpixelCropper); the others are there for the measurements behind it.
enum class SubpixelFilter { Bilinear, Bicubic, Spline16, Spline36, Spline64, Lanczos3, Lanczos4 };

const char *subpixel_filter_name(SubpixelFilter f);

class SubpixelCropper {
public:
    // Positions are rounded to 1/kPhases of a pixel: one prepared filter per
    // phase and axis. The rounding moves the window by at most 1/128 px
    // (0.0045 px RMS on a smooth path), far below what a frame-to-frame
    // motion measure resolves, and far below the whole pixel it replaces.
    static constexpr int kPhaseBits = 6;
    static constexpr int kPhases = 1 << kPhaseBits;

    // Windows of out_width x out_height from frames of in_width x in_height
    // (8-bit YUV 4:2:0 Pictures, odd sizes included). Builds every filter
    // graph and buffer it will use (about 55 ms at 1080p on one thread, the
    // threads below sharing it out). Throws Error for a window larger than
    // the frame or empty, and when zimg refuses the geometry.
    //
    // The filter is Spline36, chosen by the grades of BM_SubpixelCrop
    // (benchmarks/bench_resample.cpp): PSNR of windows shifted by 1/4 and 1/2
    // pixel on both axes against references shifted exactly; the gradient
    // energy kept at 1/2 pixel against the whole-pixel window; and how far
    // smooth content lands from where the fraction puts it, at worst over
    // the fractions k/8. The last two come and go as a path's fraction
    // moves: a pulse of blur, and a wobble, which is what the crop is for.
    //
    //   filter    taps  analytic 1/4, 1/2  scene 1/4, 1/2  kept  misplaced
    //   whole px    -     38.2, 32.5 dB     29.8, 24.3 dB  1.00      -
    //   bilinear    2     43.1, 40.8        32.3, 29.9     0.43  0.0024 px
    //   bicubic     4     48.0, 45.7        34.3, 31.5     0.63  0.0021
    //   spline36    6     52.9, 51.0        35.0, 32.2     0.78  0.0007
    //   lanczos3    6     53.8, 52.8        35.1, 32.3     0.84  0.019
    //   lanczos4    8     55.7, 55.6        35.1, 32.3     0.87  0.014
    //
    // (analytic: a 1/f mix of waves up to 0.45 cycles a pixel; scene: the
    // demo's, seen through 4x4 box pixels, the reference sampled 1 or 2 fine
    // pixels on; misplaced: waves of 16 to 64 pixels.) On real frames (three
    // clips, 2x2 box pixels, 1/2 pixel) Spline36 is within 0.1 dB of both
    // Lanczos filters and keeps 0.68-0.84 of the gradient energy (Lanczos3
    // 0.73-0.88). Lanczos is a little sharper, but its weights move smooth
    // content by up to 0.02 px depending on the fraction, 27 times Spline36's
    // error: a jitter of the filter's own. Spline36 costs what Lanczos3 does
    // (6 taps; about 1.6 ms a 1080p frame on one core, 30x the integer copy).
    //
    // threads: how many threads resample a frame, the caller's included (1:
    // the caller's alone). A window is split into tiles of equal size, six
    // from 360p to 1080p (four of luma, one of each chroma plane), and each
    // thread takes the next one left; the picture is the same to the byte
    // with any number.
    SubpixelCropper(int in_width, int in_height, int out_width, int out_height,
                    SubpixelFilter filter = SubpixelFilter::Spline36, int threads = 1);
    ~SubpixelCropper();
    SubpixelCropper(const SubpixelCropper &) = delete;
    SubpixelCropper &operator=(const SubpixelCropper &) = delete;

    // The window whose top-left corner lies at (x_q16, y_q16) / 65536 pixels
    // of in, into *out (allocated to the window's size when it is not).
    // The position is clamped into the frame ([0, in - out] on each axis) and
    // rounded to the phase grid. When both fractions round to zero the window
    // is crop_picture()'s integer copy, byte for byte. Otherwise each plane
    // is resampled at its own position: chroma at half the luma position.
    // That holds for left (MPEG-2, H.264's default) and centred siting alike,
    // since a translation moves every sample by the same amount. The integer
    // copy alone keeps crop_picture's rule, chroma from the even column and
    // row at or below the corner: at an odd whole-pixel corner its chroma
    // sits half a chroma pixel from where the resampled windows around it
    // put theirs. Taps that fall outside the frame repeat its edge: nothing
    // outside in's planes is read. Throws Error when in is not of the
    // constructor's size. One cropper serves one caller at a time (its
    // buffers are reused by every call).
    void crop(const Picture &in, int32_t x_q16, int32_t y_q16, Picture *out);

    // The position crop() takes for a requested one (clamped, then rounded
    // to the phase grid), in Q16 pixels: for whoever reports the window.
    void position_used(int32_t x_q16, int32_t y_q16, int32_t *x_used, int32_t *y_used) const;

    int in_width() const { return in_w_; }
    int in_height() const { return in_h_; }
    int out_width() const { return out_w_; }
    int out_height() const { return out_h_; }
    SubpixelFilter filter() const { return filter_; }

private:
    // The graphs every plane is resampled with, tile by tile; a tile; the
    // threads that run a frame's tiles.
    class Bank;
    struct Tile;
    class Helpers;
    struct Buffer;
    int in_w_, in_h_, out_w_, out_h_;
    SubpixelFilter filter_;
    std::unique_ptr<Bank> bank_;
    std::vector<Tile> tiles_;  // a frame's, room for the most a frame has
    std::unique_ptr<Helpers> helpers_;
};

}  // namespace ostrel_companion
