/*
 * Draws a chart of stacked panels with cairo and writes it as a PNG. write_png gathers one x range
 * over all panels, gives each panel its own padded y range, and paints back to front: bands, grid,
 * series, frame, labels, legend. nice_ticks supplies the tick values for both the grid lines and
 * the labels, and tick_text derives the decimals from their spacing. Everything goes through one
 * cairo context, so colour, line width, dash and font size carry over from step to step until set
 * again or restored.
 */
#include "ostrel_demo/plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_demo {

std::vector<double> nice_ticks(double lo, double hi, int target) {
    std::vector<double> t;
    if (!(hi > lo) || target < 1) return t;
    double raw = (hi - lo) / target;
    double p = std::pow(10.0, std::floor(std::log10(raw)));
    double step = p;
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * p >= raw) {
            step = m * p;
            break;
        }
    // Starts at the first multiple of the step at or above lo. Repeated addition drifts, so the
    // end test allows a billionth of a step for a tick that should land on hi, and values that
    // close to zero become exactly 0.0, which also keeps "-0" out of the labels.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
        t.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return t;
}

namespace {

std::string tick_text(double v, double step) {
    char buf[32];
    // Just enough decimals to tell neighbouring ticks apart: a step of 0.05 gives ceil(1.30) = 2.
    // The 1e-9 keeps rounding noise in the logarithm from adding a digit, so 0.1 stays at one
    // decimal and a step a hair below 1 at none.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// ax and ay say which point of the text's ink box lands on (x, y): 0 is left or top, 0.5 the
// middle, 1 right or bottom. Cairo places text by its baseline origin, so the bearings are
// subtracted to get from there to the ink. Font and colour are whatever the context holds.
void text(cairo_t *cr, const std::string &s, double x, double y, double ax, double ay) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - e.x_bearing - ax * e.width, y - e.y_bearing - ay * e.height);
    cairo_show_text(cr, s.c_str());
}

// Running minimum and maximum. The inverted infinities mean "nothing added yet", so the first
// finite value sets both ends; NaN and infinities are skipped and cannot spoil the axis.
struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // Call once, after the last add, since it pads on every call. Leaves a range of non-zero
    // width, which the division in write_png's Y relies on: no values give 0 to 1, a lone 5 gives
    // 4 to 6, and 5% is then added at either end, making the latter 3.9 to 6.1.
    void finish() {
        if (!(hi >= lo)) lo = 0, hi = 1;
        if (hi - lo < 1e-9) lo -= 1, hi += 1;
        double pad = 0.05 * (hi - lo);
        lo -= pad;
        hi += pad;
    }
};

}  // namespace

