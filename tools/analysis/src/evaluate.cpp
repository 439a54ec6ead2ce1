/*
 * Measures videos one at a time and reports them together as a Markdown table or a per-frame CSV.
 * evaluate_video() decodes frame by frame, feeds each luma plane to a PhaseCorrelator and keeps
 * the previous frame for the squared difference; once the stream ends, the collected series become
 * the summary figures. The table prints those summaries, while the CSV writes the series
 * themselves. Both writers take the videos in the caller's order, and the table uses the first as
 * the reference for cropping.
 */
#include "ostrel_analysis/evaluate.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "ostrel_companion/csv.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/video.h"
#include "ostrel_analysis/metrics.h"

namespace ostrel_analysis {

namespace oc = ostrel_companion;
using Clock = std::chrono::steady_clock;

static double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

std::string fmt(double v, int decimals) {
    // Caught before printing, since snprintf would write the NaN out as text.
    if (std::isnan(v)) return "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string fmt_pair(double a, double b, int decimals) { return fmt(a, decimals) + " / " + fmt(b, decimals); }

std::string jitter_row_name() {
    return "jitter: RMS frame-to-frame motion less its centred " + std::to_string(kJitterWindow) +
           "-frame average x / y";
}

std::string stability_row_name() {
    return "stability score: energy share of the path's " + std::to_string(kStabilityBand) +
           " lowest frequencies above DC, lower of x and y (Liu et al. 2013)";
}

VideoStats evaluate_video(const std::string &path, const std::function<void(int64_t, int64_t)> &progress) {
    VideoStats s;
    s.path = path;
    s.label = path;
    oc::VideoReader reader(path);
    s.width = reader.info().width;
    s.height = reader.info().height;
    PhaseCorrelator pc(s.width, s.height);
    oc::VideoFrame frame, prev;
    double decode = 0, estimate = 0;
    oc::VideoReader::Status st;
    for (;;) {
        auto t0 = Clock::now();
        st = reader.read(frame);
        // The final read, which yields no frame, is counted in the decoding time too.
        decode += ms_since(t0);
        if (st != oc::VideoReader::Status::Frame) break;
        const oc::Picture &p = frame.picture;
        // The correlator is built for one size and mse() compares planes of equal size, so a
        // change of size cannot be measured further.
        if (p.width != s.width || p.height != s.height)
            throw oc::Error(oc::file_message(path, "frame size changes mid-stream at frame " +
                                                       std::to_string(frame.index)));
        s.t_us.push_back(frame.pts_us);
        auto t1 = Clock::now();
        double dx, dy, peak;
        // push() returns false for the first frame, so the four series stay in step with each
        // other and hold one entry less than t_us: 100 frames give 99 displacements.
        if (pc.push(p.y.data(), p.y_stride, &dx, &dy, &peak)) {
            s.dx.push_back(dx);
            s.dy.push_back(dy);
            s.peak.push_back(peak);
            s.mse.push_back(
                mse(prev.picture.y.data(), prev.picture.y_stride, p.y.data(), p.y_stride, s.width, s.height));
        }
        estimate += ms_since(t1);
        // Must come after mse(), which needs the previous picture in prev. From here on p refers
        // to the older picture, because it is bound to frame. Swapping avoids copying the pixels.
        std::swap(prev, frame);
        ++s.frames;
        if (progress) progress(s.frames, reader.info().frames_estimate);
    }
    // Damage after at least one decoded frame is recorded rather than thrown, so the frames before
    // it are still measured if there are two or more.
    if (st == oc::VideoReader::Status::Damaged) {
        s.damaged = true;
        s.damage = reader.damage();
        if (s.frames == 0) throw oc::Error(oc::file_message(path, reader.damage() + "; no frame decoded"));
    } else if (s.frames == 0) {
        throw oc::Error(oc::file_message(path, "holds no frame"));
    }
    // Both measures compare consecutive frames; with one frame there is no
    // pair, and a shake of 0 would read as a perfect result.
    if (s.frames == 1)
        throw oc::Error(oc::file_message(
            path, std::string(s.damaged ? "decodes to" : "holds") +
                      " one frame: nothing to measure (shake and PSNR compare consecutive frames)"));
    const Steadiness m = steadiness(s.dx, s.dy);
    s.shake_x = m.shake[0];
    s.shake_y = m.shake[1];
    s.jitter_x = m.jitter[0];
    s.jitter_y = m.jitter[1];
    s.stability = m.stability;
    s.itf_db = itf_db(s.mse);
    // At least two frames are certain here, so neither division is by zero.
    s.decode_ms = decode / static_cast<double>(s.frames);
    s.estimate_ms = estimate / static_cast<double>(s.frames);
    return s;
}

std::string evaluate_table(const std::vector<VideoStats> &v) {
    std::string t = "| |";
    std::string rule = "|---|";
    // Heading and rule grow together, because a Markdown table needs the same number of columns in
    // both. The colon in the rule aligns the figures to the right.
    for (const VideoStats &s : v) {
        t += " " + s.label + " |";
        rule += "---:|";
    }
    t += "\n" + rule + "\n";
    // Appends one line to t, calling cell once per video, so a new measure needs only one more
    // call.
    auto row = [&](const std::string &name, const std::function<std::string(const VideoStats &)> &cell) {
        t += "| " + name + " |";
        for (const VideoStats &s : v) t += " " + cell(s) + " |";
        t += "\n";
    };
    row("frames, size", [](const VideoStats &s) {
        return std::to_string(s.frames) + ", " + std::to_string(s.width) + "x" + std::to_string(s.height);
    });
    row("residual shake: RMS frame-to-frame motion x / y (px, phase correlation)",
        [](const VideoStats &s) { return fmt_pair(s.shake_x, s.shake_y, 2); });
    row(jitter_row_name() + " (px, phase correlation)",
        [](const VideoStats &s) { return fmt_pair(s.jitter_x, s.jitter_y, 2); });
    row(stability_row_name(), [](const VideoStats &s) { return fmt(s.stability, 3); });
    row("inter-frame PSNR, ITF (dB)", [](const VideoStats &s) { return fmt(s.itf_db, 2); });
    row("cropping ratio (frame area against the first)", [&](const VideoStats &s) {
        // front() is reached only through a cell, which an empty list never calls. A 1280x720
        // video after a 1920x1080 one shows 0.444, and the first shows 1.000.
        return fmt(cropping_ratio(s.width, s.height, v.front().width, v.front().height), 3);
    });
    row("time per frame: decode / phase correlation + PSNR (ms)",
        [](const VideoStats &s) { return fmt_pair(s.decode_ms, s.estimate_ms, 2); });
    return t;
}

void write_evaluate_csv(const std::string &path, const std::vector<VideoStats> &v) {
    std::vector<std::string> cols{"frame"};
    for (size_t i = 0; i < v.size(); ++i) {
        // Columns are named by position, v0_dx, v1_dx and so on, so they stay distinct even when
        // two videos share a label.
        std::string p = "v" + std::to_string(i) + "_";
        for (const char *c : {"dx", "dy", "peak", "psnr"}) cols.push_back(p + c);
    }
    oc::CsvWriter csv(path, cols);
    size_t n = 0;
    // The longest series sets the number of rows, so no video is cut short.
    for (const VideoStats &s : v) n = std::max(n, s.dx.size());
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < n; ++k) {
        // Entry 0 is the motion from frame 0 to frame 1, so rows are numbered from 1.
        std::vector<C> row{C(static_cast<long long>(k + 1))};
        for (const VideoStats &s : v) {
            // One check serves all four values, as evaluate_video() appends to the series
            // together. A video that has ended gets empty cells, which keeps later videos under
            // their own headings.
            bool have = k < s.dx.size();
            row.push_back(have ? C(s.dx[k]) : C::empty());
            row.push_back(have ? C(s.dy[k]) : C::empty());
            row.push_back(have ? C(s.peak[k]) : C::empty());
            // This is the PSNR of a single pair. The mean of this column differs in general from
            // the table's ITF, which averages the squared differences before taking the logarithm.
            row.push_back(have ? C(psnr_db(s.mse[k])) : C::empty());
        }
        csv.row(row);
    }
    csv.finish();
}

}  // namespace ostrel_analysis
