/*
 * Draws a chart of stacked panels with cairo and saves it as a PNG. write_png paints the page,
 * derives one x range for the whole chart and a y range per panel, and gives each panel a plot
 * area that maps data to pixels. Within a panel the layers are painted back to front, so the order
 * of the draw calls decides what covers what. The cairo context carries colour, line width, dash
 * and font size from one call to the next, so a helper has to set what it depends on. The image
 * reaches its final path only after it has been written in full.
 */
#include "ostrel_analysis/plot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_analysis {

// Ticks at multiples of 1, 2 or 5 times a power of ten, the step being the smallest such one that
// is not below the range divided by target. For 0 to 100 and a target of 6 the raw step is 16.7,
// so the step is 20 and the ticks are 0, 20, up to 100. An empty, reversed or NaN range gives no
// ticks.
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
    // The small tolerance keeps a last tick that rounding pushed just past hi, and a value that
    // should be zero is set to exactly 0, so its label does not come out as -0.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step)
        t.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
    return t;
}

namespace {

std::string tick_text(double v, double step) {
    char buf[32];
    // Just enough decimals to tell neighbouring ticks apart: a step of 0.2 needs 1, 0.05 needs 2.
    // Subtracting 1e-9 stops rounding in the logarithm from adding a digit to a step such as 0.01.
    int decimals = step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Places the text by its inked box: ax and ay of 0 put the left or top edge at the point, 0.5 the
// centre, 1 the right or bottom edge. The bearings are subtracted because cairo positions text by
// its baseline origin, not by that box.
void text(cairo_t *cr, const std::string &s, double x, double y, double ax, double ay) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - e.x_bearing - ax * e.width, y - e.y_bearing - ay * e.height);
    cairo_show_text(cr, s.c_str());
}

// Starts reversed, so the first finite value sets both ends and a range that got no value can be
// recognised by hi below lo. NaN and infinities are ignored.
struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    void add(double v) {
        if (std::isfinite(v)) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    // Makes the range fit to divide by and adds 5 percent at both ends. No data gives -0.05 to
    // 1.05; a single value of 5 is first widened to 4 to 6, then padded to 3.9 to 6.1.
    void finish() {
        if (!(hi >= lo)) lo = 0, hi = 1;
        if (hi - lo < 1e-9) lo -= 1, hi += 1;
        double pad = 0.05 * (hi - lo);
        lo -= pad;
        hi += pad;
    }
};

}  // namespace

