// The files of one run checked against each other: two names are one file
// when the kernel would take them to one, links and ".." as it resolves
// them, also for files that do not exist yet.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/error.h"
#include "ostrel_companion/run_files.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;

namespace {

TEST(RunFiles, NamesThatMeetThroughLinksAndDotDotAreOneFile) {
    const tool_test::TempDir tmp;
    const std::string d = tmp.path + "/";
    // lnk is d1/sub; ".." after it is d1, not the folder lnk sits in.
    ASSERT_EQ(mkdir((d + "d1").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((d + "d1/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d1/sub", (d + "lnk").c_str()), 0);
    ASSERT_EQ(symlink("d1/t.csv", (d + "dangling.csv").c_str()), 0);
    { std::ofstream(d + "d1/e.csv") << "x\n"; }
    struct Row {
        std::string a, b;
        bool same;
    } rows[] = {
        {d + "lnk/../a.mp4", d + "d1/a.mp4", true},
        {d + "lnk/../a.mp4", d + "a.mp4", false},
        {d + "lnk/x.mp4", d + "d1/sub/x.mp4", true},
        {d + "d1/sub/../a.mp4", d + "d1/a.mp4", true},
        {d + "d1/./a.mp4", d + "d1/a.mp4", true},
        // A dangling link creates its target: the two names write one file.
        {d + "dangling.csv", d + "d1/t.csv", true},
        {d + "dangling.csv", d + "t.csv", false},
        {d + "lnk/../e.csv", d + "d1/e.csv", true},
        {"-", "/dev/stdout", true},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(oc::same_file(row.a, row.b), row.same) << row.a << " against " << row.b;
        EXPECT_EQ(oc::same_file(row.b, row.a), row.same) << row.b << " against " << row.a;
    }
    // As a run's outputs: refused before anything is written.
    try {
        oc::check_run_files({}, {{d + "lnk/../a.mp4", "-o"}, {d + "d1/a.mp4", "--csv"}});
        ADD_FAILURE() << "two outputs on one file were let through";
    } catch (const oc::UsageError &e) {
        EXPECT_NE(std::string(e.what()).find("name the same file"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(oc::check_run_files({}, {{d + "lnk/../a.mp4", "-o"}, {d + "a.mp4", "--csv"}}));
}

}  // namespace
