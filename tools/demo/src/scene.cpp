/*
 * Makes synthetic video frames whose camera and object motion is known exactly. paint_planes
 * produces the random picture, noise background plus cairo shapes, that both scene types use as
 * texture. Scene paints one large texture up front and cuts a window out of it at whole-pixel
 * camera positions. LayeredScene builds a pose path and a set of textured layers in its
 * constructor, then maps every output pixel back into the layers through layer_point and blends
 * them front to back. Random draws come from generators seeded from the caller's seed, so the
 * order of drawing calls is part of the result.
 */
#include "ostrel_demo/scene.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "ostrel_companion/error.h"
#include "ostrel_demo/motion.h"

namespace ostrel_demo {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Value noise on a lattice of the given cell size, smoothly interpolated.
class ValueNoise {
public:
    // Three nodes beyond the truncated quotient leave room for the ix + 1 and iy + 1 lookups: a
    // width of 640 with cell 160 gives 7 nodes, while x = 639 reads nodes 3 and 4. Filling the
    // grid consumes draws from the shared generator, so changing a size or the construction order
    // changes everything painted afterwards.
    ValueNoise(int w, int h, double cell, Rng &rng) : cell_(cell) {
        gw_ = static_cast<int>(w / cell) + 3;
        gh_ = static_cast<int>(h / cell) + 3;
        grid_.resize(static_cast<size_t>(gw_) * gh_);
        for (auto &g : grid_) g = static_cast<float>(rng.uniform());
    }
    // Blends the four nodes around the point, so the result stays within the range of the node
    // values. x and y must not be negative: the casts truncate towards zero, and no index is
    // checked.
    double at(double x, double y) const {
        double fx = x / cell_, fy = y / cell_;
        int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        double tx = fx - ix, ty = fy - iy;
        // Smoothstep easing: 0.25 becomes 0.15625. The slope is zero at the nodes, which keeps the
        // lattice lines from showing as creases.
        tx = tx * tx * (3 - 2 * tx);
        ty = ty * ty * (3 - 2 * ty);
        auto g = [&](int i, int j) { return grid_[static_cast<size_t>(j) * gw_ + i]; };
        double a = g(ix, iy) + (g(ix + 1, iy) - g(ix, iy)) * tx;
        double b = g(ix, iy + 1) + (g(ix + 1, iy + 1) - g(ix, iy + 1)) * tx;
        return a + (b - a) * ty;
    }

private:
    double cell_;
    int gw_, gh_;
    std::vector<float> grid_;
};

// Rounds to nearest before clamping, so 254.6 gives 255 and -3 gives 0.
uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void random_colour(Rng &rng, cairo_t *cr, double alpha) {
    cairo_set_source_rgba(cr, rng.uniform(), rng.uniform(), rng.uniform(), alpha);
}

// Counts scale with the area so that density stays the same: 1280x720 gets 10 blocks and 368
// scattered shapes. How many draws a shape takes depends on its kind, so adding or removing one
// alters all the shapes after it.
void draw_shapes(cairo_t *cr, int w, int h, Rng &rng) {
    const double area = static_cast<double>(w) * h;
    // Large blocks with window grids ("buildings"): edges of 100+ pixels with
    // a regular fine structure inside.
    int blocks = std::max(2, static_cast<int>(area / 90000));
    for (int i = 0; i < blocks; ++i) {
        double bw = rng.uniform(0.05, 0.16) * w, bh = rng.uniform(0.15, 0.45) * h;
        double x = rng.uniform(-0.05, 1.0) * w, y = rng.uniform(0.1, 1.0) * h - bh * 0.5;
        random_colour(rng, cr, 1.0);
        cairo_rectangle(cr, x, y, bw, bh);
        cairo_fill(cr);
        double cw = rng.uniform(6, 14), gap = rng.uniform(4, 9);
        double lum = rng.uniform() < 0.5 ? 0.1 : 0.9;
        cairo_set_source_rgba(cr, lum, lum, lum * 0.8, 0.85);
        for (double yy = y + gap; yy + cw < y + bh; yy += cw + gap)
            for (double xx = x + gap; xx + cw < x + bw; xx += cw + gap) {
                // Leaves some windows out at random, which breaks the strict periodicity of the
                // grid.
                if (rng.uniform() < 0.25) continue;
                cairo_rectangle(cr, xx, yy, cw, cw * 1.3);
            }
        // The windows were only collected as one path; this single fill paints them together.
        cairo_fill(cr);
    }
    // Scattered shapes at many sizes.
    int shapes = static_cast<int>(area / 2500);
    for (int i = 0; i < shapes; ++i) {
        double x = rng.uniform(0, w), y = rng.uniform(0, h);
        // Sizes spread over two decades, small ones more frequent.
        double s = 3.0 * std::pow(40.0, rng.uniform());
        random_colour(rng, cr, rng.uniform(0.6, 1.0));
        switch (static_cast<int>(rng.uniform() * 5)) {
        case 0:
            cairo_rectangle(cr, x, y, s, s * rng.uniform(0.3, 2.0));
            cairo_fill(cr);
            break;
        case 1:
            cairo_arc(cr, x, y, s * 0.5, 0, 2 * kPi);
            cairo_fill(cr);
            break;
        case 2:
            cairo_set_line_width(cr, std::max(1.0, s * 0.12));
            cairo_arc(cr, x, y, s * 0.5, 0, 2 * kPi);
            cairo_stroke(cr);
            break;
        case 3: {
            double a = rng.uniform(0, kPi);
            cairo_set_line_width(cr, std::max(1.0, s * rng.uniform(0.05, 0.2)));
            cairo_move_to(cr, x, y);
            cairo_line_to(cr, x + 2.5 * s * std::cos(a), y + 2.5 * s * std::sin(a));
            cairo_stroke(cr);
            break;
        }
        // An isosceles triangle set out around the local origin, so the rotation turns it in
        // place. The restore removes the transform before the next shape.
        default: {
            cairo_save(cr);
            cairo_translate(cr, x, y);
            cairo_rotate(cr, rng.uniform(0, kPi));
            cairo_move_to(cr, 0, -s * 0.6);
            cairo_line_to(cr, s * 0.55, s * 0.4);
            cairo_line_to(cr, -s * 0.55, s * 0.4);
            cairo_close_path(cr);
            cairo_fill(cr);
            cairo_restore(cr);
            break;
        }
        }
    }
}

}  // namespace

