/*
 * Runs the whole demo: it invents a camera motion, renders frames of a procedural scene along it,
 * stabilises them once from the image alone and once with a gyro log, and scores both results
 * against the known motion. run_demo carries out the work, filling one DemoFrame per frame;
 * summarise then reduces those records to three summaries, and the plot, CSV and report helpers
 * turn the result into files. The image and gyro drivers keep state between frames, so frames must
 * pass through them once and in order. The videos have to be finished before they are graded, and
 * the file list has to be complete before the report is written.
 */
#include "ostrel_demo/demo.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/gyro_road.h"
#include "ostrel_companion/projections.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/compose.h"
#include "ostrel_demo/metrics.h"
#include "ostrel_demo/motion.h"
#include "ostrel_demo/plot.h"
#include "ostrel_demo/scene.h"

namespace ostrel_demo {

namespace oc = ostrel_companion;
using Clock = std::chrono::steady_clock;

namespace {

// Walks the path and tries mkdir on every prefix that ends at a slash or at the end of the string:
// "out/a" makes "out", then "out/a". The empty prefix before a leading slash is skipped, and a
// folder that already exists counts as success. An empty path creates nothing.
void make_dirs(const std::string &dir) {
    std::string cur;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            if (!cur.empty() && cur != "." && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
                throw oc::Error(oc::file_message(cur, "cannot create the folder"));
        }
        // The slash is appended too, after its prefix has been handled, so that the next prefix is
        // a complete path.
        if (i < dir.size()) cur += dir[i];
    }
}

// Adds up the time between start and stop over many rounds, so total_ms is a sum over frames that
// run_demo later divides by the frame count. The steady clock keeps changes of the system time out
// of the figures.
struct Timer {
    double total_ms = 0;
    Clock::time_point t0;
    void start() { t0 = Clock::now(); }
    void stop() { total_ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }
};

// Writes to the temporary path and commits only after the write and the close have both succeeded;
// a failure throws before the commit.
void write_text(const std::string &path, const std::string &text) {
    oc::AtomicFile file(path);
    FILE *f = std::fopen(file.temp_path().c_str(), "w");
    if (!f) throw oc::Error(oc::file_message(path, "cannot write"));
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first in the expression so that the file is closed even after a short write.
    // Its result matters because buffered data may reach the disk, and fail to, only at that
    // point.
    ok = std::fclose(f) == 0 && ok;
    if (!ok) throw oc::Error(oc::file_message(path, "write failed"));
    file.commit();
}

// Index of the newest entry of the EIS histories after frame_count frames.
int newest_history_entry(uint32_t frame_count) { return frame_count >= 15 ? 14 : static_cast<int>(frame_count) - 1; }

const Rgb kBlack{0.1, 0.1, 0.1}, kBlue{0.12, 0.38, 0.78}, kRed{0.85, 0.2, 0.15},
    kOrange{0.95, 0.6, 0.1}, kGreen{0.15, 0.6, 0.25}, kGrey{0.78, 0.8, 0.86};

// Turns the per-frame records into the three summaries. It works on pairs of consecutive frames,
// hence the start at 1: frame 0 has no displacement to estimate and no predecessor to differ from.
// It reads only r.frames, r.out_size and the frame size in r.options, so those must be filled
// before the call.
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
            // What is left of the motion is the camera's step plus the change of the crop origin
            // inside the frame. If the camera moves 5 px and the crop goes from 20 to 16, the
            // output view moves 5 + 16 - 20 = 1 px.
            dis_d[a].push_back(f.truth[a] + f.dis_crop[a] - p.dis_crop[a]);
            eis_d[a].push_back(f.truth[a] + f.eis_crop[a] - p.eis_crop[a]);
            err_dis[a].push_back(std::fabs(f.dis_motion[a] - f.truth[a]));
            err_eis[a].push_back(std::fabs(f.gyro_used[a] - f.truth[a]));
            err_raw[a].push_back(std::fabs(f.gyro_raw[a] - f.truth[a]));
            de = de && f.dis_motion[a] == f.truth[a];
            // The gyro's prediction has a fraction, so it is rounded before the comparison: for a
            // true step of 3 px, 3.4 counts as exact and 3.6 does not. The image's measurement is
            // compared as it stands.
            ee = ee && std::lround(f.gyro_used[a]) == f.truth[a];
        }
        dis_exact += de;
        eis_exact += ee;
        // A non-zero value on either axis is what counts as a measurement. A frame that truly
        // stood still and was reported as zero is therefore in dis_exact but not in measured, and
        // the two shares have different bases.
        if (f.dis_motion[0] != 0 || f.dis_motion[1] != 0) {
            ++measured;
            measured_exact += de;
        }
        for (int i = 0; i < 3; ++i) itf[i].push_back(f.mse[i]);
    }
    // The floor of 1 keeps the shares finite for a series without pairs.
    const double pairs = n > 1 ? static_cast<double>(n - 1) : 1.0;
    r.input.label = "input";
    r.dis.label = "DIS (image only)";
    r.eis.label = "EIS (gyro + image)";
    for (int a = 0; a < 2; ++a) {
        r.input.shake[a] = rms(in_d[a]);
        r.dis.shake[a] = rms(dis_d[a]);
        r.eis.shake[a] = rms(eis_d[a]);
        r.dis.mae[a] = mean(err_dis[a]);
        r.eis.mae[a] = mean(err_eis[a]);
        r.eis.raw_mae[a] = mean(err_raw[a]);
    }
    r.dis.has_estimate = r.eis.has_estimate = true;
    r.dis.exact_share = dis_exact / pairs;
    r.eis.exact_share = eis_exact / pairs;
    r.dis.measured_share = measured / pairs;
    // With no measured frame the share is 0 instead of a division by zero.
    r.dis.exact_of_measured = measured ? static_cast<double>(measured_exact) / measured : 0.0;
    r.input.itf_db = itf_db(itf[0]);
    r.dis.itf_db = itf_db(itf[1]);
    r.eis.itf_db = itf_db(itf[2]);
    // Ratio of areas, not of widths: keeping 0.8 of the width and of the height gives 0.64. Both
    // products are formed in double.
    const double ratio = static_cast<double>(r.out_size[0]) * r.out_size[1] /
                         (static_cast<double>(r.options.width) * r.options.height);
    r.input.crop_ratio = 1.0;
    r.dis.crop_ratio = r.eis.crop_ratio = ratio;
}

