// The image path as an integrator runs it, for the side-by-side comparison:
// per frame, the projections of the luma plane into the DIS's current buffer
// and dis_stabilize_frame_with_1d_proj, through the caller library's session
// (the image road as ostrel-stab runs it, with its default layout and a
// margin per side, cropping along the library's own offsets).
//
//   peer_ours estimate CLIP W H RUNS MARGIN_PCT MOTION_CSV
//     Times RUNS passes over the clip (a fresh stabiliser each pass) and
//     prints JSON: seconds per frame of each pass for the whole image path
//     and for the projections alone, the layout, and the ITF of the input and
//     of the stabilised output over the output window. MOTION_CSV receives
//     per frame the measured displacement of the picture from the previous
//     frame, in pixels (x right, y down).
//   peer_ours itf CLIP W H X0 Y0 WW WH
//     Prints the ITF of a clip over the window at (X0, Y0) of WW x WH.
//
// ITF (inter-frame transformation fidelity) is the one of ostrel-stab
// evaluate (ostrel_analysis/metrics.h): the PSNR of the mean of the consecutive
// windows' luma squared differences.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ostrel_analysis/metrics.h"
#include "ostrel_companion/crop.h"
#include "ostrel/dis.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/session.h"
#include "raw_frames.h"

namespace oc = ostrel_companion;

namespace {

// ITF of consecutive windows; origin(i) gives frame i's window corner.
template <class Origin>
double itf(const peers::RawClip &clip, int ww, int wh, Origin origin) {
    std::vector<double> mse;
    for (int i = 1; i < clip.frames; ++i) {
        int ax, ay, bx, by;
        origin(i - 1, &ax, &ay);
        origin(i, &bx, &by);
        const uint8_t *a = clip.frame(i - 1) + static_cast<size_t>(ay) * clip.width + ax;
        const uint8_t *b = clip.frame(i) + static_cast<size_t>(by) * clip.width + bx;
        mse.push_back(ostrel_analysis::mse(a, clip.width, b, clip.width, ww, wh));
    }
    return mse.empty() ? 0.0 : ostrel_analysis::itf_db(mse);
}

int estimate(const std::string &path, int w, int h, int runs, double margin_pct,
             const std::string &motion_csv) {
    const peers::RawClip clip = peers::load_raw(path, w, h);
    const oc::CropGeometry geo = oc::geometry_from_percent(w, h, margin_pct);
    oc::SessionSettings ss;
    ss.width = w;
    ss.height = h;
    ss.margin_x = geo.margin_x;
    ss.margin_y = geo.margin_y;
    ss.path = OSTREL_STAB_PATH_LIBRARY;

    std::vector<double> whole, proj;
    std::vector<oc::Window> results;
    ostrel_proj_layout_t layout{};
    for (int run = 0; run < runs; ++run) {
        oc::Session session(ss, nullptr);
        layout = session.info().layout;
        results.clear();
        results.reserve(static_cast<size_t>(clip.frames));
        const double t0 = peers::now_s();
        for (int i = 0; i < clip.frames; ++i) session.push_frame(clip.frame(i), w, i * 33333, &results);
        const double t1 = peers::now_s();
        whole.push_back((t1 - t0) / clip.frames);

        // The projections alone, the same frames, the same kernel.
        std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&layout));
        std::vector<int32_t> buf(DIS_PROJ_BUF_LEN);
        const double p0 = peers::now_s();
        for (int i = 0; i < clip.frames; ++i)
            ostrel_proj_compute(&layout, clip.frame(i), w, scratch.data(), scratch.size(), buf.data());
        const double p1 = peers::now_s();
        proj.push_back((p1 - p0) / clip.frames);
    }

    FILE *f = std::fopen(motion_csv.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "%s: cannot write\n", motion_csv.c_str());
        return 1;
    }
    std::fprintf(f, "frame,dx,dy,offset_x,offset_y\n");
    for (int i = 0; i < clip.frames; ++i) {
        const oc::Window &r = results[static_cast<size_t>(i)];
        // The measured motion is the picture's displacement negated.
        std::fprintf(f, "%d,%d,%d,%d,%d\n", i, -r.dis_motion[0], -r.dis_motion[1], r.dis_offset[0],
                     r.dis_offset[1]);
    }
    std::fclose(f);

    const int ow = geo.out_width(), oh = geo.out_height();
    const double itf_in = itf(clip, ow, oh, [&](int, int *x, int *y) {
        *x = geo.margin_x;
        *y = geo.margin_y;
    });
    const double itf_out = itf(clip, ow, oh, [&](int i, int *x, int *y) {
        const oc::Window &r = results[static_cast<size_t>(i)];
        *x = r.crop_x;
        *y = r.crop_y;
    });

    std::printf("{\"frames\": %d, \"bin\": %d, \"cols\": %u, \"rows\": %u, \"simd\": \"%s\", ", clip.frames,
                layout.bin, layout.cols, layout.rows, ostrel_proj_form_name());
    std::printf("\"margin\": [%d, %d], \"window\": [%d, %d], ", geo.margin_x, geo.margin_y, ow, oh);
    peers::print_runs("seconds_per_frame", whole);
    std::printf(", ");
    peers::print_runs("projections_seconds_per_frame", proj);
    std::printf(", \"itf_in\": %.4f, \"itf_out\": %.4f}\n", itf_in, itf_out);
    return 0;
}

int itf_command(const std::string &path, int w, int h, int x0, int y0, int ww, int wh) {
    const peers::RawClip clip = peers::load_raw(path, w, h);
    if (x0 < 0 || y0 < 0 || ww <= 0 || wh <= 0 || x0 + ww > w || y0 + wh > h) {
        std::fprintf(stderr, "window %dx%d at %d,%d does not fit a %dx%d frame\n", ww, wh, x0, y0, w, h);
        return 1;
    }
    const double v = itf(clip, ww, wh, [&](int, int *x, int *y) {
        *x = x0;
        *y = y0;
    });
    std::printf("{\"frames\": %d, \"itf\": %.4f}\n", clip.frames, v);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: peer_ours estimate CLIP W H RUNS MARGIN_PCT MOTION_CSV\n"
                 "       peer_ours itf CLIP W H X0 Y0 WW WH\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        const std::string cmd = argc > 1 ? argv[1] : "";
        if (cmd == "estimate" && argc == 8)
            return estimate(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                            std::atof(argv[6]), argv[7]);
        if (cmd == "itf" && argc == 9)
            return itf_command(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                               std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8]));
        return usage();
    } catch (const oc::Error &e) {
        std::fprintf(stderr, "peer_ours: %s\n", e.what());
        return 1;
    }
}
