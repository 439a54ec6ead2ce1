/*
 * Condenses the frames of a run into one PathSummary per path and renders the figures as Markdown.
 * summarise compares each frame with the one before it, collects displacements and errors per
 * axis, and leaves the input, DIS and EIS summaries in the DemoResult. summary_table then prints
 * one column per path, the planned ones included, and report_markdown wraps that table in the
 * description of the clip. Both renderers only read the result, so planned summaries, stage times,
 * file grades and the file list must be filled in beforehand.
 */
#include "demo_report.h"

#include <cmath>
#include <functional>
#include <vector>

#include "ostrel_analysis/evaluate.h"
#include "ostrel_analysis/metrics.h"

namespace ostrel_demo {

namespace oa = ostrel_analysis;

void set_steadiness(PathSummary *s, const std::vector<double> d[2]) {
    const oa::Steadiness m = oa::steadiness(d[0], d[1]);
    for (int a = 0; a < 2; ++a) {
        s->shake[a] = m.shake[a];
        s->jitter[a] = m.jitter[a];
    }
    s->stability = m.stability;
}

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
            // The output window moves by the camera's displacement plus the change in crop origin,
            // so perfect compensation gives 0: a camera step of 3 with the crop going from 10 to
            // 7.
            dis_d[a].push_back(f.truth[a] + f.dis_crop[a] - p.dis_crop[a]);
            eis_d[a].push_back(f.truth[a] + f.eis_crop[a] - p.eis_crop[a]);
            err_dis[a].push_back(std::fabs(f.dis_motion[a] - f.truth[a]));
            err_eis[a].push_back(std::fabs(f.gyro_used[a] - f.truth[a]));
            err_raw[a].push_back(std::fabs(f.gyro_raw[a] - f.truth[a]));
            de = de && f.dis_motion[a] == f.truth[a];
            // The gyro's estimate has a fraction, so it is rounded to the nearest pixel before the
            // comparison: 2.4 against a truth of 2 counts as exact here and still adds 0.4 to the
            // list of errors.
            ee = ee && std::lround(f.gyro_used[a]) == f.truth[a];
        }
        dis_exact += de;
        eis_exact += ee;
        // Zero on both axes counts as not measured. A still camera reported as still therefore
        // raises dis_exact but not measured_exact.
        if (f.dis_motion[0] != 0 || f.dis_motion[1] != 0) {
            ++measured;
            measured_exact += de;
        }
        for (int i = 0; i < 3; ++i) itf[i].push_back(f.mse[i]);
    }
    // With fewer than two frames the divisor is 1, which makes the shares 0 instead of dividing by
    // zero.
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
    // Relates exact frames to the measured ones, not to all pairs: of 100 pairs with 80 measured
    // and 60 of those exact, measured_share is 0.8 and this is 0.75.
    r.dis.exact_of_measured = measured ? static_cast<double>(measured_exact) / measured : 0.0;
    r.input.itf_db = oa::itf_db(itf[0]);
    r.dis.itf_db = oa::itf_db(itf[1]);
    r.eis.itf_db = oa::itf_db(itf[2]);
    // An output of 640x360 from an 800x450 input keeps 0.64 of the area. record_planned reads
    // r.dis.crop_ratio later, so this has to be set before it runs.
    const double ratio = oa::cropping_ratio(r.out_size[0], r.out_size[1], r.options.width, r.options.height);
    r.input.crop_ratio = 1.0;
    r.dis.crop_ratio = r.eis.crop_ratio = ratio;
}

