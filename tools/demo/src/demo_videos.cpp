/*
 * Turns each frame's three pictures into four video streams, one per picture and one for the
 * panels joined. Per frame, compose comes first, since its canvas is an argument of write; finish
 * ends all four streams after the last frame.
 */
#include "demo_videos.h"

#include <cmath>
#include <numeric>

namespace ostrel_demo {

namespace oa = ostrel_analysis;
namespace oc = ostrel_companion;

// Members are set in the order the header declares them: o_ and half_ come first because
// writer_options reads o_ and the panels need half_. o_ is a reference, so the options must
// outlive this object.
DemoVideos::DemoVideos(const DemoOptions &o, const oc::CropGeometry &geo)
    : o_(o), half_(o.width > 640),
      sbs_(panel_sizes(o, geo, half_), {"input (shaky)", "DIS: image only", "EIS: gyro + image"}),
      in_(o.out_dir + "/input.mp4", writer_options(o.width, o.height)),
      dis_(o.out_dir + "/dis.mp4", writer_options(geo.out_width(), geo.out_height())),
      eis_(o.out_dir + "/eis.mp4", writer_options(geo.out_width(), geo.out_height())),
      sbs_w_(o.out_dir + "/side_by_side.mp4", writer_options(sbs_.width(), sbs_.height())) {}

const oc::Picture &DemoVideos::compose(const oc::Picture &in, const oc::Picture &dis,
                                       const oc::Picture &eis) {
    const oc::Picture *panels[3] = {&in, &dis, &eis};
    if (half_) {
        oa::half_size(in, &h_in_);
        oa::half_size(dis, &h_dis_);
        oa::half_size(eis, &h_eis_);
        panels[0] = &h_in_;
        panels[1] = &h_dis_;
        panels[2] = &h_eis_;
    }
    return sbs_.compose({panels[0], panels[1], panels[2]});
}

void DemoVideos::write(const oc::Picture &in, const oc::Picture &dis, const oc::Picture &eis,
                       const oc::Picture &canvas) {
    in_.write(in);
    dis_.write(dis);
    eis_.write(eis);
    sbs_w_.write(canvas);
}

void DemoVideos::finish() {
    in_.finish();
    dis_.finish();
    eis_.finish();
    sbs_w_.finish();
}

oc::WriterOptions DemoVideos::writer_options(int w, int h) const {
    // The rate becomes a reduced fraction in thousandths: 29.97 gives 29970/1000, gcd 10, so
    // 2997/100; 30 gives 30/1.
    int fps_num = static_cast<int>(std::lround(o_.fps * 1000)), fps_den = 1000;
    const int common = std::gcd(fps_num, fps_den);
    oc::WriterOptions wo;
    wo.width = w;
    wo.height = h;
    wo.fps_num = fps_num / common;
    wo.fps_den = fps_den / common;
    wo.encoder = o_.encoder;
    return wo;
}

// Static, as it runs while sbs_ is still being built. Halving is integer division, so 1281 gives
// 640.
std::vector<std::pair<int, int>> DemoVideos::panel_sizes(const DemoOptions &o, const oc::CropGeometry &geo,
                                                         bool half) {
    std::vector<std::pair<int, int>> sizes;
    for (int i = 0; i < 3; ++i) {
        int w = i == 0 ? o.width : geo.out_width(), h = i == 0 ? o.height : geo.out_height();
        sizes.push_back(half ? std::make_pair(w / 2, h / 2) : std::make_pair(w, h));
    }
    return sizes;
}

}  // namespace ostrel_demo
