// ostrel-stab stabilize IN -o OUT: stabilise a video file, from the image
// alone (dis), from a gyro log (eis), or from the gyro log with the image's
// own measurement correcting the gyro's bias (both).
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <optional>

#include "calibration.h"
#include "commands.h"
#include "common.h"
#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/gyro_road.h"
#include "ostrel_companion/path_planner.h"
#include "ostrel_companion/run_files.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/compose.h"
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

std::unique_ptr<oc::DisDriver> make_dis(const oc::VideoInfo &info, const oc::CropGeometry &geo,
                                        int smooth) {
    oc::DisSettings ds;
    ds.width = info.width;
    ds.height = info.height;
    ds.margin_x = geo.margin_x;
    ds.margin_y = geo.margin_y;
    ds.smooth_span = smooth;
    return std::unique_ptr<oc::DisDriver>(new oc::DisDriver(ds));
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
                         const oc::CropGeometry &geo, const oc::DisDriver *dis) {
    return o.input + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
           info.codec + " in " + info.container + "; mode " + mode.name + ", margins " +
           std::to_string(geo.margin_x) + "," + std::to_string(geo.margin_y) + " px, output " +
           std::to_string(geo.out_width()) + "x" + std::to_string(geo.out_height()) +
           (dis ? ", projections " + std::to_string(dis->layout().cols) + "x" +
                      std::to_string(dis->layout().rows) + " (bin " +
                      std::to_string(dis->layout().bin) + ")"
                : std::string()) +
           "; path " + o.path +
           (o.lookahead ? " (look-ahead " + std::to_string(o.lookahead) + " frames)" : std::string());
}

std::unique_ptr<oc::CsvWriter> open_frames_csv(const std::string &path) {
    if (path.empty()) return nullptr;
    return std::unique_ptr<oc::CsvWriter>(new oc::CsvWriter(
        path, {"frame", "t_us", "dis_motion_x", "dis_motion_y", "dis_refused", "gyro_samples", "gyro_angle_x_rad",
               "gyro_angle_y_rad", "gyro_angle_z_rad", "dis_offset_x", "dis_offset_y",
               "eis_offset_x", "eis_offset_y", "dis_remeasured_x", "dis_remeasured_y",
               "planner_offset_x", "planner_offset_y", "crop_x", "crop_y"}));
}

// "input, crop outlined" over the left picture, "stabilised" over the right
// one, in their top-left corners, sized for the frame.
std::unique_ptr<ostrel_demo::LabelOverlay> side_by_side_labels(const oc::VideoInfo &info,
                                                             const oc::CropGeometry &geo) {
    const oc::SideBySideLayout l =
        oc::side_by_side_layout(info.width, info.height, geo.out_width(), geo.out_height());
    const int font = std::max(9, std::min(28, info.height / 18));
    return std::make_unique<ostrel_demo::LabelOverlay>(
        l.width, l.height,
        std::vector<ostrel_demo::LabelOverlay::Label>{{"input, crop outlined", 2, 2},
                                                      {"stabilised", l.out_x + 2, l.out_y + 2}},
        font);
}

// What the stabilisers and the planner made of one frame, and where its
// crop window sits.
struct FrameOutcome {
    oc::DisResult dis;
    oc::FrameGyro gyro;
    oc::EisResult eis;
    int32_t planner[2] = {0, 0};
    int crop_x = 0, crop_y = 0;
};

// A decoded frame waiting for its planned offset (the planner's look-ahead).
struct PendingFrame {
    oc::VideoFrame frame;
    int64_t t_us = 0;
    FrameOutcome outcome;
};

