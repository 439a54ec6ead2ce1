/*
 * Cuts a window out of a YUV 4:2:0 picture, and draws input and output next to each other on one
 * canvas. side_by_side takes its placement from side_by_side_layout, so the canvas size can be had
 * beforehand from the same function. Chroma positions are luma positions halved and rounded down.
 */
#include "ostrel_companion/crop.h"

#include <algorithm>
#include <cstring>

namespace ostrel_companion {

// The caller allocates out at the window's size and keeps the window inside the input: luma rows
// are copied unclipped. An odd x0 of 5 starts chroma at column 2, which covers luma columns 4 and
// 5.
void crop_picture(const Picture &in, int x0, int y0, Picture *out) {
    for (int r = 0; r < out->height; ++r)
        std::memcpy(out->yp(0, r), in.yp(x0, y0 + r), static_cast<size_t>(out->width));
    int cx = x0 / 2, cy = y0 / 2;
    int cw = std::min(out->chroma_width(), in.chroma_width() - cx);
    int ch = std::min(out->chroma_height(), in.chroma_height() - cy);
    for (int r = 0; r < ch; ++r) {
        size_t src = static_cast<size_t>(cy + r) * in.c_stride + cx;
        size_t dst = static_cast<size_t>(r) * out->c_stride;
        std::memcpy(&out->u[dst], &in.u[src], static_cast<size_t>(cw));
        std::memcpy(&out->v[dst], &in.v[src], static_cast<size_t>(cw));
    }
}

SideBySideLayout side_by_side_layout(int in_width, int in_height, int out_width, int out_height) {
    SideBySideLayout l;
    l.width = (in_width + out_width + 1) & ~1;
    l.height = (std::max(in_height, out_height) + 1) & ~1;
    // Output at an even column and row so that its chroma lines up.
    l.out_x = (in_width + 1) & ~1;
    // Happens only when both widths are odd: 5 and 3 make a canvas of 8, where column 6 would end
    // at 9, so the output moves to 5.
    if (l.out_x + out_width > l.width) l.out_x = l.width - out_width;
    l.out_y = ((l.height - out_height) / 2) & ~1;
    return l;
}

void side_by_side(const Picture &in, int x0, int y0, const Picture &out, Picture *canvas) {
    const SideBySideLayout l = side_by_side_layout(in.width, in.height, out.width, out.height);
    const int w = l.width, h = l.height;
    if (canvas->width != w || canvas->height != h) canvas->allocate(w, h);
    // A canvas may be reused from the frame before, so it is reset to black (luma 16, neutral
    // chroma 128) around the pictures.
    std::fill(canvas->y.begin(), canvas->y.end(), uint8_t(16));
    std::fill(canvas->u.begin(), canvas->u.end(), uint8_t(128));
    std::fill(canvas->v.begin(), canvas->v.end(), uint8_t(128));
    auto blit = [&](const Picture &p, int ox, int oy) {
        for (int r = 0; r < p.height; ++r)
            std::memcpy(canvas->yp(ox, oy + r), p.yp(0, r), static_cast<size_t>(p.width));
        for (int r = 0; r < p.chroma_height(); ++r) {
            size_t dst = static_cast<size_t>(oy / 2 + r) * canvas->c_stride + ox / 2;
            size_t src = static_cast<size_t>(r) * p.c_stride;
            std::memcpy(&canvas->u[dst], &p.u[src], static_cast<size_t>(p.chroma_width()));
            std::memcpy(&canvas->v[dst], &p.v[src], static_cast<size_t>(p.chroma_width()));
        }
    };
    blit(in, 0, 0);
    blit(out, l.out_x, l.out_y);
    // Outline of the crop window on the input, in white luma.
    int x1 = std::min(x0 + out.width - 1, in.width - 1);
    int y1 = std::min(y0 + out.height - 1, in.height - 1);
    // The input sits at the canvas origin, so window coordinates apply directly.
    for (int x = x0; x <= x1; ++x) *canvas->yp(x, y0) = *canvas->yp(x, y1) = 235;
    for (int y = y0; y <= y1; ++y) *canvas->yp(x0, y) = *canvas->yp(x1, y) = 235;
}

}  // namespace ostrel_companion
