#include "ostrel_demo/demo.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <utility>

#include "ostrel_analysis/compose.h"
#include "ostrel_analysis/evaluate.h"
#include "ostrel_analysis/metrics.h"
#include "ostrel_analysis/plot.h"
#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/session.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/motion.h"
#include "ostrel_demo/planned.h"
#include "ostrel_demo/scene.h"

namespace ostrel_demo {

namespace oa = ostrel_analysis;
namespace oc = ostrel_companion;
using Clock = std::chrono::steady_clock;

namespace {

void make_dirs(const std::string &dir) {
    std::string cur;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!cur.empty() && cur != "." && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
                throw oc::Error(oc::file_message(cur, "cannot create the folder"));
        }
        if (i < dir.size()) cur += dir[i];
    }
}

struct Timer {
    double total_ms = 0;
    Clock::time_point t0;
    void start() { t0 = Clock::now(); }
    void stop() { total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
};

const oa::Rgb kBlack{0.1, 0.1, 0.1}, kBlue{0.12, 0.38, 0.78}, kRed{0.85, 0.2, 0.15},
    kOrange{0.95, 0.6, 0.1}, kGreen{0.15, 0.6, 0.25}, kGrey{0.78, 0.8, 0.86};

}  // namespace

void set_steadiness(PathSummary *s, const std::vector<double> d[2]) {
    const oa::Steadiness m = oa::steadiness(d[0], d[1]);
    for (int a = 0; a < 2; ++a) {
        s->shake[a] = m.shake[a];
        s->jitter[a] = m.jitter[a];
    }
    s->stability = m.stability;
}

