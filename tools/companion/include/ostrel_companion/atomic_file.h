// A destination written through a temporary file beside it: the temporary is
// renamed over the destination only by commit(), so a run that fails half way
// never leaves a file that looks complete. Without commit() the destructor
// removes the temporary.
#pragma once

#include <string>

namespace ostrel_companion {

class AtomicFile {
public:
    // Picks a temporary path in the destination's folder; the destination's
    // extension is kept last so that tools guessing formats from names agree.
    explicit AtomicFile(std::string destination);
    ~AtomicFile();
    AtomicFile(const AtomicFile &) = delete;
    AtomicFile &operator=(const AtomicFile &) = delete;

    const std::string &destination() const { return dest_; }
    const std::string &temp_path() const { return temp_; }
    // Renames the temporary over the destination; throws Error on failure.
    void commit();
    // Removes the temporary now (also done by the destructor).
    void discard();
    bool committed() const { return committed_; }

private:
    std::string dest_;
    std::string temp_;
    bool committed_ = false;
};

}  // namespace ostrel_companion
