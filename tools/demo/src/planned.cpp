#include "ostrel_demo/planned.h"

#include <cmath>

#include "ostrel_demo/metrics.h"

namespace ostrel_demo {

namespace oc = ostrel_companion;

// The look-ahead shown: the planner's longest, an offline user's choice.
constexpr int kDemoLookahead = OSTREL_PLANNER_MAX_LOOKAHEAD;

struct PlannedOutputs::Path {
    std::string label, file;
    bool gyro = false;
    oc::PathPlanner planner;
    oc::VideoWriter writer;
    oc::Picture out, prev;
    std::vector<std::array<int, 2>> offset, crop;
    std::vector<double> mse;  // against the previous output frame, from the second on
    Path(const std::string &l, const std::string &f, bool g, const oc::CropGeometry &geo, double period_us,
         int lookahead, const oc::WriterOptions &wo)
        : label(l), file(f), gyro(g), planner(geo.margin_x, geo.margin_y, period_us, lookahead), writer(f, wo) {}
};

PlannedOutputs::PlannedOutputs(const DemoOptions &o, const oc::CropGeometry &geo, double period_us,
                               const Writer &writer_options, Render render)
    : geo_(geo), render_(std::move(render)) {
    struct PlannedVideo {
        const char *label, *file;
        bool gyro;
        int lookahead;
    } runs[] = {{"DIS + planner", "dis_planner.mp4", false, 0},
                 {"DIS + planner, look-ahead 30", "dis_planner_lookahead.mp4", false, kDemoLookahead},
                 {"EIS + planner", "eis_planner.mp4", true, 0}};
    for (const PlannedVideo &s : runs) {
        paths_.emplace_back(new Path(s.label, o.out_dir + "/" + s.file, s.gyro, geo, period_us, s.lookahead,
                                     writer_options(geo.out_width(), geo.out_height())));
        paths_.back()->out.allocate(geo.out_width(), geo.out_height());
    }
}

PlannedOutputs::~PlannedOutputs() = default;

void PlannedOutputs::emit(Path &p, const oc::PlannedOffset &po, int64_t k, const oc::Picture &pic) {
    if (!po.ready) return;
    const oc::Picture *src = &pic;
    if (po.frame != k) {
        render_(po.frame, &scratch_);
        src = &scratch_;
    }
    int x0, y0;
    oc::crop_origin(geo_, po.offset[0], po.offset[1], &x0, &y0);
    oc::crop_picture(*src, x0, y0, &p.out);
    p.writer.write(p.out);
    p.offset.push_back({po.offset[0], po.offset[1]});
    p.crop.push_back({x0, y0});
    if (po.frame > 0)
        p.mse.push_back(mse(p.prev.y.data(), p.prev.y_stride, p.out.y.data(), p.out.y_stride, p.out.width,
                            p.out.height));
    p.prev = p.out;
}

void PlannedOutputs::step(int64_t k, const oc::Picture &pic, const oc::DisResult &d, const oc::EisResult &e,
                          bool covered) {
    for (auto &p : paths_) {
        const oc::PlannedOffset po = p->gyro ? p->planner.push_gyro(e.corrected_q16, k > 0 && covered)
                                             : p->planner.push_image(k, d);
        emit(*p, po, k, pic);
    }
}

void PlannedOutputs::finish() {
    for (auto &p : paths_) {
        for (oc::PlannedOffset po; (po = p->planner.drain()).ready;) emit(*p, po, -1, scratch_);
        p->writer.finish();
    }
}

std::vector<PathSummary> PlannedOutputs::summaries(const std::vector<DemoFrame> &frames, double crop_ratio) const {
    std::vector<PathSummary> out;
    for (const auto &p : paths_) {
        PathSummary s;
        s.label = p->label;
        s.crop_ratio = crop_ratio;
        std::vector<double> d[2];
        for (size_t k = 1; k < frames.size() && k < p->crop.size(); ++k)
            for (int a = 0; a < 2; ++a) d[a].push_back(frames[k].truth[a] + p->crop[k][a] - p->crop[k - 1][a]);
        set_steadiness(&s, d);
        s.itf_db = itf_db(p->mse);
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> PlannedOutputs::files() const {
    std::vector<std::string> f;
    for (const auto &p : paths_) f.push_back(p->file.substr(p->file.rfind('/') + 1));
    return f;
}

const std::vector<std::array<int, 2>> &PlannedOutputs::offsets(size_t i) const { return paths_[i]->offset; }

}  // namespace ostrel_demo
