// ostrel-stab end to end: synthetic clips with known motion stabilised from
// the image and from a matching gyro log, the real recordings when present,
// and the failure cases (one line naming the file, non-zero exit, no output).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <map>
#include <poll.h>
#include <pty.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "media_util.h"
#include "ostrel/eis.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/resample.h"
#include "shared_data.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;
using tool_test::RunResult;

namespace {

const std::string kExe = OSTREL_STAB_EXE;

RunResult stab(const std::vector<std::string> &args) { return tool_test::run(kExe, args); }

std::vector<std::string> lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// CSV cells by column name.
struct Csv {
    std::vector<std::string> head;
    std::vector<std::vector<std::string>> rows;
    explicit Csv(const std::string &path) {
        std::ifstream in(path);
        std::string l;
        bool first = true;
        while (std::getline(in, l)) {
            std::vector<std::string> cells;
            std::stringstream ss(l);
            for (std::string c; std::getline(ss, c, ',');) cells.push_back(c);
            if (l.back() == ',') cells.push_back("");
            if (first)
                head = cells;
            else
                rows.push_back(cells);
            first = false;
        }
    }
    std::string at(size_t row, const std::string &col) const {
        for (size_t i = 0; i < head.size(); ++i)
            if (head[i] == col) return i < rows[row].size() ? rows[row][i] : "";
        ADD_FAILURE() << "no column " << col;
        return "";
    }
};

// A hand-held wobble: every frame moves 1 to 5 pixels on each axis, in a
// random direction, around a fixed point (a random walk pulled back home).
struct Wobble {
    std::vector<int> wx, wy;
    explicit Wobble(int frames, unsigned seed = 3) {
        std::mt19937 rng(seed);
        int x = 0, y = 0;
        for (int k = 0; k < frames; ++k) {
            wx.push_back(x);
            wy.push_back(y);
            int sx = x > 4 ? -1 : x < -4 ? 1 : (rng() & 1 ? 1 : -1);
            int sy = y > 4 ? -1 : y < -4 ? 1 : (rng() & 1 ? 1 : -1);
            x += sx * static_cast<int>(1 + rng() % 5);
            y += sy * static_cast<int>(1 + rng() % 5);
        }
    }
};

class Cli : public ::testing::Test {
protected:
    void SetUp() override { dir = tool_test::make_temp_dir(); }
    void TearDown() override { tool_test::remove_tree(dir); }
    std::string path(const std::string &name) const { return dir + "/" + name; }
    std::string dir;
};

TEST_F(Cli, VersionAndHelp) {
    RunResult r = stab({"--version"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("ostrel-stab ", 0), 0u);
    r = stab({"stabilize", "--help"});
    EXPECT_EQ(r.code, 0);
    for (const char *want : {"Examples:", "--mode", "--margin-px", "--gyro-axes", "--side-by-side"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want;
    EXPECT_EQ(stab({"stabilize", "in.mp4"}).code, 2);  // -o missing
}

// A still stretch, then a pan: the stabiliser's history refuses the first
// three moving frames and reports them as no motion, like the still ones;
// the CSV tells them apart.
TEST_F(Cli, CsvMarksTheFramesTheStabiliserRefused) {
    std::vector<int> wx, wy;
    for (int k = 0; k < 20; ++k) {
        wx.push_back(k < 8 ? 0 : 3 * (k - 7));
        wy.push_back(k < 8 ? 0 : 2 * (k - 7));
    }
    tool_test::write_clip(path("in.mp4"), 256, 192, wx, wy);
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin-px", "16,16", "--csv",
                        path("frames.csv"), "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    Csv csv(path("frames.csv"));
    ASSERT_EQ(csv.rows.size(), 20u);
    for (size_t k = 0; k < 20; ++k) {
        SCOPED_TRACE(k);
        const bool refused = k >= 8 && k <= 10;
        EXPECT_EQ(csv.at(k, "dis_refused"), refused ? "1" : "0");
        if (refused) {
            EXPECT_EQ(csv.at(k, "dis_motion_x"), "0");
            EXPECT_EQ(csv.at(k, "dis_remeasured_x"), "3");
            EXPECT_EQ(csv.at(k, "dis_remeasured_y"), "2");
        } else if (k > 10) {
            EXPECT_EQ(csv.at(k, "dis_motion_x"), "3");
        }
    }
}

TEST_F(Cli, SyntheticClipFromTheImageAlone) {
    const Wobble w(48);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin-px", "16,16", "--csv",
                        path("frames.csv"), "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // --quiet: nothing on a clean run

    // The measured motion is the picture's displacement negated: the window's step.
    Csv csv(path("frames.csv"));
    ASSERT_EQ(csv.rows.size(), 48u);
    int exact = 0;
    for (size_t k = 1; k < 48; ++k)
        exact += std::stoi(csv.at(k, "dis_motion_x")) == w.wx[k] - w.wx[k - 1] &&
                 std::stoi(csv.at(k, "dis_motion_y")) == w.wy[k] - w.wy[k - 1];
    EXPECT_GE(exact, 40);

    auto in = tool_test::read_all(path("in.mp4"));
    auto out = tool_test::read_all(path("out.mp4"));
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(out[0].width, 224);
    EXPECT_EQ(out[0].height, 160);
    auto mi = tool_test::mean_motion(in, 10), mo = tool_test::mean_motion(out, 10);
    EXPECT_LT(mo.first, 0.6 * mi.first) << mi.first << " -> " << mo.first;
    EXPECT_LT(mo.second, 0.6 * mi.second) << mi.second << " -> " << mo.second;
}

// Which offsets crop the output: the planner's by default (causal or with a
// look-ahead, every frame still written once and in order), the library's
// own with --path library; the CSV carries both either way, and the
// library's offsets do not depend on the path chosen.
TEST_F(Cli, PathChoiceCropsAlongTheChosenOffsets) {
    const Wobble w(48);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *crop_from;
    } rows[] = {{"default", {}, "planner_offset"},
                {"look-ahead", {"--lookahead", "7"}, "planner_offset"},
                {"library", {"--path", "library"}, "dis_offset"}};
    std::vector<std::string> library_x;
    for (const Row &row : rows) {
        std::vector<std::string> args{"stabilize",     path("in.mp4"),     "-o",
                                      path("out.mp4"), "--margin-px",      "16,16",
                                      "--csv",         path("frames.csv"), "--quiet"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = stab(args);
        ASSERT_EQ(r.code, 0) << row.name << ": " << r.err;
        Csv csv(path("frames.csv"));
        ASSERT_EQ(csv.rows.size(), 48u) << row.name;
        std::vector<std::string> lib;
        for (size_t k = 0; k < 48; ++k) {
            EXPECT_EQ(csv.at(k, "frame"), std::to_string(k)) << row.name;
            for (const char *a : {"_x", "_y"}) {
                const int off = std::stoi(csv.at(k, std::string(row.crop_from) + a));
                EXPECT_EQ(std::stoi(csv.at(k, std::string("crop") + a)), 16 + off)
                    << row.name << " frame " << k;
                EXPECT_LE(std::abs(std::stoi(csv.at(k, std::string("planner_offset") + a))), 16);
            }
            lib.push_back(csv.at(k, "dis_offset_x"));
        }
        if (library_x.empty()) library_x = lib;
        EXPECT_EQ(lib, library_x) << row.name << ": the library's offsets changed with the path";
        EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 48u) << row.name;
    }
    for (const char *bad : {"31", "-1"})
        EXPECT_EQ(stab({"stabilize", path("in.mp4"), "-o", path("x.mp4"), "--lookahead", bad}).code, 2)
            << bad;
    EXPECT_EQ(stab({"stabilize", path("in.mp4"), "-o", path("x.mp4"), "--path", "smooth"}).code, 2);
}

// Every picture written is its own input frame's window where the CSV puts
// it (resampled along the planner, copied along the library's path), in
// order, with and without a look-ahead holding frames back: decoding,
// cropping and encoding run on threads of their own, and no frame may meet
// another one's window or a slot refilled under it.
TEST_F(Cli, EveryPictureIsItsOwnFramesWindow) {
    const Wobble w(60);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    const std::vector<oc::Picture> in = tool_test::read_all(path("in.mp4"));
    ASSERT_EQ(in.size(), 60u);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        bool resampled;
    } rows[] = {{"planner", {}, true},
                {"look-ahead", {"--lookahead", "7"}, true},
                {"library", {"--path", "library", "--lookahead", "3"}, false}};
    oc::SubpixelCropper cropper(256, 192, 224, 160);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"stabilize", path("in.mp4"),     "-o",     path("out.y4m"),
                                      "--csv",     path("frames.csv"), "--quiet"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        args.push_back("--margin-px");
        args.push_back("16,16");
        RunResult r = stab(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const std::vector<oc::Picture> out = tool_test::read_all(path("out.y4m"));
        Csv csv(path("frames.csv"));
        ASSERT_EQ(out.size(), in.size());
        ASSERT_EQ(csv.rows.size(), in.size());
        int moved = 0;
        for (size_t k = 0; k < in.size(); ++k) {
            oc::Picture want;
            want.allocate(224, 160);
            if (row.resampled) {
                const double x = std::stod(csv.at(k, "crop_x_subpixel")),
                             y = std::stod(csv.at(k, "crop_y_subpixel"));
                cropper.crop(in[k], static_cast<int32_t>(std::lround(x * 65536)),
                             static_cast<int32_t>(std::lround(y * 65536)), &want);
            } else {
                oc::crop_picture(in[k], std::stoi(csv.at(k, "crop_x")), std::stoi(csv.at(k, "crop_y")),
                                 &want);
            }
            EXPECT_TRUE(out[k].y == want.y && out[k].u == want.u && out[k].v == want.v) << "frame " << k;
            moved += k > 0 && csv.at(k, "crop_x") != csv.at(k - 1, "crop_x");
        }
        EXPECT_GT(moved, 10);  // the windows move: a frame paired with its neighbour's would show
    }
}

// A frame that breaks the clip (another size) long after the first ones
// have gone through every stage: the run fails with the one line it gave
// when the stages took turns, and leaves no output and no temporary. So does
// a video that cannot be written on, found by the encoder's thread.
TEST_F(Cli, AnErrorLateInTheRunFailsItAndLeavesNothing) {
    const Wobble w(40);
    const std::vector<int> a_x(w.wx.begin(), w.wx.begin() + 30), a_y(w.wy.begin(), w.wy.begin() + 30);
    tool_test::write_clip(path("a.h264"), 128, 96, a_x, a_y);
    tool_test::write_clip(path("b.h264"), 144, 96, std::vector<int>(10, 0), std::vector<int>(10, 0));
    std::ofstream(path("in.h264"), std::ios::binary)
        << tool_test::slurp(path("a.h264")) << tool_test::slurp(path("b.h264"));
    const Wobble lw(60);
    tool_test::write_clip(path("long.mp4"), 320, 240, lw.wx, lw.wy);
    // A limit on the files' size a third of the way into the video (written
    // lossless, to be large), which the muxer reaches while frames are still
    // being encoded.
    ASSERT_EQ(stab({"stabilize", path("long.mp4"), "-o", path("out.mp4"), "--crf", "0", "--quiet"}).code, 0);
    const long third = static_cast<long>(tool_test::slurp(path("out.mp4")).size() / 3);
    ASSERT_GT(third, 2 * 32768) << "the video no longer outgrows the muxer's buffer";
    ASSERT_EQ(std::remove(path("out.mp4").c_str()), 0);
    struct Row {
        const char *name;
        std::string input;
        std::vector<std::string> args;
        long file_size_limit;
        std::string says;
    } rows[] = {
        {"size_change", "in.h264", {}, 0, path("in.h264") + ": frame size changes mid-stream at frame 30"},
        {"size_change_look_ahead",
         "in.h264",
         {"--lookahead", "30"},
         0,
         "frame size changes mid-stream at frame 30"},
        {"size_change_library",
         "in.h264",
         {"--path", "library"},
         0,
         "frame size changes mid-stream at frame 30"},
        {"video_cannot_be_written", "long.mp4", {"--crf", "0"}, third, path("out.mp4") + ": cannot write"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args{"stabilize", path(row.input),    "-o",     path("out.mp4"),
                                      "--csv",     path("frames.csv"), "--quiet"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = tool_test::run(kExe, args, row.file_size_limit);
        EXPECT_EQ(r.code, 1);
        auto ls = lines(r.err);
        ASSERT_EQ(ls.size(), 1u) << r.err;
        EXPECT_EQ(ls[0].rfind("ostrel-stab: error: ", 0), 0u) << ls[0];
        EXPECT_NE(ls[0].find(row.says), std::string::npos) << ls[0];
        auto names = tool_test::list_dir(dir);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"a.h264", "b.h264", "in.h264", "long.mp4"}));
    }
}

// evaluate --paths grades the library's path and the planner's beside the
// input, from videos it writes (and keeps) in the folder given.
TEST_F(Cli, EvaluateGradesThePathsSideBySide) {
    const Wobble w(40);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    RunResult r = stab({"evaluate", path("in.mp4"), "--paths", path("paths"), "--lookahead", "9", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    for (const char *col : {"| library's path |", "| planner |", "| planner, look-ahead 9 |"})
        EXPECT_NE(out[0].find(col), std::string::npos) << col << " in " << out[0];
    for (const char *f : {"library.mp4", "planner.mp4", "planner_lookahead.mp4"})
        EXPECT_EQ(tool_test::read_all(path("paths/") + f).size(), 40u) << f;
}

TEST_F(Cli, SyntheticClipFromAMatchingGyroLog) {
    const Wobble w(48, 5);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    // The rotation that the gyro stabiliser's calibration turns into the
    // window's step: gain (pixels per degree) times angle.
    eis_config_t cfg{16, 16, 224, 160};
    eis_context_t ctx{};
    ASSERT_EQ(eis_init(&cfg, &ctx), 0);
    const double px_per_rad[2] = {ctx.gain_x / 65536.0 * 180 / M_PI, ctx.gain_y / 65536.0 * 180 / M_PI};
    // Default axes "y,-x": word 0 (horizontal) is +y, word 1 (vertical) is -x.
    std::ofstream log(path("gyro.csv"));
    log << "time_us,x,y,z\n";
    const double frame_us = 1e6 / 30, step_us = frame_us / 20;
    for (int j = 0; j <= 48 * 20; ++j) {
        double t = j * step_us;
        size_t k = static_cast<size_t>(t / frame_us) + 1;  // the frame whose interval holds t
        double h = 0, v = 0;
        if (k < 48) {
            h = (w.wx[k] - w.wx[k - 1]) / px_per_rad[0] / (frame_us / 1e6);
            v = (w.wy[k] - w.wy[k - 1]) / px_per_rad[1] / (frame_us / 1e6);
        }
        log << std::llround(t) << "," << -v << "," << h << ",0\n";
    }
    log.close();
    auto in = tool_test::read_all(path("in.mp4"));
    auto mi = tool_test::mean_motion(in, 10);
    for (const char *mode : {"eis", "both"}) {
        SCOPED_TRACE(mode);
        const std::string out = path(std::string(mode) + ".mp4");
        RunResult r = stab({"stabilize", path("in.mp4"), "-o", out, "--margin-px", "16,16", "--gyro",
                            path("gyro.csv"), "--mode", mode, "--quiet"});
        ASSERT_EQ(r.code, 0) << r.err;
        auto mo = tool_test::mean_motion(tool_test::read_all(out), 10);
        EXPECT_LT(mo.first, 0.6 * mi.first) << mi.first << " -> " << mo.first;
        EXPECT_LT(mo.second, 0.6 * mi.second) << mi.second << " -> " << mo.second;
    }
}

TEST_F(Cli, SideBySideHoldsInputAndOutput) {
    const Wobble w(6);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    RunResult r = stab(
        {"stabilize", path("in.mp4"), "-o", path("sbs.mp4"), "--margin", "10", "--side-by-side", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = tool_test::read_all(path("sbs.mp4"));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].width, 128 + 104);
    EXPECT_EQ(out[0].height, 96);

    // Each side is labelled in its top-left corner: there the right-hand
    // picture differs from the plain output, below the label it does not.
    r = stab({"stabilize", path("in.mp4"), "-o", path("plain.mp4"), "--margin", "10", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto plain = tool_test::read_all(path("plain.mp4"));
    ASSERT_EQ(plain.size(), 6u);
    const int ox = 128, oy = (96 - plain[0].height) / 2 & ~1;
    auto mean_diff = [&](int x0, int y0, int cols, int rows) {
        double d = 0;
        for (int y = y0; y < y0 + rows; ++y)
            for (int x = x0; x < x0 + cols; ++x)
                d += std::abs(*out[3].yp(ox + x, oy + y) - *plain[3].yp(x, y));
        return d / (cols * rows);
    };
    EXPECT_GT(mean_diff(2, 2, 30, 8), 20.0);  // the label
    EXPECT_LT(mean_diff(2, 40, 60, 20), 4.0);  // the picture
}

TEST_F(Cli, BadInputIsOneLineNamingTheFileAndLeavesNoOutput) {
    const Wobble w(8);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    std::ofstream(path("notes.mp4")) << "not a video\n";
    std::ofstream(path("bad.csv")) << "time_ms,x,y,z\n1,a,b,c\n";
    std::ofstream(path("nounit.csv")) << "time,x,y,z\n1,0,0,0\n";
    ASSERT_EQ(mkdir(path("folder").c_str(), 0755), 0);
    const std::string in = path("in.mp4"), out = path("out.mp4");
    // 1: bad input or failure; 2: the command line itself is wrong, found
    // before anything is read.
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string says;
        int code;
    } rows[] = {
        {"missing_input", {path("none.mp4")}, path("none.mp4") + ": cannot open: No such file", 1},
        {"not_a_video", {path("notes.mp4")}, path("notes.mp4") + ": not a video FFmpeg can read", 1},
        {"margins_too_large",
         {in, "--margin-px", "60,8"},
         "--margin-px 60,8: margins 60,8 per side leave 8x80 of a 128x96 frame",
         2},
        {"gyro_log_missing", {in, "--gyro", path("none.csv")}, path("none.csv") + ": cannot open", 1},
        {"gyro_log_unusable", {in, "--gyro", path("bad.csv")}, path("bad.csv") + ": no usable gyro rows", 1},
        {"gyro_log_no_unit",
         {in, "--gyro", path("nounit.csv")},
         path("nounit.csv") + ":1: header's first column",
         1},
        {"output_folder_missing",
         {in, "-o", path("no/such/out.mp4")},
         path("no/such/out.mp4") + ": cannot write",
         1},
        {"csv_is_a_folder", {in, "--csv", path("folder")}, path("folder") + ": is a folder", 1},
        {"still_image_output",
         {in, "-o", path("out.png")},
         path("out.png") + ": names a still-image format",
         1},
        {"eis_without_gyro", {in, "--mode", "eis"}, "--mode eis needs a gyro log", 2},
        {"bad_axes", {in, "--gyro", path("bad.csv"), "--gyro-axes", "x,x"}, "--gyro-axes: \"x,x\"", 2},
        {"margin_px_malformed", {in, "--margin-px", "16"}, "--margin-px: \"16\": expected X,Y", 2},
        {"margin_nan", {in, "--margin", "nan"}, "--margin: \"nan\" is not a finite number", 2},
        {"offset_nan",
         {in, "--gyro", path("bad.csv"), "--gyro-offset-ms", "nan"},
         "--gyro-offset-ms: \"nan\" is not a finite",
         2},
        {"offset_inf",
         {in, "--gyro", path("bad.csv"), "--gyro-offset-ms", "inf"},
         "--gyro-offset-ms: \"inf\" is not a finite",
         2},
        {"offset_huge",
         {in, "--gyro", path("bad.csv"), "--gyro-offset-ms", "1e300"},
         "--gyro-offset-ms: 1e300 is outside",
         2},
        {"offset_huge_negative",
         {in, "--gyro", path("bad.csv"), "--gyro-offset-ms", "-1e300"},
         "--gyro-offset-ms: -1e300 is outside",
         2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"stabilize"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        if (std::find(args.begin(), args.end(), "-o") == args.end()) {
            args.push_back("-o");
            args.push_back(out);
        }
        args.push_back("--quiet");
        RunResult r = stab(args);
        EXPECT_EQ(r.code, row.code);
        auto ls = lines(r.err);
        ASSERT_EQ(ls.size(), 1u) << r.err;
        EXPECT_EQ(ls[0].rfind("ostrel-stab: error: ", 0), 0u) << ls[0];
        EXPECT_NE(ls[0].find(row.says), std::string::npos) << ls[0];
        EXPECT_FALSE(tool_test::file_exists(out));
    }
    // Nothing but the inputs is left in the folder: no temporaries either.
    auto names = tool_test::list_dir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.csv", "folder", "in.mp4", "notes.mp4", "nounit.csv"}));
}

// --size is read one way by every command that takes it: a malformed value
// is a usage error naming the option; the replay's 16-bit range and the
// demo's own limits come after that reading. Nothing is read or written.
TEST_F(Cli, SizeOptionIsReadOneWayByDemoAndReplay) {
    struct Row {
        const char *size;
        int demo_code, replay_code;
        const char *demo_says, *replay_says;
    } rows[] = {
        {"640x", 2, 2, "expected WIDTHxHEIGHT", "expected WIDTHxHEIGHT"},
        {"64x64x", 2, 2, "expected WIDTHxHEIGHT", "expected WIDTHxHEIGHT"},
        {"64X64", 2, 2, "expected WIDTHxHEIGHT", "expected WIDTHxHEIGHT"},
        {"0x100", 1, 2, "the demo needs even sizes", "expected WIDTHxHEIGHT"},
        {"70000x100", 1, 2, "the demo needs even sizes", "expected WIDTHxHEIGHT"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.size);
        RunResult d = stab({"demo", "--size", row.size, "--out", path("demo"), "--quiet"});
        EXPECT_EQ(d.code, row.demo_code);
        EXPECT_NE(d.err.find(std::string("--size ")), std::string::npos) << d.err;
        EXPECT_NE(d.err.find(row.demo_says), std::string::npos) << d.err;
        RunResult r = stab({"replay", "--gyro", path("none.csv"), "--frames", path("none.txt"), "--size",
                            row.size, "-o", path("out.csv"), "--quiet"});
        EXPECT_EQ(r.code, row.replay_code);
        EXPECT_NE(r.err.find(std::string("--size \"") + row.size + "\": " + row.replay_says),
                  std::string::npos)
            << r.err;
    }
    EXPECT_TRUE(tool_test::list_dir(dir).empty());
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : tool_test::list_dir(dir)) files[name] = tool_test::slurp(dir + "/" + name);
    return files;
}

TEST_F(Cli, AnOutputThatNamesAnInputOrAnotherOutputIsRefusedBeforeAnythingIsRead) {
    const Wobble w(8);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    {
        // A damaged input too: its own frames would be written over it.
        std::string bytes = tool_test::slurp(path("in.mp4"));
        std::ofstream(path("cut.mp4"), std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    std::ofstream(path("gyro.csv")) << "time_ms,x,y,z\n0,0,0,0\n1000,0,0,0\n";
    std::ofstream(path("frames.txt")) << "frame_time_ms\n0\n33\n66\n";
    std::ofstream(path("planner.mp4"), std::ios::binary) << tool_test::slurp(path("in.mp4"));
    ASSERT_EQ(symlink("in.mp4", path("link.mp4").c_str()), 0);
    ASSERT_EQ(link(path("in.mp4").c_str(), path("hard.mp4").c_str()), 0);
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    const std::string in = path("in.mp4");
    const std::string same = "is the same file as the ", both = "name the same file";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {"video_over_input", {"stabilize", in, "-o", in}, "-o " + in + " " + same + "input"},
        {"other_spelling", {"stabilize", in, "-o", dir + "/sub/../in.mp4"}, same},
        {"symbolic_link", {"stabilize", in, "-o", path("link.mp4")}, same},
        {"hard_link", {"stabilize", in, "-o", path("hard.mp4")}, same},
        {"damaged_input", {"stabilize", path("cut.mp4"), "-o", path("cut.mp4")}, same},
        {"csv_over_input", {"stabilize", in, "-o", path("out.mp4"), "--csv", in}, "--csv " + in + " " + same},
        {"video_over_gyro_log",
         {"stabilize", in, "-o", path("gyro.csv"), "--gyro", path("gyro.csv")},
         same + "gyro log"},
        {"two_outputs_one_path", {"stabilize", in, "-o", path("x.mp4"), "--csv", path("sub/../x.mp4")}, both},
        {"evaluate_csv_over_input", {"evaluate", in, "--csv", in}, same},
        {"evaluate_paths_over_input",
         {"evaluate", in, path("planner.mp4"), "--paths", dir},
         "--paths " + path("planner.mp4") + " " + same},
        {"replay_over_gyro_log",
         {"replay", "--gyro", path("gyro.csv"), "--frames", path("frames.txt"), "-o", path("gyro.csv")},
         same},
        {"replay_over_frame_times",
         {"replay", "--gyro", path("gyro.csv"), "--frames", path("frames.txt"), "-o", path("frames.txt")},
         same},
        {"both_on_standard_output", {"stabilize", in, "-o", "-", "--csv", "-"}, both},
    };
    const auto before = snapshot(dir);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.push_back("--quiet");
        RunResult r = stab(args);
        EXPECT_EQ(r.code, 2);
        auto ls = lines(r.err);
        ASSERT_EQ(ls.size(), 1u) << r.err;
        EXPECT_NE(ls[0].find(row.says), std::string::npos) << ls[0];
        EXPECT_EQ(r.out, "");
        // Every file as it was, nothing added.
        EXPECT_TRUE(snapshot(dir) == before);
    }
}

TEST_F(Cli, AFailedRunLeavesEveryOldOutputAsItWas) {
    // A still clip: its video is small against its per-frame CSV, so that a
    // disk filling up finds the CSV unfinished after the video is complete.
    tool_test::write_clip(path("in.mp4"), 64, 48, std::vector<int>(300, 0), std::vector<int>(300, 0));
    {
        std::ofstream log(path("gyro.csv"));
        log << "time_us,x,y,z\n";
        for (int i = 0; i <= 2200; ++i) log << i * 5000 << ",0.001,0.002,0.003\n";
    }
    const std::vector<std::string> args = {"stabilize",     path("in.mp4"),   "-o",
                                           path("out.mp4"), "--csv",          path("frames.csv"),
                                           "--gyro",        path("gyro.csv"), "--quiet"};
    ASSERT_EQ(stab(args).code, 0);
    const size_t video = tool_test::slurp(path("out.mp4")).size(),
                 csv = tool_test::slurp(path("frames.csv")).size();
    ASSERT_LT(video + 4096, csv) << "the clip no longer shows the case";
    std::ofstream(path("out.mp4")) << "old video\n";
    std::ofstream(path("frames.csv")) << "old csv\n";
    const auto before = snapshot(dir);

    RunResult r = tool_test::run(kExe, args, static_cast<long>(video + 2048));
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(path("frames.csv") + ": cannot write"), std::string::npos) << r.err;
    EXPECT_TRUE(snapshot(dir) == before);  // both old outputs kept, no temporaries
}

TEST_F(Cli, SignalsRemoveTheTemporaries) {
    const Wobble w(8);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        // The CSV goes to a FIFO nobody reads: the run waits in opening it,
        // with the video's temporary already there.
        const std::string fifo = path("frames.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        int pid =
            tool_test::spawn(kExe, {"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--csv", fifo}, dir);
        auto temporaries = [&]() {
            size_t n = 0;
            for (const std::string &name : tool_test::list_dir(dir))
                n += name.find(".tmp-") != std::string::npos;
            return n;
        };
        for (int i = 0; i < 1000 && temporaries() == 0; ++i) usleep(10000);
        if (temporaries() != 1) {
            kill(pid, SIGKILL);
            tool_test::wait_for(pid);
            FAIL() << "no temporary appeared";
        }
        kill(pid, sig);
        EXPECT_EQ(tool_test::wait_for(pid), 128 + sig);
        EXPECT_EQ(temporaries(), 0u);
        EXPECT_FALSE(tool_test::file_exists(path("out.mp4")));
        unlink(fifo.c_str());
    }
}

// Reads a FIFO in the background until told to stop.
class FifoReader {
public:
    explicit FifoReader(const std::string &path) : fd_(open(path.c_str(), O_RDONLY | O_NONBLOCK)) {
        thread_ = std::thread([this]() {
            char buf[65536];
            for (;;) {
                struct pollfd p {
                    fd_, POLLIN, 0
                };
                poll(&p, 1, 20);
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n > 0) {
                    bytes_.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (stop_) break;
            }
        });
    }
    std::string finish() {
        stop_ = true;
        thread_.join();
        close(fd_);
        return bytes_;
    }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::string bytes_;
    std::thread thread_;
};

TEST_F(Cli, DevicesFifosAndStandardOutputAreWrittenInPlace) {
    const Wobble w(6);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    auto is_fifo = [](const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    };
    // Video into a FIFO: streamed (fragmented MP4), the FIFO stays a FIFO.
    const std::string fifo = path("video.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    FifoReader reader(fifo);
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", fifo, "--quiet"});
    std::string streamed = reader.finish();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(is_fifo(fifo));
    std::ofstream(path("streamed.mp4"), std::ios::binary)
        .write(streamed.data(), static_cast<std::streamsize>(streamed.size()));
    EXPECT_EQ(tool_test::read_all(path("streamed.mp4")).size(), 6u);

    // Video to standard output.
    r = stab({"stabilize", path("in.mp4"), "-o", "-", "--quiet"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::ofstream(path("stdout.mp4"), std::ios::binary)
        .write(r.out.data(), static_cast<std::streamsize>(r.out.size()));
    EXPECT_EQ(tool_test::read_all(path("stdout.mp4")).size(), 6u);

    // CSV into a terminal (a pseudo-terminal of the test's own): no
    // temporary can be made beside a device, nor must one replace it.
    int master = -1, slave = -1;
    char name[256];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    r = stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--csv", name, "--quiet"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string text;
    char buf[4096];
    fcntl(master, F_SETFL, O_NONBLOCK);
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    EXPECT_NE(text.find("frame,t_us,dis_motion_x"), std::string::npos) << text;
    struct stat st;
    EXPECT_TRUE(stat(name, &st) == 0 && S_ISCHR(st.st_mode));
    close(slave);
    close(master);
    EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 6u);
}

TEST_F(Cli, DamagedInputIsStabilisedAsFarAsItGoesAndSaysSo) {
    // A stream cut short: the frames before the cut are stabilised.
    Wobble w(60);
    tool_test::write_clip(path("in.avi"), 128, 96, w.wx, w.wy, "mpeg4");
    std::ifstream f(path("in.avi"), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::ofstream(path("cut.avi"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 3 / 4));
    RunResult r = stab({"stabilize", path("cut.avi"), "-o", path("out.mp4"), "--quiet"});
    EXPECT_EQ(r.code, 3);
    auto out = tool_test::read_all(path("out.mp4"));
    EXPECT_GT(out.size(), 5u);
    EXPECT_LT(out.size(), 60u);
    EXPECT_NE(r.err.find(path("cut.avi") + ": stream ends after " + std::to_string(out.size()) +
                         " of the 60 frames"),
              std::string::npos)
        << out.size() << " frames in the output; " << r.err;
    EXPECT_NE(r.err.find("stabilised the " + std::to_string(out.size()) + " frames"), std::string::npos);

    // The same promise where the container counts no frames.
    tool_test::write_clip(path("in.mkv"), 128, 96, w.wx, w.wy, "", 23);
    bytes = tool_test::slurp(path("in.mkv"));
    std::ofstream(path("cut.mkv"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    r = stab({"stabilize", path("cut.mkv"), "-o", path("out.mp4"), "--quiet"});
    EXPECT_EQ(r.code, 3) << r.err;
    EXPECT_NE(r.err.find(path("cut.mkv") + ": stream ends at "), std::string::npos) << r.err;

    // Gyro rows that are malformed or out of order are dropped and counted.
    std::ofstream(path("gyro.csv")) << "t_s,x,y,z\n0,0,0,0\n0.1,0,0,0\n0.05,0,0,0\n0.2,x,0,0\n"
                                       "1,0,0,0\n2,0,0,0\n";
    tool_test::write_clip(path("ok.mp4"), 128, 96, w.wx, w.wy);
    r = stab({"stabilize", path("ok.mp4"), "-o", path("gyro.mp4"), "--gyro", path("gyro.csv"), "--quiet"});
    EXPECT_EQ(r.code, 3);
    EXPECT_NE(r.err.find(path("gyro.csv") + ":4: time 50000 us is not after the previous row's 100000 us"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("2 of 6 rows dropped"), std::string::npos) << r.err;
    EXPECT_EQ(tool_test::read_all(path("gyro.mp4")).size(), 60u);
}

// The frame count a container announces may run one above what decodes
// (a last frame announced but never stored is no damage); two short is a
// stream that ends early.
TEST_F(Cli, AnAnnouncedFrameCountOneAboveWhatDecodesIsNoDamageTwoIs) {
    Wobble w(30);
    tool_test::write_clip(path("in.avi"), 128, 96, w.wx, w.wy, "mpeg4");
    std::string bytes = tool_test::slurp(path("in.avi"));
    // The video stream header's frame count (strh, dwLength).
    const size_t strh = bytes.find("strh");
    ASSERT_NE(strh, std::string::npos);
    ASSERT_EQ(bytes.compare(strh + 8, 4, "vids"), 0);
    uint32_t length = 0;
    std::memcpy(&length, &bytes[strh + 8 + 32], 4);
    ASSERT_EQ(length, 30u);
    struct Row {
        uint32_t announced;
        int code;
    } rows[] = {{30, 0}, {31, 0}, {32, 3}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.announced);
        std::memcpy(&bytes[strh + 8 + 32], &row.announced, 4);
        std::ofstream(path("announced.avi"), std::ios::binary) << bytes;
        RunResult r = stab({"stabilize", path("announced.avi"), "-o", path("out.mp4"), "--quiet"});
        EXPECT_EQ(r.code, row.code) << r.err;
        if (row.code == 3)
            EXPECT_NE(r.err.find("stream ends after 30 of the 32 frames it announces"), std::string::npos)
                << r.err;
        else
            EXPECT_EQ(r.err, "");
        EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 30u);
    }
}

// A phone clip's output holds what the input holds beside the picture: its
// audio, subtitles and data, copied as they are and cut to the video; the
// container's metadata; the colour tags; the rotation; and the frame times
// of a variable rate (here 1 s at 30 fps, then 3.5 s at 10 fps).
TEST_F(Cli, WhatTheFileHoldsBesideThePictureIsKept) {
    media_test::MediaLayout layout;
    layout.frame_us = media_test::frames_at_rate(30, 30);
    for (int k = 0; k < 35; ++k) layout.frame_us.push_back(1000000 + k * 100000);
    layout.last_frame_us = 100000;
    layout.full_range = true;
    layout.rotation = 90;
    layout.metadata = {{"creation_time", "2024-05-06T07:08:09.000000Z"},
                       {"location", "+48.8584+002.2945/"},
                       {"title", "a walk"}};
    layout.audio_seconds = 5.5;
    layout.subtitle_seconds = 6;
    layout.data_seconds = 6;
    media_test::write_media(path("in.mp4"), layout);
    const media_test::File in = media_test::probe(path("in.mp4"));
    ASSERT_EQ(in.streams.size(), 4u);

    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin", "10", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const media_test::File out = media_test::probe(path("out.mp4"));
    const media_test::Stream *v = out.find("video"), *vin = in.find("video");
    ASSERT_NE(v, nullptr);
    // The frame times of the input, to the microsecond: the last frame at
    // 4.4 s, not at 64 / 14.4 s (the average rate), and the stream as long.
    EXPECT_EQ(v->sorted_pts(), vin->sorted_pts());
    EXPECT_EQ(v->sorted_pts().back(), 4400000);
    EXPECT_NEAR(static_cast<double>(v->duration_us), static_cast<double>(vin->duration_us), 1000.0);
    // Full-range BT.709 stays tagged so; the rotation and the metadata stay.
    EXPECT_EQ(v->color_range, 2);  // AVCOL_RANGE_JPEG
    EXPECT_EQ(v->color_space, 1);  // BT.709
    EXPECT_EQ(v->color_primaries, 1);
    EXPECT_EQ(v->color_trc, 1);
    EXPECT_EQ(std::abs(vin->rotation), 90);
    EXPECT_EQ(v->rotation, vin->rotation);
    for (const char *key : {"creation_time", "location", "title"}) {
        ASSERT_TRUE(in.metadata.count(key)) << key;
        EXPECT_EQ(out.metadata.count(key) ? out.metadata.at(key) : "", in.metadata.at(key)) << key;
    }
    // The other streams: the input's packets, byte for byte, those that
    // start before the video ends. (The MP4 muxer writes an empty subtitle
    // sample into every pause between cues: the cues are what count.)
    for (const char *type : {"audio", "subtitle", "data"}) {
        SCOPED_TRACE(type);
        const media_test::Stream *a = out.find(type), *ain = in.find(type);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->codec, ain->codec);
        auto content = [&](const media_test::Stream &st, int64_t before) {
            std::vector<const media_test::Packet *> kept;
            for (const media_test::Packet &p : st.packets)
                if (p.pts_us < before && (std::string(type) != "subtitle" || p.bytes.size() > 2))
                    kept.push_back(&p);
            return kept;
        };
        const auto want = content(*ain, 4500000), got = content(*a, INT64_MAX);
        ASSERT_LT(want.size(), content(*ain, INT64_MAX).size()) << "the fixture ends with the video";
        ASSERT_EQ(got.size(), want.size());
        for (size_t k = 0; k < want.size(); ++k) {
            EXPECT_EQ(got[k]->bytes, want[k]->bytes) << k;
            EXPECT_NEAR(static_cast<double>(got[k]->pts_us), static_cast<double>(want[k]->pts_us), 1.0) << k;
        }
    }

    // A container that holds neither the subtitles nor the data: said, and
    // the rest still copied.
    r = stab({"stabilize", path("in.mp4"), "-o", path("out.mkv"), "--margin", "10", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(
                  "warning: " + path("in.mp4") +
                  ": stream 2 (subtitle, mov_text) and stream 3 (data, bin_data) not copied: the matroska "
                  "container cannot hold them"),
              std::string::npos)
        << r.err;
    const media_test::File mkv = media_test::probe(path("out.mkv"));
    EXPECT_EQ(mkv.streams.size(), 2u);
    ASSERT_NE(mkv.find("audio"), nullptr);
    // On Matroska's millisecond clock, and moved as a whole with the sound
    // (whose priming packet Matroska cannot place before 0).
    const std::vector<int64_t> t = mkv.find("video")->sorted_pts(), want = vin->sorted_pts();
    ASSERT_EQ(t.size(), want.size());
    EXPECT_LT(t.front(), 33333);
    for (size_t k = 0; k < t.size(); ++k)
        EXPECT_NEAR(static_cast<double>(t[k] - t.front()), static_cast<double>(want[k]), 1000.0) << k;
}

// An MPEG-TS that starts 1.467 s into its clock, with audio, cut short: the
// frames count from 0, the audio keeps its place against the picture, and
// ends with the frames decoded.
TEST_F(Cli, CopiedAudioStaysAlignedAndEndsWithTheFramesKept) {
    media_test::MediaLayout layout;
    layout.width = 160;
    layout.height = 120;
    layout.frame_us = media_test::frames_at_rate(90, 30);
    layout.audio_seconds = 4;  // past the picture's 3 s
    layout.mux_delay = true;
    media_test::write_media(path("in.ts"), layout);
    const std::string bytes = tool_test::slurp(path("in.ts"));
    std::ofstream(path("cut.ts"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 2 / 3 / 188 * 188 + 94));
    const media_test::File in = media_test::probe(path("in.ts"));
    const int64_t v0 = in.find("video")->sorted_pts().front();
    ASSERT_GT(v0, 1400000);

    for (const char *file : {"in.ts", "cut.ts"}) {
        SCOPED_TRACE(file);
        RunResult r =
            stab({"stabilize", path(file), "-o", path("out.mp4"), "--csv", path("frames.csv"), "--quiet"});
        ASSERT_EQ(r.code, std::string(file) == "in.ts" ? 0 : 3) << r.err;
        Csv csv(path("frames.csv"));
        ASSERT_GT(csv.rows.size(), 30u);
        EXPECT_EQ(csv.at(0, "t_us"), "0");
        EXPECT_EQ(csv.at(1, "t_us"), "33333");
        const media_test::File out = media_test::probe(path("out.mp4"));
        const media_test::Stream *v = out.find("video"), *a = out.find("audio");
        ASSERT_NE(a, nullptr);
        const std::vector<int64_t> t = v->sorted_pts();
        ASSERT_EQ(t.size(), csv.rows.size());
        EXPECT_EQ(t.front(), 0);
        const int64_t video_end = t.back() + 33333;
        // Every audio packet at the offset from the first frame it had in
        // the input (the ADTS header of the transport stream gone in MP4).
        size_t matched = 0;
        for (const media_test::Packet &p : a->packets) {
            for (const media_test::Packet &q : in.find("audio")->packets) {
                if (q.bytes.size() != p.bytes.size() + 7 ||
                    q.bytes.compare(7, std::string::npos, p.bytes) != 0)
                    continue;
                EXPECT_NEAR(static_cast<double>(p.pts_us - t.front()), static_cast<double>(q.pts_us - v0),
                            25.0);
                ++matched;
                break;
            }
        }
        EXPECT_EQ(matched, a->packets.size());
        // Cut to the video: the last packet starts before its end; in the
        // whole file, where the audio runs on, within an AAC frame (21.3 ms)
        // of it. (A transport stream carries the picture ahead of the
        // sound: cut, it holds less audio than video.)
        EXPECT_LT(a->packets.back().pts_us, video_end);
        if (std::string(file) == "in.ts") {
            EXPECT_GT(a->packets.back().end_us, video_end - 21400);
        }
    }
}

// The encoder's quality and speed are the user's to set, with their
// defaults stated in --help; what the encoder does not take is refused.
TEST_F(Cli, EncoderQualityAndSpeedAreTheUsersToSet) {
    RunResult r = stab({"stabilize", "--help"});
    for (const char *want : {"--crf FLOAT:FINITE=18", "=veryfast", "--encoder-opt"})
        EXPECT_NE(r.out.find(want), std::string::npos) << want;
    const Wobble w(20);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    auto run = [&](const std::string &out, std::vector<std::string> extra) {
        std::vector<std::string> args{"stabilize", path("in.mp4"), "-o", path(out), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return stab(args);
    };
    ASSERT_EQ(run("default.mp4", {}).code, 0);
    ASSERT_EQ(run("crf18.mp4", {"--crf", "18", "--preset", "veryfast"}).code, 0);
    EXPECT_EQ(tool_test::slurp(path("crf18.mp4")), tool_test::slurp(path("default.mp4")));
    ASSERT_EQ(run("fine.mp4", {"--crf", "8"}).code, 0);
    ASSERT_EQ(run("coarse.mp4", {"--crf", "40"}).code, 0);
    EXPECT_LT(tool_test::slurp(path("coarse.mp4")).size(), tool_test::slurp(path("default.mp4")).size() / 2);
    EXPECT_GT(tool_test::slurp(path("fine.mp4")).size(), tool_test::slurp(path("default.mp4")).size());
    ASSERT_EQ(run("slow.mp4", {"--preset", "slow"}).code, 0);
    EXPECT_NE(tool_test::slurp(path("slow.mp4")), tool_test::slurp(path("default.mp4")));
    ASSERT_EQ(
        run("keys.mp4", {"--encoder-opt", "x264-params=keyint=5:min-keyint=5", "--encoder-opt", "bf=0"}).code,
        0);
    size_t keys = 0;
    const media_test::File with_keys = media_test::probe(path("keys.mp4"));
    for (const media_test::Packet &p : with_keys.find("video")->packets) keys += p.key;
    EXPECT_EQ(keys, 4u);

    struct Row {
        const char *name;
        std::vector<std::string> args;
        const char *says;
    } rows[] = {
        {"crf_out_of_range", {"--crf", "52"}, "--crf: 52 is outside 0 to 51"},
        {"preset_unknown", {"--preset", "warp"}, "--preset: warp not in"},
        {"option_unknown",
         {"--encoder-opt", "nosuch=1"},
         "--encoder-opt: the libx264 encoder has no option nosuch"},
        {"option_malformed", {"--encoder-opt", "keyint"}, "--encoder-opt \"keyint\": expected KEY=VALUE"},
        {"crf_for_mpeg4",
         {"--encoder", "mpeg4", "--crf", "10"},
         "--crf: the mpeg4 encoder takes no constant rate factor"},
        {"preset_for_ffv1",
         {"--encoder", "ffv1", "--preset", "slow"},
         "--preset: the ffv1 encoder takes no preset"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        RunResult e = run("x.mkv", row.args);
        EXPECT_EQ(e.code, 2);
        EXPECT_NE(e.err.find(row.says), std::string::npos) << e.err;
        EXPECT_FALSE(tool_test::file_exists(path("x.mkv")));
    }
}

TEST_F(Cli, GyroLogCoverageIsReportedAndALogThatCoversNothingFails) {
    const Wobble w(48);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    // 200 Hz logs over the clip's 1.6 s, at a slow constant turn.
    auto write_log = [&](const std::string &name, int64_t from_us, int64_t to_us, int64_t hole_from,
                         int64_t hole_to, int64_t step_us = 5000) {
        std::ofstream log(path(name));
        log << "time_us,x,y,z\n";
        for (int64_t t = from_us; t <= to_us; t += step_us)
            if (t < hole_from || t >= hole_to) log << t << ",0.01,0.02,0\n";
    };
    write_log("aligned.csv", 0, 1600000, -1, -1);
    write_log("hour_later.csv", 3600000000LL, 3601600000LL, -1, -1);
    write_log("hole.csv", 0, 1600000, 400000, 1000000);
    write_log("two_samples.csv", 0, 3200000, -1, -1, 3200000);
    // A long log whose one hole lies well after the clip's frames.
    write_log("hole_after_clip.csv", 0, 4000000, 2500000, 3000000);
    struct Row {
        const char *name;
        std::vector<std::string> args;
        int code;
        std::vector<std::string> says;  // empty: nothing about coverage
    } rows[] = {
        // The constant turn explains none of the wobble: the mapping is
        // given, or the run would calibrate and fall back to the image.
        {"aligned", {"--gyro", path("aligned.csv"), "--gyro-axes", "y,-x"}, 0, {}},
        {"log_an_hour_off",
         {"--gyro", path("hour_later.csv")},
         1,
         {"error: " + path("hour_later.csv") +
          ": covers none of the 48 frames: the log runs from 3600.000 s"}},
        {"offset_an_hour_off",
         {"--gyro", path("aligned.csv"), "--gyro-offset-ms", "3600000"},
         1,
         {"covers none of the 48 frames", "the frames from 3600.000 s"}},
        {"one_hole",
         {"--gyro", path("hole.csv")},
         3,
         {"warning: " + path("hole.csv") +
              ": 1 gap without samples longer than 67 ms (the longest 605 ms, from 0.395 s",
          "in gaps of the log"}},
        {"two_samples_over_3_2_s",
         {"--gyro", path("two_samples.csv")},
         1,
         {"covers none of the 48 frames: every frame falls in a gap of the log"}},
        // A gap that touches no frame takes nothing from the clip: no
        // warning, no damage.
        {"hole_after_the_clip", {"--gyro", path("hole_after_clip.csv"), "--gyro-axes", "y,-x"}, 0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::remove(path("out.mp4").c_str());
        std::vector<std::string> args = {"stabilize", path("in.mp4"), "-o", path("out.mp4")};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult r = stab(args);
        EXPECT_EQ(r.code, row.code) << r.err;
        if (row.says.empty()) {
            EXPECT_EQ(r.err.find("covers"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("gap"), std::string::npos) << r.err;
        }
        for (const std::string &s : row.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        EXPECT_EQ(tool_test::file_exists(path("out.mp4")), row.code != 1);
        // A run that fails on its log never claimed to go on without it.
        if (row.code == 1) {
            EXPECT_EQ(r.err.find("from the image alone"), std::string::npos) << r.err;
        }
    }
}

TEST_F(Cli, EvaluateOfASingleFrameHasNothingToMeasure) {
    tool_test::write_clip(path("one.mp4"), 64, 48, {0}, {0});
    RunResult r = stab({"evaluate", path("one.mp4"), "--quiet"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(path("one.mp4") + ": holds one frame: nothing to measure"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// A clip too short for the jitter's window and the score's band says so
// with "-": a 0 would read as a perfectly steady video.
TEST_F(Cli, EvaluateOfAShortClipLeavesTheWindowedMeasuresOut) {
    tool_test::write_clip(path("short.mp4"), 64, 48, {0, 1, 3, 2, 5, 4}, {0, 0, 1, 1, 0, 2});
    RunResult r = stab({"evaluate", path("short.mp4"), "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    bool jitter = false, score = false;
    for (const std::string &l : lines(r.out)) {
        if (l.rfind("| jitter", 0) == 0)
            jitter = l.size() > 10 && l.compare(l.size() - 10, 10, " | - / - |") == 0;
        if (l.rfind("| stability score", 0) == 0)
            score = l.size() > 6 && l.compare(l.size() - 6, 6, " | - |") == 0;
    }
    EXPECT_TRUE(jitter) << r.out;
    EXPECT_TRUE(score) << r.out;
    EXPECT_NE(r.out.find("| residual shake"), std::string::npos) << r.out;  // the rest is measured
}

TEST_F(Cli, RealShakyClip) {
    OSTREL_REQUIRE_SHARED_DATA(clip, "shaky-clip/small-shaky-5.avi");
    RunResult r = stab({"stabilize", clip, "-o", path("out.mp4"), "--csv", path("frames.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("writing H.264"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\r'), std::string::npos);  // no progress bar off a terminal
    auto in = tool_test::read_all(clip);
    auto out = tool_test::read_all(path("out.mp4"));
    ASSERT_EQ(in.size(), 210u);
    ASSERT_EQ(out.size(), 210u);
    EXPECT_EQ(out[0].width, 256);
    EXPECT_EQ(out[0].height, 144);
    auto mi = tool_test::mean_motion(in, 8), mo = tool_test::mean_motion(out, 8);
    EXPECT_LT(mo.first + mo.second, 0.8 * (mi.first + mi.second))
        << mi.first << "," << mi.second << " -> " << mo.first << "," << mo.second;
}

TEST_F(Cli, ReplayOfThePhoneRecording) {
    OSTREL_REQUIRE_SHARED_DATA(gyro, "phone-gyro-run/gyro_log.txt");
    OSTREL_REQUIRE_SHARED_DATA(frames, "phone-gyro-run/frame_timestamps.txt");
    RunResult r = stab({"replay", "--gyro", gyro, "--frames", frames, "--csv", path("replay.csv")});
    ASSERT_EQ(r.code, 0) << r.err;
    Csv csv(path("replay.csv"));
    ASSERT_EQ(csv.rows.size(), 588u);
    size_t fetched = 0, moving = 0;
    for (size_t k = 0; k < csv.rows.size(); ++k) {
        // About 205 Hz against 60 fps: each interval is enclosed by 4 to 7 samples.
        fetched += std::stoi(csv.at(k, "gyro_samples")) >= 3;
        moving += csv.at(k, "eis_offset_x") != "0" || csv.at(k, "eis_offset_y") != "0";
        EXPECT_LE(std::abs(std::stoi(csv.at(k, "eis_offset_x"))), 192 + 1);
        EXPECT_LE(std::abs(std::stoi(csv.at(k, "eis_offset_y"))), 108 + 1);
    }
    EXPECT_GE(fetched, 580u);
    EXPECT_GE(moving, 400u);  // a run: the stabiliser is busy
    // Frame times before the first gyro sample are reported, not guessed.
    EXPECT_NE(r.err.find("covers 586 of 588 frames"), std::string::npos) << r.err;
}

// The replay records the planner's offsets beside the library's, one per
// frame with any look-ahead, inside the margins, and on the phone's run the
// planner leaves less of the gyro's predicted motion than the library.
TEST_F(Cli, ReplayRecordsThePlannersOffsets) {
    OSTREL_REQUIRE_SHARED_DATA(gyro, "phone-gyro-run/gyro_log.txt");
    OSTREL_REQUIRE_SHARED_DATA(frames, "phone-gyro-run/frame_timestamps.txt");
    for (const char *lookahead : {"0", "30"}) {
        RunResult r = stab({"replay", "--gyro", gyro, "--frames", frames, "--csv", path("replay.csv"),
                            "--lookahead", lookahead});
        ASSERT_EQ(r.code, 0) << r.err;
        Csv csv(path("replay.csv"));
        ASSERT_EQ(csv.rows.size(), 588u);
        for (size_t k = 0; k < csv.rows.size(); ++k) {
            EXPECT_LE(std::abs(std::stoi(csv.at(k, "planner_offset_x"))), 192) << k;
            EXPECT_LE(std::abs(std::stoi(csv.at(k, "planner_offset_y"))), 108) << k;
        }
        double lib[2], plan[2];
        const size_t at = r.err.find("by the gyro's own prediction: ");
        ASSERT_NE(at, std::string::npos) << r.err;
        ASSERT_EQ(
            std::sscanf(r.err.c_str() + at,
                        "by the gyro's own prediction: %lf / %lf px along the library's offsets, %lf / %lf",
                        &lib[0], &lib[1], &plan[0], &plan[1]),
            4)
            << r.err;
        EXPECT_LT(std::hypot(plan[0], plan[1]), 0.5 * std::hypot(lib[0], lib[1])) << r.err;
    }
}

}  // namespace
