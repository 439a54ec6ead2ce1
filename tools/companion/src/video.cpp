#include "ostrel_companion/video.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace ostrel_companion {
namespace {

std::string av_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Errors a decoder reports while it works. Decoding on several threads at
// once, FFmpeg's H.264 decoder conceals a slice cut short (the last frame of
// a truncated stream) without marking the frame, and says so only in its
// log: the log is where such damage shows. Written by the decoder's threads,
// read once decoding has ended.
struct DecodeErrors {
    std::atomic<int> count{0};
    std::mutex mutex;
    std::string first;

    std::string first_message() {
        std::lock_guard<std::mutex> lock(mutex);
        return first;
    }
};

// FFmpeg's log, process-wide: nothing is printed (its messages would
// interleave with ours; its failures reach the user through our one-line
// errors), but the errors of the decoders our readers opened are counted
// for them. A reader's decoder carries its tally in the context's opaque
// field, which the decoder's thread copies of the context share.
void ffmpeg_log(void *object, int level, const char *format, va_list args) {
    if (level > AV_LOG_ERROR || !object) return;
    if (*static_cast<const AVClass *const *>(object) != avcodec_get_class()) return;
    const AVCodecContext *ctx = static_cast<const AVCodecContext *>(object);
    if (!ctx->opaque || !ctx->codec || !av_codec_is_decoder(ctx->codec)) return;
    DecodeErrors *e = static_cast<DecodeErrors *>(ctx->opaque);
    if (e->count.fetch_add(1) != 0) return;
    char buf[256];
    std::vsnprintf(buf, sizeof buf, format, args);
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    std::lock_guard<std::mutex> lock(e->mutex);
    e->first = line;
}

// Process-wide state (FFmpeg's log level and handler), set once by the
// first reader or writer, whichever thread that is.
void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, []() {
        av_log_set_level(AV_LOG_QUIET);
        av_log_set_callback(ffmpeg_log);
    });
}

}  // namespace

// What a writer copies from a reader: shared by the two, so that either may
// go first. The reader hands over the packets of the copied streams and the
// time of every frame it delivers; the writer takes them as its pictures
// and the video's progress allow.
//
// The two may run on different threads, the reader ahead. What the reader
// brings waits on its side (under the lock) until the writer is shown it:
// by default everything read so far, before each picture; with
// VideoWriter::source_at, as far as the reader had read when the picture's
// frame came out in a run that took turns, so that the file is the same
// however far ahead the reader has got.
struct StreamCopy {
    int video = -1;  // the reader's video stream
    AVRational video_tb{1, 1};
    std::vector<AVRational> in_tb;  // per input stream
    std::vector<int> out_stream;  // per input stream: the output stream, or -1
    struct Frame {
        int64_t t;  // from the first frame, video_tb
        int64_t duration;  // as the file states it; 0 when it does not
    };
    // The writer's side: what it has been shown.
    int64_t first_pts = AV_NOPTS_VALUE;  // the first frame's time, video_tb
    std::vector<Frame> frames;  // every frame shown so far
    std::deque<AVPacket *> waiting;  // copied streams' packets not yet written

    // The reader's side, not shown yet: each item with the number of
    // frames delivered before it was read (a frame's own index).
    std::mutex mutex;
    int64_t read_first_pts = AV_NOPTS_VALUE;
    std::deque<std::pair<int64_t, Frame>> read_frames;
    std::deque<std::pair<int64_t, AVPacket *>> read_packets;
    int64_t last_t = AV_NOPTS_VALUE;  // the last frame's time delivered (the reader's alone)

    ~StreamCopy() {
        for (AVPacket *p : waiting) av_packet_free(&p);
        for (auto &p : read_packets) av_packet_free(&p.second);
    }
    bool copies(int stream) const {
        return stream >= 0 && static_cast<size_t>(stream) < out_stream.size() && out_stream[stream] >= 0;
    }
    // Reader: a packet of a copied stream, read after `delivered` frames.
    void take(const AVPacket *pkt, int64_t delivered) {
        AVPacket *p = av_packet_clone(pkt);
        if (!p) throw Error("out of memory copying a packet");
        std::lock_guard<std::mutex> lock(mutex);
        read_packets.emplace_back(delivered, p);
    }
    // Reader: frame `index` delivered (the first one with the stream's start).
    void deliver(int64_t index, int64_t first, Frame f) {
        last_t = f.t;
        std::lock_guard<std::mutex> lock(mutex);
        if (index == 0) read_first_pts = first;
        read_frames.emplace_back(index, f);
    }
    // Writer: what the reader had brought when it had delivered
    // `delivered` frames (the video's end: INT64_MAX).
    void show(int64_t delivered) {
        std::lock_guard<std::mutex> lock(mutex);
        if (delivered > 0) first_pts = read_first_pts;
        for (; !read_frames.empty() && read_frames.front().first < delivered; read_frames.pop_front())
            frames.push_back(read_frames.front().second);
        for (; !read_packets.empty() && read_packets.front().first < delivered; read_packets.pop_front())
            waiting.push_back(read_packets.front().second);
    }
};

void Picture::allocate(int w, int h) {
    width = w;
    height = h;
    y_stride = w;
    c_stride = (w + 1) / 2;
    y.assign(static_cast<size_t>(w) * h, 0);
    u.assign(static_cast<size_t>(c_stride) * ((h + 1) / 2), 128);
    v.assign(u.size(), 128);
}

// ---------------------------------------------------------------- reading

