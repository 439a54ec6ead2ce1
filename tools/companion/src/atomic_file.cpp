#include "ostrel_companion/atomic_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "ostrel_companion/error.h"

namespace ostrel_companion {

AtomicFile::AtomicFile(std::string destination) : dest_(std::move(destination)) {
    // "dir/name.ext" -> "dir/.name.tmp-PID.ext": hidden, beside the
    // destination (so the rename stays on one file system), same extension.
    size_t slash = dest_.find_last_of('/');
    std::string dir = slash == std::string::npos ? "" : dest_.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? dest_ : dest_.substr(slash + 1);
    size_t dot = name.find_last_of('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    temp_ = dir + "." + stem + ".tmp-" + std::to_string(static_cast<long>(getpid())) + ext;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::commit() {
    if (committed_) return;
    if (std::rename(temp_.c_str(), dest_.c_str()) != 0) {
        std::string why = std::strerror(errno);
        discard();
        throw Error(file_message(dest_, "cannot write: " + why));
    }
    committed_ = true;
}

void AtomicFile::discard() {
    if (!committed_) std::remove(temp_.c_str());
}

}  // namespace ostrel_companion
