// The crop geometry alone, apart from the pictures of crop.cpp: what needs
// margins but no video (the GStreamer element, the Python module) links
// this without FFmpeg.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

// The least width and height, in pixels, that a crop must leave: 16 passes, 15 is an error.
constexpr int kMinOutput = 16;

}  // namespace

// Takes margins per side and checks them before the geometry goes out, so callers get either a
// usable crop or an Error.
CropGeometry geometry_from_pixels(int width, int height, int margin_x, int margin_y) {
    if (margin_x < 0 || margin_y < 0) throw Error("margins must not be negative");
    CropGeometry g{width, height, margin_x, margin_y};
    // Margins too large for the frame can make the output size negative; the message then shows 0
    // instead.
    if (g.out_width() < kMinOutput || g.out_height() < kMinOutput)
        throw Error("margins " + std::to_string(margin_x) + "," + std::to_string(margin_y) +
                    " per side leave " + std::to_string(std::max(0, g.out_width())) + "x" +
                    std::to_string(std::max(0, g.out_height())) + " of a " + std::to_string(width) + "x" +
                    std::to_string(height) + " frame (at least " + std::to_string(kMinOutput) + "x" +
                    std::to_string(kMinOutput) + " needed)");
    // The stabilisers keep margins in 16 bits (the EIS forms margin * 65536).
    if (margin_x >= 32768 || margin_y >= 32768) throw Error("margins must stay below 32768 pixels");
    return g;
}

// The %c after the second number catches trailing text: "12,8" converts two items and passes,
// "12,8px" converts three and fails. On failure x and y may already have been overwritten.
bool parse_margin_pixels(const std::string &text, int *x, int *y) {
    char tail = 0;
    return std::sscanf(text.c_str(), "%d,%d%c", x, y, &tail) == 2 && *x >= 0 && *y >= 0;
}

CropGeometry geometry_from_percent(int width, int height, double percent) {
    // Written as a negation so that NaN, which fails each comparison, is rejected too.
    if (!(percent >= 0) || percent >= 50)
        throw Error("margin " + std::to_string(percent) + "% per side is out of range (0 to below 50)");
    // Rounds down, so the crop never takes more than the percentage asked for: 10% of 1366x768
    // gives margins of 136 and 76.
    int mx = static_cast<int>(std::floor(width * percent / 100.0));
    int my = static_cast<int>(std::floor(height * percent / 100.0));
    return geometry_from_pixels(width, height, mx, my);
}

void crop_origin(const CropGeometry &g, int32_t offset_x, int32_t offset_y, int *x0, int *y0) {
    // Offset 0 puts the window at the margin, in the centre. The clamp keeps it inside the frame:
    // with a margin of 100, offset -130 gives 0 and +130 gives 200, not 230.
    long x = static_cast<long>(g.margin_x) + offset_x;
    long y = static_cast<long>(g.margin_y) + offset_y;
    *x0 = static_cast<int>(std::clamp(x, 0L, static_cast<long>(2 * g.margin_x)));
    *y0 = static_cast<int>(std::clamp(y, 0L, static_cast<long>(2 * g.margin_y)));
}

}  // namespace ostrel_companion