namespace {

void summarise(DemoResult &r) {
    const auto &fr = r.frames;
    const size_t n = fr.size();
    std::vector<double> in_d[2], dis_d[2], eis_d[2], err_dis[2], err_eis[2], err_raw[2];
    std::vector<double> itf[3];
    int dis_exact = 0, eis_exact = 0, measured = 0, measured_exact = 0;
    for (size_t k = 1; k < n; ++k) {
        const DemoFrame &f = fr[k], &p = fr[k - 1];
        bool de = true, ee = true;
        for (int a = 0; a < 2; ++a) {
            in_d[a].push_back(f.truth[a]);
            dis_d[a].push_back(f.truth[a] + f.dis_crop[a] - p.dis_crop[a]);
            eis_d[a].push_back(f.truth[a] + f.eis_crop[a] - p.eis_crop[a]);
            err_dis[a].push_back(std::fabs(f.dis_motion[a] - f.truth[a]));
            err_eis[a].push_back(std::fabs(f.gyro_used[a] - f.truth[a]));
            err_raw[a].push_back(std::fabs(f.gyro_raw[a] - f.truth[a]));
            de = de && f.dis_motion[a] == f.truth[a];
            ee = ee && std::lround(f.gyro_used[a]) == f.truth[a];
        }
        dis_exact += de;
        eis_exact += ee;
        if (f.dis_motion[0] != 0 || f.dis_motion[1] != 0) {
            ++measured;
            measured_exact += de;
        }
        for (int i = 0; i < 3; ++i) itf[i].push_back(f.mse[i]);
    }
    const double pairs = n > 1 ? static_cast<double>(n - 1) : 1.0;
    r.input.label = "input";
    r.dis.label = "DIS (image only)";
    r.eis.label = "EIS (gyro + image)";
    set_steadiness(&r.input, in_d);
    set_steadiness(&r.dis, dis_d);
    set_steadiness(&r.eis, eis_d);
    for (int a = 0; a < 2; ++a) {
        r.dis.mae[a] = oa::mean(err_dis[a]);
        r.eis.mae[a] = oa::mean(err_eis[a]);
        r.eis.raw_mae[a] = oa::mean(err_raw[a]);
    }
    r.dis.has_estimate = r.eis.has_estimate = true;
    r.dis.exact_share = dis_exact / pairs;
    r.eis.exact_share = eis_exact / pairs;
    r.dis.measured_share = measured / pairs;
    r.dis.exact_of_measured = measured ? static_cast<double>(measured_exact) / measured : 0.0;
    r.input.itf_db = oa::itf_db(itf[0]);
    r.dis.itf_db = oa::itf_db(itf[1]);
    r.eis.itf_db = oa::itf_db(itf[2]);
    const double ratio = oa::cropping_ratio(r.out_size[0], r.out_size[1], r.options.width, r.options.height);
    r.input.crop_ratio = 1.0;
    r.dis.crop_ratio = r.eis.crop_ratio = ratio;
}

const char *const kAxisName[2] = {"horizontal (x)", "vertical (y)"};

// A chart over the frames with one panel per axis, which fill(panel, axis)
// draws.
template <class Fill>
oa::Chart per_axis_chart(const std::string &title, Fill fill) {
    oa::Chart c;
    c.title = title;
    c.x_label = "frame";
    for (int a = 0; a < 2; ++a) {
        oa::Panel p;
        fill(p, a);
        c.panels.push_back(p);
    }
    return c;
}

// Camera path: truth, the DIS's measurements summed, the gyro's
// predictions summed before and after the bias filter.
oa::Chart camera_path_chart(const DemoResult &r, const std::vector<double> &x) {
    return per_axis_chart("Camera path: truth, measured from the image (DIS), predicted from the gyro",
                          [&](oa::Panel &p, int a) {
        p.title = std::string("camera position, ") + kAxisName[a];
        p.y_label = "position (px)";
        oa::Series t{"true camera position", x, {}, kBlack, 2.5, false};
        oa::Series d{"DIS: sum of measured motion", x, {}, kBlue, 1.6, false};
        oa::Series g{"gyro: sum of gain x angle (raw, with bias)", x, {}, kOrange, 1.6, true};
        oa::Series c{"gyro after the EIS bias filter", x, {}, kRed, 1.6, false};
        double sd = 0, sg = 0, sc = 0;
        for (const DemoFrame &f : r.frames) {
            sd += f.dis_motion[a];
            sg += f.gyro_raw[a];
            sc += f.gyro_used[a];
            t.y.push_back(f.cam[a]);
            d.y.push_back(sd);
            g.y.push_back(sg);
            c.y.push_back(sc);
        }
        p.series = {t, d, g, c};
    });
}

// Stabilised path against the margins: where the output window looks
// into the scene, inside the band that the margins allow around the
// camera.
oa::Chart stabilised_path_chart(const DemoResult &r, const std::vector<double> &x) {
    return per_axis_chart("Stabilised path against the margins", [&](oa::Panel &p, int a) {
        p.title = std::string("view position, ") + kAxisName[a] + " (margin " + std::to_string(r.margin[a]) + " px)";
        p.y_label = "scene position (px)";
        oa::Band b{"reachable: camera +/- margin", x, {}, {}, kGrey};
        oa::Series in{"input (camera)", x, {}, kBlack, 1.2, true};
        oa::Series d{"DIS output", x, {}, kBlue, 2.0, false};
        oa::Series e{"EIS output", x, {}, kRed, 2.0, false};
        oa::Series pl{"DIS + planner output", x, {}, kGreen, 2.0, false};
        for (const DemoFrame &f : r.frames) {
            b.lo.push_back(f.cam[a] - r.margin[a]);
            b.hi.push_back(f.cam[a] + r.margin[a]);
            in.y.push_back(f.cam[a]);
            d.y.push_back(f.cam[a] + f.dis_crop[a] - r.margin[a]);
            e.y.push_back(f.cam[a] + f.eis_crop[a] - r.margin[a]);
            // The planner's offsets stay inside the margins: the window
            // looks at the camera's position plus the offset.
            pl.y.push_back(f.cam[a] + f.planner_offset[0][a]);
        }
        p.bands = {b};
        p.series = {in, d, e, pl};
    });
}

// Residual shake per frame.
oa::Chart shake_chart(const DemoResult &r) {
    const auto &fr = r.frames;
    return per_axis_chart("Frame-to-frame motion of the content: input and both outputs", [&](oa::Panel &p, int a) {
        p.title = std::string("content motion, ") + kAxisName[a];
        p.y_label = "motion (px per frame)";
        oa::Series in{"input", {}, {}, kGrey, 1.5, false};
        in.colour = {0.55, 0.55, 0.6};
        oa::Series d{"DIS output", {}, {}, kBlue, 1.6, false};
        oa::Series e{"EIS output", {}, {}, kRed, 1.6, false};
        for (size_t k = 1; k < fr.size(); ++k) {
            const DemoFrame &f = fr[k], &q = fr[k - 1];
            for (oa::Series *s : {&in, &d, &e}) s->x.push_back(static_cast<double>(k));
            // Content moves opposite to the camera window.
            in.y.push_back(-f.truth[a]);
            d.y.push_back(-(f.truth[a] + f.dis_crop[a] - q.dis_crop[a]));
            e.y.push_back(-(f.truth[a] + f.eis_crop[a] - q.eis_crop[a]));
        }
        p.series = {in, d, e};
    });
}

void plots(const DemoResult &r, const std::string &dir, std::vector<std::string> *files) {
    std::vector<double> x;
    for (size_t k = 0; k < r.frames.size(); ++k) x.push_back(static_cast<double>(k));
    const struct {
        oa::Chart chart;
        const char *file;
    } charts[] = {{camera_path_chart(r, x), "camera_path.png"},
                  {stabilised_path_chart(r, x), "stabilised_path.png"},
                  {shake_chart(r), "shake.png"}};
    for (const auto &c : charts) {
        oa::write_png(c.chart, dir + "/" + c.file);
        files->push_back(c.file);
    }
}

void write_frames_csv(const DemoResult &r, const std::string &path) {
    oc::CsvWriter csv(path, {"frame", "t_us", "cam_x", "cam_y", "true_dx", "true_dy", "dis_motion_x",
                             "dis_motion_y", "dis_offset_x", "dis_offset_y", "gyro_samples",
                             "gyro_angle_h_rad", "gyro_angle_v_rad", "gyro_raw_x", "gyro_raw_y",
                             "gyro_used_x", "gyro_used_y", "eis_bias_x", "eis_bias_y", "eis_offset_x",
                             "eis_offset_y", "dis_crop_x", "dis_crop_y", "eis_crop_x", "eis_crop_y",
                             "psnr_input", "psnr_dis", "psnr_eis", "dis_planner_offset_x",
                             "dis_planner_offset_y", "dis_planner_lookahead_offset_x",
                             "dis_planner_lookahead_offset_y", "eis_planner_offset_x",
                             "eis_planner_offset_y"});
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < r.frames.size(); ++k) {
        const DemoFrame &f = r.frames[k];
        auto ps = [&](int i) { return k == 0 ? C::empty() : C(oa::psnr_db(f.mse[i])); };
        csv.row({C(static_cast<long long>(k)), C(static_cast<long long>(f.t_us)), C(f.cam[0]), C(f.cam[1]),
                 C(f.truth[0]), C(f.truth[1]), C(f.dis_motion[0]), C(f.dis_motion[1]), C(f.dis_offset[0]),
                 C(f.dis_offset[1]), C(f.gyro_samples), C(f.gyro_angle[0]), C(f.gyro_angle[1]),
                 C(f.gyro_raw[0]), C(f.gyro_raw[1]), C(f.gyro_used[0]), C(f.gyro_used[1]),
                 C(f.eis_bias[0]), C(f.eis_bias[1]), C(f.eis_offset[0]), C(f.eis_offset[1]),
                 C(f.dis_crop[0]), C(f.dis_crop[1]), C(f.eis_crop[0]), C(f.eis_crop[1]), ps(0), ps(1),
                 ps(2), C(f.planner_offset[0][0]), C(f.planner_offset[0][1]), C(f.planner_offset[1][0]),
                 C(f.planner_offset[1][1]), C(f.planner_offset[2][0]), C(f.planner_offset[2][1])});
    }
    csv.finish();
}

