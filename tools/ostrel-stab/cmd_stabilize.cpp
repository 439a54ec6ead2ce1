// ostrel-stab stabilize IN -o OUT: stabilise a video file, from the image
// alone (dis), from a gyro log (eis), or from the gyro log with the image's
// own measurement correcting the gyro's bias (both).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <sched.h>
#include <thread>

#include "calibration.h"
#include "commands.h"
#include "common.h"
#include "ostrel_analysis/compose.h"
#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/handoff.h"
#include "ostrel_companion/read_ahead.h"
#include "ostrel_companion/resample.h"
#include "ostrel_companion/run_files.h"
#include "ostrel_companion/session.h"
#include "ostrel_companion/video.h"
#include "progress.h"

namespace ostrel_stab {
namespace oc = ostrel_companion;

namespace {

struct StabilizeOptions {
    std::string input;
    std::string output;
    std::string mode;  // empty: dis without a gyro log, both with one
    MarginOptions margin;
    int smooth = 64;
    std::string csv;
    GyroOptions gyro;
    bool side_by_side = false;
    std::string encoder;
    double crf = 18;
    std::string preset = "veryfast";
    bool crf_given = false, preset_given = false;
    std::vector<std::string> encoder_options;
    std::string path = "planner";
    int lookahead = 0;
    bool whole_pixel_motion = false;
    std::string image_motion = "tiles";
    bool quiet = false;
};

// Which stabilisers a run drives: the image alone, the gyro alone, or the
// gyro with the image's measured motion correcting its bias.
struct Mode {
    std::string name;
    bool dis = false;
    bool eis = false;
};

Mode resolve_mode(const StabilizeOptions &o, const GyroPlan &plan) {
    Mode m;
    m.name = o.mode;
    if (m.name.empty()) m.name = o.gyro.log.empty() || plan.poor_fit ? "dis" : "both";
    if (m.name != "dis" && o.gyro.log.empty())
        throw oc::UsageError("--mode " + m.name + " needs a gyro log (--gyro LOG)");
    // A gyro path asked for by name is not swapped for another one behind
    // the user's back: without a fit it needs the mapping given.
    if (m.name != "dis" && plan.poor_fit)
        throw oc::Error(o.gyro.log + " does not fit " + o.input + " (" +
                        poor_fit_reasons(plan.fit.result.poor_fit) + "); --mode " + m.name +
                        " needs --gyro-axes and --gyro-offset-ms or --calibration FILE");
    m.dis = m.name == "dis" || m.name == "both";
    m.eis = m.name == "eis" || m.name == "both";
    return m;
}

// The output holds the crop alone, or the whole input beside it (both
// rounded up to even sizes, as the encoders need).
oc::WriterOptions writer_options(const StabilizeOptions &o, const oc::VideoInfo &info,
                                 const oc::CropGeometry &geo) {
    oc::WriterOptions wo;
    const oc::SideBySideLayout l =
        oc::side_by_side_layout(info.width, info.height, geo.out_width(), geo.out_height());
    wo.width = o.side_by_side ? l.width : geo.out_width();
    wo.height = o.side_by_side ? l.height : geo.out_height();
    wo.fps_num = info.fps_num;
    wo.fps_den = info.fps_den;
    wo.encoder = o.encoder;
    wo.quality = o.crf;
    wo.preset = o.preset;
    wo.quality_given = o.crf_given;
    wo.preset_given = o.preset_given;
    wo.encoder_options = o.encoder_options;
    return wo;
}

std::string describe_run(const StabilizeOptions &o, const oc::VideoInfo &info, const Mode &mode,
                         const oc::CropGeometry &geo, const oc::Session &session) {
    const ostrel_proj_layout_t l = session.info().layout;
    return o.input + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
           info.codec + " in " + info.container + "; mode " + mode.name + ", margins " +
           std::to_string(geo.margin_x) + "," + std::to_string(geo.margin_y) + " px, output " +
           std::to_string(geo.out_width()) + "x" + std::to_string(geo.out_height()) +
           (mode.dis ? ", projections " + std::to_string(l.cols) + "x" + std::to_string(l.rows) + " (bin " +
                           std::to_string(l.bin) + ")"
                     : std::string()) +
           "; path " + o.path +
           (o.lookahead ? " (look-ahead " + std::to_string(o.lookahead) + " frames)" : std::string());
}

std::unique_ptr<oc::CsvWriter> open_frames_csv(const std::string &path) {
    if (path.empty()) return nullptr;
    return std::unique_ptr<oc::CsvWriter>(new oc::CsvWriter(path, {"frame",
                                                                   "t_us",
                                                                   "dis_motion_x",
                                                                   "dis_motion_y",
                                                                   "dis_refused",
                                                                   "gyro_samples",
                                                                   "gyro_angle_x_rad",
                                                                   "gyro_angle_y_rad",
                                                                   "gyro_angle_z_rad",
                                                                   "dis_offset_x",
                                                                   "dis_offset_y",
                                                                   "eis_offset_x",
                                                                   "eis_offset_y",
                                                                   "dis_remeasured_x",
                                                                   "dis_remeasured_y",
                                                                   "planner_offset_x",
                                                                   "planner_offset_y",
                                                                   "crop_x",
                                                                   "crop_y",
                                                                   "crop_x_subpixel",
                                                                   "crop_y_subpixel",
                                                                   "tiles_status",
                                                                   "tiles_motion_x",
                                                                   "tiles_motion_y",
                                                                   "tiles_roll_rad",
                                                                   "tiles_zoom",
                                                                   "tiles_confidence"}));
}

// "input, crop outlined" over the left picture, "stabilised" over the right
// one, in their top-left corners, sized for the frame.
std::unique_ptr<ostrel_analysis::LabelOverlay> side_by_side_labels(const oc::VideoInfo &info,
                                                                   const oc::CropGeometry &geo) {
    const oc::SideBySideLayout l =
        oc::side_by_side_layout(info.width, info.height, geo.out_width(), geo.out_height());
    const int font = std::max(9, std::min(28, info.height / 18));
    return std::make_unique<ostrel_analysis::LabelOverlay>(
        l.width, l.height,
        std::vector<ostrel_analysis::LabelOverlay::Label>{{"input, crop outlined", 2, 2},
                                                          {"stabilised", l.out_x + 2, l.out_y + 2}},
        font);
}

// The session's settings for a run: the image road, the gyro road or both
// (the gyro road's angles reported beside the image road where the log is
// given but does not fit), the path and the look-ahead.
oc::SessionSettings session_settings(const StabilizeOptions &o, const GyroPlan &plan, const Mode &mode,
                                     const oc::VideoInfo &info, const oc::CropGeometry &geo,
                                     const GyroSetup *gyro) {
    oc::SessionSettings ss;
    ss.width = info.width;
    ss.height = info.height;
    ss.margin_x = geo.margin_x;
    ss.margin_y = geo.margin_y;
    ss.frame_period_us = 1e6 * info.fps_den / std::max(1, info.fps_num);
    ss.mode = mode.dis && mode.eis ? OSTREL_STAB_MODE_BOTH
              : mode.eis           ? OSTREL_STAB_MODE_GYRO
              : gyro               ? OSTREL_STAB_MODE_IMAGE_WITH_GYRO
                                   : OSTREL_STAB_MODE_IMAGE;
    // "planner" or "library" (the option's check allows nothing else).
    ss.path = o.path == "library" ? OSTREL_STAB_PATH_LIBRARY : OSTREL_STAB_PATH_PLANNER;
    ss.lookahead = o.lookahead;
    ss.smooth_span = o.smooth;
    // Along the planner the crop resamples at the path's fraction of a
    // pixel, which the image road's refined motion serves best.
    ss.subpixel_motion = o.path != "library" && !o.whole_pixel_motion;
    ss.image_motion =
        o.image_motion == "tiles" ? OSTREL_STAB_IMAGE_MOTION_TILES : OSTREL_STAB_IMAGE_MOTION_DIS;
    if (gyro) gyro_settings(*gyro, &ss);
    ss.px_per_rad[0] = plan.px_per_rad[0];
    ss.px_per_rad[1] = plan.px_per_rad[1];
    return ss;
}

// The processors this process may run on, as FFmpeg's codecs count them
// (a CPU affinity set, taskset, counts).
int usable_cpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Threads for the resampled crop, the command's own included. At 1080p the
// crop is the longest stage beside the encoder (about 2 ms a frame on one
// core), so where cores are to spare a frame's tiles are shared out; on two
// to four the encoder's and the decoder's threads keep every core busy, and
// a helper would only take turns with them.
int crop_threads() { return std::clamp((usable_cpus() + 1) / 4, 1, 4); }

// A picture on its way to the writer: the window's crop (or the side-by-side
// view), with what the CSV says of its frame.
struct Output {
    oc::Picture crop, canvas;
    oc::Window window{};
    int64_t index = 0, t_us = 0;
    int64_t source_read = 0;  // frames the reader had delivered when its window came out
};

// Frames decoded ahead of the session, beyond those it holds; pictures
// waiting for the encoder.
constexpr int kReadAhead = 3;
constexpr size_t kWriteBehind = 3;

// One run of the command: the input, the session and the outputs, opened in
// the order that lets every bad option or input fail before the output file
// exists.
class StabilizeRun {
public:
    StabilizeRun(const StabilizeOptions &o, const GyroPlan &plan)
        : o_(o), plan_(plan), mode_(resolve_mode(o, plan)), reader_(o.input), info_(reader_.info()),
          geo_(margins_for(o.margin, info_.width, info_.height)) {
        if (!o.gyro.log.empty()) gyro_ = load_gyro(plan.gyro, o.quiet, &damaged_);
        session_.reset(new oc::Session(session_settings(o, plan, mode_, info_, geo_, gyro_.get()),
                                       gyro_ ? &gyro_->log : nullptr));
        if (gyro_) note_gyro(*gyro_, *session_, o.quiet);
        if (mode_.eis) note_camera_gain(*session_, o.quiet);
        // Along the planner the window sits at the path's fraction of a
        // pixel; the library's offsets are whole pixels and stay an exact copy.
        if (o.path != "library")
            cropper_.reset(new oc::SubpixelCropper(info_.width, info_.height, geo_.out_width(),
                                                   geo_.out_height(), oc::SubpixelFilter::Spline36,
                                                   crop_threads()));
        if (o.side_by_side) labels_ = side_by_side_labels(info_, geo_);
        // The reader goes along for what the input holds beside the picture.
        writer_.reset(new oc::VideoWriter(o.output, writer_options(o, info_, geo_), &reader_));
        if (!writer_->left_out().empty()) warn(writer_->left_out());
        if (writer_->fallback())
            warn(writer_->description());
        else
            note(o.quiet, "writing " + writer_->description());
        note(o.quiet, describe_run(o, info_, mode_, geo_, *session_));
        csv_ = open_frames_csv(o.csv);
    }

