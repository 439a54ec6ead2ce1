// Video in and out through FFmpeg's libraries.
//
// Frames travel as 8-bit planar YUV 4:2:0 (the luma plane feeds the
// projections, the colour planes ride along to the output); whatever pixel
// format the decoder produces is converted once with libswscale.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel_companion {

class AtomicFile;

// One 8-bit YUV 4:2:0 picture; chroma planes are (width+1)/2 x (height+1)/2.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
    int y_stride = 0;
    int c_stride = 0;

    void allocate(int w, int h);
    int chroma_width() const { return (width + 1) / 2; }
    int chroma_height() const { return (height + 1) / 2; }
    uint8_t *yp(int x, int row) { return y.data() + static_cast<size_t>(row) * y_stride + x; }
    const uint8_t *yp(int x, int row) const { return y.data() + static_cast<size_t>(row) * y_stride + x; }
};

struct VideoFrame {
    Picture picture;
    int64_t index = 0;  // 0-based, in decoding order of output
    int64_t pts_us = 0;  // presentation time from the stream start, microseconds
    int64_t duration_us = 0;
};

struct VideoInfo {
    int width = 0;
    int height = 0;
    int fps_num = 0;  // average frame rate as a fraction
    int fps_den = 1;
    int64_t frames_expected = 0;  // frame count the container states, 0 when it does not
    int64_t frames_estimate = 0;  // that, or duration times frame rate (for progress)
    std::string codec;  // decoder name
    std::string container;  // demuxer name
};

class VideoReader {
public:
    enum class Status { Frame, End, Damaged };

    // Opens path (a file path, never a URL) and its best video stream.
    // Throws Error naming the file on a missing or unreadable file, a format
    // FFmpeg cannot read, or no video.
    explicit VideoReader(const std::string &path);
    ~VideoReader();
    VideoReader(const VideoReader &) = delete;
    VideoReader &operator=(const VideoReader &) = delete;

    const VideoInfo &info() const { return info_; }
    const std::string &path() const { return path_; }

    // Next frame into f. End after the last frame of an intact stream;
    // Damaged when the stream breaks off (read or decode error, or fewer
    // frames than the container announced): damage() then says what.
    Status read(VideoFrame &f);
    const std::string &damage() const { return damage_; }
    int64_t frames_read() const { return frames_read_; }

private:
    friend class VideoWriter;  // copies the streams beside the picture
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string path_;
    VideoInfo info_;
    std::string damage_;
    int64_t frames_read_ = 0;
};

struct WriterOptions {
    int width = 0;  // even sizes are best for 4:2:0; odd ones are cut by one
    int height = 0;
    int fps_num = 30;
    int fps_den = 1;
    // Encoder by FFmpeg name; empty picks H.264 when an encoder for it exists,
    // else a lossless codec the container takes, else MPEG-4 Part 2.
    std::string encoder;
    // Constant rate factor and speed preset, for encoders that have them
    // (x264's scale: 0 lossless to 51, lower is better; ultrafast to
    // veryslow). The defaults go to whichever encoder takes them; given ones
    // (quality_given, preset_given) an encoder without them refuses.
    double quality = 18;
    std::string preset = "veryfast";
    bool quality_given = false, preset_given = false;
    // More encoder options, KEY=VALUE by FFmpeg's names; one the encoder
    // does not know is refused.
    std::vector<std::string> encoder_options;
};

class VideoWriter {
public:
    // Writes through an AtomicFile (a temporary beside the file path
    // resolves to); finish() renames it. A device, a FIFO or standard output
    // is written in place, as a stream (MP4 fragmented). The container
    // follows path's extension (".mp4" when it has none, and for "-"); a
    // container of uncompressed pictures (.y4m, .yuv) gets them as they are.
    // Throws Error for a frame rate outside one frame a minute to 1000 a
    // second and for still-image names (.png, .jpg), and UsageError for
    // encoder settings the encoder does not take.
    //
    // With a source, the output keeps what the source holds beside the
    // picture: its other streams that the container can hold (audio,
    // subtitles, data), copied as they are, aligned to the video and cut to
    // the frames written; the container's and the video stream's metadata
    // (creation time, location), the colour tags, a rotation; and the
    // frame times: the k-th picture written takes the time and duration of
    // the k-th frame the source has read (containers that state one frame
    // rate for the whole file, AVI and Y4M, keep the nominal rate). Hand
    // the source over before it reads its first frame; it must have read a
    // frame before the picture made of it is written.
    VideoWriter(const std::string &path, const WriterOptions &options, VideoReader *source = nullptr);
    ~VideoWriter();  // without finish(): the temporary is removed
    VideoWriter(const VideoWriter &) = delete;
    VideoWriter &operator=(const VideoWriter &) = delete;

    // "H.264 (libx264) in mp4", or the fallback and why; with the streams
    // copied from the source, if any ("; audio (aac) copied").
    const std::string &description() const { return description_; }
    bool fallback() const { return fallback_; }
    // The source's streams that the container cannot hold, named for a
    // warning ("" when every one is copied).
    const std::string &left_out() const { return left_out_; }
    int width() const { return width_; }
    int height() const { return height_; }

    void write(const Picture &p);
    // For a source read ahead on another thread: the pictures written from
    // now on are made of frames that came out when the source had read
    // frames_read frames (INT64_MAX: all it will read). What the source has
    // read beyond that (copied packets, frame times) stays hidden from the
    // writer until then, so that the file is the one a run that reads and
    // writes in turn makes. Without it, write() takes everything read so far.
    // The source may read on its thread while this writer writes on its own.
    void source_at(int64_t frames_read);
    // Flushes the encoder and closes the file, throwing Error when anything
    // could not be written; the temporary is not renamed yet.
    void close();
    // close(), then the rename into place.
    void finish();
    // For commit_all() over every output of a run, after close().
    AtomicFile &file();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::string description_;
    std::string left_out_;
    bool fallback_ = false;
    int width_ = 0;
    int height_ = 0;
};

// Whether an encoder of that name exists in the linked libavcodec.
bool have_encoder(const std::string &name);

}  // namespace ostrel_companion