namespace {

// Margins of the chart around its panels, pixels.
constexpr double kLeft = 90, kRight = 30, kTop = 90, kBottom = 70, kGap = 70;

// One panel's plot area and its two axes: data to pixel coordinates.
struct PlotArea {
    double left, top, width, height;
    Range xr, yr;
    double X(double v) const { return left + (v - xr.lo) / (xr.hi - xr.lo) * width; }
    // Pixels grow downwards and values upwards, hence the subtraction from the bottom edge.
    double Y(double v) const { return top + height - (v - yr.lo) / (yr.hi - yr.lo) * height; }
};

// The x range every panel shares (not padded, unlike the y ranges).
Range shared_x_range(const Chart &c) {
    Range xr;
    for (const Panel &p : c.panels) {
        for (const Series &s : p.series)
            for (double v : s.x) xr.add(v);
        for (const Band &b : p.bands)
            for (double v : b.x) xr.add(v);
    }
    if (!(xr.hi >= xr.lo)) xr.lo = 0, xr.hi = 1;
    // With a single x value the range is opened to a width of 1, or X() would divide by zero.
    if (xr.hi - xr.lo < 1e-9) xr.hi = xr.lo + 1;
    return xr;
}

Range panel_y_range(const Panel &p) {
    Range yr;
    for (const Series &s : p.series)
        for (double v : s.y) yr.add(v);
    for (const Band &b : p.bands) {
        for (double v : b.lo) yr.add(v);
        for (double v : b.hi) yr.add(v);
    }
    yr.finish();
    return yr;
}

void set_dash(cairo_t *cr, bool dashed) {
    const double dash[2] = {6, 4};
    // A dash count of 0 makes cairo draw solid lines again.
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
}

// Fills one polygon per band, out along the upper edge and back along the lower. hi and lo are
// indexed by x's positions, so they must be at least as long as x.
void draw_bands(cairo_t *cr, const PlotArea &a, const Panel &p) {
    for (const Band &b : p.bands) {
        if (b.x.empty()) continue;
        cairo_set_source_rgba(cr, b.colour.r, b.colour.g, b.colour.b, 0.45);
        cairo_move_to(cr, a.X(b.x[0]), a.Y(b.hi[0]));
        for (size_t k = 1; k < b.x.size(); ++k) cairo_line_to(cr, a.X(b.x[k]), a.Y(b.hi[k]));
        for (size_t k = b.x.size(); k-- > 0;) cairo_line_to(cr, a.X(b.x[k]), a.Y(b.lo[k]));
        cairo_close_path(cr);
        cairo_fill(cr);
    }
}

// The lines are gathered in one path and stroked together, since they share a colour and width.
void draw_grid(cairo_t *cr, const PlotArea &a, const std::vector<double> &xt, const std::vector<double> &yt) {
    cairo_set_source_rgb(cr, 0.88, 0.88, 0.88);
    cairo_set_line_width(cr, 1);
    for (double v : xt) {
        cairo_move_to(cr, a.X(v), a.top);
        cairo_line_to(cr, a.X(v), a.top + a.height);
    }
    for (double v : yt) {
        cairo_move_to(cr, a.left, a.Y(v));
        cairo_line_to(cr, a.left + a.width, a.Y(v));
    }
    cairo_stroke(cr);
}

// Each series as a polyline; a non-finite value lifts the pen.
void draw_series(cairo_t *cr, const PlotArea &a, const Panel &p) {
    for (const Series &s : p.series) {
        if (s.x.empty()) continue;
        cairo_set_source_rgb(cr, s.colour.r, s.colour.g, s.colour.b);
        cairo_set_line_width(cr, s.width);
        set_dash(cr, s.dashed);
        bool pen = false;
        for (size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
            if (!std::isfinite(s.y[k])) {
                pen = false;
                continue;
            }
            if (pen)
                cairo_line_to(cr, a.X(s.x[k]), a.Y(s.y[k]));
            else
                cairo_move_to(cr, a.X(s.x[k]), a.Y(s.y[k]));
            pen = true;
        }
        // Stroked per series because cairo applies colour, width and dash to the whole path at
        // this moment. The dash is then cleared so that it does not leak into later lines.
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
    }
}

// Frame, tick labels, the panel's title and its y label.
void draw_axes(cairo_t *cr, const PlotArea &a, const Panel &p, const std::vector<double> &xt,
               const std::vector<double> &yt) {
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1.2);
    cairo_rectangle(cr, a.left, a.top, a.width, a.height);
    cairo_stroke(cr);
    cairo_set_font_size(cr, 14);
    // The step only decides the decimals of the labels. With fewer than two ticks it cannot be
    // measured, and 1 gives whole numbers.
    double xstep = xt.size() > 1 ? xt[1] - xt[0] : 1, ystep = yt.size() > 1 ? yt[1] - yt[0] : 1;
    for (double v : xt) text(cr, tick_text(v, xstep), a.X(v), a.top + a.height + 6, 0.5, 0);
    for (double v : yt) text(cr, tick_text(v, ystep), a.left - 8, a.Y(v), 1, 0.5);
    cairo_set_font_size(cr, 17);
    text(cr, p.title, a.left + a.width / 2, a.top - 24, 0.5, 0);
    // The save and restore confine the move and the quarter turn to this label, which reads from
    // bottom to top. Without them the legend would be drawn rotated.
    cairo_save(cr);
    cairo_set_font_size(cr, 15);
    cairo_translate(cr, 22, a.top + a.height / 2);
    cairo_rotate(cr, -3.14159265358979323846 / 2);
    text(cr, p.y_label, 0, 0, 0.5, 0.5);
    cairo_restore(cr);
}

// Data points of the panel inside the box at (cx, cy), bw by bh pixels.
size_t points_inside(const PlotArea &a, const Panel &p, double cx, double cy, double bw, double bh) {
    size_t hits = 0;
    for (const Series &s : p.series)
        for (size_t k = 0; k < s.x.size() && k < s.y.size(); ++k) {
            double px = a.X(s.x[k]), py = a.Y(s.y[k]);
            // The comparison counts as 0 or 1. A NaN coordinate fails it and so adds nothing.
            hits += px >= cx && px <= cx + bw && py >= cy && py <= cy + bh;
        }
    for (const Band &b : p.bands)
        for (size_t k = 0; k < b.x.size(); ++k) {
            double px = a.X(b.x[k]);
            if (px < cx || px > cx + bw) continue;
            // A band counts where its vertical span touches the box, even if both of its edges lie
            // outside.
            double top = a.Y(b.hi[k]), bottom = a.Y(b.lo[k]);
            hits += top <= cy + bh && bottom >= cy;
        }
    return hits;
}

