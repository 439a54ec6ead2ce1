// AtomicFile: an output is resolved to the file its bytes end up in (links
// followed, the standard streams and devices written in place), a replaced
// file keeps its mode and owner, and the bytes and the rename are on the disk
// when commit() returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;

namespace {

// The syncs and renames of this process, in order, while a test records.
struct Event {
    std::string call, path, to;
};
std::vector<Event> *g_events = nullptr;

std::string real_path(const std::string &p) {
    char *r = realpath(p.c_str(), nullptr);
    std::string out = r ? r : p;
    std::free(r);
    return out;
}

std::string fd_path(int fd) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

template <class F>
F real_function(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// These stand in for the C library's own in the companion library, which is
// linked into this test statically: each records the call, then makes it.
extern "C" int fsync(int fd) {
    static const auto real = real_function<int (*)(int)>("fsync");
    if (g_events) g_events->push_back({"fsync", fd_path(fd), ""});
    return real(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto real = real_function<int (*)(int)>("fdatasync");
    if (g_events) g_events->push_back({"fsync", fd_path(fd), ""});
    return real(fd);
}

extern "C" int rename(const char *from, const char *to) noexcept {
    static const auto real = real_function<int (*)(const char *, const char *)>("rename");
    const std::string was = real_path(from);
    const int rc = real(from, to);
    if (g_events && rc == 0) g_events->push_back({"rename", was, real_path(to)});
    return rc;
}

namespace {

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
        {"link to a file in another folder",
         {{"out.csv", "sub/real.csv"}},
         "sub/real.csv",
         "out.csv",
         "sub/real.csv"},
        {"text relative to the link's folder",
         {{"sub/in.csv", "../data.csv"}},
         "data.csv",
         "sub/in.csv",
         "data.csv"},
        {"chain of two links",
         {{"a.csv", "b.csv"}, {"b.csv", "sub/c.csv"}},
         "sub/c.csv",
         "a.csv",
         "sub/c.csv"},
        {"dangling link", {{"new.csv", "sub/fresh.csv"}}, "", "new.csv", "sub/fresh.csv"},
        {"absolute text",
         {{"abs.csv", "@/sub/abs-target.csv"}},
         "sub/abs-target.csv",
         "abs.csv",
         "sub/abs-target.csv"},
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
            EXPECT_TRUE(
                is_link_to(dir + "/" + l.first, l.second[0] == '@' ? dir + l.second.substr(1) : l.second))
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
    } rows[] = {{"-", 1},
                {"/dev/stdout", 1},
                {"/proc/self/fd/1", 1},
                {dir + "/so.mp4", 1},
                {dir + "/capture.txt", 1},
                {"/dev/null", -1}};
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

mode_t mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A replaced file keeps its permission bits (a private file stays private,
// also while its replacement is written) and, where the process may set
// them, its owner and group; a new file gets the usual mode.
TEST(AtomicFile, AReplacedFileKeepsItsModeAndOwner) {
    const tool_test::TempDir tmp;
    const std::string path = tmp.path + "/out.csv";
    const bool root = geteuid() == 0;
    for (mode_t mode : {0600, 0640, 0444, 0750}) {
        SCOPED_TRACE(mode);
        put(path, "old\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        if (root) {
            ASSERT_EQ(chown(path.c_str(), 4321, 4322), 0);
        }
        {
            oc::AtomicFile f(path);
            put(f.temp_path(), "new\n");
            EXPECT_EQ(mode_of(f.temp_path()) & 077 & ~mode, 0u)
                << "the replacement is open to more than the old file";
            f.commit();
        }
        EXPECT_EQ(tool_test::slurp(path), "new\n");
        EXPECT_EQ(mode_of(path), mode);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        if (root) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    const mode_t mask = umask(022);
    umask(mask);
    {
        oc::AtomicFile f(path);
        put(f.temp_path(), "new\n");
        f.commit();
    }
    EXPECT_EQ(mode_of(path), 0666 & ~mask);
}

// Each temporary is synced before it is renamed over its destination, and
// each destination's folder after the rename: a power loss never leaves the
// final name on a short or empty file.
TEST(AtomicFile, TheBytesAndTheRenameAreOnTheDiskWhenCommitReturns) {
    const tool_test::TempDir tmp;
    const std::string dir = real_path(tmp.path);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
    put(dir + "/a.csv", "old\n");
    std::vector<Event> events;
    {
        oc::AtomicFile a(dir + "/a.csv"), b(dir + "/sub/b.csv");
        put(a.temp_path(), "new a\n");
        put(b.temp_path(), "new b\n");
        const std::string temps[] = {real_path(a.temp_path()), real_path(b.temp_path())};
        g_events = &events;
        oc::commit_all({&a, &b});
        g_events = nullptr;
        const std::string dests[] = {dir + "/a.csv", dir + "/sub/b.csv"};
        auto find = [&](const std::function<bool(const Event &)> &match) {
            return std::find_if(events.begin(), events.end(), match) - events.begin();
        };
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(dests[i]);
            const auto synced = find([&](const Event &e) { return e.call == "fsync" && e.path == temps[i]; });
            const auto renamed = find(
                [&](const Event &e) { return e.call == "rename" && e.path == temps[i] && e.to == dests[i]; });
            const auto folder_synced = find([&](const Event &e) {
                return e.call == "fsync" && e.path == folder(dests[i]) &&
                       &e - events.data() > static_cast<std::ptrdiff_t>(renamed);
            });
            const auto n = static_cast<std::ptrdiff_t>(events.size());
            EXPECT_LT(synced, n) << "the temporary was never synced";
            EXPECT_LT(renamed, n) << "no rename onto the destination";
            EXPECT_LT(synced, renamed) << "synced only after the rename";
            EXPECT_LT(folder_synced, n) << "the folder was not synced after the rename";
        }
    }
    EXPECT_EQ(tool_test::slurp(dir + "/a.csv"), "new a\n");
    EXPECT_EQ(tool_test::slurp(dir + "/sub/b.csv"), "new b\n");
}

}  // namespace
