#include "ostrel_companion/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

// Process-wide state: the temporaries the signal handler removes, and the
// handler itself (remove_temp_files_on_signals, once at start-up). Files are
// created, committed and dropped from one thread at a time (the table has no
// lock); the handler may run at any moment. A fixed table of fixed buffers:
// the handler may neither allocate nor walk a container that the interrupted
// code is changing. An entry's path is written before its flag is set and the
// flag cleared before the entry is reused, so the handler never reads a path
// half written. The tool writes a handful of files at a time; 16 is plenty.
constexpr int kSlots = 16;
constexpr size_t kMaxPath = 4096;
char g_temp_paths[kSlots][kMaxPath];
volatile sig_atomic_t g_temp_used[kSlots];

// The signals whose default action ends the process and that come from
// outside it or from its limits (ulimit -f gives SIGXFSZ, -t SIGXCPU); the
// real-time signals, which end it too, are added in for_each_cleanup_signal.
const int kCleanupSignals[] = {
    SIGHUP,    SIGINT,  SIGQUIT, SIGUSR1, SIGUSR2,   SIGPIPE,
    SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};

template <class F>
void for_each_cleanup_signal(F f) {
    for (int sig : kCleanupSignals) f(sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

int take_slot(const std::string &path) {
    if (path.size() >= kMaxPath) throw Error(file_message(path, "path too long"));
    for (int i = 0; i < kSlots; ++i) {
        if (g_temp_used[i]) continue;
        std::memcpy(g_temp_paths[i], path.c_str(), path.size() + 1);
        g_temp_used[i] = 1;
        return i;
    }
    throw Error(file_message(path, "too many output files open at once"));
}

void release_slot(int *slot) {
    if (*slot >= 0) g_temp_used[*slot] = 0;
    *slot = -1;
}

extern "C" void remove_temps_and_reraise(int sig) {
    const int saved = errno;
    for (int i = 0; i < kSlots; ++i)
        if (g_temp_used[i]) unlink(g_temp_paths[i]);
    errno = saved;
    // SA_RESETHAND restored the default action; the signal is blocked while
    // the handler runs and ends the process as soon as it returns.
    raise(sig);
}

// Holds the cleanup signals off for the lifetime of the object.
class SignalHold {
public:
    SignalHold() {
        sigset_t s;
        sigemptyset(&s);
        for_each_cleanup_signal([&s](int sig) { sigaddset(&s, sig); });
        sigprocmask(SIG_BLOCK, &s, &old_);
    }
    ~SignalHold() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// "dir/name.ext" -> "dir/" and "name.ext".
std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// "dir/name.ext" -> "dir/.name.TAG-PID-N.ext".
std::string sibling(const std::string &dest, const char *tag) {
    static unsigned counter = 0;
    const std::string dir = folder_of(dest), name = dest.substr(dir.size());
    size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    return dir + "." + stem + "." + tag + "-" + std::to_string(static_cast<long>(getpid())) + "-" +
           std::to_string(++counter) + ext;
}

// The standard stream (1 or 2) that is open on the file st describes, or -1.
int standard_stream_of(const struct stat &st) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat s;
        if (fstat(fd, &s) == 0 && s.st_dev == st.st_dev && s.st_ino == st.st_ino) return fd;
    }
    return -1;
}

// Syncs a folder after a rename in it, so that the new name survives a power
// loss. Best effort: some file systems refuse to sync a folder (EINVAL), and
// the rename itself is done and visible either way.
void sync_folder(const std::string &dir) {
    const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

std::string cannot_write(int err) { return std::string("cannot write: ") + std::strerror(err); }

}  // namespace

std::string follow_links(const std::string &path) {
    std::string p = path;
    // As many hops as the kernel follows before it gives up (ELOOP).
    for (int hops = 0; hops <= 40; ++hops) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::vector<char> buf(static_cast<size_t>(PATH_MAX) + 1);
        const ssize_t n = readlink(p.c_str(), buf.data(), buf.size() - 1);
        if (n <= 0) return p;
        std::string to(buf.data(), static_cast<size_t>(n));
        p = to[0] == '/' ? to : folder_of(p) + to;
    }
    throw Error(file_message(path, "too many levels of symbolic links"));
}

