// A clip of 8-bit grey frames held in memory, read from a raw file (frames of
// width x height bytes back to back, as `ffmpeg -f rawvideo -pix_fmt gray`
// writes them). Reading the whole clip before any timing keeps decoding and
// file input out of the measured per-frame time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace peers {

struct RawClip {
    int width = 0;
    int height = 0;
    int frames = 0;
    std::vector<uint8_t> bytes;
    const uint8_t *frame(int i) const { return bytes.data() + static_cast<size_t>(i) * width * height; }
};

inline RawClip load_raw(const std::string &path, int width, int height) {
    RawClip c;
    c.width = width;
    c.height = height;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "%s: cannot open\n", path.c_str());
        std::exit(1);
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    const size_t frame = static_cast<size_t>(width) * height;
    if (size <= 0 || frame == 0 || static_cast<size_t>(size) % frame != 0) {
        std::fprintf(stderr, "%s: %ld bytes is not a whole number of %dx%d frames\n", path.c_str(), size,
                     width, height);
        std::exit(1);
    }
    c.bytes.resize(static_cast<size_t>(size));
    if (std::fread(c.bytes.data(), 1, c.bytes.size(), f) != c.bytes.size()) {
        std::fprintf(stderr, "%s: short read\n", path.c_str());
        std::exit(1);
    }
    std::fclose(f);
    c.frames = static_cast<int>(c.bytes.size() / frame);
    return c;
}

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0.0 : (n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]));
}

inline void print_runs(const char *key, const std::vector<double> &runs) {
    std::printf("\"%s\": [", key);
    for (size_t i = 0; i < runs.size(); ++i) std::printf("%s%.9g", i ? ", " : "", runs[i]);
    std::printf("]");
}

}  // namespace peers
