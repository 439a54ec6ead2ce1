/*
 * Halves pictures, burns text labels into the luma, and lays several pictures out in one row. Both
 * label paths render white text once into a Cairo alpha mask: LabelOverlay keeps the coverage and
 * blends it into each picture given to apply(), while SideBySide blends it straight into its
 * canvas at construction. compose() then overwrites only the panel areas below the label bar, so
 * the same canvas serves frame after frame.
 */
#include "ostrel_analysis/compose.h"

#include <cairo.h>

#include <algorithm>
#include <cstring>

#include "ostrel_companion/error.h"

namespace ostrel_analysis {

namespace oc = ostrel_companion;

void half_size(const oc::Picture &in, oc::Picture *out) {
    const int w = in.width / 2, h = in.height / 2;
    // A picture already of the right size is reused without a new allocation. Odd sizes round
    // down, so a width of 5 gives 2 and the last luma column is dropped.
    if (out->width != w || out->height != h) out->allocate(w, h);
    for (int y = 0; y < h; ++y) {
        const uint8_t *a = in.yp(0, 2 * y), *b = in.yp(0, 2 * y + 1);
        uint8_t *d = out->yp(0, y);
        // Adding 2 rounds to nearest: 10, 11, 11, 11 sum to 43 and give 11, where plain division
        // would give 10.
        for (int x = 0; x < w; ++x)
            d[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
    }
    const int cw = out->chroma_width(), ch = out->chroma_height();
    const int iw = in.chroma_width(), ih = in.chroma_height();
    auto plane = [&](const std::vector<uint8_t> &src, std::vector<uint8_t> &dst) {
        for (int y = 0; y < ch; ++y) {
            // Clamping repeats the last chroma row or column where the pair runs past the input:
            // with iw = 3, x = 1 averages column 2 with itself.
            int y0 = std::min(2 * y, ih - 1), y1 = std::min(2 * y + 1, ih - 1);
            for (int x = 0; x < cw; ++x) {
                int x0 = std::min(2 * x, iw - 1), x1 = std::min(2 * x + 1, iw - 1);
                auto at = [&](int xx, int yy) {
                    return int(src[static_cast<size_t>(yy) * in.c_stride + xx]);
                };
                dst[static_cast<size_t>(y) * out->c_stride + x] =
                    static_cast<uint8_t>((at(x0, y0) + at(x1, y0) + at(x0, y1) + at(x1, y1) + 2) / 4);
            }
        }
    };
    plane(in.u, out->u);
    plane(in.v, out->v);
}

// box_ takes its size from text_, so text_ must stay declared before it in the class.
LabelOverlay::LabelOverlay(int width, int height, const std::vector<Label> &labels, int font_px)
    : width_(width), height_(height), text_(static_cast<size_t>(width) * height, 0), box_(text_.size(), 0) {
    cairo_surface_t *mask = cairo_image_surface_create(CAIRO_FORMAT_A8, width, height);
    cairo_t *cr = cairo_create(mask);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, font_px);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    const int pad = std::max(2, font_px / 4);
    for (const Label &l : labels) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, l.text.c_str(), &e);
        const int bw = static_cast<int>(e.x_advance) + 2 * pad, bh = font_px + 2 * pad;
        // The box is clipped to the frame, so a label that starts at a negative position or runs
        // over the edge writes nothing outside box_.
        for (int y = std::max(0, l.y); y < std::min(height, l.y + bh); ++y)
            for (int x = std::max(0, l.x); x < std::min(width, l.x + bw); ++x)
                box_[static_cast<size_t>(y) * width + x] = 160;
        // Cairo places text by its baseline, here 0.8 of the font size below the padding: a 20 px
        // font has pad 5 and its baseline 21 px under the label's top.
        cairo_move_to(cr, l.x + pad, l.y + pad + font_px * 0.8);
        cairo_show_text(cr, l.text.c_str());
    }
    cairo_destroy(cr);
    // Cairo must finish its pending drawing before the pixels are read directly. Rows are stepped
    // by the surface's stride, which can exceed the width.
    cairo_surface_flush(mask);
    const unsigned char *m = cairo_image_surface_get_data(mask);
    const int ms = cairo_image_surface_get_stride(mask);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) text_[static_cast<size_t>(y) * width + x] = m[y * ms + x];
    cairo_surface_destroy(mask);
}

