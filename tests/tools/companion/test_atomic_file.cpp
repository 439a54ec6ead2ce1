// AtomicFile: an output is resolved to the file its bytes end up in (links
// followed, the standard streams and devices written in place).
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;

namespace {

std::string real_path(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    std::string out = r ? r : p;
    std::free(r);
    return out;
}

void put(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

bool is_link_to(const std::string &path, const std::string &text) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n >= 0 && std::string(buf, static_cast<size_t>(n)) == text;
}

std::vector<std::string> sorted_names(const std::string &dir) {
    std::vector<std::string> names = tool_test::list_dir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string folder(const std::string &path) { return path.substr(0, path.find_last_of('/')); }

// An output that is a symbolic link is written through it: the bytes land in
// the file at the end of the chain (created when the chain dangles), the
// temporary sits in that file's folder, and every link stays a link.
TEST(AtomicFile, AnOutputThatIsALinkIsWrittenThroughToItsTarget) {
    struct Row {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // link, its text
        const char *old_target;  // written before the run, "" for none
        const char *output, *target;
    } rows[] = {
        {"link to a file in another folder", {{"out.csv", "sub/real.csv"}}, "sub/real.csv", "out.csv", "sub/real.csv"},
        {"text relative to the link's folder", {{"sub/in.csv", "../data.csv"}}, "data.csv", "sub/in.csv", "data.csv"},
        {"chain of two links", {{"a.csv", "b.csv"}, {"b.csv", "sub/c.csv"}}, "sub/c.csv", "a.csv", "sub/c.csv"},
        {"dangling link", {{"new.csv", "sub/fresh.csv"}}, "", "new.csv", "sub/fresh.csv"},
        {"absolute text", {{"abs.csv", "@/sub/abs-target.csv"}}, "sub/abs-target.csv", "abs.csv", "sub/abs-target.csv"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const tool_test::TempDir tmp;
        const std::string dir = tmp.path;
        ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
        if (*row.old_target) put(dir + "/" + row.old_target, "old\n");
        for (const auto &l : row.links) {
            const std::string text = l.second[0] == '@' ? dir + l.second.substr(1) : l.second;
            ASSERT_EQ(symlink(text.c_str(), (dir + "/" + l.first).c_str()), 0);
        }
        const auto names_before = sorted_names(dir), sub_before = sorted_names(dir + "/sub");
        {
            oc::AtomicFile f(dir + "/" + row.output);
            EXPECT_FALSE(f.in_place());
            EXPECT_EQ(real_path(folder(f.temp_path())), real_path(folder(dir + "/" + row.target)));
            put(f.temp_path(), "new\n");
            f.commit();
        }
        EXPECT_EQ(tool_test::slurp(dir + "/" + row.target), "new\n");
        for (const auto &l : row.links)
            EXPECT_TRUE(is_link_to(dir + "/" + l.first, l.second[0] == '@' ? dir + l.second.substr(1) : l.second))
                << l.first << " is no longer the link it was";
        // Nothing else: no temporary left, and no file beside the link.
        EXPECT_EQ(sorted_names(dir), names_before);
        auto sub = sub_before;
        if (!*row.old_target) sub.push_back("fresh.csv");
        std::sort(sub.begin(), sub.end());
        EXPECT_EQ(sorted_names(dir + "/sub"), sub);
    }
}

// Standard output by any of its names is written in place, as "-" is, even
// where it is open on a regular file: a temporary renamed over /dev/stdout
// would replace the node itself. Nothing is committed here, so a wrong
// answer cannot harm the machine's /dev.
TEST(AtomicFile, StandardOutputByAnyNameAndDevicesAreWrittenInPlace) {
    const tool_test::TempDir tmp;
    const std::string dir = tmp.path;
    ASSERT_EQ(symlink("/proc/self/fd/1", (dir + "/so.mp4").c_str()), 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int capture = open((dir + "/capture.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(capture, 0);
    dup2(capture, STDOUT_FILENO);
    close(capture);
    struct Row {
        std::string output;
        int stream;
    } rows[] = {{"-", 1}, {"/dev/stdout", 1}, {"/proc/self/fd/1", 1}, {dir + "/so.mp4", 1},
                {dir + "/capture.txt", 1}, {"/dev/null", -1}};
    std::vector<std::string> failures;
    for (const Row &row : rows) {
        oc::AtomicFile f(row.output);
        if (!f.in_place() || f.stream_fd() != row.stream || f.temp_path() != row.output)
            failures.push_back(row.output);
    }
    dup2(saved, STDOUT_FILENO);
    close(saved);
    EXPECT_TRUE(failures.empty()) << "not written in place: " << ::testing::PrintToString(failures);
    EXPECT_EQ(sorted_names(dir), (std::vector<std::string>{"capture.txt", "so.mp4"}));
}

}  // namespace