struct VideoReader::Impl {
    AVFormatContext *fmt = nullptr;
    AVCodecContext *dec = nullptr;
    AVPacket *pkt = nullptr;
    AVFrame *frame = nullptr;
    SwsContext *sws = nullptr;
    int stream = -1;
    AVRational tb{1, 1};
    int64_t first_pts = AV_NOPTS_VALUE;
    int64_t period_us = 33333;
    int64_t period_tb = 1;  // the same in the stream's time base
    int64_t announced_us = 0;  // duration the container states, 0 when it does not
    int64_t start_us = 0;  // the stream's start time, against which it is stated
    int64_t end_us = 0;  // end of the last frame decoded, on the same clock
    bool cut_transport = false;  // an MPEG-TS file that is no whole number of packets
    int64_t y4m_size = -1;  // a Y4M file's size, to tell a short last frame by
    int64_t y4m_end = 0;  // where the last whole frame read ends
    bool flushed = false;
    bool finished = false;
    int errors = 0;
    std::string first_error;
    DecodeErrors decoder_errors;
    std::shared_ptr<StreamCopy> copy;  // set by a writer copying from this reader
    // The duration of each video packet sent and not yet decoded, by its
    // time: a decoder that reorders frames gives each the duration of the
    // packet last sent, not of its own.
    std::map<int64_t, int64_t> packet_duration;

    const AVCodec *open_decoder(const std::string &path);
    void read_stated_duration(const AVStream *st);
    std::string damage_at_end(const VideoInfo &info, int64_t frames_read);
    void deliver(VideoFrame &out, int64_t index, const std::string &path);
    void convert(const AVFrame *f, Picture &p, const std::string &path);
    void note_error(const std::string &what) {
        if (errors++ == 0) first_error = what;
    }
    void check_packet(const AVPacket *p);

    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
};

namespace {

// The pixel formats whose samples span the full range by name (FFmpeg's
// "J" formats), and those that hold RGB.
bool full_range_format(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
    case AV_PIX_FMT_YUVJ422P:
    case AV_PIX_FMT_YUVJ444P:
    case AV_PIX_FMT_YUVJ440P:
    case AV_PIX_FMT_YUVJ411P:
        return true;
    default:
        return false;
    }
}
// The format a "J" format is by its samples' layout alone.
AVPixelFormat plain_format(int format) {
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        return AV_PIX_FMT_YUV411P;
    default:
        return static_cast<AVPixelFormat>(format);
    }
}
bool rgb_format(int format) {
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

// A plain check first, for the clearest message about missing or unreadable
// files. Only regular files are opened for it: opening and closing a FIFO
// would make the writer at its other end see a reader come and go.
struct stat check_readable(const std::string &path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0)
        throw Error(file_message(path, std::string("cannot open: ") + std::strerror(errno)));
    if (S_ISREG(sb.st_mode)) {
        if (FILE *f = std::fopen(path.c_str(), "rb"))
            std::fclose(f);
        else
            throw Error(file_message(path, std::string("cannot open: ") + std::strerror(errno)));
    }
    return sb;
}

}  // namespace

// The container, its best video stream and an open decoder for it.
const AVCodec *VideoReader::Impl::open_decoder(const std::string &path) {
    // A command-line argument is a file path, never a URL: through the file
    // protocol, a colon in the name ("20240101-12:30.mp4") is not taken for
    // the end of a protocol's name.
    int rc = avformat_open_input(&fmt, ("file:" + path).c_str(), nullptr, nullptr);
    if (rc < 0) throw Error(file_message(path, "not a video FFmpeg can read (" + av_error(rc) + ")"));
    rc = avformat_find_stream_info(fmt, nullptr);
    if (rc < 0) throw Error(file_message(path, "cannot read stream information (" + av_error(rc) + ")"));
    const AVCodec *codec = nullptr;
    stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (stream < 0 || !codec)
        throw Error(file_message(path, stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video stream"
                                                                           : "holds no video stream"));
    AVStream *st = fmt->streams[stream];
    dec = avcodec_alloc_context3(codec);
    if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0)
        throw Error(file_message(path, "cannot set up the decoder"));
    dec->thread_count = 0;  // FFmpeg picks
    dec->opaque = &decoder_errors;
    rc = avcodec_open2(dec, codec, nullptr);
    if (rc < 0) throw Error(file_message(path, "cannot open the decoder (" + av_error(rc) + ")"));
    if (dec->width <= 0 || dec->height <= 0)
        throw Error(file_message(path, "video stream has no frame size"));
    pkt = av_packet_alloc();
    frame = av_frame_alloc();
    tb = st->time_base;
    return codec;
}

// The duration the file states, to tell a stream that ends early from one
// that is complete when the container holds no frame count (Matroska,
// MPEG-TS, raw streams). The container's duration stands for the video's
// only when the video is its one stream (an audio track may well outlast
// the picture), and never when FFmpeg merely guessed it from the bit rate.
void VideoReader::Impl::read_stated_duration(const AVStream *st) {
    const AVRational us{1, 1000000};
    if (st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        announced_us = av_rescale_q(st->duration, st->time_base, us);
        if (st->start_time != AV_NOPTS_VALUE) start_us = av_rescale_q(st->start_time, st->time_base, us);
    } else if (fmt->nb_streams == 1 && fmt->duration > 0 &&
               fmt->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE) {
        announced_us = fmt->duration;
        if (fmt->start_time != AV_NOPTS_VALUE) start_us = fmt->start_time;
    }
}

