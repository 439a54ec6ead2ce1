// ostrel-stab end to end: synthetic clips with known motion stabilised from
// the image and from a matching gyro log, the real recordings when present,
// and the failure cases (one line naming the file, non-zero exit, no output).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>

#include "ostrel/eis.h"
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

TEST_F(Cli, SyntheticClipFromTheImageAlone) {
    const Wobble w(48);
    tool_test::write_clip(path("in.mp4"), 256, 192, w.wx, w.wy);
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin-px", "16,16",
                        "--csv", path("frames.csv"), "--quiet"});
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
        std::vector<std::string> args{"stabilize", path("in.mp4"), "-o", path("out.mp4"),
                                      "--margin-px", "16,16", "--csv", path("frames.csv"), "--quiet"};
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
                EXPECT_EQ(std::stoi(csv.at(k, std::string("crop") + a)), 16 + off) << row.name << " frame " << k;
                EXPECT_LE(std::abs(std::stoi(csv.at(k, std::string("planner_offset") + a))), 16);
            }
            lib.push_back(csv.at(k, "dis_offset_x"));
        }
        if (library_x.empty()) library_x = lib;
        EXPECT_EQ(lib, library_x) << row.name << ": the library's offsets changed with the path";
        EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 48u) << row.name;
    }
    for (const char *bad : {"31", "-1"})
        EXPECT_EQ(stab({"stabilize", path("in.mp4"), "-o", path("x.mp4"), "--lookahead", bad}).code, 2) << bad;
    EXPECT_EQ(stab({"stabilize", path("in.mp4"), "-o", path("x.mp4"), "--path", "smooth"}).code, 2);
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
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("sbs.mp4"), "--margin", "10",
                        "--side-by-side", "--quiet"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto out = tool_test::read_all(path("sbs.mp4"));
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[0].width, 128 + 104);
    EXPECT_EQ(out[0].height, 96);
}

TEST_F(Cli, BadInputIsOneLineNamingTheFileAndLeavesNoOutput) {
    const Wobble w(8);
    tool_test::write_clip(path("in.mp4"), 128, 96, w.wx, w.wy);
    std::ofstream(path("notes.mp4")) << "not a video\n";
    std::ofstream(path("bad.csv")) << "time_ms,x,y,z\n1,a,b,c\n";
    std::ofstream(path("nounit.csv")) << "time,x,y,z\n1,0,0,0\n";
    const std::string in = path("in.mp4"), out = path("out.mp4");
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {"missing_input", {path("none.mp4")}, path("none.mp4") + ": cannot open: No such file"},
        {"not_a_video", {path("notes.mp4")}, path("notes.mp4") + ": not a video FFmpeg can read"},
        {"margins_too_large", {in, "--margin-px", "60,8"}, "margins 60,8 per side leave 8x80 of a 128x96 frame"},
        {"gyro_log_missing", {in, "--gyro", path("none.csv")}, path("none.csv") + ": cannot open"},
        {"gyro_log_unusable", {in, "--gyro", path("bad.csv")}, path("bad.csv") + ": no usable gyro rows"},
        {"gyro_log_no_unit", {in, "--gyro", path("nounit.csv")}, path("nounit.csv") + ":1: header's first column"},
        {"eis_without_gyro", {in, "--mode", "eis"}, "--mode eis needs a gyro log"},
        {"bad_axes", {in, "--gyro", path("bad.csv"), "--gyro-axes", "x,x"}, "--gyro-axes \"x,x\""},
        {"output_folder_missing", {in, "-o", path("no/such/out.mp4")}, path("no/such/out.mp4") + ": cannot write"},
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
        EXPECT_EQ(r.code, 1);
        auto ls = lines(r.err);
        ASSERT_EQ(ls.size(), 1u) << r.err;
        EXPECT_EQ(ls[0].rfind("ostrel-stab: error: ", 0), 0u) << ls[0];
        EXPECT_NE(ls[0].find(row.says), std::string::npos) << ls[0];
        EXPECT_FALSE(tool_test::file_exists(out));
    }
    // Nothing but the inputs is left in the folder: no temporaries either.
    auto names = tool_test::list_dir(dir);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.csv", "in.mp4", "notes.mp4", "nounit.csv"}));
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

}  // namespace
