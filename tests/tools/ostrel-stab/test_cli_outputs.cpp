// The files ostrel-stab writes, as a user finds them: an output that is a
// link is written through it, a replaced file keeps its mode, and two names
// of one file are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "cli_fixture.h"
#include "tool_test_util.h"

using tool_test::RunResult;

namespace {

// Every file of a folder with its bytes and mode, links by their text, and
// the same for each folder in it.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> files;
    for (const std::string &name : tool_test::list_dir(dir)) {
        const std::string p = dir + "/" + name;
        struct stat st;
        lstat(p.c_str(), &st);
        char text[4096];
        if (S_ISLNK(st.st_mode)) {
            const ssize_t n = readlink(p.c_str(), text, sizeof text);
            files[name] = "link to " + std::string(text, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        } else if (S_ISDIR(st.st_mode)) {
            for (const auto &f : snapshot(p)) files[name + "/" + f.first] = f.second;
        } else {
            files[name] = std::to_string(st.st_mode & 07777) + " " + tool_test::slurp(p);
        }
    }
    return files;
}

size_t temporaries(const std::string &dir) {
    size_t n = 0;
    for (const auto &f : snapshot(dir)) n += f.first.find(".tmp-") != std::string::npos;
    return n;
}

using CliOutputs = CliTest;

// The case first: a link to the process's own standard output,
// which the shell sent to a file. Then links to regular files, one of them
// dangling: each output lands at the end of its link, the links stay.
TEST_F(CliOutputs, AnOutputThatIsALinkIsWrittenThroughIt) {
    ASSERT_EQ(symlink("/proc/self/fd/1", path("so.mp4").c_str()), 0);
    tool_test::ChildSetup to_file;
    to_file.stdout_path = path("cap.mp4");
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("so.mp4"), "-q"}, to_file);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tool_test::read_all(path("cap.mp4")).size(), 6u) << "the video did not reach standard output";
    struct stat st;
    EXPECT_TRUE(lstat(path("so.mp4").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link was replaced";

    ASSERT_EQ(mkdir(path("keep").c_str(), 0755), 0);
    std::ofstream(path("keep/video.mp4")) << "old video\n";
    ASSERT_EQ(symlink("keep/video.mp4", path("video-link.mp4").c_str()), 0);
    ASSERT_EQ(symlink("keep/frames.csv", path("csv-link.csv").c_str()), 0);  // dangling
    r = stab({"stabilize", path("in.mp4"), "-o", path("video-link.mp4"), "--csv", path("csv-link.csv"), "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tool_test::read_all(path("keep/video.mp4")).size(), 6u);
    EXPECT_EQ(tool_test::slurp(path("keep/frames.csv")).rfind("frame,t_us,", 0), 0u);
    const auto files = snapshot(dir());
    EXPECT_EQ(files.at("video-link.mp4"), "link to keep/video.mp4");
    EXPECT_EQ(files.at("csv-link.csv"), "link to keep/frames.csv");
    EXPECT_EQ(temporaries(dir()), 0u);
}

// ln -s d1/sub lnk: lnk/../a.mp4 is d1/a.mp4, which the CSV would
// overwrite. Refused, before anything is read or written.
TEST_F(CliOutputs, TwoOutputsThatMeetThroughALinkAndDotDotAreRefused) {
    ASSERT_EQ(mkdir(path("d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(path("d1/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d1/sub", path("lnk").c_str()), 0);
    const auto before = snapshot(dir());
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("lnk/../a.mp4"), "--csv", path("d1/a.mp4"), "-q"});
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("name the same file"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(dir()), before);
}

// A private file stays private when a run replaces it.
TEST_F(CliOutputs, AReplacedOutputKeepsItsMode) {
    std::ofstream(path("out.mp4")) << "old video\n";
    std::ofstream(path("frames.csv")) << "old csv\n";
    ASSERT_EQ(chmod(path("out.mp4").c_str(), 0600), 0);
    ASSERT_EQ(chmod(path("frames.csv").c_str(), 0640), 0);
    RunResult r = stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--csv", path("frames.csv"), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 6u);
    struct stat st;
    ASSERT_EQ(stat(path("out.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path("frames.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