// Fills y, and u and v unless they are null, with w * h bytes each at full resolution and no row
// padding. y must not be null.
void paint_planes(int w, int h, Rng &rng, std::vector<uint8_t> *y, std::vector<uint8_t> *u,
                  std::vector<uint8_t> *v) {
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surf);
        throw ostrel_companion::Error("cannot allocate the demo scene");
    }
    // Background: four octaves of value noise, tinted by a slow colour field.
    {
        // The grids draw from rng in this order, coarsest luma octave first and the colour field
        // last, before draw_shapes takes its turn.
        ValueNoise n0(w, h, 160, rng), n1(w, h, 48, rng), n2(w, h, 14, rng), n3(w, h, 4, rng),
            hue(w, h, 300, rng);
        // Cairo requires a flush before its pixels are touched directly and mark_dirty after they
        // are written; without them later drawing may work from stale contents. The stride is in
        // bytes and may exceed 4 * w.
        cairo_surface_flush(surf);
        unsigned char *data = cairo_image_surface_get_data(surf);
        const int stride = cairo_image_surface_get_stride(surf);
        for (int yy = 0; yy < h; ++yy) {
            uint32_t *row = reinterpret_cast<uint32_t *>(data + static_cast<size_t>(yy) * stride);
            for (int x = 0; x < w; ++x) {
                // The weights add up to 1, so the sum keeps the range of a single octave.
                double val =
                    0.45 * n0.at(x, yy) + 0.27 * n1.at(x, yy) + 0.18 * n2.at(x, yy) + 0.10 * n3.at(x, yy);
                double hh = hue.at(x, yy);
                // At hh = 0.5 all three factors are 0.95 and the pixel is grey. Lower values lean
                // blue (0.7 red, 1.2 blue), higher ones red; factors above 1 can pass 255, which
                // clamp8 cuts off.
                double r = 255 * val * (0.7 + 0.5 * hh), g = 255 * val * 0.95,
                       b = 255 * val * (1.2 - 0.5 * hh);
                row[x] = (uint32_t(clamp8(r)) << 16) | (uint32_t(clamp8(g)) << 8) | clamp8(b);
            }
        }
        cairo_surface_mark_dirty(surf);
    }
    cairo_t *cr = cairo_create(surf);
    draw_shapes(cr, w, h, rng);
    cairo_destroy(cr);
    cairo_surface_flush(surf);

    // RGB to BT.601 limited-range YUV at full resolution.
    const size_t n = static_cast<size_t>(w) * h;
    y->resize(n);
    if (u) u->resize(n);
    if (v) v->resize(n);
    const unsigned char *data = cairo_image_surface_get_data(surf);
    const int stride = cairo_image_surface_get_stride(surf);
    for (int yy = 0; yy < h; ++yy) {
        const uint32_t *row = reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(yy) * stride);
        for (int x = 0; x < w; ++x) {
            // White gives Y = 16 + 219 = 235 and black 16. Each chroma row's coefficients sum to
            // zero, so any grey lands on 128.
            double r = (row[x] >> 16) & 255, g = (row[x] >> 8) & 255, b = row[x] & 255;
            size_t i = static_cast<size_t>(yy) * w + x;
            (*y)[i] = clamp8(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
            if (u) (*u)[i] = clamp8(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
            if (v) (*v)[i] = clamp8(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
        }
    }
    cairo_surface_destroy(surf);
}

// The texture covers the frame at each camera position in the given ranges, plus 8 pixels all
// round. With width 640 and x from -20 to 30 it is 706 wide and origin_x_ is 28, so the window
// starts between 8 and 58. Frame sizes must be even because render halves them for chroma.
Scene::Scene(int width, int height, int min_x, int max_x, int min_y, int max_y, uint64_t seed)
    : width_(width), height_(height) {
    if (width < 16 || height < 16 || width % 2 || height % 2)
        throw ostrel_companion::Error("demo frame size must be even and at least 16x16");
    const int pad = 8;
    origin_x_ = pad - min_x;
    origin_y_ = pad - min_y;
    tex_w_ = width + (max_x - min_x) + 2 * pad;
    tex_h_ = height + (max_y - min_y) + 2 * pad;
    // The colour planes are subsampled per frame, so that odd camera
    // positions stay exact.
    Rng rng(seed * 0xD6E8FEB86659FD93ull + 5);
    paint_planes(tex_w_, tex_h_, rng, &y_, &u_, &v_);
}

// Copies the window at the given camera position; the picture is reallocated only when its size
// differs, so one can be reused from frame to frame. Positions up to 8 pixels outside the
// constructor's ranges still fall within the margin; beyond that it throws.
void Scene::render(int cam_x, int cam_y, ostrel_companion::Picture *out) const {
    if (out->width != width_ || out->height != height_) out->allocate(width_, height_);
    const int x0 = origin_x_ + cam_x, y0 = origin_y_ + cam_y;
    if (x0 < 0 || y0 < 0 || x0 + width_ > tex_w_ || y0 + height_ > tex_h_)
        throw ostrel_companion::Error("camera position outside the demo scene");
    for (int r = 0; r < height_; ++r)
        std::copy_n(&y_[static_cast<size_t>(y0 + r) * tex_w_ + x0], width_, out->yp(0, r));
    const int cw = width_ / 2, ch = height_ / 2;
    for (int r = 0; r < ch; ++r) {
        // a and b index the upper and lower row of the 2x2 blocks, counted from the window's own
        // corner. Averaging after the shift is what keeps odd camera positions exact; a texture
        // already halved could only move in steps of two pixels.
        const size_t a = static_cast<size_t>(y0 + 2 * r) * tex_w_ + x0, b = a + tex_w_;
        uint8_t *du = &out->u[static_cast<size_t>(r) * out->c_stride];
        uint8_t *dv = &out->v[static_cast<size_t>(r) * out->c_stride];
        for (int c = 0; c < cw; ++c) {
            size_t i = a + 2 * c, j = b + 2 * c;
            // Adding 2 rounds to nearest: 100, 101, 101, 101 sum to 403 and give 101, where plain
            // division would give 100.
            du[c] = static_cast<uint8_t>((u_[i] + u_[i + 1] + u_[j] + u_[j + 1] + 2) / 4);
            dv[c] = static_cast<uint8_t>((v_[i] + v_[i + 1] + v_[j] + v_[j + 1] + 2) / 4);
        }
    }
}

}  // namespace ostrel_demo

