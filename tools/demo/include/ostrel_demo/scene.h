// The demo's scene: one large procedural picture (multi-octave value noise
// under random shapes: blocks, discs, rings, bars and window grids, so there
// are edges from a few pixels to a few hundred), drawn once with Cairo and
// seeded; frames are windows of it at whole-pixel camera positions, so the
// displacement between two frames is known exactly.
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel_companion/video.h"
#include "ostrel_demo/motion.h"

namespace ostrel_demo {

class Rng;

// The demo's procedural picture of w x h pixels (value noise under random
// shapes), drawn from rng, as BT.601 limited-range luma and, when asked for,
// colour planes at full resolution.
void paint_planes(int w, int h, Rng &rng, std::vector<uint8_t> *y, std::vector<uint8_t> *u,
                  std::vector<uint8_t> *v);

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

// ---- Layered scenes: depth and movers, with the background's true motion ----
//
// Flat layers at different depths seen through the camera of motion.h
// (CameraPose), each a procedural picture cut to a shape, drawn front to back
// with bicubic sampling at fractions of a pixel, with a little sensor noise.
// The background (depth 1) fills the frame; the other layers are what a
// robust image motion must reject. Every scene shakes like a hand-held
// camera (the demo's tremor) on top of its own motion:
//   parallax     sideways travel past two nearer layers (depth 0.5 and 0.25,
//                the near side of a street covering a quarter of the frame):
//                the nearer the layer, the more it moves;
//   forward      walking forward with a little roll: the background grows by
//                about 0.25 % a frame, a nearer layer (depth 0.45) faster;
//   crossing     a large object (depth 0.3) crosses the frame on its own;
//   face         a face-sized oval held in front of the camera moves with it
//                (a selfie) while the background moves with the turns;
//   pan          a fast turn (about 12 pixels a frame at 640x360), no depth
//                cue of its own: every layer moves alike;
//   low-texture  the background at a twelfth of its contrast under the same
//                sensor noise;
//   turn         a selfie's turn: a face and shoulders held in front (two
//                fifths of the width, from a quarter of the height down past
//                the bottom edge) stay in the picture while the background
//                sweeps past, up to 54 pixels a frame at 640x360, over half
//                a second.
enum class LayeredKind { kParallax, kForward, kCrossing, kFace, kPan, kLowTexture, kTurn };

// All kinds, in the order above, and their names.
const std::vector<LayeredKind> &layered_kinds();
const char *layered_kind_name(LayeredKind kind);

class LayeredScene {
public:
    LayeredScene(LayeredKind kind, int width, int height, int frames, uint64_t seed);

    int width() const { return width_; }
    int height() const { return height_; }
    int frames() const { return static_cast<int>(poses_.size()); }
    const std::vector<CameraPose> &poses() const { return poses_; }
    // The background's motion from frame k - 1 to frame k (k >= 1).
    BackgroundMotion truth(int k) const { return background_motion(poses_[k - 1], poses_[k]); }
    // Frame k's luma into dst (width x height bytes, rows stride apart).
    void render_luma(int k, uint8_t *dst, ptrdiff_t stride) const;
    // Frame k as a picture (neutral colour).
    void render(int k, ostrel_companion::Picture *out) const;

private:
    // One flat layer: a procedural picture cut to a shape (or filling
    // everything), at a depth of the world or held in front of the camera.
    struct Layer {
        bool with_camera = false;
        double depth = 1.0;
        int shape = 0;  // 0 none, 1 oval, 2 rectangle with round corners
        double centre[2] = {0, 0}, half[2] = {0, 0}, corner = 0;  // layer pixels about its centre
        double velocity[2] = {0, 0};  // its own motion, layer pixels per frame
        double wobble = 0;  // held in front: its sway in the picture, pixels
        int tex_w = 0, tex_h = 0;
        double origin[2] = {0, 0};  // texture position of the layer's point (0, 0)
        std::vector<uint8_t> y;
    };
    // Where frame k's point p (pixels, continuous) lies on layer L.
    void layer_point(const Layer &l, int k, const double p[2], double q[2]) const;

    int width_, height_;
    uint64_t seed_;
    std::vector<CameraPose> poses_;
    std::vector<Layer> layers_;  // front to back; the background last
};

}  // namespace ostrel_demo
