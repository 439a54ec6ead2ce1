// Line charts drawn with Cairo into PNG files: one or more panels stacked
// vertically, each with its own y axis, a shared x axis, tick labels, axis
// titles with units, a legend and a title.
#pragma once

#include <string>
#include <vector>

namespace ostrel_analysis {

struct Rgb {
    double r, g, b;
};

struct Series {
    std::string name;
    std::vector<double> x, y;
    Rgb colour{0, 0, 0};
    double width = 1.5;
    bool dashed = false;
};

// A filled band between lo and hi (for example the room the margins leave).
struct Band {
    std::string name;
    std::vector<double> x, lo, hi;
    Rgb colour{0.8, 0.8, 0.8};
};

struct Panel {
    std::string title;
    std::string y_label;
    std::vector<Band> bands;
    std::vector<Series> series;
};

struct Chart {
    std::string title;
    std::string x_label;
    int width = 1200;
    int height = 800;
    std::vector<Panel> panels;
};

// Draws the chart and writes it to path (through a temporary file renamed
// into place). Throws ostrel_companion::Error when the file cannot be written.
void write_png(const Chart &chart, const std::string &path);

// Tick positions: "nice" steps (1, 2 or 5 times a power of ten) covering
// [lo, hi] with about `target` intervals.
std::vector<double> nice_ticks(double lo, double hi, int target);

}  // namespace ostrel_analysis