    // Three stages, each on a thread of its own, in step through bounded
    // rings: decoding; the session and the crop (this thread, which the
    // session wants as its one frame thread); encoding and the CSV. The
    // files are the ones a run taking turns writes, byte for byte: every
    // stage keeps the frames' order, and the writer is shown of the input
    // what the reader had read when the window came out. Errors come out as
    // they would in turn: a stage's error waits for the frames before it.
    int run() {
        Progress progress(info_.frames_estimate, o_.quiet, o_.input);
        // The session keeps each frame until its window is out: at most the
        // look-ahead, the frames waiting for the gyro (with a gyro road) and
        // the one pushed.
        const int held = o_.lookahead + (session_->gyro() ? OSTREL_STAB_MAX_GYRO_WAIT : 0) + 1;
        oc::ReadAhead frames(reader_, held, kReadAhead);
        oc::Behind<Output> out(kWriteBehind, [this](Output &p) { write_output(p); });
        try {
            std::vector<oc::Window> ready;
            ready.reserve(OSTREL_STAB_MAX_READY);
            while (oc::VideoFrame *f = frames.next()) {
                check_frame_size(*f);
                const int64_t index = f->index, t = f->pts_us;
                if (index == 0) first_interval_us_ = f->duration_us;
                if (index == 0) restart_with_first_interval();
                session_->push_frame(f->picture.y.data(), f->picture.y_stride, t, &ready);
                emit(ready, frames, out, index + 1);
                progress.update(index + 1);
            }
            session_->drain(&ready);
            emit(ready, frames, out, INT64_MAX);
            out.finish();
        } catch (...) {
            // What was handed to the writer came before this error.
            out.finish();
            throw;
        }
        progress.finish();
        const int64_t n = check_stream_end(frames.status());
        if (gyro_) report_gyro_coverage(*gyro_, *session_, o_.quiet, &damaged_);
        // Said once the run is known to succeed: a log that covers no frame
        // fails the run above, and a run that fails never claimed to go on
        // without its log.
        if (plan_.poor_fit && o_.mode.empty())
            warn(o_.gyro.log + " does not fit " + o_.input + ": " +
                 poor_fit_reasons(plan_.fit.result.poor_fit) +
                 "; stabilised from the image alone (--gyro-axes, --gyro-offset-ms or "
                 "--calibration FILE force the gyro path)");
        // Every output complete before any replaces an old one.
        writer_->close();
        if (csv_) csv_->close();
        oc::commit_all({&writer_->file(), csv_ ? &csv_->file() : nullptr});
        note(o_.quiet, "wrote " + o_.output + ": " + std::to_string(n) + " frames, " +
                           std::to_string(writer_->width()) + "x" + std::to_string(writer_->height()));
        // Damaged input says more (the output is short); a poor fit has
        // been warned about either way.
        // A clip with too little motion to calibrate says nothing against
        // its log; every other poor fit does.
        if (damaged_) return kExitDamagedInput;
        const uint32_t why = plan_.fit.result.poor_fit & ~static_cast<uint32_t>(OSTREL_CALIB_LITTLE_MOTION);
        return plan_.poor_fit && why ? kExitPoorFit : kExitOk;
    }

private:
    void check_frame_size(const oc::VideoFrame &frame) const {
        if (frame.picture.width != info_.width || frame.picture.height != info_.height)
            throw oc::Error(oc::file_message(o_.input, "frame size changes mid-stream at frame " +
                                                           std::to_string(frame.index)));
    }