void write_png(const Chart &c, const std::string &path) {
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, c.width, c.height);
    cairo_t *cr = cairo_create(surf);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // Shared x range.
    Range xr;
    for (const Panel &p : c.panels) {
        for (const Series &s : p.series)
            for (double v : s.x) xr.add(v);
        for (const Band &b : p.bands)
            for (double v : b.x) xr.add(v);
    }
    // The x range gets the same guards against no data and zero width as Range::finish, but no
    // padding, so curves run from edge to edge of the panel.
    if (!(xr.hi >= xr.lo)) xr.lo = 0, xr.hi = 1;
    if (xr.hi - xr.lo < 1e-9) xr.hi = xr.lo + 1;

    const double left = 90, right = 30, top = 90, bottom = 70, gap = 70;
    // Counting at least one panel keeps the height formula from dividing by zero on an empty
    // chart. With a height of 900 and two panels, each is (900 - 160 - 70) / 2 = 335 pixels high.
    const int np = std::max<int>(1, static_cast<int>(c.panels.size()));
    const double ph = (c.height - top - bottom - gap * (np - 1)) / np;
    const double pw = c.width - left - right;

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 22);
    text(cr, c.title, c.width / 2.0, 18, 0.5, 0);

    for (int i = 0; i < static_cast<int>(c.panels.size()); ++i) {
        const Panel &p = c.panels[static_cast<size_t>(i)];
        const double y0 = top + i * (ph + gap);
        Range yr;
        for (const Series &s : p.series)
            for (double v : s.y) yr.add(v);
        for (const Band &b : p.bands) {
            for (double v : b.lo) yr.add(v);
            for (double v : b.hi) yr.add(v);
        }
        yr.finish();
        auto X = [&](double v) { return left + (v - xr.lo) / (xr.hi - xr.lo) * pw; };
        // Flipped, because cairo's y grows downwards: yr.lo maps to the bottom edge y0 + ph and
        // yr.hi to y0.
        auto Y = [&](double v) { return y0 + ph - (v - yr.lo) / (yr.hi - yr.lo) * ph; };

        // The clip holds for bands, grid and series. The matching restore lifts it, as the frame's
        // outer half and the tick labels lie outside the panel.
        cairo_save(cr);
        cairo_rectangle(cr, left, y0, pw, ph);
        cairo_clip(cr);
        for (const Band &b : p.bands) {
            if (b.x.empty()) continue;
            cairo_set_source_rgba(cr, b.colour.r, b.colour.g, b.colour.b, 0.45);
            // The outline runs forward along the upper edge and back along the lower one, closing
            // into a single polygon. hi and lo are indexed by x's positions, so both need at least
            // as many entries as x.
            cairo_move_to(cr, X(b.x[0]), Y(b.hi[0]));
            for (size_t k = 1; k < b.x.size(); ++k) cairo_line_to(cr, X(b.x[k]), Y(b.hi[k]));
            // The decrement sits in the condition so that the unsigned index visits size - 1 down
            // to 0 and stops before it wraps.
            for (size_t k = b.x.size(); k-- > 0;) cairo_line_to(cr, X(b.x[k]), Y(b.lo[k]));
            cairo_close_path(cr);
            cairo_fill(cr);
        }
        // Grid.
        std::vector<double> xt = nice_ticks(xr.lo, xr.hi, 10), yt = nice_ticks(yr.lo, yr.hi, 6);
        cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
        cairo_set_line_width(cr, 1);
        for (double v : xt) {
            cairo_move_to(cr, X(v), y0);
            cairo_line_to(cr, X(v), y0 + ph);
        }
        for (double v : yt) {
            cairo_move_to(cr, left, Y(v));
            cairo_line_to(cr, left + pw, Y(v));
        }
        cairo_stroke(cr);
        for (const Series &s : p.series) {
            if (s.x.empty()) continue;
            cairo_set_source_rgb(cr, s.colour.r, s.colour.g, s.colour.b);
            cairo_set_line_width(cr, s.width);
            const double dash[2] = {6, 4};
            // A dash count of 0 makes cairo draw a solid line.
            cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
            // True while the path has a point to continue from. A non-finite y lifts the pen, so
            // the values 1, 2, NaN, 4, 5 give two separate strokes rather than a line bridging the
            // gap.
            bool pen = false;
            for (size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
                if (!std::isfinite(s.y[k])) {
                    pen = false;
                    continue;
                }
                if (pen)
                    cairo_line_to(cr, X(s.x[k]), Y(s.y[k]));
                else
                    cairo_move_to(cr, X(s.x[k]), Y(s.y[k]));
                pen = true;
            }
            cairo_stroke(cr);
            cairo_set_dash(cr, nullptr, 0, 0);
        }
        cairo_restore(cr);

        // Frame, ticks and labels.
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1.2);
        cairo_rectangle(cr, left, y0, pw, ph);
        cairo_stroke(cr);
        cairo_set_font_size(cr, 14);
        // The spacing is read back from the first two ticks; with fewer than two, a step of 1
        // prints whole numbers.
        double xstep = xt.size() > 1 ? xt[1] - xt[0] : 1, ystep = yt.size() > 1 ? yt[1] - yt[0] : 1;
        for (double v : xt) text(cr, tick_text(v, xstep), X(v), y0 + ph + 6, 0.5, 0);
        for (double v : yt) text(cr, tick_text(v, ystep), left - 8, Y(v), 1, 0.5);
        cairo_set_font_size(cr, 17);
        text(cr, p.title, left + pw / 2, y0 - 24, 0.5, 0);
        cairo_save(cr);
        cairo_set_font_size(cr, 15);
        // Moving the origin first makes the quarter turn pivot on the label's own centre; the text
        // then reads from bottom to top.
        cairo_translate(cr, 22, y0 + ph / 2);
        cairo_rotate(cr, -3.14159265358979323846 / 2);
        text(cr, p.y_label, 0, 0, 0.5, 0.5);
        cairo_restore(cr);

        // Legend, top left inside the panel.
        cairo_set_font_size(cr, 14);
        double lw = 0;
        size_t entries = p.series.size() + p.bands.size();
        for (const Series &s : p.series) {
            cairo_text_extents_t e;
            cairo_text_extents(cr, s.name.c_str(), &e);
            lw = std::max(lw, e.x_advance);
        }
        for (const Band &b : p.bands) {
            cairo_text_extents_t e;
            cairo_text_extents(cr, b.name.c_str(), &e);
            lw = std::max(lw, e.x_advance);
        }
        if (entries) {
            // The corner of the panel that the fewest data points fall into.
            const double row = 20, bw = lw + 50, bh = row * static_cast<double>(entries) + 8;
            double lx = left + 10, ly = y0 + 10;
            size_t fewest = SIZE_MAX;
            // Bit 0 of the corner picks right over left, bit 1 bottom over top. Only a strictly
            // lower count replaces the current choice, so ties go to the earlier corner, top left
            // first.
            for (int corner = 0; corner < 4; ++corner) {
                double cx = corner % 2 ? left + pw - 10 - bw : left + 10;
                double cy = corner / 2 ? y0 + ph - 10 - bh : y0 + 10;
                size_t hits = 0;
                for (const Series &s : p.series)
                    for (size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
                        double px = X(s.x[k]), py = Y(s.y[k]);
                        hits += px >= cx && px <= cx + bw && py >= cy && py <= cy + bh;
                    }
                for (const Band &b : p.bands)
                    for (size_t k = 0; k < b.x.size(); ++k) {
                        double px = X(b.x[k]);
                        if (px < cx || px > cx + bw) continue;
                        // Counts a band wherever its vertical extent overlaps the box, even with
                        // neither edge inside: an extent of 90 to 200 hits a box from 100 to 150.
                        double a = Y(b.hi[k]), z = Y(b.lo[k]);
                        hits += a <= cy + bh && z >= cy;
                    }
                if (hits < fewest) {
                    fewest = hits;
                    lx = cx;
                    ly = cy;
                }
            }
            cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
            cairo_rectangle(cr, lx, ly, bw, bh);
            cairo_fill_preserve(cr);
            cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
            double yy = ly + 4 + row / 2;
            for (const Band &b : p.bands) {
                cairo_set_source_rgba(cr, b.colour.r, b.colour.g, b.colour.b, 0.6);
                cairo_rectangle(cr, lx + 6, yy - 6, 28, 12);
                cairo_fill(cr);
                cairo_set_source_rgb(cr, 0, 0, 0);
                text(cr, b.name, lx + 42, yy, 0, 0.5);
                yy += row;
            }
            for (const Series &s : p.series) {
                cairo_set_source_rgb(cr, s.colour.r, s.colour.g, s.colour.b);
                cairo_set_line_width(cr, std::max(2.0, s.width));
                const double dash[2] = {6, 4};
                cairo_set_dash(cr, dash, s.dashed ? 2 : 0, 0);
                cairo_move_to(cr, lx + 6, yy);
                cairo_line_to(cr, lx + 34, yy);
                cairo_stroke(cr);
                // No save and restore surrounds the legend, so a dash left on here would carry
                // over into the next panel's grid and frame.
                cairo_set_dash(cr, nullptr, 0, 0);
                cairo_set_source_rgb(cr, 0, 0, 0);
                text(cr, s.name, lx + 42, yy, 0, 0.5);
                yy += row;
            }
        }
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 16);
    text(cr, c.x_label, left + pw / 2, c.height - 28, 0.5, 0);

    cairo_destroy(cr);
    ostrel_companion::AtomicFile file(path);
    // The image goes to the temporary path, and commit is reached only if cairo reports success. A
    // surface that could not be created also shows up in this status, because cairo ignores
    // drawing on a failed surface and returns its error here.
    cairo_status_t st = cairo_surface_write_to_png(surf, file.temp_path().c_str());
    cairo_surface_destroy(surf);
    if (st != CAIRO_STATUS_SUCCESS)
        throw ostrel_companion::Error(ostrel_companion::file_message(path, std::string("cannot write PNG: ") +
                                                                        cairo_status_to_string(st)));
    file.commit();
}

}  // namespace ostrel_demo
