#include "ostrel_companion/run_files.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

struct Identity {
    bool exists = false;
    bool char_device = false;
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // normalised path, or "<standard output>"
};

// Where a file that does not exist yet would be created: its links followed
// (an output that is a dangling link creates the link's target), then the
// folder resolved as the kernel resolves it, symbolic links first and ".."
// after them ("lnk/../a" is in the folder above lnk's target, not beside
// lnk), and the name. A folder that does not exist is kept as written (made
// absolute): nothing can be created there anyway.
std::string normalised(const std::string &path) {
    std::string p = follow_links(path);
    if (p.empty() || p[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) p = std::string(cwd) + "/" + p;
    }
    const size_t slash = p.find_last_of('/');
    const std::string dir = p.substr(0, slash == 0 ? 1 : slash), base = p.substr(slash + 1);
    if (char *real = realpath(dir.c_str(), nullptr)) {
        std::string r = real;
        std::free(real);
        return (r == "/" ? "" : r) + "/" + base;
    }
    return p;
}

Identity identify(const std::string &path) {
    Identity id;
    struct stat st;
    if (path == "-") {
        id.name = "<standard output>";
        if (fstat(STDOUT_FILENO, &st) != 0) return id;
    } else {
        id.name = normalised(path);
        if (stat(path.c_str(), &st) != 0) return id;
    }
    id.exists = true;
    id.char_device = S_ISCHR(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

bool same(const Identity &a, const Identity &b) {
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.name == b.name;
}

std::string named(const RunFile &f) { return f.path == "-" ? "standard output" : f.path; }

}  // namespace

bool same_file(const std::string &a, const std::string &b) { return same(identify(a), identify(b)); }

void check_run_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs) {
    std::vector<std::pair<const RunFile *, Identity>> in, out;
    for (const RunFile &f : inputs)
        if (!f.path.empty()) in.emplace_back(&f, identify(f.path));
    for (const RunFile &f : outputs)
        if (!f.path.empty()) out.emplace_back(&f, identify(f.path));
    for (size_t i = 0; i < out.size(); ++i) {
        const RunFile &o = *out[i].first;
        for (const auto &x : in)
            if (same(out[i].second, x.second))
                throw UsageError(o.role + " " + named(o) + " is the same file as the " + x.first->role + " " +
                                 named(*x.first) + ": it would be overwritten while it is read");
        for (size_t j = 0; j < i; ++j) {
            if (out[i].second.char_device && out[j].second.char_device) continue;
            if (same(out[i].second, out[j].second))
                throw UsageError(o.role + " " + named(o) + " and " + out[j].first->role + " " +
                                 named(*out[j].first) + " name the same file: give each output its own path");
        }
    }
}

}  // namespace ostrel_companion
