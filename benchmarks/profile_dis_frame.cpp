// One DIS frame at the largest projections (1344 columns, 1024 rows, search
// ranges 128), for an instruction profile:
//   valgrind --tool=callgrind --toggle-collect=dis_stabilize_frame_with_1d_proj \
//       profile_dis_frame [FRAMES]
// counts only what runs inside the per-frame call. A random scene seen by a
// jittering camera, frames precomputed so that their set-up stays outside the
// counted call; the first (reference-only) frame is counted too, so divide
// by FRAMES - 1 measured frames plus one cheap one (the script reports it).
// Prints the form of the shift search in use, so the profile names it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "dis/dis_internal.h"

int main(int argc, char **argv) {
    const int frames = argc > 1 ? std::atoi(argv[1]) : 21;
    const uint32_t cols = 1344, rows = 1024;
    static dis_context_t ctx;  // large record
    std::memset(&ctx, 0, sizeof ctx);
    ctx.enable_x = 1;
    ctx.enable_y = 1;
    dis_config_t cfg{};
    cfg.frame_width = uint16_t(2 * cols + 256);
    cfg.frame_height = uint16_t(2 * rows + 256);
    cfg.margin_x = 128;
    cfg.margin_y = 128;
    cfg.max_search_x = DIS_MAX_SEARCH;
    cfg.max_search_y = DIS_MAX_SEARCH;
    cfg.smooth_span = 16;
    cfg.row_count = rows;
    cfg.col_count = cols;
    if (dis_init(&cfg, &ctx) != DIS_OK) return 1;

    std::mt19937 rng(11);
    const int pad = 64;
    std::vector<int32_t> cs(cols + 2 * pad), rs(rows + 2 * pad);
    for (auto &v : cs) v = int32_t(rng() % (1u << 20));
    for (auto &v : rs) v = int32_t(rng() % (1u << 20));
    std::vector<std::vector<int32_t>> proj(static_cast<size_t>(frames),
                                           std::vector<int32_t>(DIS_PROJ_BUF_LEN, 0));
    for (auto &f : proj) {
        const int px = int(rng() % 17u) - 8, py = int(rng() % 11u) - 5;
        for (uint32_t j = 0; j < cols; ++j) f[DIS_COL_OFFSET + j] = cs[pad + j - px];
        for (uint32_t i = 0; i < rows; ++i) f[i] = rs[pad + i - py];
    }
    int32_t off[2] = {0, 0};
    for (int k = 0; k < frames; ++k) {
        std::memcpy(ctx.proj->cur, proj[static_cast<size_t>(k)].data(), DIS_PROJ_BUF_LEN * sizeof(int32_t));
        dis_stabilize_frame_with_1d_proj(&ctx, off);
    }
    std::printf("form=%s frames=%d last offset %d,%d\n", ostrel::dis_sad_active_form()->name, frames, off[0],
                off[1]);
    dis_exit(&ctx);
    return 0;
}
