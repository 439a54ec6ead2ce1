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
    ValueNoise(int w, int h, double cell, Rng &rng) : cell_(cell) {
        gw_ = static_cast<int>(w / cell) + 3;
        gh_ = static_cast<int>(h / cell) + 3;
        grid_.resize(static_cast<size_t>(gw_) * gh_);
        for (auto &g : grid_) g = static_cast<float>(rng.uniform());
    }
    double at(double x, double y) const {
        double fx = x / cell_, fy = y / cell_;
        int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        double tx = fx - ix, ty = fy - iy;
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

uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

void random_colour(Rng &rng, cairo_t *cr, double alpha) {
    cairo_set_source_rgba(cr, rng.uniform(), rng.uniform(), rng.uniform(), alpha);
}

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
                if (rng.uniform() < 0.25) continue;
                cairo_rectangle(cr, xx, yy, cw, cw * 1.3);
            }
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

Scene::Scene(int width, int height, int min_x, int max_x, int min_y, int max_y, uint64_t seed)
    : width_(width), height_(height) {
    if (width < 16 || height < 16 || width % 2 || height % 2)
        throw ostrel_companion::Error("demo frame size must be even and at least 16x16");
    const int pad = 8;
    origin_x_ = pad - min_x;
    origin_y_ = pad - min_y;
    tex_w_ = width + (max_x - min_x) + 2 * pad;
    tex_h_ = height + (max_y - min_y) + 2 * pad;

    Rng rng(seed * 0xD6E8FEB86659FD93ull + 5);
    cairo_surface_t *surf = cairo_image_surface_create(CAIRO_FORMAT_RGB24, tex_w_, tex_h_);
    if (cairo_surface_status(surf) != CAIRO_STATUS_SUCCESS)
        throw ostrel_companion::Error("cannot allocate the demo scene");
    // Background: four octaves of value noise, tinted by a slow colour field.
    {
        ValueNoise n0(tex_w_, tex_h_, 160, rng), n1(tex_w_, tex_h_, 48, rng),
            n2(tex_w_, tex_h_, 14, rng), n3(tex_w_, tex_h_, 4, rng), hue(tex_w_, tex_h_, 300, rng);
        cairo_surface_flush(surf);
        unsigned char *data = cairo_image_surface_get_data(surf);
        const int stride = cairo_image_surface_get_stride(surf);
        for (int y = 0; y < tex_h_; ++y) {
            uint32_t *row = reinterpret_cast<uint32_t *>(data + static_cast<size_t>(y) * stride);
            for (int x = 0; x < tex_w_; ++x) {
                double v = 0.45 * n0.at(x, y) + 0.27 * n1.at(x, y) + 0.18 * n2.at(x, y) +
                           0.10 * n3.at(x, y);
                double h = hue.at(x, y);
                double r = 255 * v * (0.7 + 0.5 * h), g = 255 * v * 0.95,
                       b = 255 * v * (1.2 - 0.5 * h);
                row[x] = (uint32_t(clamp8(r)) << 16) | (uint32_t(clamp8(g)) << 8) | clamp8(b);
            }
        }
        cairo_surface_mark_dirty(surf);
    }
    cairo_t *cr = cairo_create(surf);
    draw_shapes(cr, tex_w_, tex_h_, rng);
    cairo_destroy(cr);
    cairo_surface_flush(surf);

    // RGB to BT.601 limited-range YUV at full resolution; the colour planes
    // are subsampled per frame, so that odd camera positions stay exact.
    const size_t n = static_cast<size_t>(tex_w_) * tex_h_;
    y_.resize(n);
    u_.resize(n);
    v_.resize(n);
    const unsigned char *data = cairo_image_surface_get_data(surf);
    const int stride = cairo_image_surface_get_stride(surf);
    for (int y = 0; y < tex_h_; ++y) {
        const uint32_t *row = reinterpret_cast<const uint32_t *>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < tex_w_; ++x) {
            double r = (row[x] >> 16) & 255, g = (row[x] >> 8) & 255, b = row[x] & 255;
            size_t i = static_cast<size_t>(y) * tex_w_ + x;
            y_[i] = clamp8(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255);
            u_[i] = clamp8(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255);
            v_[i] = clamp8(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255);
        }
    }
    cairo_surface_destroy(surf);
}

void Scene::render(int cam_x, int cam_y, ostrel_companion::Picture *out) const {
    if (out->width != width_ || out->height != height_) out->allocate(width_, height_);
    const int x0 = origin_x_ + cam_x, y0 = origin_y_ + cam_y;
    if (x0 < 0 || y0 < 0 || x0 + width_ > tex_w_ || y0 + height_ > tex_h_)
        throw ostrel_companion::Error("camera position outside the demo scene");
    for (int r = 0; r < height_; ++r)
        std::copy_n(&y_[static_cast<size_t>(y0 + r) * tex_w_ + x0], width_, out->yp(0, r));
    const int cw = width_ / 2, ch = height_ / 2;
    for (int r = 0; r < ch; ++r) {
        const size_t a = static_cast<size_t>(y0 + 2 * r) * tex_w_ + x0, b = a + tex_w_;
        uint8_t *du = &out->u[static_cast<size_t>(r) * out->c_stride];
        uint8_t *dv = &out->v[static_cast<size_t>(r) * out->c_stride];
        for (int c = 0; c < cw; ++c) {
            size_t i = a + 2 * c, j = b + 2 * c;
            du[c] = static_cast<uint8_t>((u_[i] + u_[i + 1] + u_[j] + u_[j + 1] + 2) / 4);
            dv[c] = static_cast<uint8_t>((v_[i] + v_[i + 1] + v_[j] + v_[j + 1] + 2) / 4);
        }
    }
}

}  // namespace ostrel_demo
