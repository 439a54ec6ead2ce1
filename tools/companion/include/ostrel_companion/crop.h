// Output pictures: the crop window at the stabiliser's offset, and the
// side-by-side view of input and output.
#pragma once

#include <string>

#include "ostrel_companion/video.h"

namespace ostrel_companion {

// Frame geometry of a run: margins in pixels on each side; the output window
// is the frame less the margins, displaced by the offset.
struct CropGeometry {
    int frame_width = 0;
    int frame_height = 0;
    int margin_x = 0;
    int margin_y = 0;
    int out_width() const { return frame_width - 2 * margin_x; }
    int out_height() const { return frame_height - 2 * margin_y; }
};

// Margins from a percentage of each dimension (per side), rounded down to
// whole pixels. Throws Error when they leave less than 16 x 16 pixels.
CropGeometry geometry_from_percent(int width, int height, double percent);
CropGeometry geometry_from_pixels(int width, int height, int margin_x, int margin_y);
// "X,Y": two whole numbers of pixels, neither negative, nothing after them.
bool parse_margin_pixels(const std::string &text, int *x, int *y);

// Top-left corner of the output window for an offset (x, y) in the library's
// convention: the window is moved by +offset from its centred position
// (an offset follows the picture's displacement). Clamped into the frame, so
// an offset that ends one pixel beyond an odd margin stays safe.
void crop_origin(const CropGeometry &g, int32_t offset_x, int32_t offset_y, int *x0, int *y0);

// Copies the window at (x0, y0) of in, sized out->width x out->height
// (allocated by the caller with allocate()). Chroma follows at x0/2, y0/2.
void crop_picture(const Picture &in, int x0, int y0, Picture *out);

// Input on the left with the crop window outlined, output on the right,
// vertically centred on a black background; sizes rounded up to even.
void side_by_side(const Picture &in, int x0, int y0, const Picture &out, Picture *canvas);

// Where side_by_side puts things, for whoever draws over it (labels): the
// canvas size and the output's top-left corner (the input's is 0, 0).
struct SideBySideLayout {
    int width, height;
    int out_x, out_y;
};
SideBySideLayout side_by_side_layout(int in_width, int in_height, int out_width, int out_height);

}  // namespace ostrel_companion
