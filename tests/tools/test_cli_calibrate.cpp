// ostrel-stab calibrate, and the gyro calibration of stabilize and replay,
// end to end: a clip that moves along the demo's camera path, with a gyro log
// of the same motion on other axes, shifted in time, through another lens.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "ostrel_analysis/evaluate.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_demo/motion.h"
#include "ostrel_pipeline.h"
#include "shared_data.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;
namespace od = ostrel_demo;
using tool_test::RunResult;

namespace {

const std::string kExe = OSTREL_STAB_EXE;
constexpr int kW = 320, kH = 240, kFrames = 150;

RunResult stab(const std::vector<std::string> &args) { return tool_test::run(kExe, args); }

// The device's axes: the picture's horizontal turn on -x, vertical on +y
// (the phone recording's map), the gyro clock 20 ms behind the frames, a
// 73-degree lens.
struct Device {
    std::string axes = "-x,y";
    double offset_ms = -20;
    double hfov_deg = 73;
};

void write_gyro(const std::string &path, const od::CameraPath &cam, const Device &d, uint64_t seed) {
    od::GyroSettings gs;
    gs.seed = seed;
    const double f = ostrel_calib_px_per_rad_from_hfov(d.hfov_deg, kW);
    const oc::AxisMap m = oc::parse_axis_map(d.axes);
    std::ofstream out(path);
    out << "time_us,x,y,z\n";
    for (od::GyroRow r : od::make_gyro_log(cam, f, gs)) {
        const double h = r.rate[1], v = -r.rate[0], z = r.rate[2];
        double rate[3];
        rate[m.axis[0]] = m.sign[0] * h;
        rate[m.axis[1]] = m.sign[1] * v;
        rate[3 - m.axis[0] - m.axis[1]] = z;
        out << r.t_us + std::llround(d.offset_ms * 1000) << "," << rate[0] << "," << rate[1] << "," << rate[2]
            << "\n";
    }
}

od::CameraPath path_of(uint64_t seed) {
    od::MotionSettings ms;
    ms.width = kW;
    ms.height = kH;
    ms.frames = kFrames;
    ms.seed = seed;
    return od::make_camera_path(ms);
}

class CliCalibrate : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tool_test::TempDir;
        const od::CameraPath cam = path_of(1);
        tool_test::write_clip(file("clip.mp4"), kW, kH, cam.cam_x, cam.cam_y);
        write_gyro(file("gyro.csv"), cam, Device(), 1);
        // A log of another recording of the same device.
        write_gyro(file("other.csv"), path_of(5), Device(), 5);
        // Logs of this recording just past the offset search's +-500 ms.
        Device late, early;
        late.offset_ms = 512;
        early.offset_ms = -512;
        write_gyro(file("late-512ms.csv"), cam, late, 1);
        write_gyro(file("early-512ms.csv"), cam, early, 1);
        std::ofstream times(file("frames.txt"));
        times << "t_us\n";
        for (size_t k = 0; k < cam.frames(); ++k) times << cam.frame_time_us(k) << "\n";
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string file(const std::string &name) { return dir_->path + "/" + name; }
    static tool_test::TempDir *dir_;
};
tool_test::TempDir *CliCalibrate::dir_ = nullptr;

nlohmann::json read_json(const std::string &path) {
    std::ifstream in(path);
    return nlohmann::json::parse(in);
}

// Residual shake by phase correlation, as `evaluate` grades: x plus y.
double shake(const std::string &video) {
    const ostrel_analysis::VideoStats s = ostrel_analysis::evaluate_video(video);
    return s.shake_x + s.shake_y;
}