VideoReader::VideoReader(const std::string &path) : impl_(new Impl), path_(path) {
    quiet_ffmpeg();
    const struct stat sb = check_readable(path);
    Impl &m = *impl_;
    const AVCodec *codec = m.open_decoder(path);
    AVStream *st = m.fmt->streams[m.stream];

    AVRational fr = st->avg_frame_rate;
    if (fr.num <= 0 || fr.den <= 0) fr = st->r_frame_rate;
    if (fr.num <= 0 || fr.den <= 0) fr = AVRational{30, 1};
    info_.width = m.dec->width;
    info_.height = m.dec->height;
    info_.fps_num = fr.num;
    info_.fps_den = fr.den;
    info_.codec = codec->name;
    info_.container = m.fmt->iformat->name;
    info_.frames_expected = st->nb_frames > 0 ? st->nb_frames : 0;
    info_.frames_estimate = info_.frames_expected;
    if (info_.frames_estimate == 0) {
        double seconds = 0;
        if (st->duration > 0 && st->duration != AV_NOPTS_VALUE)
            seconds = static_cast<double>(st->duration) * av_q2d(st->time_base);
        else if (m.fmt->duration > 0)
            seconds = static_cast<double>(m.fmt->duration) / AV_TIME_BASE;
        info_.frames_estimate = static_cast<int64_t>(seconds * av_q2d(fr) + 0.5);
    }
    m.period_us = static_cast<int64_t>(1e6 / av_q2d(fr) + 0.5);
    m.period_tb = std::max<int64_t>(1, av_rescale_q(1, av_inv_q(fr), m.tb));
    m.read_stated_duration(st);
    // MPEG-TS states neither a count nor a duration (FFmpeg reads the latter
    // off the last packets, so a cut file agrees with itself), and its
    // demuxer drops a packet cut short without a word. But the stream is a
    // sequence of fixed-size packets (188 bytes, 192 in M2TS, 204 with error
    // correction): a file that is no whole number of any of them was cut.
    const long long size = static_cast<long long>(sb.st_size);
    m.cut_transport = S_ISREG(sb.st_mode) && std::strcmp(m.fmt->iformat->name, "mpegts") == 0 &&
                      size % 188 != 0 && size % 192 != 0 && size % 204 != 0;
    // A Y4M file is a header and whole frames, each of the size the header
    // gives; the demuxer takes a short last one for the end of the file.
    if (S_ISREG(sb.st_mode) && std::strcmp(m.fmt->iformat->name, "yuv4mpegpipe") == 0) m.y4m_size = size;
}

VideoReader::~VideoReader() = default;

// Why a stream that has just ended is damaged, or nothing. The frame count
// says most, when the container states one; a cut stream usually also ends
// in a frame decoded with errors.
std::string VideoReader::Impl::damage_at_end(const VideoInfo &info, int64_t frames_read) {
    if (info.frames_expected > 0 && frames_read + 1 < info.frames_expected)
        return "stream ends after " + std::to_string(frames_read) + " of the " +
               std::to_string(info.frames_expected) + " frames it announces";
    if (errors > 0) return "stream damaged (" + first_error + ")";
    if (decoder_errors.count.load() > 0)
        return "stream damaged (the decoder reports: " + decoder_errors.first_message() + ")";
    if (cut_transport) return "stream ends inside a transport packet (the file is cut short)";
    if (y4m_size > y4m_end && frames_read > 0)
        return "stream ends inside frame " + std::to_string(frames_read) + " (" +
               std::to_string(y4m_size - y4m_end) +
               " bytes after the last whole frame; the file is cut short)";
    if (info.frames_expected == 0 && announced_us > 0 &&
        end_us - start_us < announced_us - std::max(3 * period_us, announced_us / 50)) {
        // Three frames or 2 % of slack: rounding of the stated duration and
        // a last frame's length are not damage.
        char buf[160];
        std::snprintf(buf, sizeof buf, "stream ends at %.3f s of the %.3f s it announces",
                      static_cast<double>(end_us - start_us) / 1e6, static_cast<double>(announced_us) / 1e6);
        return buf;
    }
    return std::string();
}

// Converts the decoded frame to 8-bit 4:2:0 in out's picture and stamps it:
// time since the first frame and duration, microseconds.
void VideoReader::Impl::deliver(VideoFrame &out, int64_t index, const std::string &path) {
    AVFrame *f = frame;
    // A frame the decoder had to conceal parts of (a slice cut off at the
    // end of a truncated raw stream shows only here) is passed on, and the
    // stream reported damaged at its end.
    if (f->decode_error_flags || (f->flags & AV_FRAME_FLAG_CORRUPT))
        note_error("frame " + std::to_string(index) + " decoded with errors");
    convert(f, out.picture, path);

    int64_t ts = f->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE) {
        if (first_pts == AV_NOPTS_VALUE) first_pts = ts;
        out.pts_us = av_rescale_q(ts - first_pts, tb, AVRational{1, 1000000});
    } else {
        out.pts_us = index * period_us;
    }
    int64_t duration = f->pkt_duration;
    if (ts != AV_NOPTS_VALUE) {
        const auto own = packet_duration.find(ts);
        if (own != packet_duration.end()) duration = own->second;
        packet_duration.erase(packet_duration.begin(), packet_duration.upper_bound(ts));
    }
    out.duration_us = duration > 0 ? av_rescale_q(duration, tb, AVRational{1, 1000000}) : period_us;
    int64_t ts_us = ts != AV_NOPTS_VALUE ? av_rescale_q(ts, tb, AVRational{1, 1000000}) : out.pts_us;
    end_us = std::max(end_us, ts_us + out.duration_us);
    if (copy) {
        // The frame's time for the writer, on the stream's own clock, rising.
        int64_t t = ts != AV_NOPTS_VALUE && first_pts != AV_NOPTS_VALUE ? ts - first_pts : index * period_tb;
        if (copy->last_t != AV_NOPTS_VALUE) t = std::max(t, copy->last_t + 1);
        copy->deliver(index, first_pts != AV_NOPTS_VALUE ? first_pts : 0,
                      {t, std::max<int64_t>(duration, 0)});
    }
    av_frame_unref(f);
}

