// The files ostrel-stab writes, as a user finds them: an output that is a
// link is written through it, a replaced file keeps its mode, two names of
// one file are refused, a report that cannot be written fails the run, and
// every signal that ends a run takes its temporaries with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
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
    r = stab(
        {"stabilize", path("in.mp4"), "-o", path("video-link.mp4"), "--csv", path("csv-link.csv"), "-q"});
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
    RunResult r =
        stab({"stabilize", path("in.mp4"), "-o", path("lnk/../a.mp4"), "--csv", path("d1/a.mp4"), "-q"});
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
    RunResult r =
        stab({"stabilize", path("in.mp4"), "-o", path("out.mp4"), "--csv", path("frames.csv"), "-q"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(tool_test::read_all(path("out.mp4")).size(), 6u);
    struct stat st;
    ASSERT_EQ(stat(path("out.mp4").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(path("frames.csv").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A report on standard output that cannot be written (a full disk) fails the
// run with one line saying so, and the CSV beside it is not written either;
// so does --help.
TEST_F(CliOutputs, AReportToAFullDiskFailsTheRun) {
    tool_test::ChildSetup full;
    full.stdout_path = "/dev/full";
    const std::string says = "ostrel-stab: error: standard output: cannot write: No space left on device\n";
    RunResult r = stab({"evaluate", path("in.mp4"), "--csv", path("eval.csv"), "-q"}, full);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, says);
    EXPECT_FALSE(tool_test::file_exists(path("eval.csv")));
    r = stab({"stabilize", "--help"}, full);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, says);
    // The same run with room for the report writes both.
    r = stab({"evaluate", path("in.mp4"), "--csv", path("eval.csv"), "-q"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("residual shake"), std::string::npos) << r.out;
    EXPECT_TRUE(tool_test::file_exists(path("eval.csv")));
}

// Every signal that ends a run, from the user (QUIT), from other programs
// (USR1, USR2, a real-time signal) or from the run's own limits (ALRM,
// XCPU, VTALRM, PROF), removes the temporaries and ends the run by that
// signal.
TEST_F(CliOutputs, EverySignalThatEndsARunRemovesItsTemporaries) {
    for (int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU, SIGVTALRM, SIGPROF, SIGHUP, SIGRTMIN + 1}) {
        SCOPED_TRACE(strsignal(sig));
        // A folder of its own for each run. The CSV goes to a FIFO nobody
        // reads: the run waits in opening it, with the video's temporary
        // already there.
        const std::string run = path("run-" + std::to_string(sig));
        ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
        const std::string fifo = run + "/frames.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        const int pid =
            tool_test::spawn(OSTREL_STAB_EXE,
                             {"stabilize", path("in.mp4"), "-o", run + "/out.mp4", "--csv", fifo}, run);
        for (int i = 0; i < 1000 && temporaries(run) == 0; ++i) usleep(10000);
        if (temporaries(run) != 1) {
            kill(pid, SIGKILL);
            tool_test::wait_for(pid);
            ADD_FAILURE() << "no temporary appeared";
            continue;
        }
        kill(pid, sig);
        EXPECT_EQ(tool_test::wait_for(pid), 128 + sig);
        EXPECT_EQ(temporaries(run), 0u);
        EXPECT_FALSE(tool_test::file_exists(run + "/out.mp4"));
    }
}

// `ulimit -f`: the write past the limit ends the run by SIGXFSZ; the old
// outputs are kept and no temporary is left.
TEST_F(CliOutputs, AFileSizeLimitEndsTheRunAndKeepsTheOldOutputs) {
    tool_test::write_clip(path("long.mp4"), 128, 96, std::vector<int>(90, 0), std::vector<int>(90, 0));
    std::ofstream(path("out.mp4")) << "old video\n";
    std::ofstream(path("frames.csv")) << "old csv\n";
    const auto before = snapshot(dir());
    tool_test::ChildSetup limited;
    limited.file_size_limit = 2048;
    limited.file_size_signal = true;
    RunResult r =
        stab({"stabilize", path("long.mp4"), "-o", path("out.mp4"), "--csv", path("frames.csv"), "-q"},
             limited);
    EXPECT_EQ(r.code, 128 + SIGXFSZ) << r.err;
    EXPECT_EQ(snapshot(dir()), before);
}

}  // namespace
