// Output files that never look complete before they are.
//
// A destination that is a regular file, or does not exist yet, is written
// through a temporary file beside it (".NAME.tmp-PID.EXT", in the same folder
// so that the rename stays on one file system): the temporary is renamed over
// the destination only by commit(), so a run that fails half way never leaves
// a file that looks complete. Without commit() the destructor removes the
// temporary; so does a SIGINT, SIGTERM, SIGHUP or SIGPIPE once
// remove_temp_files_on_signals() has been called.
//
// A destination that exists and is not a regular file (a character or block
// device such as /dev/null, a FIFO, a socket) and "-" (standard output) are
// written in place: a rename there would replace the node itself (as root,
// /dev/null would become a regular file), and a reader at the other end of a
// FIFO or pipe wants the bytes as they come. Such outputs cannot be taken
// back; commit() has nothing to do for them.
#pragma once

#include <string>
#include <vector>

namespace ostrel_companion {

class AtomicFile {
public:
    // Picks the temporary path (or decides to write in place); the
    // destination's extension is kept last so that tools guessing formats from
    // names agree. Throws Error when the destination is a folder, or when too
    // many temporaries are open at once for the signal handler's table.
    explicit AtomicFile(std::string destination);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    const std::string &destination() const { return dest_; }
    // Where the bytes go: the temporary, or the destination itself when in
    // place ("-" for standard output).
    const std::string &temp_path() const { return temp_; }
    bool in_place() const { return in_place_; }
    // Renames the temporary over the destination; throws Error on failure
    // (the temporary is then removed and the destination left as it was).
    void commit();
    // Removes the temporary now (also done by the destructor).
    void discard();
    bool committed() const { return committed_; }

private:
    friend void commit_all(const std::vector<AtomicFile *> &files);
    std::string dest_;
    std::string temp_;
    bool in_place_ = false;
    bool committed_ = false;
    int slot_ = -1;  // entry in the signal handler's table
};

// Commits every file of a run together, once all of them are complete: each
// existing destination is first kept under a hard link, then the temporaries
// are renamed into place; if one rename fails, the destinations already
// replaced get their old contents back (or are removed when they did not
// exist), so a failed run leaves every old output as it was. Signals are held
// off for the few system calls this takes. Throws Error naming the file that
// failed.
void commit_all(const std::vector<AtomicFile *> &files);

// Installs handlers for SIGINT, SIGTERM, SIGHUP and SIGPIPE that remove every
// temporary of the process and then end it by the same signal. The handler
// only calls unlink() on a fixed table of paths, which is safe in a signal
// handler.
void remove_temp_files_on_signals();

}  // namespace ostrel_companion
