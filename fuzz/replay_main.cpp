// Replays fuzzer inputs without libFuzzer, so that every build (gcc, the
// 32-bit ARM build under emulation, the sanitizer build) runs the committed
// corpora as an ordinary test: each argument is a file or a directory whose
// files are fed, in name order, to LLVMFuzzerTestOneInput. Arguments after
// --optional may be absent (recordings that live outside the checkout): an
// absent one is named on the console and skipped.

// 64-bit file offsets and inode numbers on 32-bit targets too: under the
// emulator the host's file system hands out inode numbers beyond 32 bits,
// which stat and readdir would otherwise refuse.
#define _FILE_OFFSET_BITS 64

#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool read_file(const std::string &path, std::vector<uint8_t> &out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return true;
}

void collect(const std::string &path, std::vector<std::string> &files, bool optional) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "%s: %s\n", optional ? "absent, skipped" : "cannot read", path.c_str());
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) collect(path + "/" + n, files, optional);
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> files;
    bool optional = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--optional") {
            optional = true;
            continue;
        }
        collect(argv[i], files, optional);
    }
    if (files.empty()) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    std::vector<uint8_t> bytes;
    for (const std::string &f : files) {
        if (!read_file(f, bytes)) {
            fprintf(stderr, "cannot read %s\n", f.c_str());
            return 1;
        }
        fprintf(stderr, "replaying %s (%zu bytes)\n", f.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    printf("replayed %zu inputs\n", files.size());
    return 0;
}