AtomicFile::AtomicFile(std::string destination) : dest_(std::move(destination)) {
    struct stat st;
    if (dest_ == "-") {
        in_place_ = true;
        stream_fd_ = STDOUT_FILENO;
    } else if (stat(dest_.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) throw Error(file_message(dest_, "is a folder, not a file"));
        stream_fd_ = standard_stream_of(st);
        in_place_ = stream_fd_ >= 0 || !S_ISREG(st.st_mode);
        if (!in_place_) {
            // The file the name resolves to, every link on the way followed;
            // a name that reaches a file by no path (a link in /proc to a
            // file since deleted) has nothing a rename could replace.
            char *real = realpath(dest_.c_str(), nullptr);
            struct stat rs;
            const bool same =
                real && stat(real, &rs) == 0 && rs.st_dev == st.st_dev && rs.st_ino == st.st_ino;
            if (same) target_ = real;
            std::free(real);
            if (!same)
                throw Error(file_message(dest_, "reaches a file that has no name of its own to replace"));
            had_old_ = true;
            old_mode_ = st.st_mode & 07777;
            old_uid_ = st.st_uid;
            old_gid_ = st.st_gid;
        }
    } else if (errno == ELOOP) {
        throw Error(file_message(dest_, "too many levels of symbolic links"));
    } else {
        // A new file, or a link to one that does not exist yet: the link's
        // target is created.
        target_ = follow_links(dest_);
    }
    if (in_place_) {
        target_ = temp_ = dest_;
        return;
    }
    // Created here, so that it is never more open to others than the file it
    // replaces, even while it is written; the owner may always write it
    // (the writers open it again by name). O_EXCL: a name left by an
    // earlier process of the same id is skipped, never written through.
    const mode_t mode = had_old_ ? (old_mode_ & 0777) | S_IRUSR | S_IWUSR : 0666;
    for (int attempt = 0;; ++attempt) {
        const std::string t = sibling(target_, "tmp");
        slot_ = take_slot(t);
        const int fd = open(t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            close(fd);
            temp_ = t;
            return;
        }
        const int err = errno;
        release_slot(&slot_);
        if (err != EEXIST || attempt == 100) throw Error(file_message(dest_, cannot_write(err)));
    }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::commit() { commit_all({this}); }

void AtomicFile::discard() {
    if (committed_ || in_place_) return;
    std::remove(temp_.c_str());
    release_slot(&slot_);
}

namespace {

// The temporary made ready to replace its target: its bytes on the disk
// (a full disk or an I/O error that the writes did not show shows here),
// then the old file's owner and mode (the owner first: changing it may
// clear the set-id bits). Returns 0 or the error.
int make_ready(const std::string &temp, bool had_old, mode_t mode, uid_t uid, gid_t gid) {
    const int fd = open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno;
    int err = 0;
    if (fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (!err && had_old) {
        if (fchown(fd, uid, gid) != 0 && fchown(fd, static_cast<uid_t>(-1), gid) != 0) {
            // Neither allowed (only root gives a file away, and only to a
            // group of its own may a process hand one): the replacement
            // keeps the process's owner and group, with the old mode.
        }
        if (fchmod(fd, mode) != 0) err = errno;
    }
    if (close(fd) != 0 && !err) err = errno;
    return err;
}

}  // namespace

void commit_all(const std::vector<AtomicFile *> &files) {
    struct Step {
        AtomicFile *file;
        std::string backup;  // hard link to the old destination, when one existed
        bool had_old = false;
        bool renamed = false;
    };
    std::vector<Step> steps;
    for (AtomicFile *f : files)
        if (f && !f->committed_ && !f->in_place_) steps.push_back({f, "", false, false});
    // Every temporary complete on the disk before any old file goes: renamed
    // unsynced, a power loss could leave the final name on an empty file.
    for (Step &s : steps) {
        AtomicFile &f = *s.file;
        const int err = make_ready(f.temp_, f.had_old_, f.old_mode_, f.old_uid_, f.old_gid_);
        if (!err) continue;
        for (Step &r : steps) {
            std::remove(r.file->temp_.c_str());
            release_slot(&r.file->slot_);
        }
        throw Error(file_message(f.dest_, cannot_write(err)));
    }
    SignalHold hold;
    for (Step &s : steps) {
        struct stat st;
        s.had_old = lstat(s.file->target_.c_str(), &st) == 0;
        if (!s.had_old) continue;
        s.backup = sibling(s.file->target_, "old");
        // Without a link (a file system that has none) this destination
        // cannot be restored; it is renamed last, below, so that a failure
        // of any other one still leaves it as it was.
        if (link(s.file->target_.c_str(), s.backup.c_str()) != 0) s.backup.clear();
    }
    std::stable_partition(steps.begin(), steps.end(),
                          [](const Step &s) { return !s.had_old || !s.backup.empty(); });
    for (Step &s : steps) {
        if (std::rename(s.file->temp_.c_str(), s.file->target_.c_str()) == 0) {
            s.renamed = true;
            continue;
        }
        const std::string why = std::strerror(errno);
        for (Step &r : steps) {
            if (r.renamed) {
                if (!r.backup.empty())
                    std::rename(r.backup.c_str(), r.file->target_.c_str());
                else if (!r.had_old)
                    std::remove(r.file->target_.c_str());
            } else {
                std::remove(r.file->temp_.c_str());
            }
            if (!r.backup.empty()) std::remove(r.backup.c_str());
            release_slot(&r.file->slot_);
        }
        throw Error(file_message(s.file->dest_, "cannot write: " + why));
    }
    std::vector<std::string> folders;
    for (Step &s : steps) {
        if (!s.backup.empty()) std::remove(s.backup.c_str());
        s.file->committed_ = true;
        release_slot(&s.file->slot_);
        folders.push_back(folder_of(s.file->target_));
    }
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const std::string &dir : folders) sync_folder(dir);
}

void write_file(const std::string &path, const std::string &bytes) {
    AtomicFile file(path);
    if (file.stream_fd() >= 0) {
        FILE *s = file.stream_fd() == STDOUT_FILENO ? stdout : stderr;
        if (std::fwrite(bytes.data(), 1, bytes.size(), s) != bytes.size() || std::fflush(s) != 0)
            throw Error(file_message(path, cannot_write(errno ? errno : EIO)));
        return;
    }
    FILE *f = std::fopen(file.temp_path().c_str(), "w");
    if (!f) throw Error(file_message(path, cannot_write(errno)));
    int err = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fflush(f) != 0)
        err = errno ? errno : EIO;
    if (std::fclose(f) != 0 && !err) err = errno ? errno : EIO;
    if (err) throw Error(file_message(path, cannot_write(err)));
    file.commit();
}

void remove_temp_files_on_signals() {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = remove_temps_and_reraise;
    sigemptyset(&sa.sa_mask);
    for_each_cleanup_signal([&sa](int sig) { sigaddset(&sa.sa_mask, sig); });
    sa.sa_flags = SA_RESETHAND;
    for_each_cleanup_signal([&sa](int sig) {
        // Only over the default action: a signal the caller's parent set to
        // be ignored stays ignored (as nohup expects for SIGHUP), and one a
        // library of the process handles stays its own.
        struct sigaction old;
        if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
            return;
        sigaction(sig, &sa, nullptr);
    });
}

}  // namespace ostrel_companion