// Draws three charts from the frame records, with one panel per axis in each, and appends each
// PNG's name to files once it is written, so that the report's list includes them.
void plots(const DemoResult &r, const std::string &dir, std::vector<std::string> *files) {
    const auto &fr = r.frames;
    std::vector<double> x;
    for (size_t k = 0; k < fr.size(); ++k) x.push_back(static_cast<double>(k));
    const char *axis_name[2] = {"horizontal (x)", "vertical (y)"};

    // Camera path: truth, the DIS's measurements summed, the gyro's
    // predictions summed before and after the bias filter.
    Chart cam;
    cam.title = "Camera path: truth, measured from the image (DIS), predicted from the gyro";
    cam.x_label = "frame";
    for (int a = 0; a < 2; ++a) {
        Panel p;
        p.title = std::string("camera position, ") + axis_name[a];
        p.y_label = "position (px)";
        Series t{"true camera position", x, {}, kBlack, 2.5, false};
        Series d{"DIS: sum of measured motion", x, {}, kBlue, 1.6, false};
        Series g{"gyro: sum of gain x angle (raw, with bias)", x, {}, kOrange, 1.6, true};
        Series c{"gyro after the EIS bias filter", x, {}, kRed, 1.6, false};
        // The running sums restart for each axis and begin at 0, which is where the true path
        // begins as well. Summing makes small errors visible: a constant bias of 0.1 px per frame,
        // for instance, grows into a drift of 30 px after 300 frames.
        double sd = 0, sg = 0, sc = 0;
        for (const DemoFrame &f : fr) {
            sd += f.dis_motion[a];
            sg += f.gyro_raw[a];
            sc += f.gyro_used[a];
            t.y.push_back(f.cam[a]);
            d.y.push_back(sd);
            g.y.push_back(sg);
            c.y.push_back(sc);
        }
        p.series = {t, d, g, c};
        cam.panels.push_back(p);
    }
    write_png(cam, dir + "/camera_path.png");
    files->push_back("camera_path.png");

    // Stabilised path against the margins: where the output window looks
    // into the scene, inside the band that the margins allow around the
    // camera.
    Chart st;
    st.title = "Stabilised path against the margins";
    st.x_label = "frame";
    for (int a = 0; a < 2; ++a) {
        Panel p;
        p.title = std::string("view position, ") + axis_name[a] + " (margin " + std::to_string(r.margin[a]) + " px)";
        p.y_label = "scene position (px)";
        // The band is centred on the camera because a crop origin equal to the margin means a
        // centred view. With the camera at 10, a margin of 64 and a crop origin of 80, the view
        // sits at 10 + 80 - 64 = 26, inside the band from -54 to 74.
        Band b{"reachable: camera +/- margin", x, {}, {}, kGrey};
        Series in{"input (camera)", x, {}, kBlack, 1.2, true};
        Series d{"DIS output", x, {}, kBlue, 2.0, false};
        Series e{"EIS output", x, {}, kRed, 2.0, false};
        for (const DemoFrame &f : fr) {
            b.lo.push_back(f.cam[a] - r.margin[a]);
            b.hi.push_back(f.cam[a] + r.margin[a]);
            in.y.push_back(f.cam[a]);
            d.y.push_back(f.cam[a] + f.dis_crop[a] - r.margin[a]);
            e.y.push_back(f.cam[a] + f.eis_crop[a] - r.margin[a]);
        }
        p.bands = {b};
        p.series = {in, d, e};
        st.panels.push_back(p);
    }
    write_png(st, dir + "/stabilised_path.png");
    files->push_back("stabilised_path.png");

    // Residual shake per frame.
    Chart sh;
    sh.title = "Frame-to-frame motion of the content: input and both outputs";
    sh.x_label = "frame";
    for (int a = 0; a < 2; ++a) {
        Panel p;
        p.title = std::string("content motion, ") + axis_name[a];
        p.y_label = "motion (px per frame)";
        // These series begin without x values, unlike those of the other charts, since frame 0 has
        // no motion; x and y are filled together from frame 1 on and stay equal in length.
        Series in{"input", {}, {}, kGrey, 1.5, false};
        // The band's grey is too pale for a thin line, so the input gets a darker one here.
        in.colour = {0.55, 0.55, 0.6};
        Series d{"DIS output", {}, {}, kBlue, 1.6, false};
        Series e{"EIS output", {}, {}, kRed, 1.6, false};
        for (size_t k = 1; k < fr.size(); ++k) {
            const DemoFrame &f = fr[k], &q = fr[k - 1];
            for (Series *s : {&in, &d, &e}) s->x.push_back(static_cast<double>(k));
            // Content moves opposite to the camera window.
            in.y.push_back(-f.truth[a]);
            d.y.push_back(-(f.truth[a] + f.dis_crop[a] - q.dis_crop[a]));
            e.y.push_back(-(f.truth[a] + f.eis_crop[a] - q.eis_crop[a]));
        }
        p.series = {in, d, e};
        sh.panels.push_back(p);
    }
    write_png(sh, dir + "/shake.png");
    files->push_back("shake.png");
    (void)kGreen;
}

