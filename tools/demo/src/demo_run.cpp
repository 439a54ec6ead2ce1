/*
 * Runs the demo from options to report: it builds a synthetic camera path and its gyro log, pushes
 * each rendered frame through a stabiliser session, and writes videos, tables and plots. run_demo
 * checks the options, creates the folder and hands over to DemoRun, whose constructor prepares the
 * inputs and whose run() loops over step(). Per frame, the session's window sets both crops and
 * drives the planned paths; the cropped pictures then go to the videos and the frame differences.
 * The steps share pic_, the output pictures and r_, so their order matters.
 */
#include "ostrel_demo/demo.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "demo_charts.h"
#include "demo_files.h"
#include "demo_report.h"
#include "demo_videos.h"
#include "planned.h"
#include "ostrel_analysis/evaluate.h"
#include "ostrel_analysis/metrics.h"
#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/session.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/motion.h"
#include "ostrel_demo/scene.h"

namespace ostrel_demo {

namespace oa = ostrel_analysis;
namespace oc = ostrel_companion;
using Clock = std::chrono::steady_clock;

namespace {

// Called before anything is created, so rejected options leave no folder behind. Both limits are
// allowed: 64x64 and 8192x8192 pass, 641x480 fails for its odd width.
void check_options(const DemoOptions &o) {
    if (o.width < 64 || o.height < 64 || o.width % 2 || o.height % 2 || o.width > 8192 || o.height > 8192)
        throw oc::Error("--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                        ": the demo needs even sizes from 64x64 to 8192x8192");
    if (o.frames < 2) throw oc::Error("--frames must be at least 2");
}

MotionSettings motion_settings(const DemoOptions &o) {
    MotionSettings ms;
    ms.width = o.width;
    ms.height = o.height;
    ms.frames = o.frames;
    ms.fps = o.fps;
    ms.seed = o.seed;
    return ms;
}

// The demo's session, as `stabilize --gyro` runs it with the mapping given:
// both roads (the image road's motion correcting the gyro's bias), the
// library's own offsets of each beside the planner's over the gyro road.
oc::SessionSettings session_settings(const DemoOptions &o, const oc::CropGeometry &geo, double period_us) {
    oc::SessionSettings ss;
    ss.width = o.width;
    ss.height = o.height;
    ss.margin_x = geo.margin_x;
    ss.margin_y = geo.margin_y;
    ss.frame_period_us = period_us;
    // record() and crop_outputs() read the results of both roads from each window, so both must
    // run.
    ss.mode = OSTREL_STAB_MODE_BOTH;
    ss.smooth_span = o.smooth_span;
    // Has to agree with the axes and signs that make_gyro_log gives the log; otherwise the
    // predicted motion would land on the wrong image axis or point the wrong way.
    ss.axes = oc::parse_axis_map("y,-x");
    return ss;
}

// Adds up the time of many start/stop pairs. Each start() overwrites t0, so pairs of one timer
// must not nest.
struct Timer {
    double total_ms = 0;
    Clock::time_point t0;
    void start() { t0 = Clock::now(); }
    void stop() { total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
};

struct StageTimers {
    Timer render, session, crop, compose, encode, psnr, planned;
};

using ProgressFn = std::function<void(const std::string &, int64_t, int64_t)>;

// One run of the demo: the synthetic inputs, both stabilisers over every
// frame, then the summary, the grading of the written files and the report.
class DemoRun {
public:
    // Members are initialised in the order of their declaration below, and later ones use earlier
    // ones: the path feeds the scene and the log, and the session gets the address of log_.
    // Building log_ already writes gyro.csv and truth.csv, so the folder has to exist by now.
    DemoRun(const DemoOptions &o, const ProgressFn &progress)
        : o_(o), progress_(progress), geo_(oc::geometry_from_percent(o.width, o.height, o.margin_percent)),
          focal_px_(pinhole_focal_px(geo_.out_width() + 2 * geo_.margin_x)),
          path_(make_camera_path(motion_settings(o))),
          scene_(o.width, o.height, path_.min_x, path_.max_x, path_.min_y, path_.max_y, o.seed),
          period_us_(1e6 / o.fps), log_(write_logs(path_, focal_px_, o)),
          session_(new oc::Session(session_settings(o, geo_, period_us_), &log_)), videos_(o, geo_),
          planned_(
              o, geo_, period_us_, [this](int w, int h) { return videos_.writer_options(w, h); },
              [this](int64_t k, oc::Picture *pic) {
                  // Draws frame k again from its stored position, so planned_ can ask for a frame
                  // by its index without this class keeping every picture. k must lie within the
                  // path.
                  scene_.render(path_.cam_x[static_cast<size_t>(k)], path_.cam_y[static_cast<size_t>(k)],
                                pic);
              }) {
        r_.options = o;
        r_.margin[0] = geo_.margin_x;
        r_.margin[1] = geo_.margin_y;
        r_.out_size[0] = geo_.out_width();
        r_.out_size[1] = geo_.out_height();
        r_.focal_px = focal_px_;
        r_.encoder = videos_.description();
    }

    DemoResult run() {
        out_dis_.allocate(geo_.out_width(), geo_.out_height());
        out_eis_.allocate(geo_.out_width(), geo_.out_height());
        r_.frames.resize(path_.frames());
        for (size_t k = 0; k < path_.frames(); ++k) {
            step(k);
            if (progress_)
                progress_("rendering and stabilising", static_cast<int64_t>(k + 1),
                          static_cast<int64_t>(path_.frames()));
        }
        // One session runs at a time: the planned paths' own follow.
        session_.reset();
        // Finishing counts as encoding time, and the files must be complete before grade_files()
        // reads them.
        t_.encode.start();
        videos_.finish();
        t_.encode.stop();
        t_.planned.start();
        planned_.finish();
        t_.planned.stop();
        r_.files = {"input.mp4",  "dis.mp4",   "eis.mp4", "side_by_side.mp4",
                    "frames.csv", "truth.csv", "gyro.csv"};
        for (const std::string &f : planned_.files()) r_.files.push_back(f);

        // The order matters: summarise() sets the crop ratio that record_planned() passes on, and
        // grade_files() adds to the planned summaries and to the stage list, which stage_times()
        // would overwrite if it came later. The CSV and the plots need the planner's offsets that
        // record_planned() copies into the frames.
        summarise(r_);
        record_planned();
        r_.stages = stage_times();
        if (o_.check_files) grade_files();

        write_frames_csv(r_, o_.out_dir + "/frames.csv");
        write_plots(r_, o_.out_dir, &r_.files);
        r_.files.push_back("report.md");
        r_.table = summary_table(r_);
        oc::write_file(o_.out_dir + "/report.md", report_markdown(r_));
        // Moves the result out of the object, so run() is good for one call.
        return std::move(r_);
    }

private:
    void step(size_t k) {
        DemoFrame &f = r_.frames[k];
        f.t_us = path_.frame_time_us(k);
        f.cam[0] = path_.cam_x[k];
        f.cam[1] = path_.cam_y[k];
        f.truth[0] = path_.dx(k);
        f.truth[1] = path_.dy(k);

        t_.render.start();
        scene_.render(f.cam[0], f.cam[1], &pic_);
        t_.render.stop();

        t_.session.start();
        // Emptied first so that front() below is this frame's window. w refers into ready_, which
        // must stay untouched until the step ends.
        ready_.clear();
        session_->push_frame(pic_.y.data(), pic_.y_stride, f.t_us, &ready_);
        t_.session.stop();
        // Causal, no frame waits: the window is the frame's own.
        const oc::Window &w = ready_.front();
        record(k, w, f);
        crop_outputs(f, w);
        t_.planned.start();
        planned_.step(pic_, w);
        t_.planned.stop();

        t_.compose.start();
        const oc::Picture &canvas = videos_.compose(pic_, out_dis_, out_eis_);
        t_.compose.stop();
        t_.encode.start();
        videos_.write(pic_, out_dis_, out_eis_, canvas);
        t_.encode.stop();

        t_.psnr.start();
        // Has to come last, as it swaps pic_ away.
        differences(k, f);
        t_.psnr.stop();
    }

    // What both roads made of the frame, and what the EIS itself used:
    // the corrected displacement it pushed into its history, and the bias
    // it subtracted (past the warm-up).
    static void record(size_t k, const oc::Window &w, DemoFrame &f) {
        // Q16 values hold 65536 steps to the unit: a corrected 98304 is 1.5 px, and with a bias of
        // 16384, or 0.25 px, the raw prediction is 1.75 px. Frame 0 has no displacement, so both
        // gyro motions are set to 0.
        for (int a = 0; a < 2; ++a) {
            f.dis_motion[a] = w.dis_motion[a];
            f.dis_offset[a] = w.dis_offset[a];
            f.gyro_angle[a] = w.image_angle_q16[a] / 65536.0;
            f.eis_offset[a] = w.eis_offset[a];
            f.eis_bias[a] = w.eis_bias_q16[a] / 65536.0;
            f.gyro_used[a] = k == 0 ? 0.0 : w.corrected_q16[a] / 65536.0;
            f.gyro_raw[a] = k == 0 ? 0.0 : f.gyro_used[a] + f.eis_bias[a];
        }
        f.gyro_samples = w.gyro_samples;
    }

    void crop_outputs(DemoFrame &f, const oc::Window &w) {
        t_.crop.start();
        // Turns the offset into the window's top-left corner in the frame and stores it; the
        // summaries and the charts later take the output's motion from the change of this corner.
        oc::crop_origin(geo_, w.dis_offset[0], w.dis_offset[1], &f.dis_crop[0], &f.dis_crop[1]);
        oc::crop_picture(pic_, f.dis_crop[0], f.dis_crop[1], &out_dis_);
        oc::crop_origin(geo_, w.eis_offset[0], w.eis_offset[1], &f.eis_crop[0], &f.eis_crop[1]);
        oc::crop_picture(pic_, f.eis_crop[0], f.eis_crop[1], &out_eis_);
        t_.crop.stop();
    }

    // Luma differences against the previous frame of each of the three
    // pictures; the current ones become the previous ones.
    void differences(size_t k, DemoFrame &f) {
        if (k > 0) {
            auto luma_mse = [](const oc::Picture &prev, const oc::Picture &cur) {
                return oa::mse(prev.y.data(), prev.y_stride, cur.y.data(), cur.y_stride, cur.width,
                               cur.height);
            };
            f.mse[0] = luma_mse(prev_pic_, pic_);
            f.mse[1] = luma_mse(prev_dis_, out_dis_);
            f.mse[2] = luma_mse(prev_eis_, out_eis_);
        }
        // The swap leaves the older picture in pic_, to be drawn over by the next render. The
        // outputs are assigned instead: at frame 0 a swap would put the still unallocated
        // prev_dis_ and prev_eis_ in place of the buffers that crop_outputs() writes to.
        std::swap(prev_pic_, pic_);
        prev_dis_ = out_dis_;
        prev_eis_ = out_eis_;
    }

    std::vector<StageTime> stage_times() const {
        const double nf = static_cast<double>(path_.frames());
        return {{"render the scene", t_.render.total_ms / nf},
                {"session: projections, DIS, gyro road, EIS, planner", t_.session.total_ms / nf},
                {"crop both outputs", t_.crop.total_ms / nf},
                {"side-by-side view", t_.compose.total_ms / nf},
                {"encode the four videos", t_.encode.total_ms / nf},
                {"inter-frame differences (three pictures)", t_.psnr.total_ms / nf},
                {"planned paths: planner, crop, re-render, encode, differences (three videos)",
                 t_.planned.total_ms / nf}};
    }

    // The planner's paths beside the library's: summaries from the truth,
    // and the offsets of every frame for the CSV.
    void record_planned() {
        r_.planned = planned_.summaries(r_.frames, r_.dis.crop_ratio);
        // Fills at most three planned paths, the number the CSV has columns for, and relies on
        // their order: 0 and 1 go to the DIS planner columns, 2 to the EIS ones.
        for (size_t i = 0; i < r_.planned.size() && i < 3; ++i)
            for (size_t k = 0; k < r_.frames.size() && k < planned_.offsets(i).size(); ++k)
                for (int a = 0; a < 2; ++a) r_.frames[k].planner_offset[i][a] = planned_.offsets(i)[k][a];
    }

    // Residual shake and ITF of the written files, measured by phase
    // correlation independently of either stabiliser.
    void grade_files() {
        // ps and names run in parallel: entry i is the summary that receives the figures of file
        // i. The pointers reach into r_.planned, which must not be resized while they are in use.
        std::vector<PathSummary *> ps{&r_.input, &r_.dis, &r_.eis};
        std::vector<std::string> names{"input.mp4", "dis.mp4", "eis.mp4"};
        const std::vector<std::string> planned_files = planned_.files();
        for (size_t i = 0; i < r_.planned.size() && i < planned_files.size(); ++i) {
            ps.push_back(&r_.planned[i]);
            names.push_back(planned_files[i]);
        }
        double decode = 0, estimate = 0;
        for (size_t i = 0; i < ps.size(); ++i) {
            oa::VideoStats v =
                oa::evaluate_video(o_.out_dir + "/" + names[i], [&](int64_t done, int64_t total) {
                    if (progress_) progress_("grading " + names[i], done, total);
                });
            ps[i]->has_file = true;
            ps[i]->file_shake[0] = v.shake_x;
            ps[i]->file_shake[1] = v.shake_y;
            ps[i]->file_jitter[0] = v.jitter_x;
            ps[i]->file_jitter[1] = v.jitter_y;
            ps[i]->file_stability = v.stability;
            ps[i]->file_itf_db = v.itf_db;
            decode += v.decode_ms;
            estimate += v.estimate_ms;
        }
        const std::string count = " (" + std::to_string(ps.size()) + " files)";
        r_.stages.push_back({"grading: decode" + count, decode});
        r_.stages.push_back({"grading: phase correlation + PSNR" + count, estimate});
    }

    // References to the caller's objects, which have to outlive this object; run_demo keeps it as
    // a temporary for a single statement.
    const DemoOptions &o_;
    const ProgressFn &progress_;
    const oc::CropGeometry geo_;
    const double focal_px_;
    const CameraPath path_;
    const Scene scene_;
    const double period_us_;
    oc::GyroLog log_;
    std::unique_ptr<oc::Session> session_;
    std::vector<oc::Window> ready_;
    DemoVideos videos_;
    PlannedOutputs planned_;
    DemoResult r_;
    StageTimers t_;
    oc::Picture pic_, prev_pic_, out_dis_, out_eis_, prev_dis_, prev_eis_;
};

}  // namespace

DemoResult run_demo(const DemoOptions &o,
                    const std::function<void(const std::string &, int64_t, int64_t)> &progress) {
    check_options(o);
    make_dirs(o.out_dir);
    return DemoRun(o, progress).run();
}

}  // namespace ostrel_demo
