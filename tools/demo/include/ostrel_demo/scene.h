// The demo's scene: one large procedural picture (multi-octave value noise
// under random shapes: blocks, discs, rings, bars and window grids, so there
// are edges from a few pixels to a few hundred), drawn once with Cairo and
// seeded; frames are windows of it at whole-pixel camera positions, so the
// displacement between two frames is known exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_companion/video.h"

namespace ostrel_demo {

class Scene {
public:
    // A scene wide enough for frames of width x height at every camera
    // position in [min_x, max_x] x [min_y, max_y].
    Scene(int width, int height, int min_x, int max_x, int min_y, int max_y, uint64_t seed);

    int width() const { return width_; }
    int height() const { return height_; }
    // Frame at camera position (cam_x, cam_y): scene pixel (x + cam_x,
    // y + cam_y) lands at (x, y). out is (re)allocated to the frame size.
    void render(int cam_x, int cam_y, ostrel_companion::Picture *out) const;

private:
    int width_, height_;
    int origin_x_, origin_y_;  // scene coordinates of camera position (0, 0)
    int tex_w_, tex_h_;
    std::vector<uint8_t> y_, u_, v_;  // full resolution, BT.601 limited range
};

}  // namespace ostrel_demo