// To 8-bit 4:2:0, in the range the frame has: a full-range picture stays
// full range (and the writer tags it so), as the conversion would otherwise
// squeeze it. YUV of another depth or subsampling keeps its matrix (the
// converter applies none); RGB becomes limited-range BT.601.
//
// The converter is asked for by the format's plain name ("J" formats name
// their range too, which libswscale takes off them as it sets up: asked for
// by that name, it made a new context for every frame, often at the freed
// one's address, so that a check of the address missed it and the new one
// squeezed the range). The range is checked on the context itself before
// each frame, so no context, new or old, converts with another.
void VideoReader::Impl::convert(const AVFrame *f, Picture &p, const std::string &path) {
    if (p.width != f->width || p.height != f->height) p.allocate(f->width, f->height);
    sws = sws_getCachedContext(sws, f->width, f->height, plain_format(f->format), f->width, f->height,
                               AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) throw Error(file_message(path, "cannot convert its pixel format"));
    const int range = f->color_range == AVCOL_RANGE_JPEG || full_range_format(f->format) ? 1 : 0;
    int *inv = nullptr, *table = nullptr, src_range = 0, dst_range = 0, brightness = 0, contrast = 0,
        saturation = 0;
    if (!rgb_format(f->format) &&
        sws_getColorspaceDetails(sws, &inv, &src_range, &table, &dst_range, &brightness, &contrast,
                                 &saturation) >= 0 &&
        (src_range != range || dst_range != range))
        sws_setColorspaceDetails(sws, inv, range, table, range, brightness, contrast, saturation);
    uint8_t *dst[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    int dst_stride[4] = {p.y_stride, p.c_stride, p.c_stride, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
}

// A packet the demuxer marks as damaged (an MPEG-TS PES shorter than its
// header says, a broken continuity count) on a stream the run keeps: the
// video, or one a writer copies. A Y4M frame read whole moves the end of
// what the file is known to hold.
void VideoReader::Impl::check_packet(const AVPacket *p) {
    const bool kept = p->stream_index == stream || (copy && copy->copies(p->stream_index));
    if (kept && (p->flags & AV_PKT_FLAG_CORRUPT))
        note_error("a packet of stream " + std::to_string(p->stream_index) +
                   (p->pos >= 0 ? " at byte " + std::to_string(p->pos) : std::string()) +
                   " is damaged or cut short");
    if (y4m_size >= 0 && p->stream_index == stream && p->pos >= 0) y4m_end = p->pos + p->size;
}

VideoReader::Status VideoReader::read(VideoFrame &out) {
    Impl &m = *impl_;
    if (m.finished) return damage_.empty() ? Status::End : Status::Damaged;
    for (;;) {
        int rc = avcodec_receive_frame(m.dec, m.frame);
        if (rc == 0) break;
        if (rc == AVERROR_EOF) {
            m.finished = true;
            damage_ = m.damage_at_end(info_, frames_read_);
            return damage_.empty() ? Status::End : Status::Damaged;
        }
        if (rc != AVERROR(EAGAIN)) {
            // A frame the decoder could not finish: note and go on.
            m.note_error("decoding failed: " + av_error(rc));
            continue;
        }
        if (m.flushed) {
            m.finished = true;
            return damage_.empty() ? Status::End : Status::Damaged;
        }
        rc = av_read_frame(m.fmt, m.pkt);
        if (rc < 0) {
            if (rc != AVERROR_EOF) m.note_error("read failed: " + av_error(rc));
            avcodec_send_packet(m.dec, nullptr);
            m.flushed = true;
            continue;
        }
        m.check_packet(m.pkt);
        if (m.pkt->stream_index == m.stream) {
            if (m.pkt->pts != AV_NOPTS_VALUE && m.pkt->duration > 0)
                m.packet_duration[m.pkt->pts] = m.pkt->duration;
            rc = avcodec_send_packet(m.dec, m.pkt);
            if (rc < 0 && rc != AVERROR(EAGAIN)) m.note_error("decoding failed: " + av_error(rc));
        } else if (m.copy && m.copy->copies(m.pkt->stream_index)) {
            m.copy->take(m.pkt, frames_read_);
        }
        av_packet_unref(m.pkt);
    }

    m.deliver(out, frames_read_, path_);
    out.index = frames_read_++;
    return Status::Frame;
}

// ---------------------------------------------------------------- writing

bool have_encoder(const std::string &name) { return avcodec_find_encoder_by_name(name.c_str()) != nullptr; }

struct VideoWriter::Impl {
    std::unique_ptr<AtomicFile> file;
    AVFormatContext *oc = nullptr;
    AVCodecContext *enc = nullptr;
    AVStream *st = nullptr;
    AVFrame *frame = nullptr;
    AVPacket *pkt = nullptr;
    int fd = -1;  // in-place destination opened here, handed to FFmpeg as a pipe
    int64_t next_pts = 0;
    bool header = false;
    bool closed = false;
    // Copying from a source (see the header): its container, what it
    // shares with the reader, whether the frames take the source's times.
    const AVFormatContext *in = nullptr;
    std::shared_ptr<StreamCopy> copy;
    bool follow_times = false;
    int64_t period_tb = 1;  // a nominal frame on the source's clock
    int64_t source_read = INT64_MAX;  // how far the source had read (source_at)
    int64_t last_dts = AV_NOPTS_VALUE;  // the video's, on the output stream's clock
    std::vector<int64_t> copied_last_dts;  // per output stream

    void open_encoder(const AVCodec *codec, const WriterOptions &o, const AVOutputFormat *ofmt, int width,
                      int height, const std::string &path);
    void open_output(const std::string &path);
    void set_source(VideoReader &source, const AVOutputFormat *ofmt, std::string *copied,
                    std::string *left_out);
    void add_video_stream();
    void add_copied_streams();
    int64_t time_of(int64_t index) const;
    int64_t duration_of(int64_t index) const;
    void write_copied(int64_t until, bool at_end, const std::string &path);
    // The end of the last picture written, on the source's video clock.
    int64_t video_end() const {
        if (!follow_times) return av_rescale_q(next_pts, enc->time_base, copy->video_tb);
        return next_pts > 0 ? time_of(next_pts - 1) + duration_of(next_pts - 1) : 0;
    }

    ~Impl() {
        if (oc && oc->pb && !(oc->oformat->flags & AVFMT_NOFILE)) avio_closep(&oc->pb);
        if (fd > STDERR_FILENO) ::close(fd);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        avcodec_free_context(&enc);
        avformat_free_context(oc);
    }

    void drain(const std::string &path) {
        for (;;) {
            int rc = avcodec_receive_packet(enc, pkt);
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
            if (rc < 0) throw Error(file_message(path, "encoding failed (" + av_error(rc) + ")"));
            // Every frame lasts one tick of the encoder's time base; without a
            // duration the MP4 muxer's edit list can cut the last frame off.
            if (pkt->duration <= 0) pkt->duration = 1;
            if (follow_times) {
                // The encoder counts frames; the file gets the source's times
                // of the frames counted (and their durations).
                const int64_t index = pkt->pts;
                pkt->pts = time_of(index);
                if (pkt->dts != AV_NOPTS_VALUE) pkt->dts = time_of(pkt->dts);
                pkt->duration = duration_of(index);
                av_packet_rescale_ts(pkt, copy->video_tb, st->time_base);
                // Times a tick apart on the source's clock may meet on a
                // coarser one the muxer chose.
                if (last_dts != AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE && pkt->dts <= last_dts)
                    pkt->dts = last_dts + 1;
                if (pkt->dts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
                if (pkt->dts != AV_NOPTS_VALUE) last_dts = pkt->dts;
            } else {
                av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
            }
            pkt->stream_index = st->index;
            rc = av_interleaved_write_frame(oc, pkt);
            if (rc < 0) throw Error(file_message(path, "cannot write (" + av_error(rc) + ")"));
        }
    }
};

namespace {

// Frame rates the writer takes: up to 1000 a second, down to one frame a
// minute. Far below that the containers' tick counts overflow, which FFmpeg
// reports only as "Invalid argument" (or MP4 silently drops frames, as seen
// at one frame an hour).
constexpr double kMaxFps = 1000.0, kMinFps = 1.0 / 60.0;

}  // namespace

namespace {

// The container the name asks for (MP4 when it names none): a video one.
const AVOutputFormat *output_format(const std::string &path) {
    const AVOutputFormat *ofmt = path == "-" ? nullptr : av_guess_format(nullptr, path.c_str(), nullptr);
    if (!ofmt) ofmt = av_guess_format("mp4", nullptr, nullptr);
    // The still-image muxers write one picture per file (or a numbered
    // series); a run writes one video.
    if (std::strcmp(ofmt->name, "image2") == 0 || std::strcmp(ofmt->name, "image2pipe") == 0 ||
        (ofmt->flags & AVFMT_NOFILE))
        throw Error(file_message(path, "names a still-image format (" + std::string(ofmt->name) +
                                           "); the output is a video: use .mp4 or .mkv"));
    return ofmt;
}

// A container of uncompressed pictures (Y4M, raw .yuv) holds one codec
// alone, the one it names: rawvideo, or in this FFmpeg's Y4M muxer
// wrapped_avframe (the frame handed over as it is). Null for any other.
const AVCodec *raw_picture_codec(const AVOutputFormat *ofmt) {
    if (ofmt->video_codec != AV_CODEC_ID_RAWVIDEO && ofmt->video_codec != AV_CODEC_ID_WRAPPED_AVFRAME)
        return nullptr;
    return avcodec_find_encoder(ofmt->video_codec);
}

// The encoder: the one asked for, or for a container of raw pictures its
// own, or H.264 (x264 first), or where the container takes no H.264, FFV1
// or MPEG-4 with *why saying so.
const AVCodec *pick_encoder(const WriterOptions &o, const AVOutputFormat *ofmt, const std::string &path,
                            std::string *why, bool *fallback) {
    // A muxer without a codec list cannot tell (a negative answer, as for
    // MPEG-TS); H.264 is then worth trying, anything else is not.
    auto fits = [&](const AVCodec *c) {
        if (!c) return false;
        int q = avformat_query_codec(ofmt, c->id, FF_COMPLIANCE_NORMAL);
        return q == 1 || (q < 0 && c->id == AV_CODEC_ID_H264);
    };
    const AVCodec *codec = nullptr;
    const AVCodec *raw = raw_picture_codec(ofmt);
    if (!o.encoder.empty()) {
        codec = avcodec_find_encoder_by_name(o.encoder.c_str());
        if (!codec) throw Error("no encoder named " + o.encoder + " in this FFmpeg");
        if (raw && codec != raw)
            throw Error(file_message(path, std::string("the ") + ofmt->name +
                                               " container holds uncompressed pictures only, not " +
                                               codec->name));
        if (!fits(codec))
            throw Error(file_message(path, std::string("the ") + ofmt->name + " container does not take " +
                                               codec->name));
    } else if (raw) {
        codec = raw;
    } else {
        codec = avcodec_find_encoder_by_name("libx264");
        if (!fits(codec)) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
        if (!fits(codec)) {
            *why = avcodec_find_encoder(AV_CODEC_ID_H264)
                       ? std::string("the ") + ofmt->name + " container does not take H.264"
                       : "no H.264 encoder in this FFmpeg";
            *fallback = true;
            codec = avcodec_find_encoder(AV_CODEC_ID_FFV1);
            if (!fits(codec)) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
            if (!fits(codec))
                throw Error(file_message(path, std::string("no encoder for the ") + ofmt->name +
                                                   " container: use .mp4 or .mkv"));
        }
    }
    return codec;
}

}  // namespace

namespace {

// The colour tags of the pictures the reader makes of a source's frames:
// its own, with the range it kept (see VideoReader::Impl::convert); RGB was
// turned into limited-range BT.601. The chroma siting holds for 4:2:0
// sources alone.
void set_colour(AVCodecContext *enc, const AVCodecParameters *par) {
    enc->color_primaries = par->color_primaries;
    enc->color_trc = par->color_trc;
    enc->sample_aspect_ratio = par->sample_aspect_ratio;
    if (rgb_format(par->format)) {
        enc->colorspace = AVCOL_SPC_BT470BG;
        enc->color_range = AVCOL_RANGE_MPEG;
        return;
    }
    enc->colorspace = par->color_space;
    enc->color_range = par->color_range == AVCOL_RANGE_JPEG || full_range_format(par->format)
                           ? AVCOL_RANGE_JPEG
                           : par->color_range;
    const AVPixFmtDescriptor *d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
    if (d && d->log2_chroma_w == 1 && d->log2_chroma_h == 1)
        enc->chroma_sample_location = par->chroma_location;
}

}  // namespace

void VideoWriter::Impl::open_encoder(const AVCodec *codec, const WriterOptions &o, const AVOutputFormat *ofmt,
                                     int width, int height, const std::string &path) {
    enc = avcodec_alloc_context3(codec);
    enc->width = width;
    enc->height = height;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = AVRational{o.fps_den > 0 ? o.fps_den : 1, o.fps_num > 0 ? o.fps_num : 30};
    enc->framerate = AVRational{enc->time_base.den, enc->time_base.num};
    enc->gop_size = 60;
    enc->thread_count = 0;
    if (in) set_colour(enc, in->streams[copy->video]->codecpar);
    // Quality and speed: the defaults for H.264, given values for whichever
    // encoder has the option (and a usage error for one that has not).
    const bool h264 = codec->id == AV_CODEC_ID_H264;
    auto has = [&](const char *name) {
        return enc->priv_data && av_opt_find(enc->priv_data, name, nullptr, 0, 0) != nullptr;
    };
    if (has("preset") && (h264 || o.preset_given))
        av_opt_set(enc->priv_data, "preset", o.preset.c_str(), 0);
    else if (o.preset_given)
        throw UsageError(std::string("--preset: the ") + codec->name + " encoder takes no preset");
    if (has("crf") && (h264 || o.quality_given))
        av_opt_set_double(enc->priv_data, "crf", o.quality, 0);
    else if (o.quality_given)
        throw UsageError(std::string("--crf: the ") + codec->name + " encoder takes no constant rate factor");
    if (codec->id == AV_CODEC_ID_MPEG4) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 2;
    }
    if (ofmt->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary *extra = nullptr;
    for (const std::string &kv : o.encoder_options) {
        const size_t eq = kv.find('=');
        if (eq == 0 || eq == std::string::npos)
            throw UsageError("--encoder-opt \"" + kv + "\": expected KEY=VALUE");
        av_dict_set(&extra, kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 0);
    }
    const int rc = avcodec_open2(enc, codec, &extra);
    // What the encoder took is gone from the dictionary; what is left it
    // does not know.
    const AVDictionaryEntry *unknown = av_dict_get(extra, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    const std::string unknown_key = unknown ? unknown->key : "";
    av_dict_free(&extra);
    if (!unknown_key.empty())
        throw UsageError("--encoder-opt: the " + std::string(codec->name) + " encoder has no option " +
                         unknown_key);
    if (rc < 0)
        throw Error(file_message(path, std::string("cannot open encoder ") + codec->name + " (" +
                                           av_error(rc) + ")"));
}

// The stream, then the destination (a temporary beside it, or the device
// itself) and the container's header.
void VideoWriter::Impl::open_output(const std::string &path) {
    add_video_stream();
    add_copied_streams();

    file.reset(new AtomicFile(path));
    AVDictionary *opts = nullptr;
    int rc = 0;
    if (file->in_place()) {
        // A device, FIFO or standard output: written as a stream (FFmpeg's
        // pipe protocol, no seeking back), so MP4 goes out fragmented.
        fd = file->stream_fd() >= 0 ? file->stream_fd() : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) throw Error(file_message(path, std::string("cannot write: ") + std::strerror(errno)));
        rc = avio_open(&oc->pb, ("pipe:" + std::to_string(fd)).c_str(), AVIO_FLAG_WRITE);
        av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    } else {
        // "file:" keeps a colon in the name from being read as a protocol.
        rc = avio_open(&oc->pb, ("file:" + file->temp_path()).c_str(), AVIO_FLAG_WRITE);
    }
    if (rc < 0) throw Error(file_message(path, "cannot write (" + av_error(rc) + ")"));
    rc = avformat_write_header(oc, &opts);
    av_dict_free(&opts);
    if (rc < 0) throw Error(file_message(path, "cannot write (" + av_error(rc) + ")"));
    header = true;
    frame = av_frame_alloc();
    pkt = av_packet_alloc();
}

// The encoded video's stream: with a source, on the source's clock when
// the frames keep its times, with its metadata (less the encoder's name:
// this is another encoding), its rotation and its pixel shape.
void VideoWriter::Impl::add_video_stream() {
    st = avformat_new_stream(oc, nullptr);
    avcodec_parameters_from_context(st->codecpar, enc);
    st->time_base = follow_times ? copy->video_tb : enc->time_base;
    if (!in) return;
    const AVStream *is = in->streams[copy->video];
    av_dict_copy(&st->metadata, is->metadata, 0);
    av_dict_set(&st->metadata, "encoder", nullptr, 0);
    st->disposition = is->disposition;
    st->sample_aspect_ratio = enc->sample_aspect_ratio;
    // The nominal rate, which the MP4 muxer needs to keep a timecode.
    st->avg_frame_rate = enc->framerate;
    for (int i = 0; i < is->nb_side_data; ++i) {
        const AVPacketSideData &sd = is->side_data[i];
        if (sd.type != AV_PKT_DATA_DISPLAYMATRIX) continue;
        if (uint8_t *d = av_stream_new_side_data(st, sd.type, sd.size)) std::memcpy(d, sd.data, sd.size);
    }
    av_dict_copy(&oc->metadata, in->metadata, 0);
}

// The source's other streams, as they are.
void VideoWriter::Impl::add_copied_streams() {
    if (!in) return;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (copy->out_stream[i] < 0) continue;
        const AVStream *is = in->streams[i];
        AVStream *os = avformat_new_stream(oc, nullptr);
        if (!os || avcodec_parameters_copy(os->codecpar, is->codecpar) < 0)
            throw Error("out of memory setting up the copied streams");
        // The tag is the source container's; this one picks its own.
        os->codecpar->codec_tag = 0;
        os->time_base = is->time_base;
        os->disposition = is->disposition;
        av_dict_copy(&os->metadata, is->metadata, 0);
        for (int k = 0; k < is->nb_side_data; ++k) {
            const AVPacketSideData &sd = is->side_data[k];
            if (uint8_t *d = av_stream_new_side_data(os, sd.type, sd.size)) std::memcpy(d, sd.data, sd.size);
        }
        copy->out_stream[i] = os->index;
    }
    copied_last_dts.assign(oc->nb_streams, AV_NOPTS_VALUE);
}

// Frame index (the encoder's count) to the source's time of that frame;
// before the first (the decoding times of a stream with reordered frames)
// at the first frames' spacing, past the last at the nominal rate.
int64_t VideoWriter::Impl::time_of(int64_t index) const {
    const std::vector<StreamCopy::Frame> &f = copy->frames;
    if (f.empty()) return index * period_tb;
    if (index < 0) return f.front().t + index * (f.size() > 1 ? f[1].t - f[0].t : period_tb);
    if (index < static_cast<int64_t>(f.size())) return f[static_cast<size_t>(index)].t;
    return f.back().t + (index - static_cast<int64_t>(f.size()) + 1) * period_tb;
}

// A frame lasts until the next one; the last as long as the file says, or
// as long as the one before it.
int64_t VideoWriter::Impl::duration_of(int64_t index) const {
    const std::vector<StreamCopy::Frame> &f = copy->frames;
    const int64_t n = static_cast<int64_t>(f.size());
    if (index < 0 || index >= n) return period_tb;
    const size_t k = static_cast<size_t>(index);
    if (index + 1 < n) return f[k + 1].t - f[k].t;
    if (f[k].duration > 0) return f[k].duration;
    return index > 0 ? f[k].t - f[k - 1].t : period_tb;
}

// The copied packets that start before until (the end of the video so far,
// on the source's video clock), moved with the video's start to 0. A packet
// that ends before the first frame is left out; at the end, so is every
// packet that starts at or after the last frame's end.
void VideoWriter::Impl::write_copied(int64_t until, bool at_end, const std::string &path) {
    if (!copy || copy->first_pts == AV_NOPTS_VALUE) return;
    struct Free {
        void operator()(AVPacket *p) const { av_packet_free(&p); }
    };
    while (!copy->waiting.empty()) {
        AVPacket *front = copy->waiting.front();
        const AVRational tb = copy->in_tb[static_cast<size_t>(front->stream_index)];
        const int64_t shift = av_rescale_q(copy->first_pts, copy->video_tb, tb);
        const int64_t start = front->pts != AV_NOPTS_VALUE ? front->pts : front->dts;
        if (start != AV_NOPTS_VALUE && av_compare_ts(start - shift, tb, until, copy->video_tb) >= 0 &&
            !at_end)
            return;
        std::unique_ptr<AVPacket, Free> p(front);
        copy->waiting.pop_front();
        if (start == AV_NOPTS_VALUE || av_compare_ts(start - shift, tb, until, copy->video_tb) >= 0) continue;
        // Audio before the first frame has no picture to go with; an
        // encoder's priming (samples the decoder is told to skip, which a
        // decoder needs to start) is no such audio.
        const int64_t rel = start - shift, length = std::max<int64_t>(0, p->duration);
        if (rel < 0 && rel + length <= 0 &&
            !av_packet_get_side_data(p.get(), AV_PKT_DATA_SKIP_SAMPLES, nullptr))
            continue;
        if (p->pts != AV_NOPTS_VALUE) p->pts -= shift;
        if (p->dts != AV_NOPTS_VALUE) p->dts -= shift;
        const int out = copy->out_stream[static_cast<size_t>(p->stream_index)];
        av_packet_rescale_ts(p.get(), tb, oc->streams[out]->time_base);
        int64_t &last = copied_last_dts[static_cast<size_t>(out)];
        if (last != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE && p->dts <= last) p->dts = last + 1;
        if (p->dts != AV_NOPTS_VALUE && p->pts != AV_NOPTS_VALUE && p->pts < p->dts) p->pts = p->dts;
        if (p->dts != AV_NOPTS_VALUE) last = p->dts;
        p->stream_index = out;
        p->pos = -1;
        const int rc = av_interleaved_write_frame(oc, p.get());
        if (rc < 0) throw Error(file_message(path, "cannot write a copied stream (" + av_error(rc) + ")"));
    }
}

// Which of the source's streams the container can hold: by its own word,
// or, where it cannot tell (MPEG-TS), when it is the container they come in.
void VideoWriter::Impl::set_source(VideoReader &source, const AVOutputFormat *ofmt, std::string *copied,
                                   std::string *left_out) {
    VideoReader::Impl &r = *source.impl_;
    in = r.fmt;
    copy = std::make_shared<StreamCopy>();
    copy->video = r.stream;
    copy->video_tb = r.tb;
    copy->out_stream.assign(in->nb_streams, -1);
    for (unsigned i = 0; i < in->nb_streams; ++i) copy->in_tb.push_back(in->streams[i]->time_base);
    r.copy = copy;
    // AVI and Y4M state one frame rate for the file (AVI would fill the
    // gaps of a finer clock with empty frames); raw streams hold no times.
    follow_times = !(ofmt->flags & AVFMT_NOTIMESTAMPS) && std::strcmp(ofmt->name, "avi") != 0 &&
                   std::strcmp(ofmt->name, "yuv4mpegpipe") != 0;
    std::vector<std::string> kept, dropped, other;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        if (static_cast<int>(i) == r.stream) continue;
        const AVCodecParameters *par = in->streams[i]->codecpar;
        const char *type = av_get_media_type_string(par->codec_type);
        const std::string codec = par->codec_id == AV_CODEC_ID_NONE ? std::string("no codec FFmpeg knows")
                                                                    : avcodec_get_name(par->codec_id);
        const std::string name = std::string(type ? type : "unknown") + ", " + codec;
        const bool copyable_type = par->codec_type == AVMEDIA_TYPE_AUDIO ||
                                   par->codec_type == AVMEDIA_TYPE_SUBTITLE ||
                                   par->codec_type == AVMEDIA_TYPE_DATA;
        const int q = par->codec_id == AV_CODEC_ID_NONE
                          ? 0
                          : avformat_query_codec(ofmt, par->codec_id, FF_COMPLIANCE_NORMAL);
        const bool holds = q == 1 || (q < 0 && std::strstr(in->iformat->name, ofmt->name) != nullptr);
        if (copyable_type && holds) {
            copy->out_stream[i] = 0;  // its index once the stream exists
            kept.push_back(type ? std::string(type) + " (" + codec + ")" : codec);
        } else {
            (copyable_type ? dropped : other).push_back("stream " + std::to_string(i) + " (" + name + ")");
        }
    }
    auto join = [](const std::vector<std::string> &v) {
        std::string out;
        for (size_t k = 0; k < v.size(); ++k) out += (k ? k + 1 == v.size() ? " and " : ", " : "") + v[k];
        return out;
    };
    if (!kept.empty()) *copied = join(kept) + " copied";
    std::string why;
    if (!dropped.empty())
        why = join(dropped) + " not copied: the " + ofmt->name + " container cannot hold " +
              (dropped.size() == 1 ? "it" : "them");
    if (!other.empty())
        why += (why.empty() ? "" : "; ") + join(other) +
               " not copied: the output holds the stabilised video alone";
    if (!why.empty()) *left_out = file_message(source.path(), why);
}

VideoWriter::VideoWriter(const std::string &path, const WriterOptions &o, VideoReader *source)
    : impl_(new Impl) {
    quiet_ffmpeg();
    Impl &m = *impl_;
    width_ = o.width & ~1;
    height_ = o.height & ~1;
    if (width_ < 2 || height_ < 2) throw Error(file_message(path, "output frame too small"));
    if (o.fps_num <= 0 || o.fps_den <= 0 ||
        !(static_cast<double>(o.fps_num) / o.fps_den <= kMaxFps &&
          static_cast<double>(o.fps_num) / o.fps_den >= kMinFps))
        throw Error(file_message(path, "frame rate " + std::to_string(o.fps_num) + "/" +
                                           std::to_string(o.fps_den) +
                                           " is outside what a video file can hold (one frame a "
                                           "minute to 1000 a second)"));

    const AVOutputFormat *ofmt = output_format(path);
    if (avformat_alloc_output_context2(&m.oc, ofmt, nullptr, nullptr) < 0 || !m.oc)
        throw Error(file_message(path, "cannot set up the output container"));
    std::string why, copied;
    const AVCodec *codec = pick_encoder(o, ofmt, path, &why, &fallback_);
    if (source) m.set_source(*source, ofmt, &copied, &left_out_);
    m.open_encoder(codec, o, ofmt, width_, height_, path);
    if (m.copy) {
        m.period_tb = std::max<int64_t>(1, av_rescale_q(1, m.enc->time_base, m.copy->video_tb));
        m.copy->frames.reserve(1024);
    }
    m.open_output(path);

    const char *what = codec->id == AV_CODEC_ID_H264      ? "H.264"
                       : codec->id == AV_CODEC_ID_FFV1    ? "FFV1 (lossless)"
                       : codec->id == AV_CODEC_ID_MPEG4   ? "MPEG-4 Part 2"
                       : codec == raw_picture_codec(ofmt) ? "uncompressed YUV 4:2:0"
                                                          : codec->long_name;
    description_ = std::string(what) + " (" + codec->name + ") in " + ofmt->name;
    if (fallback_) description_ = why + ": writing " + description_ + " instead";
    if (!copied.empty()) description_ += "; " + copied;
}

VideoWriter::~VideoWriter() = default;

void VideoWriter::source_at(int64_t frames_read) { impl_->source_read = frames_read; }

void VideoWriter::write(const Picture &p) {
    Impl &m = *impl_;
    if (m.copy) m.copy->show(m.source_read);
    AVFrame *f = m.frame;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width_;
    f->height = height_;
    // Not reference counted: the encoder copies what it keeps.
    f->data[0] = const_cast<uint8_t *>(p.y.data());
    f->data[1] = const_cast<uint8_t *>(p.u.data());
    f->data[2] = const_cast<uint8_t *>(p.v.data());
    f->linesize[0] = p.y_stride;
    f->linesize[1] = p.c_stride;
    f->linesize[2] = p.c_stride;
    f->pts = m.next_pts++;
    int rc = avcodec_send_frame(m.enc, f);
    if (rc < 0) throw Error(file_message(m.file->destination(), "encoding failed (" + av_error(rc) + ")"));
    m.drain(m.file->destination());
    if (m.copy) m.write_copied(m.video_end(), false, m.file->destination());
}

void VideoWriter::close() {
    Impl &m = *impl_;
    if (m.closed) return;
    const std::string &path = m.file->destination();
    avcodec_send_frame(m.enc, nullptr);
    if (m.copy) m.copy->show(INT64_MAX);
    m.drain(path);
    if (m.copy) m.write_copied(m.video_end(), true, path);
    int rc = av_write_trailer(m.oc);
    if (rc < 0) throw Error(file_message(path, "cannot write (" + av_error(rc) + ")"));
    rc = avio_closep(&m.oc->pb);
    if (rc < 0) throw Error(file_message(path, "cannot write (" + av_error(rc) + ")"));
    if (m.fd > STDERR_FILENO && ::close(m.fd) != 0) {
        m.fd = -1;
        throw Error(file_message(path, std::string("cannot write: ") + std::strerror(errno)));
    }
    m.fd = -1;
    m.closed = true;
}

void VideoWriter::finish() {
    close();
    impl_->file->commit();
}

AtomicFile &VideoWriter::file() { return *impl_->file; }

}  // namespace ostrel_companion
