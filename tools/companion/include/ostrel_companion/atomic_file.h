// Output files that never look complete before they are.
//
// An output is first resolved to the file its bytes end up in: symbolic
// links are followed to the end of their chain (a dangling link names the
// file to create), so that writing an output that is a link writes through
// it and leaves the link a link. Then the target is classified:
//
// - A regular file, or one that does not exist yet, is written through a
//   temporary file in the target's own folder (".NAME.tmp-PID-N.EXT", so
//   that the rename stays on one file system). The temporary is created at
//   once, no more open to others than the old file was, and renamed over the
//   target only by commit(), once synced to the disk; the folder is synced
//   after the rename. A replaced file keeps its permission bits, and its
//   owner and group where the process may set them. Without commit() the
//   destructor removes the temporary; so does every catchable signal that
//   would end the process (see remove_temp_files_on_signals()).
// - A device (/dev/null, a terminal), a FIFO, a socket, standard output
//   ("-") and any name of the file standard output or standard error is
//   open on (/dev/stdout, /proc/self/fd/1, a link to them, the file the
//   shell redirected it to) are written in place: a rename there would
//   replace the node itself (as root, /dev/stdout or /dev/null would become
//   a regular file), and a reader at the other end wants the bytes as they
//   come. Such outputs cannot be taken back; commit() has nothing to do for
//   them.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace ostrel_companion {

// The path an output's bytes end up at: path itself, or where the chain of
// symbolic links it starts ends (relative link texts taken from the folder
// of the link). The folders on the way are left as they are written.
// Throws Error for a chain that loops or runs too long.
std::string follow_links(const std::string &path);

class AtomicFile {
public:
    // Resolves and classifies the destination, and creates the temporary
    // (the destination's extension kept last, so that tools guessing
    // formats from names agree). Throws Error when the destination is a
    // folder, when the temporary cannot be created (a missing or read-only
    // folder), or when too many temporaries are open at once for the signal
    // handler's table.
    explicit AtomicFile(std::string destination);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    // The name given, for messages.
    const std::string &destination() const { return dest_; }
    // What commit() replaces: the destination with its links followed.
    const std::string &target() const { return target_; }
    // Where the bytes go: the temporary, or the destination itself when in
    // place ("-" for standard output).
    const std::string &temp_path() const { return temp_; }
    bool in_place() const { return in_place_; }
    // In place on the process's standard output or standard error: the
    // descriptor to write to (1 or 2), else -1 (open temp_path()).
    int stream_fd() const { return stream_fd_; }
    // Renames the temporary over the destination; throws Error on failure
    // (the temporary is then removed and the destination left as it was).
    void commit();
    // Removes the temporary now (also done by the destructor).
    void discard();
    bool committed() const { return committed_; }

private:
    friend void commit_all(const std::vector<AtomicFile *> &files);
    std::string dest_;
    std::string target_;
    std::string temp_;
    bool in_place_ = false;
    bool committed_ = false;
    int stream_fd_ = -1;
    int slot_ = -1;  // entry in the signal handler's table
    // The old file's mode and owner, handed on to its replacement.
    bool had_old_ = false;
    mode_t old_mode_ = 0;
    uid_t old_uid_ = 0;
    gid_t old_gid_ = 0;
};

// Commits every file of a run together, once all of them are complete: each
// temporary is synced to the disk and given the old file's mode and owner;
// each existing destination is kept under a hard link, then the temporaries
// are renamed into place and their folders synced; if one rename fails, the
// destinations already replaced get their old contents back (or are removed
// when they did not exist), so a failed run leaves every old output as it
// was. Signals are held off for the few system calls this takes. Throws
// Error naming the file that failed.
void commit_all(const std::vector<AtomicFile *> &files);

// Writes bytes to path as one output: through a temporary committed at once,
// or in place (standard output for "-"). Throws Error naming the file when
// anything could not be written; the old file is then left as it was.
void write_file(const std::string &path, const std::string &bytes);

// Installs, for every signal that would end the process and that it may
// catch (SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM,
// SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT
// and the real-time signals), a handler that removes every temporary of the
// process and then ends it by the same signal, so that the exit status is
// the one the signal gives. The handler only calls unlink() on a fixed table
// of paths, which is safe in a signal handler. A signal whose action is not
// the default when this is called (one the parent ignores, as nohup does
// for SIGHUP) is left alone. The faults of the program itself (SIGSEGV,
// SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS) keep their default
// action: their core dump and the sanitizers' reports matter more there.
void remove_temp_files_on_signals();

}  // namespace ostrel_companion