    // The first frame's interval reaches back by its own duration, which the
    // first decoded frame tells: the session starts once that is known.
    void restart_with_first_interval() {
        oc::SessionSettings ss = session_settings(o_, plan_, mode_, info_, geo_, gyro_.get());
        if (!gyro_ || first_interval_us_ == std::llround(ss.frame_period_us)) return;
        ss.first_interval_us = first_interval_us_;
        session_.reset();
        session_.reset(new oc::Session(ss, &gyro_->log));
    }

    // The windows that came out, oldest first, with their frames (the
    // oldest held); source_read: frames the reader has delivered by now.
    void emit(std::vector<oc::Window> &ready, oc::ReadAhead &frames, oc::Behind<Output> &out,
              int64_t source_read) {
        for (const oc::Window &w : ready) {
            const oc::VideoFrame &f = *frames.oldest();
            if (gyro_) gyro_->count(w, first_interval_us_);
            Output &p = out.next();
            make_picture(f.picture, w, &p);
            p.window = w;
            p.index = f.index;
            p.t_us = f.pts_us;
            p.source_read = source_read;
            out.publish();
            frames.release();
        }
        ready.clear();
    }

    void make_picture(const oc::Picture &pic, const oc::Window &w, Output *p) {
        if (p->crop.width != geo_.out_width() || p->crop.height != geo_.out_height())
            p->crop.allocate(geo_.out_width(), geo_.out_height());
        if (cropper_)
            cropper_->crop(pic, w.crop_q16[0], w.crop_q16[1], &p->crop);
        else
            oc::crop_picture(pic, w.crop_x, w.crop_y, &p->crop);
        if (o_.side_by_side) {
            oc::side_by_side(pic, w.crop_x, w.crop_y, p->crop, &p->canvas);
            labels_->apply(&p->canvas);
        }
    }