void write_truth_csv(const CameraPath &p, const std::string &path) {
    oc::CsvWriter csv(path, {"frame", "t_us", "cam_x", "cam_y", "dx", "dy"});
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < p.frames(); ++k)
        csv.row({C(static_cast<long long>(k)), C(static_cast<long long>(p.frame_time_us(k))),
                 C(p.cam_x[k]), C(p.cam_y[k]), C(p.dx(k)), C(p.dy(k))});
    csv.finish();
}

std::string report_markdown(const DemoResult &r) {
    const DemoOptions &o = r.options;
    std::string s;
    s += "# ostrel-stab demo\n\n";
    s += "A " + std::to_string(o.width) + "x" + std::to_string(o.height) + " clip of " +
         std::to_string(o.frames) + " frames at " + oa::fmt(o.fps, 0) + " fps (seed " + std::to_string(o.seed) +
         "), rendered from a procedural scene through a camera that pans slowly, shakes by a few pixels "
         "a frame and takes a few sudden jolts. A gyro log at 200 Hz (white noise and a constant bias "
         "on every axis) holds the same motion as rotation, through a pinhole camera of focal length " +
         oa::fmt(r.focal_px, 1) + " px (53 degrees across the output width plus both margins). Margins " +
         std::to_string(r.margin[0]) + " x " + std::to_string(r.margin[1]) + " px per side; output " +
         std::to_string(r.out_size[0]) + "x" + std::to_string(r.out_size[1]) + "; videos: " + r.encoder +
         ".\n\n";
    s += summary_table(r);
    s += "\nMotion estimates are per frame against the true displacement; residual shake is the RMS of "
         "the content's frame-to-frame motion (the slow pan included), from the truth and, independently, "
         "from phase correlation of the written files; jitter is the RMS of that motion less its centred " +
         std::to_string(oa::kJitterWindow) + "-frame moving average (what is left above about 2 Hz at 30 fps); the "
         "stability score is the share of the camera path's energy (that motion accumulated) in its " +
         std::to_string(oa::kStabilityBand) +
         " lowest frequencies above DC, the lower of x and y (Liu et al. 2013; near 1 when the path moves "
         "slowly); ITF is the PSNR of the mean squared difference between consecutive frames (luma).\n\n";
    s += "![camera path](camera_path.png)\n\n![stabilised path](stabilised_path.png)\n\n![shake](shake.png)\n\n";
    s += "Files: ";
    for (size_t i = 0; i < r.files.size(); ++i) s += (i ? ", `" : "`") + r.files[i] + "`";
    s += ".\n";
    return s;
}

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