std::string summary_table(const DemoResult &r) {
    using oa::fmt;
    using oa::fmt_pair;
    // The library's paths first, then the planner's beside them.
    std::vector<const PathSummary *> p{&r.input, &r.dis, &r.eis};
    for (const PathSummary &s : r.planned) p.push_back(&s);
    // The header begins with an empty cell above the row names. Header and rule grow in the same
    // loop, so their column counts agree whatever the number of planned paths.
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
    // Wraps a cell so that paths without a motion estimate print a blank instead of a number. f is
    // captured by value because the returned lambda outlives the call to est.
    auto est = [](const std::function<std::string(const PathSummary &)> &f) {
        return [f](const PathSummary &s) { return s.has_estimate ? f(s) : std::string(); };
    };
    row("motion estimate vs truth: MAE x / y (px)",
        est([](const PathSummary &s) { return fmt_pair(s.mae[0], s.mae[1], 2); }));
    row("frames estimated exactly (both axes)",
        est([](const PathSummary &s) { return fmt(100 * s.exact_share, 1) + "%"; }));
    row("DIS: frames measured (non-zero) / exact among them", [](const PathSummary &s) {
        return s.measured_share > 0
                   ? fmt(100 * s.measured_share, 1) + "% / " + fmt(100 * s.exact_of_measured, 1) + "%"
                   : std::string();
    });
    row("gyro before the bias filter: MAE x / y (px)", [](const PathSummary &s) {
        return s.raw_mae[0] > 0 || s.raw_mae[1] > 0 ? fmt_pair(s.raw_mae[0], s.raw_mae[1], 2) : std::string();
    });
    row("residual shake: RMS frame-to-frame motion x / y (px)",
        [](const PathSummary &s) { return fmt_pair(s.shake[0], s.shake[1], 2); });
    // The input's flag decides whether rows about the files appear at all; each cell checks its
    // own path again, since a planned path can lack a graded file.
    if (r.input.has_file)
        row("residual shake: RMS frame-to-frame motion x / y (px, phase correlation of the file)",
            [](const PathSummary &s) {
                return s.has_file ? fmt_pair(s.file_shake[0], s.file_shake[1], 2) : std::string();
            });
    row(oa::jitter_row_name() + " (px)",
        [](const PathSummary &s) { return fmt_pair(s.jitter[0], s.jitter[1], 2); });
    if (r.input.has_file)
        row(oa::jitter_row_name() + " (px, phase correlation of the file)", [](const PathSummary &s) {
            return s.has_file ? fmt_pair(s.file_jitter[0], s.file_jitter[1], 2) : std::string();
        });
    row(oa::stability_row_name(), [](const PathSummary &s) { return fmt(s.stability, 3); });
    if (r.input.has_file)
        row(oa::stability_row_name() + ", of the file",
            [](const PathSummary &s) { return s.has_file ? fmt(s.file_stability, 3) : std::string(); });
    row("inter-frame PSNR, ITF (dB)", [](const PathSummary &s) { return fmt(s.itf_db, 2); });
    if (r.input.has_file)
        row("inter-frame PSNR, ITF (dB, of the file)",
            [](const PathSummary &s) { return s.has_file ? fmt(s.file_itf_db, 2) : std::string(); });
    row("cropping ratio (output area / input area)",
        [](const PathSummary &s) { return fmt(s.crop_ratio, 3); });
    t += "\n| stage | time per frame (ms) |\n|---|---:|\n";
    for (const StageTime &st : r.stages) t += "| " + st.name + " | " + fmt(st.ms_per_frame, 3) + " |\n";
    return t;
}

std::string report_markdown(const DemoResult &r) {
    const DemoOptions &o = r.options;
    std::string s;
    s += "# ostrel-stab demo\n\n";
    // The 200 Hz rate, the noise model and the 53 degrees are fixed text, not read from the
    // settings, so a change to the gyro log or the focal length has to be carried over here.
    s += "A " + std::to_string(o.width) + "x" + std::to_string(o.height) + " clip of " +
         std::to_string(o.frames) + " frames at " + oa::fmt(o.fps, 0) + " fps (seed " +
         std::to_string(o.seed) +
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
         std::to_string(oa::kJitterWindow) +
         "-frame moving average (what is left above about 2 Hz at 30 fps); the "
         "stability score is the share of the camera path's energy (that motion accumulated) in its " +
         std::to_string(oa::kStabilityBand) +
         " lowest frequencies above DC, the lower of x and y (Liu et al. 2013; near 1 when the path moves "
         "slowly); ITF is the PSNR of the mean squared difference between consecutive frames (luma).\n\n";
    s += "![camera path](camera_path.png)\n\n![stabilised "
         "path](stabilised_path.png)\n\n![shake](shake.png)\n\n";
    s += "Files: ";
    for (size_t i = 0; i < r.files.size(); ++i) s += (i ? ", `" : "`") + r.files[i] + "`";
    s += ".\n";
    return s;
}

}  // namespace ostrel_demo