// Writes one row per frame. The cells are matched to the header by position alone, so a new column
// has to go into both lists at the same place.
void write_frames_csv(const DemoResult &r, const std::string &path) {
    oc::CsvWriter csv(path, {"frame", "t_us", "cam_x", "cam_y", "true_dx", "true_dy", "dis_motion_x",
                             "dis_motion_y", "dis_offset_x", "dis_offset_y", "gyro_samples",
                             "gyro_angle_h_rad", "gyro_angle_v_rad", "gyro_raw_x", "gyro_raw_y",
                             "gyro_used_x", "gyro_used_y", "eis_bias_x", "eis_bias_y", "eis_offset_x",
                             "eis_offset_y", "dis_crop_x", "dis_crop_y", "eis_crop_x", "eis_crop_y",
                             "psnr_input", "psnr_dis", "psnr_eis"});
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < r.frames.size(); ++k) {
        const DemoFrame &f = r.frames[k];
        // Frame 0 has no previous picture, so its PSNR cells stay empty; a number there would read
        // as a real comparison.
        auto ps = [&](int i) { return k == 0 ? C::empty() : C(psnr_db(f.mse[i])); };
        csv.row({C(static_cast<long long>(k)), C(static_cast<long long>(f.t_us)), C(f.cam[0]), C(f.cam[1]),
                 C(f.truth[0]), C(f.truth[1]), C(f.dis_motion[0]), C(f.dis_motion[1]), C(f.dis_offset[0]),
                 C(f.dis_offset[1]), C(f.gyro_samples), C(f.gyro_angle[0]), C(f.gyro_angle[1]),
                 C(f.gyro_raw[0]), C(f.gyro_raw[1]), C(f.gyro_used[0]), C(f.gyro_used[1]),
                 C(f.eis_bias[0]), C(f.eis_bias[1]), C(f.eis_offset[0]), C(f.eis_offset[1]),
                 C(f.dis_crop[0]), C(f.dis_crop[1]), C(f.eis_crop[0]), C(f.eis_crop[1]), ps(0), ps(1),
                 ps(2)});
    }
    csv.finish();
}

