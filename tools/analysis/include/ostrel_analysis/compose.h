// The side-by-side view: several pictures in a row, each under a text label
// drawn with Cairo, optionally at half size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ostrel_companion/video.h"

namespace ostrel_analysis {

// Half-size copy (2x2 box filter on every plane).
void half_size(const ostrel_companion::Picture &in, ostrel_companion::Picture *out);

// Text labels over a picture: white text on a darkened box, each box's
// top-left corner where asked. The text is drawn once with Cairo; apply()
// blends it into the luma of every frame (the colour planes stay as they
// are). Font size in pixels.
class LabelOverlay {
public:
    struct Label {
        std::string text;
        int x, y;
    };
    LabelOverlay(int width, int height, const std::vector<Label> &labels, int font_px);
    void apply(ostrel_companion::Picture *p) const;

private:
    int width_, height_;
    std::vector<uint8_t> text_, box_;  // coverage per pixel, 0 to 255
};

class SideBySide {
public:
    // Panels of the given sizes (after any halving by the caller) and labels.
    SideBySide(const std::vector<std::pair<int, int>> &sizes, const std::vector<std::string> &labels);
    int width() const { return canvas_.width; }
    int height() const { return canvas_.height; }
    // Places the panels (in the order of the constructor) and returns the
    // canvas; the labels are drawn once, at construction.
    const ostrel_companion::Picture &compose(const std::vector<const ostrel_companion::Picture *> &panels);

private:
    ostrel_companion::Picture canvas_;
    std::vector<int> x_;  // left edge of each panel, even
    int y_ = 0;  // top edge of the panels, even
};

}  // namespace ostrel_analysis