// The gyro log goes through the file and the tool's reader, as `stabilize
// --gyro` would take it; the truth goes beside it.
oc::GyroLog write_logs(const CameraPath &path, double focal_px, const DemoOptions &o) {
    GyroSettings gs;
    gs.seed = o.seed;
    write_gyro_csv(o.out_dir + "/gyro.csv", make_gyro_log(path, focal_px, gs));
    write_truth_csv(path, o.out_dir + "/truth.csv");
    return oc::read_gyro_log(o.out_dir + "/gyro.csv");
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
    ss.mode = OSTREL_STAB_MODE_BOTH;
    ss.smooth_span = o.smooth_span;
    ss.axes = oc::parse_axis_map("y,-x");
    return ss;
}

// The four videos: the input, both outputs, and the three side by side (at
// half size beyond 640 pixels across, so that the view stays watchable).
class DemoVideos {
public:
    DemoVideos(const DemoOptions &o, const oc::CropGeometry &geo)
        : o_(o), half_(o.width > 640), sbs_(panel_sizes(o, geo, half_), {"input (shaky)", "DIS: image only", "EIS: gyro + image"}),
          in_(o.out_dir + "/input.mp4", writer_options(o.width, o.height)),
          dis_(o.out_dir + "/dis.mp4", writer_options(geo.out_width(), geo.out_height())),
          eis_(o.out_dir + "/eis.mp4", writer_options(geo.out_width(), geo.out_height())),
          sbs_w_(o.out_dir + "/side_by_side.mp4", writer_options(sbs_.width(), sbs_.height())) {}

    std::string description() const { return in_.description(); }