    // On the writer's thread.
    void write_output(const Output &p) {
        writer_->source_at(p.source_read);
        writer_->write(o_.side_by_side ? p.canvas : p.crop);
        if (csv_) write_csv_row(p.index, p.t_us, p.window);
    }

    void write_csv_row(int64_t index, int64_t t, const oc::Window &w) {
        using C = oc::CsvWriter::Cell;
        const bool dis = mode_.dis, gyro = gyro_ != nullptr, eis = mode_.eis;
        const bool remeasured = (w.flags & OSTREL_STAB_REMEASURED) != 0;
        const oc::TilesMeasurement tm = oc::tiles_of(w);
        auto opt = [](bool have, C c) { return have ? c : C::empty(); };
        csv_->row({C(static_cast<long long>(index)), C(static_cast<long long>(t)),
                   opt(dis, C(w.dis_motion[0])), opt(dis, C(w.dis_motion[1])),
                   // The DIS reports a rejected frame as no motion; the
                   // session's re-measure is where the tool can tell them apart.
                   opt(dis, C((w.flags & OSTREL_STAB_REJECTED) ? 1 : 0)), opt(gyro, C(w.gyro_samples)),
                   opt(gyro, C(w.gyro_angle_q16[0] / 65536.0)), opt(gyro, C(w.gyro_angle_q16[1] / 65536.0)),
                   opt(gyro, C(w.gyro_angle_q16[2] / 65536.0)), opt(dis, C(w.dis_offset[0])),
                   opt(dis, C(w.dis_offset[1])), opt(eis, C(w.eis_offset[0])), opt(eis, C(w.eis_offset[1])),
                   opt(remeasured, C(w.remeasured_px[0])), opt(remeasured, C(w.remeasured_px[1])),
                   C(w.planner_offset[0]), C(w.planner_offset[1]), C(w.crop_x), C(w.crop_y),
                   C(crop_used(w, 0)), C(crop_used(w, 1)),
                   // The tiles' measurement, where it runs (--image-motion tiles).
                   opt(tm.ran, C(tm.status)), opt(tm.measured, C(tm.motion[0])),
                   opt(tm.measured, C(tm.motion[1])), opt(tm.measured, C(tm.roll_rad)),
                   opt(tm.measured, C(tm.zoom)), opt(tm.ran, C(tm.confidence))});
    }

