/*
 * Creates the output folder and writes a run's text data: gyro.csv and truth.csv before the frames
 * are processed, frames.csv once the results are in. write_logs needs the folder to exist, so
 * make_dirs has to run first. It hands back the gyro log as read from the file just written, so
 * the session works on the values as the text holds them. In both CSV writers here the cells of a
 * row match the header by position alone.
 */
#include "demo_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "ostrel_analysis/metrics.h"
#include "ostrel_companion/csv.h"
#include "ostrel_companion/error.h"

namespace ostrel_demo {

namespace oa = ostrel_analysis;
namespace oc = ostrel_companion;

namespace {

void write_truth_csv(const CameraPath &p, const std::string &path) {
    oc::CsvWriter csv(path, {"frame", "t_us", "cam_x", "cam_y", "dx", "dy"});
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < p.frames(); ++k)
        csv.row({C(static_cast<long long>(k)), C(static_cast<long long>(p.frame_time_us(k))), C(p.cam_x[k]),
                 C(p.cam_y[k]), C(p.dx(k)), C(p.dy(k))});
    csv.finish();
}

}  // namespace

// Grows the path one character at a time and creates each prefix that ends at a slash or at the
// end of the string: "out/run1" gives "out", then "out/run1". The empty prefix before a leading
// slash is skipped, and an empty dir creates nothing.
void make_dirs(const std::string &dir) {
    std::string cur;
    for (size_t i = 0; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            // A folder that is already there is fine, which lets the demo run again into the same
            // place; another failure stops it. errno is read straight after mkdir, before another
            // call can change it.
            if (!cur.empty() && cur != "." && mkdir(cur.c_str(), 0777) != 0 && errno != EEXIST)
                throw oc::Error(oc::file_message(cur, "cannot create the folder"));
        }
        // The slash is added after the prefix was created, and the last round, one past the end,
        // has nothing to add.
        if (i < dir.size()) cur += dir[i];
    }
}

void write_frames_csv(const DemoResult &r, const std::string &path) {
    oc::CsvWriter csv(path, {"frame",
                             "t_us",
                             "cam_x",
                             "cam_y",
                             "true_dx",
                             "true_dy",
                             "dis_motion_x",
                             "dis_motion_y",
                             "dis_offset_x",
                             "dis_offset_y",
                             "gyro_samples",
                             "gyro_angle_h_rad",
                             "gyro_angle_v_rad",
                             "gyro_raw_x",
                             "gyro_raw_y",
                             "gyro_used_x",
                             "gyro_used_y",
                             "eis_bias_x",
                             "eis_bias_y",
                             "eis_offset_x",
                             "eis_offset_y",
                             "dis_crop_x",
                             "dis_crop_y",
                             "eis_crop_x",
                             "eis_crop_y",
                             "psnr_input",
                             "psnr_dis",
                             "psnr_eis",
                             "dis_planner_offset_x",
                             "dis_planner_offset_y",
                             "dis_planner_lookahead_offset_x",
                             "dis_planner_lookahead_offset_y",
                             "eis_planner_offset_x",
                             "eis_planner_offset_y"});
    using C = oc::CsvWriter::Cell;
    for (size_t k = 0; k < r.frames.size(); ++k) {
        const DemoFrame &f = r.frames[k];
        // The first frame has no picture before it, so its PSNR cells stay empty. Index 0 is the
        // input, 1 the DIS output, 2 the EIS output, as in DemoFrame::mse.
        auto ps = [&](int i) { return k == 0 ? C::empty() : C(oa::psnr_db(f.mse[i])); };
        // A new column needs its cell at the same place here as its name in the header.
        csv.row({C(static_cast<long long>(k)),
                 C(static_cast<long long>(f.t_us)),
                 C(f.cam[0]),
                 C(f.cam[1]),
                 C(f.truth[0]),
                 C(f.truth[1]),
                 C(f.dis_motion[0]),
                 C(f.dis_motion[1]),
                 C(f.dis_offset[0]),
                 C(f.dis_offset[1]),
                 C(f.gyro_samples),
                 C(f.gyro_angle[0]),
                 C(f.gyro_angle[1]),
                 C(f.gyro_raw[0]),
                 C(f.gyro_raw[1]),
                 C(f.gyro_used[0]),
                 C(f.gyro_used[1]),
                 C(f.eis_bias[0]),
                 C(f.eis_bias[1]),
                 C(f.eis_offset[0]),
                 C(f.eis_offset[1]),
                 C(f.dis_crop[0]),
                 C(f.dis_crop[1]),
                 C(f.eis_crop[0]),
                 C(f.eis_crop[1]),
                 ps(0),
                 ps(1),
                 ps(2),
                 C(f.planner_offset[0][0]),
                 C(f.planner_offset[0][1]),
                 C(f.planner_offset[1][0]),
                 C(f.planner_offset[1][1]),
                 C(f.planner_offset[2][0]),
                 C(f.planner_offset[2][1])});
    }
    csv.finish();
}

oc::GyroLog write_logs(const CameraPath &path, double focal_px, const DemoOptions &o) {
    GyroSettings gs;
    gs.seed = o.seed;
    write_gyro_csv(o.out_dir + "/gyro.csv", make_gyro_log(path, focal_px, gs));
    write_truth_csv(path, o.out_dir + "/truth.csv");
    return oc::read_gyro_log(o.out_dir + "/gyro.csv");
}

}  // namespace ostrel_demo
