// ostrel-stab stabilize IN -o OUT: stabilise a video file, from the image
// alone (dis), from a gyro log (eis), or from the gyro log with the image's
// own measurement correcting the gyro's bias (both).
#include <CLI/CLI.hpp>
#include <cmath>
#include <memory>
#include <optional>

#include "commands.h"
#include "common.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/gyro_road.h"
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
    bool quiet = false;
};

int run_stabilize(const StabilizeOptions &o) {
    route_library_log(o.quiet);
    std::string mode = o.mode;
    if (mode.empty()) mode = o.gyro.log.empty() ? "dis" : "both";
    if (mode != "dis" && o.gyro.log.empty())
        throw oc::Error("--mode " + mode + " needs a gyro log (--gyro LOG)");
    const bool use_dis = mode == "dis" || mode == "both";
    const bool use_eis = mode == "eis" || mode == "both";

    oc::VideoReader reader(o.input);
    const oc::VideoInfo &info = reader.info();
    oc::CropGeometry geo = margins_for(o.margin, info.width, info.height);
    double frame_period_us = 1e6 * info.fps_den / std::max(1, info.fps_num);

    bool damaged = false;
    std::unique_ptr<GyroSetup> gyro;
    if (!o.gyro.log.empty()) {
        gyro = load_gyro(o.gyro, frame_period_us, o.quiet, &damaged);
    }

    std::unique_ptr<oc::DisDriver> dis;
    if (use_dis) {
        oc::DisSettings ds;
        ds.width = info.width;
        ds.height = info.height;
        ds.margin_x = geo.margin_x;
        ds.margin_y = geo.margin_y;
        ds.smooth_span = o.smooth;
        dis.reset(new oc::DisDriver(ds));
    }
    std::unique_ptr<oc::EisDriver> eis;
    if (use_eis) eis.reset(new oc::EisDriver(geo.out_width(), geo.out_height(), geo.margin_x, geo.margin_y));

    oc::Picture out_pic, canvas;
    out_pic.allocate(geo.out_width(), geo.out_height());
    oc::WriterOptions wo;
    wo.width = o.side_by_side ? ((info.width + geo.out_width() + 1) & ~1) : geo.out_width();
    wo.height = o.side_by_side ? ((info.height + 1) & ~1) : geo.out_height();
    wo.fps_num = info.fps_num;
    wo.fps_den = info.fps_den;
    wo.encoder = o.encoder;
    oc::VideoWriter writer(o.output, wo);
    if (writer.fallback())
        warn(writer.description());
    else
        note(o.quiet, "writing " + writer.description());
    note(o.quiet, o.input + ": " + std::to_string(info.width) + "x" + std::to_string(info.height) +
                      " " + info.codec + " in " + info.container + "; mode " + mode + ", margins " +
                      std::to_string(geo.margin_x) + "," + std::to_string(geo.margin_y) +
                      " px, output " + std::to_string(geo.out_width()) + "x" +
                      std::to_string(geo.out_height()) +
                      (dis ? ", projections " + std::to_string(dis->layout().cols) + "x" +
                                 std::to_string(dis->layout().rows) + " (bin " +
                                 std::to_string(dis->layout().bin) + ")"
                           : std::string()));

    std::unique_ptr<oc::CsvWriter> csv;
    if (!o.csv.empty())
        csv.reset(new oc::CsvWriter(o.csv, {"frame", "t_us", "dis_motion_x", "dis_motion_y",
                                            "gyro_samples", "gyro_angle_x_rad", "gyro_angle_y_rad",
                                            "gyro_angle_z_rad", "dis_offset_x", "dis_offset_y",
                                            "eis_offset_x", "eis_offset_y", "crop_x", "crop_y"}));

    Progress progress(info.frames_estimate, o.quiet);
    oc::VideoFrame frame;
    oc::VideoReader::Status st;
    int64_t prev_t = 0;
    while ((st = reader.read(frame)) == oc::VideoReader::Status::Frame) {
        const oc::Picture &pic = frame.picture;
        if (pic.width != info.width || pic.height != info.height)
            throw oc::Error(oc::file_message(o.input, "frame size changes mid-stream at frame " +
                                                          std::to_string(frame.index)));
        // The image motion of a frame happened since the previous one; so
        // does the rotation handed to the gyro stabiliser with it.
        int64_t t = frame.pts_us;
        int64_t t_prev = frame.index == 0 ? t - frame.duration_us : prev_t;
        prev_t = t;

        oc::DisResult d;
        if (dis) d = dis->step(pic.y.data(), pic.y_stride);
        oc::FrameGyro g;
        oc::EisResult e;
        if (gyro) g = gyro->frame(t_prev, t);
        if (eis) e = eis->step(g.image_angle, mode == "both" ? d.motion_px : nullptr);

        const int32_t *off = eis ? e.offset : d.offset_px;
        int x0, y0;
        oc::crop_origin(geo, off[0], off[1], &x0, &y0);
        oc::crop_picture(pic, x0, y0, &out_pic);
        if (o.side_by_side) {
            oc::side_by_side(pic, x0, y0, out_pic, &canvas);
            writer.write(canvas);
        } else {
            writer.write(out_pic);
        }
        if (csv) {
            using C = oc::CsvWriter::Cell;
            auto opt = [](bool have, C c) { return have ? c : C::empty(); };
            csv->row({C(static_cast<long long>(frame.index)), C(static_cast<long long>(t)),
                      opt(dis != nullptr, C(d.motion_px[0])), opt(dis != nullptr, C(d.motion_px[1])),
                      opt(gyro != nullptr, C(g.samples)),
                      opt(gyro != nullptr, C(g.angles.x / 65536.0)),
                      opt(gyro != nullptr, C(g.angles.y / 65536.0)),
                      opt(gyro != nullptr, C(g.angles.z / 65536.0)),
                      opt(dis != nullptr, C(d.offset_px[0])), opt(dis != nullptr, C(d.offset_px[1])),
                      opt(eis != nullptr, C(e.offset[0])), opt(eis != nullptr, C(e.offset[1])),
                      C(x0), C(y0)});
        }
        progress.update(frame.index + 1);
    }
    progress.finish();

    const int64_t n = reader.frames_read();
    if (st == oc::VideoReader::Status::Damaged) {
        if (n == 0) throw oc::Error(oc::file_message(o.input, reader.damage() + "; no frame decoded"));
        warn(oc::file_message(o.input, reader.damage() + "; stabilised the " + std::to_string(n) +
                                           " frames decoded before it"));
        damaged = true;
    } else if (n == 0) {
        throw oc::Error(oc::file_message(o.input, "holds no frame"));
    }
    if (gyro) report_gyro_coverage(*gyro, o.quiet);
    writer.finish();
    if (csv) csv->finish();
    note(o.quiet, "wrote " + o.output + ": " + std::to_string(n) + " frames, " +
                      std::to_string(writer.width()) + "x" + std::to_string(writer.height()));
    return damaged ? kExitDamagedInput : kExitOk;
}

}  // namespace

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
    cmd->add_option("--smooth", o->smooth,
                    "smoothing span of the image stabiliser (sets the length of its motion "
                    "history)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    cmd->add_option("--csv", o->csv,
                    "per-frame CSV: index, time, measured motion, gyro angles, offsets");
    add_gyro_options(*cmd, o->gyro);
    cmd->add_flag("--side-by-side", o->side_by_side,
                  "write the input (crop window outlined) and the output next to each other");
    cmd->add_option("--encoder", o->encoder, "FFmpeg encoder to use instead of the default choice");
    cmd->add_flag("-q,--quiet", o->quiet, "no progress bar and no notes (warnings still shown)");
    cmd->footer(
        "Examples:\n"
        "  ostrel-stab stabilize shaky.mp4 -o steady.mp4 --margin 8\n"
        "  ostrel-stab stabilize clip.mp4 -o steady.mp4 --gyro clip.gcsv --gyro-axes y,-x\n"
        "  ostrel-stab stabilize clip.avi -o compare.mp4 --side-by-side --csv frames.csv");
    cmd->callback([o]() { run_command([o]() { return run_stabilize(*o); }); });
}

}  // namespace ostrel_stab