// Writes the path as generated, before any frame is rendered, so the file holds the truth
// independently of what the stabilisers make of it.
void write_truth_csv(const CameraPath &p, const std::string &path) {
    oc::CsvWriter csv(path, {"frame", "t_us", "cam_x", "cam_y", "dx", "dy"});
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < p.frames(); ++k)
        csv.row({C(static_cast<long long>(k)), C(static_cast<long long>(p.frame_time_us(k))),
                 C(p.cam_x[k]), C(p.cam_y[k]), C(p.dx(k)), C(p.dy(k))});
    csv.finish();
}

// Builds the report text from the finished result. The 200 Hz and the 53 degrees are fixed words:
// they agree with GyroSettings' default rate, which run_demo leaves unchanged, and with
// pinhole_focal_px, and must be edited if either changes.
std::string report_markdown(const DemoResult &r) {
    const DemoOptions &o = r.options;
    std::string s;
    s += "# ostrel-stab demo\n\n";
    s += "A " + std::to_string(o.width) + "x" + std::to_string(o.height) + " clip of " +
         std::to_string(o.frames) + " frames at " + fmt(o.fps, 0) + " fps (seed " + std::to_string(o.seed) +
         "), rendered from a procedural scene through a camera that pans slowly, shakes by a few pixels "
         "a frame and takes a few sudden jolts. A gyro log at 200 Hz (white noise and a constant bias "
         "on every axis) holds the same motion as rotation, through a pinhole camera of focal length " +
         fmt(r.focal_px, 1) + " px (53 degrees across the output width plus both margins). Margins " +
         std::to_string(r.margin[0]) + " x " + std::to_string(r.margin[1]) + " px per side; output " +
         std::to_string(r.out_size[0]) + "x" + std::to_string(r.out_size[1]) + "; videos: " + r.encoder +
         ".\n\n";
    s += summary_table(r);
    s += "\nMotion estimates are per frame against the true displacement; residual shake is the RMS of "
         "the content's frame-to-frame motion (the slow pan included), from the truth and, independently, "
         "from phase correlation of the written files; ITF is the PSNR of the mean squared difference between consecutive frames (luma).\n\n";
    s += "![camera path](camera_path.png)\n\n![stabilised path](stabilised_path.png)\n\n![shake](shake.png)\n\n";
    s += "Files: ";
    // Only the names already in r.files are listed, so the caller adds every file, the report
    // included, before asking for the text.
    for (size_t i = 0; i < r.files.size(); ++i) s += (i ? ", `" : "`") + r.files[i] + "`";
    s += ".\n";
    return s;
}

}  // namespace

