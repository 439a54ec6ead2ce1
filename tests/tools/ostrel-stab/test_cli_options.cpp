// What the command line asks for, said plainly: options that do nothing
// alone and margins too large for the frame are usage errors (exit 2), the
// gyro log's length limit is in --help, an input's name is a file path, and
// a Y4M output is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli_fixture.h"
#include "tool_test_util.h"

using tool_test::RunResult;

namespace {

using CliOptions = CliTest;

std::vector<std::string> sorted_names(const std::string &dir) {
    std::vector<std::string> names = tool_test::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// Each of these shapes the gyro road alone: without --gyro it would be
// ignored without a word.
TEST_F(CliOptions, GyroOptionsWithoutAGyroLogAreUsageErrors) {
    std::ofstream(path("cal.json")) << R"({"axes":"y,-x","offset_ms":0,"hfov_deg":60})";
    const std::vector<std::vector<std::string>> rows = {{"--calibration", path("cal.json")},
                                                        {"--hfov", "60"},
                                                        {"--gyro-axes", "x,y"},
                                                        {"--gyro-offset-ms", "5"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row[0]);
        std::vector<std::string> args = {"stabilize", path("in.mp4"), "-o", path("out.mp4"), "-q"};
        args.insert(args.end(), row.begin(), row.end());
        RunResult r = stab(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find(row[0] + " requires --gyro"), std::string::npos) << r.err;
        EXPECT_FALSE(tool_test::file_exists(path("out.mp4")));
    }
}

// Margins that leave too little of the frame are a value of the command
// line out of range, as the README's table says: exit 2, naming the option.
TEST_F(CliOptions, MarginsTooLargeForTheFrameAreUsageErrors) {
    std::ofstream(path("gyro.csv")) << "time_ms,x,y,z\n0,0,0,0\n1000,0,0,0\n";
    std::ofstream(path("frames.txt")) << "frame_time_ms\n0\n33\n66\n";
    struct Row {
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {{"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin-px", "60,8"},
         "--margin-px 60,8: margins 60,8 per side leave 8x80 of a 128x96 frame"},
        {{"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin", "45"},
         "--margin 45: margins 57,43 per side leave 14x10 of a 128x96 frame"},
        {{"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--margin-px", "40000,8"},
         "--margin-px 40000,8: "},
        {{"replay", "--gyro", path("gyro.csv"), "--frames", path("frames.txt"), "--size", "64x64",
          "--margin-px", "30,30", "-o", path("out.csv")},
         "--margin-px 30,30: margins 30,30 per side leave 4x4 of a 64x64 frame"},
    };
    const auto before = sorted_names(dir());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.says);
        std::vector<std::string> args = row.args;
        args.push_back("-q");
        RunResult r = stab(args);
        EXPECT_EQ(r.code, 2);
        EXPECT_NE(r.err.find("ostrel-stab: error: " + row.says), std::string::npos) << r.err;
        EXPECT_EQ(sorted_names(dir()), before);
    }
}

// The gyro road keeps 32-bit microsecond times: a longer log is refused,
// and --help says so where the log is given.
TEST_F(CliOptions, HelpStatesHowLongAGyroLogMayBe) {
    for (const char *command : {"stabilize", "replay"}) {
        SCOPED_TRACE(command);
        RunResult r = stab({command, "--help"});
        EXPECT_EQ(r.code, 0);
        EXPECT_NE(r.out.find("at most 71 minutes"), std::string::npos) << r.out;
    }
}

// A name like a time stamp, given as it is in its own folder.
TEST_F(CliOptions, AnInputNamedWithAColonIsAFile) {
    ASSERT_EQ(rename(path("in.mp4").c_str(), path("20240101-12:30.mp4").c_str()), 0);
    tool_test::ChildSetup here;
    here.cwd = dir();
    RunResult r = stab({"stabilize", "20240101-12:30.mp4", "-o", "out.mp4", "-q"}, here);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 6u);
}

TEST_F(CliOptions, AY4mOutputIsWritten) {
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("out.y4m"), "--margin-px", "16,16"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("writing uncompressed YUV 4:2:0"), std::string::npos) << r.err;
    EXPECT_EQ(tool_test::slurp(path("out.y4m")).rfind("YUV4MPEG2 W96 H64 ", 0), 0u);
    EXPECT_EQ(tool_test::read_all(path("out.y4m")).size(), 6u);
}

}  // namespace