// One run of the command: the input, the stabilisers and the outputs, opened
// in the order that lets every bad option or input fail before the output
// file exists.
class StabilizeRun {
public:
    StabilizeRun(const StabilizeOptions &o, const GyroPlan &plan)
        : o_(o), plan_(plan), mode_(resolve_mode(o, plan)), reader_(o.input), info_(reader_.info()),
          geo_(margins_for(o.margin, info_.width, info_.height)) {
        const double frame_period_us = 1e6 * info_.fps_den / std::max(1, info_.fps_num);
        if (!o.gyro.log.empty())
            gyro_ = load_gyro(plan.gyro, frame_period_us, o.quiet, &damaged_);
        if (mode_.dis) dis_ = make_dis(info_, geo_, o.smooth);
        if (mode_.eis) {
            eis_.reset(new oc::EisDriver(geo_.out_width(), geo_.out_height(), geo_.margin_x,
                                         geo_.margin_y));
            apply_camera_gain(plan, *eis_, *gyro_->road, o.quiet);
        }
        planner_.reset(new oc::PathPlanner(geo_.margin_x, geo_.margin_y, frame_period_us, o.lookahead));
        pending_.resize(static_cast<size_t>(o.lookahead) + 1);
        out_pic_.allocate(geo_.out_width(), geo_.out_height());
        if (o.side_by_side) labels_ = side_by_side_labels(info_, geo_);
        // The reader goes along for what the input holds beside the picture.
        writer_.reset(new oc::VideoWriter(o.output, writer_options(o, info_, geo_), &reader_));
        if (!writer_->left_out().empty()) warn(writer_->left_out());
        if (writer_->fallback())
            warn(writer_->description());
        else
            note(o.quiet, "writing " + writer_->description());
        note(o.quiet, describe_run(o, info_, mode_, geo_, dis_.get()));
        csv_ = open_frames_csv(o.csv);
    }

    int run() {
        Progress progress(info_.frames_estimate, o_.quiet, o_.input);
        oc::VideoReader::Status st;
        int64_t prev_t = 0;
        for (;;) {
            // Frames wait in a ring until the planner's offset for them is out.
            PendingFrame &p = pending_[(head_ + held_) % pending_.size()];
            if ((st = reader_.read(p.frame)) != oc::VideoReader::Status::Frame) break;
            ++held_;
            const oc::VideoFrame &frame = p.frame;
            check_frame_size(frame);
            // The image motion of a frame happened since the previous one; so
            // does the rotation handed to the gyro stabiliser with it.
            const int64_t t = frame.pts_us;
            const int64_t t_prev = frame.index == 0 ? t - frame.duration_us : prev_t;
            prev_t = t;
            p.t_us = t;
            p.outcome = stabilise(frame.picture, t_prev, t);
            emit(plan(frame.index, p.outcome));
            progress.update(frame.index + 1);
        }
        for (oc::PlannedOffset po; (po = planner_->drain()).ready;) emit(po);
        progress.finish();
        const int64_t n = check_stream_end(st);
        if (gyro_) report_gyro_coverage(*gyro_, o_.quiet);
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
                           std::to_string(writer_->width()) + "x" +
                           std::to_string(writer_->height()));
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

    FrameOutcome stabilise(const oc::Picture &pic, int64_t t_prev, int64_t t) {
        FrameOutcome f;
        if (dis_) f.dis = dis_->step(pic.y.data(), pic.y_stride);
        if (gyro_) f.gyro = gyro_->frame(t_prev, t);
        if (eis_) f.eis = eis_->step(f.gyro.image_angle, mode_.dis ? f.dis.motion_px : nullptr);
        return f;
    }

    // The planner follows the road that crops: the gyro's corrected
    // prediction where the gyro stabiliser runs, the image's measurement
    // otherwise.
    oc::PlannedOffset plan(int64_t index, const FrameOutcome &f) {
        if (eis_) return planner_->push_gyro(f.eis.corrected_q16, index > 0 && f.gyro.covered);
        return planner_->push_image(index, f.dis);
    }

