// What the command line asks for, said plainly: an input's name is a file
// path, and a Y4M output is written.
#include <gtest/gtest.h>


#include "cli_fixture.h"
#include "tool_test_util.h"

using tool_test::RunResult;

namespace {

using CliOptions = CliTest;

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