// Builds two Markdown tables: measures with one column each for input, DIS and EIS, and below them
// the stage times. Values that do not apply to a column become empty cells, so each row keeps its
// three columns.
std::string summary_table(const DemoResult &r) {
    const PathSummary *p[3] = {&r.input, &r.dis, &r.eis};
    std::string t = "| | " + p[0]->label + " | " + p[1]->label + " | " + p[2]->label + " |\n|---|---:|---:|---:|\n";
    auto row = [&](const std::string &name, const std::function<std::string(const PathSummary &)> &cell) {
        t += "| " + name + " |";
        for (const PathSummary *s : p) t += " " + cell(*s) + " |";
        t += "\n";
    };
    // Wraps a formatter so that a summary without a motion estimate, such as the input's, gets a
    // blank cell in place of a misleading zero.
    auto est = [](const std::function<std::string(const PathSummary &)> &f) {
        return [f](const PathSummary &s) { return s.has_estimate ? f(s) : std::string(); };
    };
    row("motion estimate vs truth: MAE x / y (px)", est([](const PathSummary &s) { return fmt_pair(s.mae[0], s.mae[1], 2); }));
    row("frames estimated exactly (both axes)", est([](const PathSummary &s) { return fmt(100 * s.exact_share, 1) + "%"; }));
    // summarise fills the measured share for the DIS alone, so a share above 0 picks out that
    // column. If the DIS measured nothing at all, its cell is blank too.
    row("DIS: frames measured (non-zero) / exact among them", [](const PathSummary &s) {
        return s.measured_share > 0 ? fmt(100 * s.measured_share, 1) + "% / " + fmt(100 * s.exact_of_measured, 1) + "%"
                                    : std::string();
    });
    // The raw error is set only for the EIS; a non-zero value on either axis is what makes the
    // cell appear.
    row("gyro before the bias filter: MAE x / y (px)", [](const PathSummary &s) {
        return s.raw_mae[0] > 0 || s.raw_mae[1] > 0 ? fmt_pair(s.raw_mae[0], s.raw_mae[1], 2) : std::string();
    });
    row("residual shake: RMS frame-to-frame motion x / y (px)",
        [](const PathSummary &s) { return fmt_pair(s.shake[0], s.shake[1], 2); });
    // The rows taken from the written files appear only when grading ran, which sets has_file on
    // all three summaries together.
    if (r.input.has_file)
        row("residual shake: RMS frame-to-frame motion x / y (px, phase correlation of the file)",
            [](const PathSummary &s) { return s.has_file ? fmt_pair(s.file_shake[0], s.file_shake[1], 2) : std::string(); });
    row("inter-frame PSNR, ITF (dB)", [](const PathSummary &s) { return fmt(s.itf_db, 2); });
    if (r.input.has_file)
        row("inter-frame PSNR, ITF (dB, of the file)",
            [](const PathSummary &s) { return s.has_file ? fmt(s.file_itf_db, 2) : std::string(); });
    row("cropping ratio (output area / input area)", [](const PathSummary &s) { return fmt(s.crop_ratio, 3); });
    t += "\n| stage | time per frame (ms) |\n|---|---:|\n";
    for (const StageTime &st : r.stages) t += "| " + st.name + " | " + fmt(st.ms_per_frame, 3) + " |\n";
    return t;
}

