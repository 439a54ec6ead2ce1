/*
 * Crops the demo's frames along planned paths, writes one video per path and measures how steady
 * each came out. Gyro paths are cut during step, from windows the caller supplies; the image paths
 * wait for finish, which replays the frames through new sessions. Both ways end in emit, which
 * records what summaries and offsets read. So the order is step for each frame, then finish, then
 * the results.
 */
#include "planned.h"

#include <cmath>
#include <deque>

#include "ostrel_analysis/metrics.h"

namespace ostrel_demo {

namespace oa = ostrel_analysis;
namespace oc = ostrel_companion;

// The look-ahead shown: the planner's longest, an offline user's choice.
constexpr int kDemoLookahead = OSTREL_PLANNER_MAX_LOOKAHEAD;

// One output video and its records: offset and crop gain an entry per emitted frame, mse one
// fewer.
struct PlannedOutputs::Path {
    std::string label, file;
    bool gyro = false;
    int lookahead = 0;
    oc::VideoWriter writer;
    oc::Picture out, prev;
    std::vector<std::array<int, 2>> offset, crop;
    std::vector<double> mse;  // against the previous output frame, from the second on
    Path(const std::string &l, const std::string &f, bool g, int la, const oc::WriterOptions &wo)
        : label(l), file(f), gyro(g), lookahead(la), writer(f, wo) {}
};

// The order of the runs table is the index that offsets takes. The 30 in the label is plain text
// and does not follow kDemoLookahead.
PlannedOutputs::PlannedOutputs(const DemoOptions &o, const oc::CropGeometry &geo, double period_us,
                               const Writer &writer_options, Render render)
    : geo_(geo), render_(std::move(render)) {
    image_.width = o.width;
    image_.height = o.height;
    image_.margin_x = geo.margin_x;
    image_.margin_y = geo.margin_y;
    image_.frame_period_us = period_us;
    image_.smooth_span = o.smooth_span;
    struct PlannedVideo {
        const char *label, *file;
        bool gyro;
        int lookahead;
    } runs[] = {{"DIS + planner", "dis_planner.mp4", false, 0},
                {"DIS + planner, look-ahead 30", "dis_planner_lookahead.mp4", false, kDemoLookahead},
                {"EIS + planner", "eis_planner.mp4", true, 0}};
    for (const PlannedVideo &s : runs) {
        paths_.emplace_back(new Path(s.label, o.out_dir + "/" + s.file, s.gyro, s.lookahead,
                                     writer_options(geo.out_width(), geo.out_height())));
        paths_.back()->out.allocate(geo.out_width(), geo.out_height());
    }
}

// Defined here because deleting the unique_ptrs needs the complete Path, which the header only
// declares.
PlannedOutputs::~PlannedOutputs() = default;

void PlannedOutputs::emit(Path &p, const oc::Window &w, const oc::Picture &pic) {
    oc::crop_picture(pic, w.crop_x, w.crop_y, &p.out);
    p.writer.write(p.out);
    p.offset.push_back({w.planner_offset[0], w.planner_offset[1]});
    p.crop.push_back({w.crop_x, w.crop_y});
    // Frame 0 has no predecessor and prev is still empty then. Windows must arrive in frame order,
    // or the error would compare pictures that are not neighbours.
    if (w.frame > 0)
        p.mse.push_back(oa::mse(p.prev.y.data(), p.prev.y_stride, p.out.y.data(), p.out.y_stride, p.out.width,
                                p.out.height));
    p.prev = p.out;
}

void PlannedOutputs::step(const oc::Picture &pic, const oc::Window &w) {
    // The demo's own session runs the gyro road with the planner, causally:
    // its window is the frame's own.
    for (auto &p : paths_)
        if (p->gyro) emit(*p, w, pic);
    // Tells finish how many frames to render again.
    ++frames_;
}

void PlannedOutputs::finish() {
    // The image road's paths, each a session of its own over the same
    // frames rendered again (one session runs at a time in a process); the
    // pictures wait for their windows through the look-ahead.
    for (auto &p : paths_) {
        if (!p->gyro) {
            oc::SessionSettings ss = image_;
            ss.lookahead = p->lookahead;
            oc::Session session(ss, nullptr);
            std::deque<oc::Picture> held;
            std::vector<oc::Window> ready;
            // Pairs windows with pictures purely by order: the oldest held picture belongs to the
            // next window. Clearing ready keeps a window from being emitted twice.
            auto take = [&]() {
                for (const oc::Window &w : ready) {
                    emit(*p, w, held.front());
                    held.pop_front();
                }
                ready.clear();
            };
            const double period = image_.frame_period_us;
            for (int64_t k = 0; k < frames_; ++k) {
                held.emplace_back();
                render_(k, &held.back());
                const oc::Picture &pic = held.back();
                // The time is rounded from the whole product, so errors do not add up: at a period
                // of 33333.33, frame 3 gets 100000, where adding a rounded 33333 each time would
                // give 99999.
                session.push_frame(pic.y.data(), pic.y_stride, std::llround(static_cast<double>(k) * period),
                                   &ready);
                take();
            }
            // Fetches the windows still outstanding after the last push; without it the video
            // would lack its final frames.
            session.drain(&ready);
            take();
        }
        // Gyro paths skip the replay but have their writers finished here too.
        p->writer.finish();
    }
}

std::vector<PathSummary> PlannedOutputs::summaries(const std::vector<DemoFrame> &frames,
                                                   double crop_ratio) const {
    std::vector<PathSummary> out;
    for (const auto &p : paths_) {
        PathSummary s;
        s.label = p->label;
        s.crop_ratio = crop_ratio;
        std::vector<double> d[2];
        // The motion left in the output is the true motion plus the change of the crop corner:
        // truth 5 with the corner going from 40 to 36 leaves 1. Starts at 1 because each value
        // needs the frame before.
        for (size_t k = 1; k < frames.size() && k < p->crop.size(); ++k)
            for (int a = 0; a < 2; ++a)
                d[a].push_back(frames[k].truth[a] + p->crop[k][a] - p->crop[k - 1][a]);
        set_steadiness(&s, d);
        s.itf_db = oa::itf_db(p->mse);
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> PlannedOutputs::files() const {
    std::vector<std::string> f;
    for (const auto &p : paths_) f.push_back(p->file.substr(p->file.rfind('/') + 1));
    return f;
}

// The image paths' lists stay empty until finish has run; i is not range-checked.
const std::vector<std::array<int, 2>> &PlannedOutputs::offsets(size_t i) const { return paths_[i]->offset; }

}  // namespace ostrel_demo