    const oc::Picture &compose(const oc::Picture &in, const oc::Picture &dis, const oc::Picture &eis) {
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

    void write(const oc::Picture &in, const oc::Picture &dis, const oc::Picture &eis, const oc::Picture &canvas) {
        in_.write(in);
        dis_.write(dis);
        eis_.write(eis);
        sbs_w_.write(canvas);
    }

    void finish() {
        in_.finish();
        dis_.finish();
        eis_.finish();
        sbs_w_.finish();
    }

    oc::WriterOptions writer_options(int w, int h) const {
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

private:
    static std::vector<std::pair<int, int>> panel_sizes(const DemoOptions &o, const oc::CropGeometry &geo, bool half) {
        std::vector<std::pair<int, int>> sizes;
        for (int i = 0; i < 3; ++i) {
            int w = i == 0 ? o.width : geo.out_width(), h = i == 0 ? o.height : geo.out_height();
            sizes.push_back(half ? std::make_pair(w / 2, h / 2) : std::make_pair(w, h));
        }
        return sizes;
    }

    const DemoOptions &o_;
    const bool half_;
    oa::SideBySide sbs_;
    oc::VideoWriter in_, dis_, eis_, sbs_w_;
    oc::Picture h_in_, h_dis_, h_eis_;
};

struct StageTimers {
    Timer render, session, crop, compose, encode, psnr, planned;
};

using ProgressFn = std::function<void(const std::string &, int64_t, int64_t)>;

// One run of the demo: the synthetic inputs, both stabilisers over every
// frame, then the summary, the grading of the written files and the report.
class DemoRun {
public:
    DemoRun(const DemoOptions &o, const ProgressFn &progress)
        : o_(o), progress_(progress), geo_(oc::geometry_from_percent(o.width, o.height, o.margin_percent)),
          focal_px_(pinhole_focal_px(geo_.out_width() + 2 * geo_.margin_x)), path_(make_camera_path(motion_settings(o))),
          scene_(o.width, o.height, path_.min_x, path_.max_x, path_.min_y, path_.max_y, o.seed), period_us_(1e6 / o.fps),
          log_(write_logs(path_, focal_px_, o)),
          session_(new oc::Session(session_settings(o, geo_, period_us_), &log_)), videos_(o, geo_),
          planned_(o, geo_, period_us_, [this](int w, int h) { return videos_.writer_options(w, h); },
                   [this](int64_t k, oc::Picture *pic) {
                       scene_.render(path_.cam_x[static_cast<size_t>(k)], path_.cam_y[static_cast<size_t>(k)], pic);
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
            if (progress_) progress_("rendering and stabilising", static_cast<int64_t>(k + 1), static_cast<int64_t>(path_.frames()));
        }
        // One session runs at a time: the planned paths' own follow.
        session_.reset();
        t_.encode.start();
        videos_.finish();
        t_.encode.stop();
        t_.planned.start();
        planned_.finish();
        t_.planned.stop();
        r_.files = {"input.mp4", "dis.mp4", "eis.mp4", "side_by_side.mp4", "frames.csv", "truth.csv", "gyro.csv"};
        for (const std::string &f : planned_.files()) r_.files.push_back(f);

        summarise(r_);
        record_planned();
        r_.stages = stage_times();
        if (o_.check_files) grade_files();

        write_frames_csv(r_, o_.out_dir + "/frames.csv");
        plots(r_, o_.out_dir, &r_.files);
        r_.files.push_back("report.md");
        r_.table = summary_table(r_);
        oc::write_file(o_.out_dir + "/report.md", report_markdown(r_));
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
        differences(k, f);
        t_.psnr.stop();
    }

    // What both roads made of the frame, and what the EIS itself used:
    // the corrected displacement it pushed into its history, and the bias
    // it subtracted (past the warm-up).
    static void record(size_t k, const oc::Window &w, DemoFrame &f) {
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
            f.mse[0] = oa::mse(prev_pic_.y.data(), prev_pic_.y_stride, pic_.y.data(), pic_.y_stride, pic_.width, pic_.height);
            f.mse[1] = oa::mse(prev_dis_.y.data(), prev_dis_.y_stride, out_dis_.y.data(), out_dis_.y_stride, out_dis_.width,
                           out_dis_.height);
            f.mse[2] = oa::mse(prev_eis_.y.data(), prev_eis_.y_stride, out_eis_.y.data(), out_eis_.y_stride, out_eis_.width,
                           out_eis_.height);
        }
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
        for (size_t i = 0; i < r_.planned.size() && i < 3; ++i)
            for (size_t k = 0; k < r_.frames.size() && k < planned_.offsets(i).size(); ++k)
                for (int a = 0; a < 2; ++a) r_.frames[k].planner_offset[i][a] = planned_.offsets(i)[k][a];
    }

    // Residual shake and ITF of the written files, measured by phase
    // correlation independently of either stabiliser.
    void grade_files() {
        std::vector<PathSummary *> ps{&r_.input, &r_.dis, &r_.eis};
        std::vector<std::string> names{"input.mp4", "dis.mp4", "eis.mp4"};
        const std::vector<std::string> planned_files = planned_.files();
        for (size_t i = 0; i < r_.planned.size() && i < planned_files.size(); ++i) {
            ps.push_back(&r_.planned[i]);
            names.push_back(planned_files[i]);
        }
        double decode = 0, estimate = 0;
        for (size_t i = 0; i < ps.size(); ++i) {
            oa::VideoStats v = oa::evaluate_video(o_.out_dir + "/" + names[i], [&](int64_t done, int64_t total) {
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

std::string summary_table(const DemoResult &r) {
    // The library's paths first, then the planner's beside them.
    std::vector<const PathSummary *> p{&r.input, &r.dis, &r.eis};
    for (const PathSummary &s : r.planned) p.push_back(&s);
    std::string t = "|", rule = "|---|";
    for (const PathSummary *s : p) {
        t += " | " + s->label;
        rule += "---:|";
    }
    t += " |\n" + rule + "\n";
    auto row = [&](const std::string &name, const std::function<std::string(const PathSummary &)> &cell) {
        t += "| " + name + " |";
        for (const PathSummary *s : p) t += " " + cell(*s) + " |";
        t += "\n";
    };
    auto est = [](const std::function<std::string(const PathSummary &)> &f) {
        return [f](const PathSummary &s) { return s.has_estimate ? f(s) : std::string(); };
    };
    row("motion estimate vs truth: MAE x / y (px)", est([](const PathSummary &s) { return oa::fmt_pair(s.mae[0], s.mae[1], 2); }));
    row("frames estimated exactly (both axes)", est([](const PathSummary &s) { return oa::fmt(100 * s.exact_share, 1) + "%"; }));
    row("DIS: frames measured (non-zero) / exact among them", [](const PathSummary &s) {
        return s.measured_share > 0 ? oa::fmt(100 * s.measured_share, 1) + "% / " + oa::fmt(100 * s.exact_of_measured, 1) + "%"
                                    : std::string();
    });
    row("gyro before the bias filter: MAE x / y (px)", [](const PathSummary &s) {
        return s.raw_mae[0] > 0 || s.raw_mae[1] > 0 ? oa::fmt_pair(s.raw_mae[0], s.raw_mae[1], 2) : std::string();
    });
    row("residual shake: RMS frame-to-frame motion x / y (px)",
        [](const PathSummary &s) { return oa::fmt_pair(s.shake[0], s.shake[1], 2); });
    if (r.input.has_file)
        row("residual shake: RMS frame-to-frame motion x / y (px, phase correlation of the file)",
            [](const PathSummary &s) { return s.has_file ? oa::fmt_pair(s.file_shake[0], s.file_shake[1], 2) : std::string(); });
    row(oa::jitter_row_name() + " (px)", [](const PathSummary &s) { return oa::fmt_pair(s.jitter[0], s.jitter[1], 2); });
    if (r.input.has_file)
        row(oa::jitter_row_name() + " (px, phase correlation of the file)", [](const PathSummary &s) {
            return s.has_file ? oa::fmt_pair(s.file_jitter[0], s.file_jitter[1], 2) : std::string();
        });
    row(oa::stability_row_name(), [](const PathSummary &s) { return oa::fmt(s.stability, 3); });
    if (r.input.has_file)
        row(oa::stability_row_name() + ", of the file",
            [](const PathSummary &s) { return s.has_file ? oa::fmt(s.file_stability, 3) : std::string(); });
    row("inter-frame PSNR, ITF (dB)", [](const PathSummary &s) { return oa::fmt(s.itf_db, 2); });
    if (r.input.has_file)
        row("inter-frame PSNR, ITF (dB, of the file)",
            [](const PathSummary &s) { return s.has_file ? oa::fmt(s.file_itf_db, 2) : std::string(); });
    row("cropping ratio (output area / input area)", [](const PathSummary &s) { return oa::fmt(s.crop_ratio, 3); });
    t += "\n| stage | time per frame (ms) |\n|---|---:|\n";
    for (const StageTime &st : r.stages) t += "| " + st.name + " | " + oa::fmt(st.ms_per_frame, 3) + " |\n";
    return t;
}

DemoResult run_demo(const DemoOptions &o, const std::function<void(const std::string &, int64_t, int64_t)> &progress) {
    check_options(o);
    make_dirs(o.out_dir);
    return DemoRun(o, progress).run();
}

}  // namespace ostrel_demo