void LabelOverlay::apply(oc::Picture *p) const {
    const int w = std::min(width_, p->width), h = std::min(height_, p->height);
    for (int y = 0; y < h; ++y) {
        uint8_t *row = p->yp(0, y);
        const uint8_t *box = &box_[static_cast<size_t>(y) * width_];
        const uint8_t *text = &text_[static_cast<size_t>(y) * width_];
        for (int x = 0; x < w; ++x) {
            if (!box[x] && !text[x]) continue;
            // The box darkens towards luma 16 first, then the text lightens towards 235, so text
            // stays bright on its box. For luma 200 and box 160 the first step gives 85; full text
            // coverage then gives 235. Adding 127 rounds to nearest.
            int v = (row[x] * (255 - box[x]) + 16 * box[x] + 127) / 255;
            row[x] = static_cast<uint8_t>((v * (255 - text[x]) + 235 * text[x] + 127) / 255);
        }
    }
}

SideBySide::SideBySide(const std::vector<std::pair<int, int>> &sizes,
                       const std::vector<std::string> &labels) {
    int max_h = 0, x = 0;
    const int gap = 8;
    for (const auto &s : sizes) {
        x_.push_back(x);
        // Rounding up to even lets compose() halve the position exactly for the chroma planes: a
        // first panel 101 wide puts the next at 110.
        x = (x + s.first + gap + 1) & ~1;
        max_h = std::max(max_h, s.second);
    }
    // For panels 360 high the font is 25 px and the bar 38 px, even for the same reason as the
    // panel positions.
    const int font = std::max(12, std::min(28, max_h / 14));
    const int bar = (font * 3 / 2 + 1) & ~1;
    // The gap after the last panel is taken off again; the minimum of 16 also covers an empty list
    // of sizes.
    const int w = std::max(16, (x - gap + 1) & ~1), h = (bar + max_h + 1) & ~1;
    y_ = bar;
    canvas_.allocate(w, h);
    std::fill(canvas_.y.begin(), canvas_.y.end(), uint8_t(16));

    // Labels: white text drawn with Cairo into an alpha mask, centred over
    // each panel, then blended into the luma plane.
    cairo_surface_t *mask = cairo_image_surface_create(CAIRO_FORMAT_A8, w, bar);
    cairo_t *cr = cairo_create(mask);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, font);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    for (size_t i = 0; i < sizes.size() && i < labels.size(); ++i) {
        cairo_text_extents_t e;
        cairo_text_extents(cr, labels[i].c_str(), &e);
        double cx = x_[i] + sizes[i].first / 2.0;
        // Subtracting the bearings centres the visible ink rather than the text's origin.
        cairo_move_to(cr, cx - e.x_bearing - e.width / 2, bar / 2.0 - e.y_bearing - e.height / 2);
        cairo_show_text(cr, labels[i].c_str());
    }
    cairo_destroy(cr);
    cairo_surface_flush(mask);
    const unsigned char *m = cairo_image_surface_get_data(mask);
    const int ms = cairo_image_surface_get_stride(mask);
    for (int yy = 0; yy < bar; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            int a = m[yy * ms + xx];
            uint8_t *p = canvas_.yp(xx, yy);
            *p = static_cast<uint8_t>((*p * (255 - a) + 235 * a + 127) / 255);
        }
    cairo_surface_destroy(mask);
}

// The result refers to the member canvas, so the next call changes it. Panels beyond those known
// at construction are ignored.
const oc::Picture &SideBySide::compose(const std::vector<const oc::Picture *> &panels) {
    for (size_t i = 0; i < panels.size() && i < x_.size(); ++i) {
        const oc::Picture &p = *panels[i];
        const int ox = x_[i], oy = y_;
        // Copies are cut at the canvas edge only; a panel wider than its declared size would run
        // into its neighbour's area.
        const int w = std::min(p.width, canvas_.width - ox), h = std::min(p.height, canvas_.height - oy);
        for (int r = 0; r < h; ++r) std::memcpy(canvas_.yp(ox, oy + r), p.yp(0, r), static_cast<size_t>(w));
        const int cw = std::min(p.chroma_width(), canvas_.chroma_width() - ox / 2);
        const int ch = std::min(p.chroma_height(), canvas_.chroma_height() - oy / 2);
        for (int r = 0; r < ch; ++r) {
            size_t dst = static_cast<size_t>(oy / 2 + r) * canvas_.c_stride + ox / 2;
            size_t src = static_cast<size_t>(r) * p.c_stride;
            std::memcpy(&canvas_.u[dst], &p.u[src], static_cast<size_t>(cw));
            std::memcpy(&canvas_.v[dst], &p.v[src], static_cast<size_t>(cw));
        }
    }
    return canvas_;
}

}  // namespace ostrel_analysis