    // The oldest waiting frame gets its planned offset, its crop window (from
    // the path chosen) and goes out.
    void emit(const oc::PlannedOffset &po) {
        if (!po.ready) return;
        PendingFrame &p = pending_[head_];
        head_ = (head_ + 1) % pending_.size();
        --held_;
        FrameOutcome &f = p.outcome;
        f.planner[0] = po.offset[0];
        f.planner[1] = po.offset[1];
        const int32_t *off = path_ == oc::PathChoice::Planner ? f.planner
                             : eis_                           ? f.eis.offset
                                                              : f.dis.offset_px;
        oc::crop_origin(geo_, off[0], off[1], &f.crop_x, &f.crop_y);
        write_picture(p.frame.picture, f);
        if (csv_) write_csv_row(p.frame.index, p.t_us, f);
    }

    void write_picture(const oc::Picture &pic, const FrameOutcome &f) {
        oc::crop_picture(pic, f.crop_x, f.crop_y, &out_pic_);
        if (o_.side_by_side) {
            oc::side_by_side(pic, f.crop_x, f.crop_y, out_pic_, &canvas_);
            labels_->apply(&canvas_);
            writer_->write(canvas_);
        } else {
            writer_->write(out_pic_);
        }
    }

    void write_csv_row(int64_t index, int64_t t, const FrameOutcome &f) {
        using C = oc::CsvWriter::Cell;
        const bool dis = dis_ != nullptr, gyro = gyro_ != nullptr, eis = eis_ != nullptr;
        auto opt = [](bool have, C c) { return have ? c : C::empty(); };
        csv_->row({C(static_cast<long long>(index)), C(static_cast<long long>(t)),
                   opt(dis, C(f.dis.motion_px[0])), opt(dis, C(f.dis.motion_px[1])),
                   // The stabiliser reports a refused frame as no motion; the
                   // driver's re-measure is where the tool can tell them apart.
                   opt(dis, C(f.dis.remeasured ? 1 : 0)), opt(gyro, C(f.gyro.samples)), opt(gyro, C(f.gyro.angles.x / 65536.0)),
                   opt(gyro, C(f.gyro.angles.y / 65536.0)), opt(gyro, C(f.gyro.angles.z / 65536.0)),
                   opt(dis, C(f.dis.offset_px[0])), opt(dis, C(f.dis.offset_px[1])),
                   opt(eis, C(f.eis.offset[0])), opt(eis, C(f.eis.offset[1])),
                   opt(f.dis.remeasured, C(f.dis.remeasured_px[0])),
                   opt(f.dis.remeasured, C(f.dis.remeasured_px[1])), C(f.planner[0]),
                   C(f.planner[1]), C(f.crop_x), C(f.crop_y)});
    }

    // A stream that breaks after some frames keeps what was decoded (and says
    // so); one that yields no frame at all is an error.
    int64_t check_stream_end(oc::VideoReader::Status st) {
        const int64_t n = reader_.frames_read();
        if (st == oc::VideoReader::Status::Damaged) {
            if (n == 0)
                throw oc::Error(oc::file_message(o_.input, reader_.damage() + "; no frame decoded"));
            warn(oc::file_message(o_.input, reader_.damage() + "; stabilised the " +
                                                std::to_string(n) + " frames decoded before it"));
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
    std::unique_ptr<oc::DisDriver> dis_;
    std::unique_ptr<oc::EisDriver> eis_;
    const oc::PathChoice path_ = oc::parse_path_choice(o_.path);
    std::unique_ptr<oc::PathPlanner> planner_;
    std::vector<PendingFrame> pending_;
    size_t head_ = 0, held_ = 0;
    oc::Picture out_pic_, canvas_;
    std::unique_ptr<ostrel_demo::LabelOverlay> labels_;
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
    cmd->add_option("--smooth", o->smooth, kSmoothHelp)
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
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
    cmd->add_option("--csv", o->csv,
                    "per-frame CSV: index, time, measured motion, dis_refused (1: the DIS "
                    "reported no motion where the projections show some, a frame its coherence "
                    "test refused; dis_remeasured_x/y then hold the driver's new measurement), "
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
