#include "ostrel_companion/run_files.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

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

// "a/./b/../c" -> "a/c", made absolute against the working folder.
std::string lexical(const std::string &path) {
    std::string abs = path;
    if (abs.empty() || abs[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd)) abs = std::string(cwd) + "/" + abs;
    }
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= abs.size()) {
        size_t j = abs.find('/', i);
        if (j == std::string::npos) j = abs.size();
        std::string p = abs.substr(i, j - i);
        if (p == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!p.empty() && p != ".") {
            parts.push_back(p);
        }
        i = j + 1;
    }
    std::string out;
    for (const std::string &p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

// The folder resolved through its links where it exists, then the name.
std::string normalised(const std::string &path) {
    std::string lex = lexical(path);
    size_t slash = lex.find_last_of('/');
    std::string dir = lex.substr(0, slash == 0 ? 1 : slash), base = lex.substr(slash + 1);
    if (char *real = realpath(dir.c_str(), nullptr)) {
        std::string r = real;
        std::free(real);
        return (r == "/" ? "" : r) + "/" + base;
    }
    return lex;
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
                throw UsageError(o.role + " " + named(o) + " is the same file as the " + x.first->role +
                                 " " + named(*x.first) + ": it would be overwritten while it is read");
        for (size_t j = 0; j < i; ++j) {
            if (out[i].second.char_device && out[j].second.char_device) continue;
            if (same(out[i].second, out[j].second))
                throw UsageError(o.role + " " + named(o) + " and " + out[j].first->role + " " +
                                 named(*out[j].first) + " name the same file: give each output its own path");
        }
    }
}

}  // namespace ostrel_companion
