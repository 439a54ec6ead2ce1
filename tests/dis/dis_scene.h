// A synthetic camera for the stabiliser's tests: random 1-D scenes for the
// columns and rows, seen through a frame that moves by whole pixels.
#pragma once

#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "dis/dis_internal.h"

namespace dis_test {

// A configuration, field by field in the record's order.
inline dis_config_t config(uint16_t w, uint16_t h, uint16_t mx, uint16_t my, uint16_t sx, uint16_t sy,
                           uint16_t span, uint32_t rows, uint32_t cols) {
    dis_config_t c;
    c.frame_width = w;
    c.frame_height = h;
    c.margin_x = mx;
    c.margin_y = my;
    c.max_search_x = sx;
    c.max_search_y = sy;
    c.smooth_span = span;
    c.row_count = rows;
    c.col_count = cols;
    return c;
}

// The picture displaced by disp(i) pixels toward higher entries at entry i:
// entry i of the projection shows scene entry i - disp(i).
using Displacement = std::function<int(int)>;
inline Displacement uniform(int t) {
    return [t](int) { return t; };
}

class Scene {
public:
    Scene(uint32_t cols, uint32_t rows, uint32_t seed, int pad = 200) : cols_(cols), rows_(rows), pad_(pad) {
        std::mt19937 rng(seed);
        col_scene_.resize(cols + 2 * pad);
        row_scene_.resize(rows + 2 * pad);
        for (auto &v : col_scene_) v = int32_t(rng() % (1u << 20));
        for (auto &v : row_scene_) v = int32_t(rng() % (1u << 20));
    }
    // Writes both projections into a projection buffer.
    void write(int32_t *buf, const Displacement &dx, const Displacement &dy) const {
        for (uint32_t j = 0; j < cols_; ++j) {
            buf[DIS_COL_OFFSET + j] = col_scene_[pad_ + int(j) - dx(int(j))];
        }
        for (uint32_t i = 0; i < rows_; ++i) buf[i] = row_scene_[pad_ + int(i) - dy(int(i))];
    }
    void write(int32_t *buf, int px, int py) const { write(buf, uniform(px), uniform(py)); }

private:
    uint32_t cols_, rows_;
    int pad_;
    std::vector<int32_t> col_scene_, row_scene_;
};

// One stabilisation run on a cleared record, released at the end.
class DisRun {
public:
    DisRun(uint32_t cols, uint32_t rows, uint16_t margin_x, uint16_t margin_y, uint16_t span,
           uint32_t seed = 7)
        : scene(cols, rows, seed), ctx(std::make_unique<dis_context_t>()) {
        memset(ctx.get(), 0, sizeof(dis_context_t));
        ctx->enable_x = 1;
        ctx->enable_y = 1;
        const dis_config_t cfg = config(uint16_t(cols * 2 + 2 * margin_x), uint16_t(rows * 2 + 2 * margin_y),
                                        margin_x, margin_y, margin_x, margin_y, span, rows, cols);
        init_rc = dis_init(&cfg, ctx.get());
    }
    ~DisRun() { dis_exit(ctx.get()); }

    // Writes the frame into the buffer that cur designates now, handles it,
    // returns the offset.
    std::pair<int32_t, int32_t> frame(const Displacement &dx, const Displacement &dy) {
        scene.write(ctx->proj->cur, dx, dy);
        int32_t off[2] = {-999, -999};
        rc = dis_stabilize_frame_with_1d_proj(ctx.get(), off);
        return {off[0], off[1]};
    }
    std::pair<int32_t, int32_t> frame(int px, int py) { return frame(uniform(px), uniform(py)); }

    Scene scene;
    std::unique_ptr<dis_context_t> ctx;
    int32_t init_rc = -1;
    int32_t rc = -1;
};

}  // namespace dis_test