TEST_F(CliCalibrate, FindsTheDeviceAndWritesItsFile) {
    RunResult r =
        stab({"calibrate", file("clip.mp4"), "--gyro", file("gyro.csv"), "-o", file("cal.json"), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("axes -x,y"), std::string::npos) << r.out;
    const nlohmann::json j = read_json(file("cal.json"));
    EXPECT_EQ(j["axes"], "-x,y");
    EXPECT_NEAR(j["offset_ms"].get<double>(), -20, 2);
    EXPECT_NEAR(j["hfov_deg"].get<double>(), 73, 0.03 * 73);
    for (const char *key : {"px_per_rad", "correlation"}) {
        ASSERT_TRUE(j[key].is_array() && j[key].size() == 2) << key;
    }
    EXPECT_GT(j["correlation"][0].get<double>(), 0.9);
    EXPECT_GT(j["frames_used"].get<int>(), 100);
    EXPECT_GE(j["residual_px"].get<double>(), 0);
    // evaluate reports the fit by its own measure of the motion.
    r = stab({"evaluate", file("clip.mp4"), "--gyro", file("gyro.csv"), "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("axes -x,y"), std::string::npos) << r.out;
    r = stab({"evaluate", file("clip.mp4"), "--gyro", file("other.csv"), "-q"});
    EXPECT_EQ(r.code, 4) << r.err;
    EXPECT_NE(r.err.find("does not fit"), std::string::npos) << r.err;
}

TEST_F(CliCalibrate, StabilizeCalibratesByItselfAndGivenValuesWin) {
    const double in = shake(file("clip.mp4"));
    // Nothing given: a first pass finds the device, then the gyro path runs.
    RunResult r = stab({"stabilize", file("clip.mp4"), "-o", file("auto.mp4"), "--gyro", file("gyro.csv"),
                        "--margin-px", "24,24"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("gyro calibration: axes -x,y"), std::string::npos) << r.err;
    const double fitted = shake(file("auto.mp4"));
    // The frame-to-frame motion keeps the demo's slow pan, which both paths
    // follow: about 0.6 of the input is what the device's true values give.
    EXPECT_LT(fitted, 0.75 * in) << in << " -> " << fitted;
    r = stab({"stabilize", file("clip.mp4"), "-o", file("hand.mp4"), "--gyro", file("gyro.csv"),
              "--gyro-axes=-x,y", "--gyro-offset-ms", "-20", "--hfov", "73", "--margin-px", "24,24", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_LT(fitted, 1.1 * shake(file("hand.mp4")));
    // The default axes, forced, are the wrong ones for this device: worse
    // than the fit (the shake the issue saw grow).
    r = stab({"stabilize", file("clip.mp4"), "-o", file("forced.mp4"), "--gyro", file("gyro.csv"),
              "--gyro-axes", "y,-x", "--margin-px", "24,24", "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("gyro calibration"), std::string::npos) << r.err;
    EXPECT_GT(shake(file("forced.mp4")), fitted);
    // The file of calibrate serves the run, and replay, without a first pass.
    ASSERT_EQ(
        stab({"calibrate", file("clip.mp4"), "--gyro", file("gyro.csv"), "-o", file("dev.json"), "-q"}).code,
        0);
    r = stab({"stabilize", file("clip.mp4"), "-o", file("file.mp4"), "--gyro", file("gyro.csv"),
              "--calibration", file("dev.json"), "--margin-px", "24,24"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err.find("first pass"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("axes -x,y"), std::string::npos) << r.err;
    EXPECT_LT(shake(file("file.mp4")), 0.75 * in);
    // A given axis map wins over the file's.
    r = stab({"replay", "--gyro", file("gyro.csv"), "--frames", file("frames.txt"), "--calibration",
              file("dev.json"), "--gyro-axes", "x,y", "--csv", file("replay.csv")});
    EXPECT_NE(r.err.find("axes x,y"), std::string::npos) << r.err;
    // --hfov sets the gain alone: the phone recording's 1.27 rad lens takes
    // tan(26.5 deg) / tan(36.4 deg) = 0.677 of the EIS's 53-degree gain.
    r = stab({"replay", "--gyro", file("gyro.csv"), "--frames", file("frames.txt"), "--gyro-axes=-x,y",
              "--hfov", "72.77", "--csv", file("replay.csv")});
    EXPECT_NE(r.err.find("gyro angles scaled by 0.677 / 0.677"), std::string::npos) << r.err;
}

TEST_F(CliCalibrate, BadLogsAreSaidPlainlyAndWriteNothingThatLooksComplete) {
    {
        std::ofstream one(file("one.csv"));
        one << "time_us,x,y,z\n1000,0.1,0.2,0.3\n";
        std::ofstream late(file("late.csv"));
        late << "time_us,x,y,z\n";
        for (int i = 0; i < 400; ++i) late << 60000000 + i * 5000 << ",0.1,0.0,0.0\n";
    }
    // A log of another recording leaves the image alone to stabilise (and
    // says so by the exit status); one that covers no frame at all is an
    // error of the run, as without calibration.
    struct Row {
        const char *name, *log, *says;
        int stabilize_code;
    } rows[] = {
        {"a log of another recording", "other.csv", "does not explain", 4},
        {"a single sample", "one.csv", "does not overlap", 1},
        {"a log a minute after the video", "late.csv", "does not overlap", 1},
        // The best fit lies on the search's edge, 12 ms from the truth and
        // good by every other measure: the edge alone makes it a poor fit.
        {"a log 512 ms behind the frames", "late-512ms.csv", "no clear axis map or time offset", 4},
        {"a log 512 ms ahead of the frames", "early-512ms.csv", "no clear axis map or time offset", 4},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = file(std::string("bad-") + row.log + ".json");
        RunResult r = stab({"calibrate", file("clip.mp4"), "--gyro", file(row.log), "-o", out, "-q"});
        EXPECT_EQ(r.code, 4) << r.err;
        EXPECT_NE(r.err.find(row.says), std::string::npos) << r.err;
        EXPECT_FALSE(tool_test::file_exists(out));
        const std::string video = file(std::string("bad-") + row.log + ".mp4");
        r = stab({"stabilize", file("clip.mp4"), "-o", video, "--gyro", file(row.log), "-q"});
        EXPECT_EQ(r.code, row.stabilize_code) << r.err;
        if (row.stabilize_code == 4) {
            EXPECT_NE(r.err.find("does not fit"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("from the image alone"), std::string::npos) << r.err;
            EXPECT_EQ(tool_test::read_all(video).size(), static_cast<size_t>(kFrames));
        } else {
            // The run fails on its log, and says so, never that it went on
            // without it.
            EXPECT_NE(r.err.find("covers none of the"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("from the image alone"), std::string::npos) << r.err;
            EXPECT_FALSE(tool_test::file_exists(video));
        }
        // Asking for the gyro path by name needs the mapping given.
        r = stab({"stabilize", file("clip.mp4"), "-o", file("eis.mp4"), "--gyro", file(row.log), "--mode",
                  "eis", "-q"});
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_FALSE(tool_test::file_exists(file("eis.mp4")));
    }
    // A calibration file whose values no option would take: a usage error
    // naming the file and the key, as the option's own check is, before
    // anything is written (an offset of 1e300 ms once ran to exit 0 with no
    // gyro sample on any frame).
    struct Bad {
        const char *text, *says;
    } bad[] = {
        {"{\"axes\": \"-x,q\", \"offset_ms\": 1, \"hfov_deg\": 60}", "\"axes\" \"-x,q\""},
        {"{\"axes\":\"y,-x\",\"offset_ms\":1e300,\"hfov_deg\":52.5}", "\"offset_ms\" 1e+300 is outside"},
        {"{\"axes\":\"y,-x\",\"offset_ms\":0,\"hfov_deg\":1e-300}", "\"hfov_deg\" 1e-300 is outside"},
        {"{\"axes\":\"y,-x\",\"offset_ms\":0,\"hfov_deg\":60,\"frame_width\":1e300}",
         "\"frame_width\" 1e+300 is outside"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        std::ofstream(file("bad.json")) << b.text;
        for (const char *cmd : {"stabilize", "replay"}) {
            RunResult r = std::string(cmd) == "stabilize"
                              ? stab({"stabilize", file("clip.mp4"), "-o", file("x.mp4"), "--gyro",
                                      file("gyro.csv"), "--calibration", file("bad.json"), "-q"})
                              : stab({"replay", "--gyro", file("gyro.csv"), "--frames", file("frames.txt"),
                                      "--calibration", file("bad.json"), "--csv", file("x.csv"), "-q"});
            EXPECT_EQ(r.code, 2) << cmd << ": " << r.err;
            EXPECT_NE(r.err.find("error: " + file("bad.json") + ": " + b.says), std::string::npos) << r.err;
        }
        EXPECT_FALSE(tool_test::file_exists(file("x.mp4")));
        EXPECT_FALSE(tool_test::file_exists(file("x.csv")));
    }
}

// -o - puts the calibration on standard output, alone (the findings go to
// standard error), for a pipe to read; a standard output that cannot take
// the findings fails the run, and no calibration file is written then.
TEST_F(CliCalibrate, TheCalibrationGoesToStandardOutputAndAFullOneFailsTheRun) {
    const tool_test::TempDir here;
    tool_test::ChildSetup in_here;
    in_here.cwd = here.path;
    RunResult r =
        tool_test::run(kExe, {"calibrate", file("clip.mp4"), "--gyro", file("gyro.csv"), "-o", "-", "-q"},
                       in_here);
    ASSERT_EQ(r.code, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["axes"], "-x,y");
    EXPECT_NE(r.err.find("axes -x,y"), std::string::npos) << r.err;
    EXPECT_TRUE(tool_test::list_dir(here.path).empty()) << "a file was written in the working folder";

    tool_test::ChildSetup full;
    full.stdout_path = "/dev/full";
    for (const std::vector<std::string> &output : {std::vector<std::string>{}, {"-o", file("full.json")}}) {
        std::vector<std::string> args = {"calibrate", file("clip.mp4"), "--gyro", file("gyro.csv"), "-q"};
        args.insert(args.end(), output.begin(), output.end());
        r = tool_test::run(kExe, args, full);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, "ostrel-stab: error: standard output: cannot write: No space left on device\n");
    }
    EXPECT_FALSE(tool_test::file_exists(file("full.json")));
}

}  // namespace