// The legend, in the corner of the panel that the fewest data points fall
// into: bands first, then series, each with its swatch.
void draw_legend(cairo_t *cr, const PlotArea &a, const Panel &p) {
    cairo_set_font_size(cr, 14);
    double lw = 0;
    const size_t entries = p.series.size() + p.bands.size();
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
    if (!entries) return;
    // The extra 50 pixels hold the swatch and gaps: names start 42 pixels in, which leaves 8 to
    // the right of the widest. Three entries make a box 68 high.
    const double row = 20, bw = lw + 50, bh = row * static_cast<double>(entries) + 8;
    double lx = a.left + 10, ly = a.top + 10;
    size_t fewest = SIZE_MAX;
    // Corners in the order top left, top right, bottom left, bottom right. Only a strictly smaller
    // count replaces the choice, so on a tie the earlier corner stays.
    for (int corner = 0; corner < 4; ++corner) {
        double cx = corner % 2 ? a.left + a.width - 10 - bw : a.left + 10;
        double cy = corner / 2 ? a.top + a.height - 10 - bh : a.top + 10;
        const size_t hits = points_inside(a, p, cx, cy, bw, bh);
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
        set_dash(cr, s.dashed);
        cairo_move_to(cr, lx + 6, yy);
        cairo_line_to(cr, lx + 34, yy);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_set_source_rgb(cr, 0, 0, 0);
        text(cr, s.name, lx + 42, yy, 0, 0.5);
        yy += row;
    }
}

// Bands go under the grid and series over it, all three clipped to the plot area. The axes come
// after the clip is lifted because their labels lie outside it, and the legend comes last to cover
// what is beneath.
void draw_panel(cairo_t *cr, const PlotArea &a, const Panel &p) {
    const std::vector<double> xt = nice_ticks(a.xr.lo, a.xr.hi, 10), yt = nice_ticks(a.yr.lo, a.yr.hi, 6);
    cairo_save(cr);
    cairo_rectangle(cr, a.left, a.top, a.width, a.height);
    cairo_clip(cr);
    draw_bands(cr, a, p);
    draw_grid(cr, a, xt, yt);
    draw_series(cr, a, p);
    cairo_restore(cr);
    draw_axes(cr, a, p, xt, yt);
    draw_legend(cr, a, p);
}

// Writes the surface through a temporary file renamed into place.
void save_png(cairo_surface_t *surf, const std::string &path) {
    // Takes over the caller's surface. It is destroyed before the status is looked at, so a failed
    // write does not leak it, and the throw leaves before commit puts the file in place.
    ostrel_companion::AtomicFile file(path);
    cairo_status_t st = cairo_surface_write_to_png(surf, file.temp_path().c_str());
    cairo_surface_destroy(surf);
    if (st != CAIRO_STATUS_SUCCESS)
        throw ostrel_companion::Error(ostrel_companion::file_message(path, std::string("cannot write PNG: ") +
                                                                               cairo_status_to_string(st)));
    file.commit();
}

}  // namespace

void write_png(const Chart &c, const std::string &path) {
    // cairo reports failure through the object's status: drawing on a surface that could not be
    // made does nothing, and save_png then throws.
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, c.width, c.height);
    cairo_t *cr = cairo_create(surf);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    const Range xr = shared_x_range(c);
    const int np = std::max<int>(1, static_cast<int>(c.panels.size()));
    // Height left for each panel after margins and gaps. A chart 1000 high with two panels gives
    // 385 each, the second starting at 545. Counting at least one panel avoids dividing by zero.
    const double ph = (c.height - kTop - kBottom - kGap * (np - 1)) / np;
    const double pw = c.width - kLeft - kRight;

    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 22);
    text(cr, c.title, c.width / 2.0, 18, 0.5, 0);
    for (int i = 0; i < static_cast<int>(c.panels.size()); ++i) {
        const Panel &p = c.panels[static_cast<size_t>(i)];
        const PlotArea area{kLeft, kTop + i * (ph + kGap), pw, ph, xr, panel_y_range(p)};
        draw_panel(cr, area, p);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_font_size(cr, 16);
    text(cr, c.x_label, kLeft + pw / 2, c.height - 28, 0.5, 0);

    // Releases only the context and its reference to the surface; save_png gives up the remaining
    // one.
    cairo_destroy(cr);
    save_png(surf, path);
}

}  // namespace ostrel_analysis