    // The window's corner as the crop took it, in pixels: the path's
    // fraction (on the resampler's grid) along the planner, whole otherwise.
    double crop_used(const oc::Window &w, int axis) const {
        if (!cropper_) return axis ? w.crop_y : w.crop_x;
        int32_t used[2];
        cropper_->position_used(w.crop_q16[0], w.crop_q16[1], &used[0], &used[1]);
        return used[axis] / 65536.0;
    }

    // A stream that breaks after some frames keeps what was decoded (and says
    // so); one that yields no frame at all is an error.
    int64_t check_stream_end(oc::VideoReader::Status st) {
        const int64_t n = reader_.frames_read();
        if (st == oc::VideoReader::Status::Damaged) {
            if (n == 0) throw oc::Error(oc::file_message(o_.input, reader_.damage() + "; no frame decoded"));
            warn(oc::file_message(o_.input, reader_.damage() + "; stabilised the " + std::to_string(n) +
                                                " frames decoded before it"));
            damaged_ = true;
        } else if (n == 0) {
            throw oc::Error(oc::file_message(o_.input, "holds no frame"));
        }
        return n;
    }

    const StabilizeOptions &o_;
    const GyroPlan &plan_;
    const Mode mode_;
    oc::VideoReader reader_;
    const oc::VideoInfo &info_;
    const oc::CropGeometry geo_;
    bool damaged_ = false;
    std::unique_ptr<GyroSetup> gyro_;
    std::unique_ptr<oc::Session> session_;
    int64_t first_interval_us_ = 0;
    std::unique_ptr<oc::SubpixelCropper> cropper_;
    std::unique_ptr<ostrel_analysis::LabelOverlay> labels_;
    std::unique_ptr<oc::VideoWriter> writer_;
    std::unique_ptr<oc::CsvWriter> csv_;
};

// The gyro settings first: given, from a calibration file, or fitted in a
// pass of their own over the clip (then the stabilised pass reads it again).
// A poor fit is reported at the end of the run, with what the run did.
GyroPlan stabilize_gyro_plan(const StabilizeOptions &o) {
    if (o.gyro.log.empty()) return GyroPlan();
    int width = 0;
    {
        oc::VideoReader probe(o.input);
        width = probe.info().width;
    }
    return plan_gyro(o.gyro, o.input, width, o.quiet);
}

int run_stabilize(const StabilizeOptions &o) {
    oc::check_run_files({{o.input, "input"}, {o.gyro.log, "gyro log"}, {o.gyro.calibration, "calibration"}},
                        {{o.output, "-o"}, {o.csv, "--csv"}});
    route_library_log(o.quiet);
    const GyroPlan plan = stabilize_gyro_plan(o);
    return StabilizeRun(o, plan).run();
}

}  // namespace

int stabilize_along_path(const std::string &input, const std::string &output, const std::string &path,
                         int lookahead, double margin_percent) {
    StabilizeOptions o;
    o.input = input;
    o.output = output;
    o.path = path;
    o.lookahead = lookahead;
    o.margin.percent = margin_percent;
    o.quiet = true;
    return run_stabilize(o);
}

void add_stabilize_command(CLI::App &app) {
    auto o = std::make_shared<StabilizeOptions>();
    CLI::App *cmd = app.add_subcommand("stabilize", "stabilise a video file");
    cmd->add_option("IN", o->input, "input video (any container and codec FFmpeg reads)")->required();
    cmd->add_option("-o,--output", o->output,
                    "output video; H.264 in MP4 where an encoder exists (the extension picks "
                    "the container)")
        ->required();
    cmd->add_option("--mode", o->mode,
                    "dis: from the image alone; eis: from the gyro log alone; both: gyro, with "
                    "the image's measured motion correcting its bias (default: dis without a "
                    "gyro log, both with one)")
        ->check(CLI::IsMember({"dis", "eis", "both"}));
    add_margin_options(*cmd, o->margin);
    cmd->add_option("--smooth", o->smooth, kSmoothHelp)->capture_default_str()->check(CLI::Range(0, 65535));
    cmd->add_option("--path", o->path,
                    "planner: crop along the path planner's offsets; library: along the "
                    "stabiliser's own offsets (the CSV records both)")
        ->capture_default_str()
        ->check(CLI::IsMember({"planner", "library"}));
    cmd->add_option("--lookahead", o->lookahead,
                    "frames the planner may look ahead (0: causal, as in a camera; more delays "
                    "each frame by that many and steadies the path)")
        ->capture_default_str()
        ->check(CLI::Range(0, OSTREL_PLANNER_MAX_LOOKAHEAD));
    cmd->add_flag("--whole-pixel-motion", o->whole_pixel_motion,
                  "hand the planner the image's motion in whole pixels as the DIS measures it, "
                  "rather than refined to a fraction of a pixel (for comparison)");
    cmd->add_option("--image-motion", o->image_motion,
                    "dis: the image road's motion is the DIS's global shift (re-measured where it "
                    "rejects a frame); tiles: the background's motion from a grid of tiles, robust "
                    "to a face, a hand or a nearer layer that moves otherwise (the DIS still runs "
                    "and the library's path is unchanged)")
        ->capture_default_str()
        ->check(CLI::IsMember({"dis", "tiles"}));
    cmd->add_option("--csv", o->csv,
                    "per-frame CSV: index, time, measured motion, dis_refused (1: the DIS "
                    "reported no motion where the projections show some, a frame its coherence "
                    "test rejected; dis_remeasured_x/y then hold the session's new measurement), "
                    "gyro angles, the library's and the planner's offsets, crop window");
    add_gyro_options(*cmd, o->gyro);
    cmd->add_flag("--side-by-side", o->side_by_side,
                  "write the input (crop window outlined) and the output next to each other, "
                  "each labelled");
    cmd->add_option("--encoder", o->encoder, "FFmpeg encoder to use instead of the default choice");
    cmd->add_option("--crf", o->crf,
                    "constant rate factor of the encoder: 0 lossless to 51, lower is better (x264's "
                    "scale; H.264 takes the default, other encoders only a given value)")
        ->capture_default_str()
        ->check(finite_range(0.0, 51.0))
        ->each([o](const std::string &) { o->crf_given = true; });
    cmd->add_option("--preset", o->preset,
                    "the encoder's speed against file size, by x264's names (H.264 takes the default, "
                    "other encoders only a given value)")
        ->capture_default_str()
        ->check(CLI::IsMember({"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow",
                               "slower", "veryslow", "placebo"}))
        ->each([o](const std::string &) { o->preset_given = true; });
    cmd->add_option("--encoder-opt", o->encoder_options,
                    "KEY=VALUE handed to the encoder as FFmpeg names it (for example "
                    "x264-params=keyint=30 or tune=film); repeatable")
        ->allow_extra_args(false)
        ->take_all();
    cmd->add_flag("-q,--quiet", o->quiet, "no progress bar and no notes (warnings still shown)");
    cmd->footer(
        "Examples:\n"
        "  ostrel-stab stabilize shaky.mp4 -o steady.mp4 --margin 8\n"
        "  ostrel-stab stabilize clip.mp4 -o steady.mp4 --gyro clip.gcsv --gyro-axes y,-x\n"
        "  ostrel-stab stabilize clip.avi -o compare.mp4 --side-by-side --csv frames.csv\n"
        "  ostrel-stab stabilize shaky.mp4 -o steady.mp4 --lookahead 30\n"
        "  ostrel-stab stabilize shaky.mp4 -o library.mp4 --path library");
    cmd->callback([o]() { run_command([o]() { return run_stabilize(*o); }); });
}

}  // namespace ostrel_stab