// Produces everything in o.out_dir and returns the figures. The order is motion, scene and gyro
// log, then the frame loop, then summary, optional grading and report. Unsuitable sizes or fewer
// than two frames throw before anything is created on disk. progress may be empty and is tested
// before each call.
DemoResult run_demo(const DemoOptions &o, const std::function<void(const std::string &, int64_t, int64_t)> &progress) {
    if (o.width < 64 || o.height < 64 || o.width % 2 || o.height % 2 || o.width > 8192 || o.height > 8192)
        throw oc::Error("--size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                        ": the demo needs even sizes from 64x64 to 8192x8192");
    // Every measure compares consecutive frames, so at least one pair is needed.
    if (o.frames < 2) throw oc::Error("--frames must be at least 2");
    DemoResult r;
    r.options = o;
    make_dirs(o.out_dir);
    const std::string dir = o.out_dir;

    // This one geometry feeds the focal length, both stabilisers, the crops and the writers. They
    // have to agree on it, or offsets in pixels would not fit the crop.
    const oc::CropGeometry geo = oc::geometry_from_percent(o.width, o.height, o.margin_percent);
    r.margin[0] = geo.margin_x;
    r.margin[1] = geo.margin_y;
    r.out_size[0] = geo.out_width();
    r.out_size[1] = geo.out_height();
    // The focal length has to match the width the EIS is set up with below, since it ties the
    // angles in the gyro log to pixels; with another value the predictions would be scaled
    // wrongly.
    r.focal_px = pinhole_focal_px(geo.out_width() + 2 * geo.margin_x);

    // The motion, the scene and the gyro log; the log goes through the file
    // and the tool's reader, as `stabilize --gyro` would take it.
    MotionSettings ms;
    ms.width = o.width;
    ms.height = o.height;
    ms.frames = o.frames;
    ms.fps = o.fps;
    ms.seed = o.seed;
    const CameraPath path = make_camera_path(ms);
    // The scene is sized from the extent of the path, so the path must exist first; that way each
    // camera position has a full window of scene behind it.
    const Scene scene(o.width, o.height, path.min_x, path.max_x, path.min_y, path.max_y, o.seed);
    GyroSettings gs;
    gs.seed = o.seed;
    write_gyro_csv(dir + "/gyro.csv", make_gyro_log(path, r.focal_px, gs));
    write_truth_csv(path, dir + "/truth.csv");
    const oc::GyroLog log = oc::read_gyro_log(dir + "/gyro.csv");
    const double period_us = 1e6 / o.fps;
    oc::GyroRoadSettings rs;
    // The horizontal angle comes from the device's y rate and the vertical one from the negated x
    // rate, which gives both the same sign as the camera's step in f.truth.
    rs.axes = oc::parse_axis_map("y,-x");
    rs.frame_period_us = period_us;
    oc::GyroRoad road(log, rs);

    // The image road at full resolution where the DIS limits allow it, so
    // that one projection entry is one pixel.
    oc::DisSettings ds;
    ds.width = o.width;
    ds.height = o.height;
    ds.margin_x = geo.margin_x;
    ds.margin_y = geo.margin_y;
    ds.smooth_span = o.smooth_span;
    ostrel_proj_layout_t full{};
    // The planner is called only to ask whether a step of 1 is possible at this size; its return
    // code decides, and the layout it fills in is not read.
    ds.bin = ostrel_proj_plan(o.width, o.height, 1, &full) == OSTREL_PIPELINE_OK ? 1 : 0;
    oc::DisDriver dis(ds);
    oc::EisDriver eis(geo.out_width(), geo.out_height(), geo.margin_x, geo.margin_y);

    // Expresses the frame rate as a reduced fraction, to a thousandth of a frame per second: 29.97
    // becomes 29970/1000 and then 2997/100, while 30 becomes 30/1.
    int fps_num = static_cast<int>(std::lround(o.fps * 1000)), fps_den = 1000;
    const int common = std::gcd(fps_num, fps_den);
    fps_num /= common;
    fps_den /= common;
    auto writer_options = [&](int w, int h) {
        oc::WriterOptions wo;
        wo.width = w;
        wo.height = h;
        wo.fps_num = fps_num;
        wo.fps_den = fps_den;
        wo.encoder = o.encoder;
        return wo;
    };
    // Inputs wider than 640 are shown at half size in the side-by-side view, so a 1280x720 input
    // gets a 640x360 panel. The same flag governs the panel sizes here and the scaling in the
    // loop, which must agree.
    const bool half = o.width > 640;
    std::vector<std::pair<int, int>> panel_sizes;
    for (int i = 0; i < 3; ++i) {
        int w = i == 0 ? o.width : geo.out_width(), h = i == 0 ? o.height : geo.out_height();
        panel_sizes.push_back(half ? std::make_pair(w / 2, h / 2) : std::make_pair(w, h));
    }
    SideBySide sbs(panel_sizes, {"input (shaky)", "DIS: image only", "EIS: gyro + image"});
    oc::VideoWriter w_in(dir + "/input.mp4", writer_options(o.width, o.height));
    oc::VideoWriter w_dis(dir + "/dis.mp4", writer_options(geo.out_width(), geo.out_height()));
    oc::VideoWriter w_eis(dir + "/eis.mp4", writer_options(geo.out_width(), geo.out_height()));
    oc::VideoWriter w_sbs(dir + "/side_by_side.mp4", writer_options(sbs.width(), sbs.height()));
    // The four writers are given the same encoder choice, so the description of the first one
    // serves for the report.
    r.encoder = w_in.description();

    Timer t_render, t_dis, t_gyro, t_eis, t_crop, t_compose, t_encode, t_psnr;
    oc::Picture pic, prev_pic, out_dis, out_eis, prev_dis, prev_eis, h_in, h_dis, h_eis;
    out_dis.allocate(geo.out_width(), geo.out_height());
    out_eis.allocate(geo.out_width(), geo.out_height());
    // Sized once before the loop, so the reference to the current record and the look back at the
    // previous one stay valid.
    r.frames.resize(path.frames());
    for (size_t k = 0; k < path.frames(); ++k) {
        DemoFrame &f = r.frames[k];
        f.t_us = path.frame_time_us(k);
        f.cam[0] = path.cam_x[k];
        f.cam[1] = path.cam_y[k];
        f.truth[0] = path.dx(k);
        f.truth[1] = path.dy(k);

        t_render.start();
        scene.render(f.cam[0], f.cam[1], &pic);
        t_render.stop();

        t_dis.start();
        // The image road goes first because its measured motion is an input of the EIS step for
        // the same frame.
        const oc::DisResult d = dis.step(pic.y.data(), pic.y_stride);
        t_dis.stop();
        f.dis_motion[0] = d.motion_px[0];
        f.dis_motion[1] = d.motion_px[1];
        f.dis_offset[0] = d.offset_px[0];
        f.dis_offset[1] = d.offset_px[1];

        // The rotation handed over with a frame's image motion is the one
        // since the previous frame, as in `stabilize`.
        const int64_t t_prev = k == 0 ? f.t_us - std::llround(period_us) : r.frames[k - 1].t_us;
        t_gyro.start();
        // Frame 0 has no predecessor, so its interval reaches one period back. At 30 fps that is
        // 33333 microseconds before the clip, within the 0.1 s by which the gyro log starts early.
        const oc::FrameGyro g = road.frame(t_prev, f.t_us);
        t_gyro.stop();
        t_eis.start();
        const oc::EisResult e = eis.step(g.image_angle, d.motion_px);
        t_eis.stop();
        f.gyro_samples = g.samples;
        // The angles are fixed-point with 16 fractional bits: 32768 stands for 0.5 rad.
        f.gyro_angle[0] = g.image_angle[0] / 65536.0;
        f.gyro_angle[1] = g.image_angle[1] / 65536.0;
        f.eis_offset[0] = e.offset[0];
        f.eis_offset[1] = e.offset[1];
        {
            // What the EIS itself used: the corrected displacement it pushed
            // into its history, and the bias it subtracted (from frame 16).
            const eis_context_t &c = eis.context();
            // The history holds 15 entries: while it fills, the newest sits at frame_count - 1,
            // and from 15 frames on it stays at index 14. The context has to be read after
            // eis.step, so that this entry belongs to frame k.
            const int i = newest_history_entry(c.frame_count);
            // Before the 16th frame no bias has been subtracted, so 0 is recorded whatever the
            // context holds.
            const bool filtered = c.frame_count >= 16;
            const int32_t bias[2] = {filtered ? c.bias_x : 0, filtered ? c.bias_y : 0};
            for (int a = 0; a < 2; ++a) {
                f.eis_bias[a] = bias[a] / 65536.0;
                // Frame 0 is set to 0 to match its true displacement, because the rotation of the
                // interval before the clip is no motion between two frames.
                f.gyro_used[a] = k == 0 ? 0.0 : c.corr_hist[i][a] / 65536.0;
                // Adding the bias back undoes the correction: a used value of 4.75 px with a bias
                // of 0.25 px was 5.0 px before the filter.
                f.gyro_raw[a] = k == 0 ? 0.0 : f.gyro_used[a] + f.eis_bias[a];
            }
        }

        t_crop.start();
        // The crop origin is kept in the record, not just the offset, because the residual shake
        // and the charts are computed from where the crop really was taken.
        oc::crop_origin(geo, d.offset_px[0], d.offset_px[1], &f.dis_crop[0], &f.dis_crop[1]);
        oc::crop_picture(pic, f.dis_crop[0], f.dis_crop[1], &out_dis);
        oc::crop_origin(geo, e.offset[0], e.offset[1], &f.eis_crop[0], &f.eis_crop[1]);
        oc::crop_picture(pic, f.eis_crop[0], f.eis_crop[1], &out_eis);
        t_crop.stop();

        t_compose.start();
        // The panels point at the full pictures and are redirected to the half-size copies when
        // needed. Those copies live outside the loop, so the pointers hold through the compose
        // call.
        const oc::Picture *panels[3] = {&pic, &out_dis, &out_eis};
        if (half) {
            half_size(pic, &h_in);
            half_size(out_dis, &h_dis);
            half_size(out_eis, &h_eis);
            panels[0] = &h_in;
            panels[1] = &h_dis;
            panels[2] = &h_eis;
        }
        const oc::Picture &canvas = sbs.compose({panels[0], panels[1], panels[2]});
        t_compose.stop();

        t_encode.start();
        w_in.write(pic);
        w_dis.write(out_dis);
        w_eis.write(out_eis);
        w_sbs.write(canvas);
        t_encode.stop();

        t_psnr.start();
        // Each picture is compared with its own predecessor; the first frame only supplies the
        // pictures for the next round.
        if (k > 0) {
            f.mse[0] = mse(prev_pic.y.data(), prev_pic.y_stride, pic.y.data(), pic.y_stride, pic.width, pic.height);
            f.mse[1] = mse(prev_dis.y.data(), prev_dis.y_stride, out_dis.y.data(), out_dis.y_stride,
                           out_dis.width, out_dis.height);
            f.mse[2] = mse(prev_eis.y.data(), prev_eis.y_stride, out_eis.y.data(), out_eis.y_stride,
                           out_eis.width, out_eis.height);
        }
        // The input can be swapped because the next render allocates its target, but only after
        // the writers and the comparison are done with pic. The two outputs are copied instead:
        // they were allocated once before the loop, and a swap would hand the next crop an empty
        // picture.
        std::swap(prev_pic, pic);
        prev_dis = out_dis;
        prev_eis = out_eis;
        t_psnr.stop();
        if (progress) progress("rendering and stabilising", static_cast<int64_t>(k + 1), static_cast<int64_t>(path.frames()));
    }
    // Closing the videos is part of the encoding time. It also has to happen before the grading
    // below opens the same files.
    t_encode.start();
    w_in.finish();
    w_dis.finish();
    w_eis.finish();
    w_sbs.finish();
    t_encode.stop();
    // frames.csv is listed here although it is written further down; the charts and the report add
    // their names later.
    r.files = {"input.mp4", "dis.mp4", "eis.mp4", "side_by_side.mp4", "frames.csv", "truth.csv", "gyro.csv"};

    // Must follow the loop, as it needs all frame records. The grading below adds its figures to
    // the summaries made here.
    summarise(r);
    const double nf = static_cast<double>(path.frames());
    // Sums over the clip divided by the frame count. The encoding figure thus includes a share of
    // the closing time.
    r.stages = {{"render the scene", t_render.total_ms / nf},
                {"projections + DIS", t_dis.total_ms / nf},
                {"gyro road: poke, fetch, integrate", t_gyro.total_ms / nf},
                {"EIS", t_eis.total_ms / nf},
                {"crop both outputs", t_crop.total_ms / nf},
                {"side-by-side view", t_compose.total_ms / nf},
                {"encode the four videos", t_encode.total_ms / nf},
                {"inter-frame differences (three pictures)", t_psnr.total_ms / nf}};

    // Optional second opinion: the written videos are decoded and measured again, so losses from
    // encoding count and the true path plays no part.
    if (o.check_files) {
        PathSummary *ps[3] = {&r.input, &r.dis, &r.eis};
        const char *names[3] = {"input.mp4", "dis.mp4", "eis.mp4"};
        double decode = 0, estimate = 0;
        for (int i = 0; i < 3; ++i) {
            VideoStats v = evaluate_video(dir + "/" + names[i], [&](int64_t done, int64_t total) {
                if (progress) progress(std::string("grading ") + names[i], done, total);
            });
            ps[i]->has_file = true;
            ps[i]->file_shake[0] = v.shake_x;
            ps[i]->file_shake[1] = v.shake_y;
            ps[i]->file_itf_db = v.itf_db;
            // Added up over the three videos, as the stage labels say.
            decode += v.decode_ms;
            estimate += v.estimate_ms;
        }
        r.stages.push_back({"grading: decode (three files)", decode});
        r.stages.push_back({"grading: phase correlation + PSNR (three files)", estimate});
    }

    write_frames_csv(r, dir + "/frames.csv");
    plots(r, dir, &r.files);
    // Added before the report is composed, so that the report names itself in its list of files;
    // the charts have already added theirs.
    r.files.push_back("report.md");
    r.table = summary_table(r);
    write_text(dir + "/report.md", report_markdown(r));
    return r;
}

}  // namespace ostrel_demo