// ---- Layered scenes ----

namespace ostrel_demo {
namespace {

constexpr double kNoiseLevels = 1.0;  // sensor noise, luma levels RMS

// Catmull-Rom weights of the four taps around a fraction f in [0, 1).
void cubic_weights(double f, double w[4]) {
    const double f2 = f * f, f3 = f2 * f;
    w[0] = -0.5 * f3 + f2 - 0.5 * f;
    w[1] = 1.5 * f3 - 2.5 * f2 + 1.0;
    w[2] = -1.5 * f3 + 2.0 * f2 + 0.5 * f;
    w[3] = 0.5 * f3 - 0.5 * f2;
}

// Bicubic lookup with whole numbers at texel centres. floor rather than a cast keeps the fraction
// in [0, 1) for negative coordinates, and clamped indices repeat the border texels. The result can
// leave 0 to 255, so callers must clamp it.
double sample(const std::vector<uint8_t> &tex, int w, int h, double u, double v) {
    const double fu = std::floor(u), fv = std::floor(v);
    const int iu = static_cast<int>(fu), iv = static_cast<int>(fv);
    double wu[4], wv[4];
    cubic_weights(u - fu, wu);
    cubic_weights(v - fv, wv);
    double s = 0;
    for (int j = 0; j < 4; ++j) {
        const int y = std::clamp(iv - 1 + j, 0, h - 1);
        const uint8_t *row = &tex[static_cast<size_t>(y) * w];
        double r = 0;
        for (int i = 0; i < 4; ++i) r += wu[i] * row[std::clamp(iu - 1 + i, 0, w - 1)];
        s += wv[j] * r;
    }
    return s;
}

// Coverage of a shape at point q (layer pixels), with a one-pixel soft edge.
double coverage(int shape, const double c[2], const double half[2], double corner, const double q[2]) {
    if (shape == 0) return 1.0;
    const double dx = q[0] - c[0], dy = q[1] - c[1];
    double d;
    if (shape == 1) {
        const double r = std::sqrt(dx * dx / (half[0] * half[0]) + dy * dy / (half[1] * half[1]));
        // Scaled by the shorter half axis, which is exact along that axis and approximate
        // elsewhere.
        d = (r - 1.0) * std::min(half[0], half[1]);
    } else {
        // Distance to the rectangle shrunk by the corner radius, less that radius. With half sizes
        // 40 and 20 and corner 3, a point 40.25 right of the centre has ex = 3.25 and d = 0.25,
        // hence coverage 0.25.
        const double ex = std::fabs(dx) - (half[0] - corner), ey = std::fabs(dy) - (half[1] - corner);
        const double ox = std::max(ex, 0.0), oy = std::max(ey, 0.0);
        d = std::sqrt(ox * ox + oy * oy) + std::min(std::max(ex, ey), 0.0) - corner;
    }
    return std::clamp(0.5 - d, 0.0, 1.0);
}

// A layer's texture: the demo's picture at the given contrast about mid-grey.
void paint_layer(int w, int h, uint64_t seed, double contrast, std::vector<uint8_t> *y) {
    Rng rng(seed * 0xA0761D6478BD642Full + 41);
    paint_planes(w, h, rng, y, nullptr, nullptr);
    if (contrast != 1.0)
        for (uint8_t &v : *y) v = clamp8(128.0 + contrast * (v - 128.0));
}

}  // namespace

// Kept by hand: a new kind also needs a name in layered_kind_name and a case in the LayeredScene
// constructor.
const std::vector<LayeredKind> &layered_kinds() {
    static const std::vector<LayeredKind> kinds = {LayeredKind::kParallax, LayeredKind::kForward,
                                                   LayeredKind::kCrossing, LayeredKind::kFace,
                                                   LayeredKind::kPan,      LayeredKind::kLowTexture,
                                                   LayeredKind::kTurn};
    return kinds;
}

const char *layered_kind_name(LayeredKind kind) {
    switch (kind) {
    case LayeredKind::kParallax:
        return "parallax";
    case LayeredKind::kForward:
        return "forward";
    case LayeredKind::kCrossing:
        return "crossing";
    case LayeredKind::kFace:
        return "face";
    case LayeredKind::kPan:
        return "pan";
    case LayeredKind::kLowTexture:
        return "low-texture";
    case LayeredKind::kTurn:
        return "turn";
    }
    return "?";
}

// Maps picture point p at frame k to layer coordinates q, measured from the picture's centre. This
// is the inverse direction, from screen to layer, so that render_luma can ask what each pixel
// shows. Layers with with_camera set ignore the pose path and their velocity, and only sway.
void LayeredScene::layer_point(const Layer &l, int k, const double p[2], double q[2]) const {
    const double cx = 0.5 * width_, cy = 0.5 * height_;
    if (l.with_camera) {
        // A slow sway of its own in the picture.
        const double t = k / 30.0;
        q[0] = p[0] - cx - l.wobble * std::sin(2 * kPi * 0.7 * t);
        q[1] = p[1] - cy - 0.6 * l.wobble * std::sin(2 * kPi * 0.45 * t + 1.0);
        return;
    }
    const CameraPose &c = poses_[static_cast<size_t>(k)];
    // Undoes the pose step by step: pan first, then roll, then the depth scale.
    const double ux = p[0] - cx - c.pan[0], uy = p[1] - cy - c.pan[1];
    const double cr = std::cos(c.roll), sr = std::sin(c.roll);
    const double x = cr * ux + sr * uy, y = -sr * ux + cr * uy;  // R(-roll)
    // Moving forward enlarges near layers more. With forward = 0.1, depth 1 gives g = 0.9 (about
    // 1.11 times larger) and depth 0.45 gives 0.78 (about 1.29 times).
    const double g = (l.depth - c.forward) / l.depth;
    // Dividing by depth makes the parallax: a shift of 9 moves a layer at depth 0.25 by 36 pixels
    // and the background by 9. The layer's own travel is subtracted because the mapping runs
    // backwards.
    q[0] = x * g + c.shift[0] / l.depth - l.velocity[0] * k;
    q[1] = y * g + c.shift[1] / l.depth - l.velocity[1] * k;
}

LayeredScene::LayeredScene(LayeredKind kind, int width, int height, int frames, uint64_t seed)
    : width_(width), height_(height), seed_(seed) {
    if (width < 64 || height < 64 || width % 2 || height % 2)
        throw ostrel_companion::Error("a layered scene needs even sizes of at least 64x64");
    // Pixel amounts multiplied by sc are meant for a 640-wide frame, so the motion keeps its
    // proportion to the width at other sizes.
    const double w = width, h = height, sc = width / 640.0;
    PoseSettings ps;
    ps.width = width;
    ps.height = height;
    ps.frames = frames;
    ps.seed = seed;
    double bg_contrast = 1.0;
    std::vector<Layer> front;
    // Centre and half sizes are measured from the picture's middle, the same coordinates
    // layer_point returns.
    auto shaped = [&](int shape, double depth, double cx, double cy, double hx, double hy) {
        Layer l;
        l.shape = shape;
        l.depth = depth;
        l.centre[0] = cx;
        l.centre[1] = cy;
        l.half[0] = hx;
        l.half[1] = hy;
        l.corner = shape == 2 ? 0.15 * std::min(hx, hy) : 0.0;
        return l;
    };
    switch (kind) {
    case LayeredKind::kParallax:
        // A walker's sideways sway past the near side of a street and a
        // nearer object, with the usual tremor.
        ps.sway[0] = 9.0 * sc;
        ps.sway[1] = 1.5 * sc;
        ps.sway_period = 40;
        front.push_back(shaped(2, 0.25, -0.39 * w, 0.05 * h, 0.14 * w, 0.75 * h));
        front.push_back(shaped(2, 0.5, 0.24 * w, -0.2 * h, 0.13 * w, 0.16 * h));
        break;
    case LayeredKind::kForward:
        ps.forward_per_frame = 0.0025;
        ps.roll_tremor = 0.002;
        front.push_back(shaped(2, 0.45, -0.22 * w, 0.2 * h, 0.15 * w, 0.17 * h));
        break;
    case LayeredKind::kCrossing: {
        // Starts with its right edge at -0.55 w, just off the left side at -0.5 w, and travels
        // 1.44 w over the clip, so it leaves on the right before camera motion is counted.
        Layer l = shaped(2, 0.3, -0.72 * w, 0.0, 0.17 * w, 0.33 * h);
        l.velocity[0] = 1.44 * w / frames;
        front.push_back(l);
        break;
    }
    case LayeredKind::kFace: {
        ps.tremor = 1.6;
        ps.pan_per_frame[0] = 2.0 * sc;
        Layer l = shaped(1, 1.0, 0.05 * w, 0.14 * h, 0.22 * w, 0.42 * h);
        l.with_camera = true;
        l.wobble = 0.6 * sc;
        front.push_back(l);
        break;
    }
    case LayeredKind::kPan:
        ps.pan_per_frame[0] = 12.0 * sc;
        ps.pan_per_frame[1] = 1.5 * sc;
        front.push_back(shaped(2, 0.5, 0.2 * w, 0.15 * h, 0.12 * w, 0.15 * h));
        break;
    case LayeredKind::kLowTexture:
        bg_contrast = 1.0 / 12;
        break;
    case LayeredKind::kTurn: {
        // A turn of 380 px over 14 frames (at most 54 px a frame, near the
        // tiles' range of a sixth of the height) with a little tilt, from
        // frame 10, in the middle of a hand-held shake.
        ps.tremor = 1.6;
        ps.turn[0] = 380.0 * sc;
        ps.turn[1] = 20.0 * sc;
        ps.turn_start = 10;
        ps.turn_frames = 14;
        Layer l = shaped(1, 1.0, -0.1 * w, 0.25 * h, 0.21 * w, 0.5 * h);
        l.with_camera = true;
        l.wobble = 0.6 * sc;
        front.push_back(l);
        break;
    }
    }
    // Must come before the texture sizing below, which calls layer_point and so reads poses_.
    poses_ = make_pose_path(ps);
    Layer bg;
    bg.depth = 1.0;
    // The background goes last because render_luma walks the layers from front to back.
    front.push_back(bg);
    layers_ = std::move(front);

    // Each texture covers what any frame shows of its layer (the frame's
    // corners bound it: the maps are similarities), a shaped layer no more
    // than its shape.
    for (size_t li = 0; li < layers_.size(); ++li) {
        Layer &l = layers_[li];
        double lo[2] = {1e300, 1e300}, hi[2] = {-1e300, -1e300};
        if (l.shape != 0) {
            for (int a = 0; a < 2; ++a) {
                lo[a] = l.centre[a] - l.half[a];
                hi[a] = l.centre[a] + l.half[a];
            }
        } else {
            for (int k = 0; k < frames; ++k)
                for (int corner = 0; corner < 4; ++corner) {
                    const double p[2] = {corner & 1 ? w : 0.0, corner & 2 ? h : 0.0};
                    double q[2];
                    layer_point(l, k, p, q);
                    for (int a = 0; a < 2; ++a) {
                        lo[a] = std::min(lo[a], q[a]);
                        hi[a] = std::max(hi[a], q[a]);
                    }
                }
        }
        const int pad = 6;
        l.tex_w = static_cast<int>(std::ceil(hi[0] - lo[0])) + 2 * pad;
        l.tex_h = static_cast<int>(std::ceil(hi[1] - lo[1])) + 2 * pad;
        // Puts the lowest coordinate at texel 6. The margin takes in the soft edge and the extra
        // taps of the cubic filter, so the border clamp in sample is not normally reached.
        l.origin[0] = pad - lo[0];
        l.origin[1] = pad - lo[1];
        const double contrast = l.shape == 0 ? bg_contrast : (l.with_camera ? 0.6 : 1.0);
        // Layer index and kind enter the seed so that the layers of a scene, and the same layer in
        // different kinds, get different seeds.
        paint_layer(l.tex_w, l.tex_h, seed * 131 + li * 7 + static_cast<uint64_t>(kind) * 1009, contrast,
                    &l.y);
    }
}

// Writes width_ bytes into each of height_ rows, stride bytes apart. The noise generator is seeded
// from the scene seed and k, so a frame comes out the same whichever frames were rendered before
// it.
void LayeredScene::render_luma(int k, uint8_t *dst, ptrdiff_t stride) const {
    if (k < 0 || k >= frames()) throw ostrel_companion::Error("frame outside the layered scene");
    Rng noise(seed_ * 0x9FB21C651E98DF25ull + static_cast<uint64_t>(k) * 2654435761ull + 3);
    for (int y = 0; y < height_; ++y) {
        uint8_t *row = dst + static_cast<ptrdiff_t>(y) * stride;
        for (int x = 0; x < width_; ++x) {
            const double p[2] = {x + 0.5, y + 0.5};
            // acc collects light and left is the share still uncovered. A front layer with
            // coverage 0.3 and value 200 over a background of 100 gives 60 + 0.7 * 100 = 130. Once
            // nothing is left, the layers behind are skipped.
            double acc = 0, left = 1.0;
            for (const Layer &l : layers_) {
                double q[2];
                layer_point(l, k, p, q);
                const double a = coverage(l.shape, l.centre, l.half, l.corner, q);
                if (a <= 0) continue;
                // q refers to positions where a pixel's centre lies at .5, while sample has
                // centres at whole numbers, hence the -0.5.
                acc += left * a *
                       sample(l.y, l.tex_w, l.tex_h, q[0] + l.origin[0] - 0.5, q[1] + l.origin[1] - 0.5);
                left *= 1.0 - a;
                if (left <= 0) break;
            }
            // One noise draw per pixel, taken outside the layer loop, so an early break there does
            // not shift the noise of later pixels.
            row[x] = clamp8(acc + kNoiseLevels * noise.normal());
        }
    }
}

void LayeredScene::render(int k, ostrel_companion::Picture *out) const {
    if (out->width != width_ || out->height != height_) out->allocate(width_, height_);
    render_luma(k, out->y.data(), out->y_stride);
    // Both chroma planes at 128 make the picture neutral grey.
    std::fill(out->u.begin(), out->u.end(), uint8_t(128));
    std::fill(out->v.begin(), out->v.end(), uint8_t(128));
}

}  // namespace ostrel_demo
