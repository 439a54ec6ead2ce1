// The files one run reads and writes, checked against each other before
// anything is read. An output that names an input would destroy the data the
// run is still reading (and a failed run would leave neither); two outputs on
// one path would write through the same temporary and leave a file that is
// neither. Both are refused up front.
#pragma once

#include <string>
#include <vector>

namespace ostrel_companion {

struct RunFile {
    std::string path;  // "-" is standard output (or input)
    std::string role;  // how the command line named it: "input", "-o", "--csv", ...
};

// Whether two paths name the same file: by device and inode where both
// exist (so links, "./x" and "dir/../x" are caught), otherwise by where the
// file would be created: a dangling link's target, in its folder resolved
// as the kernel resolves it (symbolic links followed before "..", never ".."
// folded in the text), and its name. "-" stands for standard output, which
// is compared by what it is open on.
bool same_file(const std::string &a, const std::string &b);

// Throws UsageError ("-o in.mp4 is the same file as the input in.mp4") when an
// output is the same file as an input or as another output. Entries with an
// empty path are ignored. Two outputs on one character device (for example
// both on /dev/null) are allowed: nothing of either is kept there.
void check_run_files(const std::vector<RunFile> &inputs, const std::vector<RunFile> &outputs);

}  // namespace ostrel_companion
