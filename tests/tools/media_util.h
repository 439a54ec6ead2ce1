// Media files for the tool tests, made and taken apart with FFmpeg's
// libraries directly (not through the companion, whose writer is under
// test): a moving picture with chosen frame times, colour tags and rotation,
// beside an AAC track, subtitles and a data track, in the container the
// name asks for; and what a file holds, stream by stream, packet by packet.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace media_test {

struct MediaLayout {
    int width = 128, height = 96;
    // Presentation time of each frame, microseconds from the first; the
    // frame count is its size. frames_at_rate() gives a steady rate.
    std::vector<int64_t> frame_us;
    int64_t last_frame_us = 33333;  // how long the last frame lasts
    bool full_range = false;  // full-range BT.709 (yuvj420p), tagged so
    int rotation = 0;  // display matrix, degrees anticlockwise
    std::map<std::string, std::string> metadata;  // the container's
    double audio_seconds = 0;  // AAC, 48 kHz mono, from the first frame on (0: none)
    double subtitle_seconds = 0;  // a cue a second (mov_text in MP4, SubRip elsewhere)
    double data_seconds = 0;  // a data packet a second (MP4 only)
    bool mux_delay = false;  // MPEG-TS: the 0.7 s mux delay the ffmpeg program gives
};

std::vector<int64_t> frames_at_rate(int frames, int fps);

// Throws std::runtime_error on any failure.
void write_media(const std::string &path, const MediaLayout &layout);

struct Packet {
    int64_t pts_us = 0;  // on the file's clock
    int64_t end_us = 0;  // pts plus duration
    bool key = false;
    std::string bytes;
};

struct Stream {
    std::string type, codec;  // "video", "h264"
    std::vector<Packet> packets;  // in the file's order
    std::map<std::string, std::string> metadata;
    int color_range = 0, color_space = 0, color_primaries = 0, color_trc = 0;  // FFmpeg's enums
    double rotation = 0;  // of the display matrix, degrees (0 without one)
    int64_t duration_us = 0;  // as FFmpeg reads it off the file
    // The video's presentation times in order, microseconds.
    std::vector<int64_t> sorted_pts() const;
};

struct File {
    std::vector<Stream> streams;
    std::map<std::string, std::string> metadata;
    // The first stream of a type, or nullptr.
    const Stream *find(const std::string &type) const;
};

File probe(const std::string &path);

// The video's luma planes as its decoder gives them (no conversion), each
// width x height bytes, in output order.
std::vector<std::vector<uint8_t>> decode_luma(const std::string &path);

}  // namespace media_test
