#include "ostrel_companion/video.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace ostrel_companion {
namespace {

std::string av_error(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// FFmpeg's own messages would interleave with ours; its failures reach the
// user through our one-line errors instead. Process-wide state (FFmpeg's log
// level): set to the same value by every reader and writer, so any thread.
void quiet_ffmpeg() { av_log_set_level(AV_LOG_QUIET); }

}  // namespace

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
    int64_t announced_us = 0;  // duration the container states, 0 when it does not
    int64_t start_us = 0;      // the stream's start time, against which it is stated
    int64_t end_us = 0;        // end of the last frame decoded, on the same clock
    bool cut_transport = false; // an MPEG-TS file that is no whole number of packets
    bool flushed = false;
    bool finished = false;
    int errors = 0;
    std::string first_error;

    const AVCodec *open_decoder(const std::string &path);
    void read_stated_duration(const AVStream *st);
    std::string damage_at_end(const VideoInfo &info, int64_t frames_read) const;
    void deliver(VideoFrame &out, int64_t index, const std::string &path);
    void note_error(const std::string &what) {
        if (errors++ == 0) first_error = what;
    }

    ~Impl() {
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&fmt);
    }
};

namespace {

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
        throw Error(file_message(path, stream == AVERROR_DECODER_NOT_FOUND
                                           ? "no decoder for its video stream"
                                           : "holds no video stream"));
    AVStream *st = fmt->streams[stream];
    dec = avcodec_alloc_context3(codec);
    if (!dec || avcodec_parameters_to_context(dec, st->codecpar) < 0)
        throw Error(file_message(path, "cannot set up the decoder"));
    dec->thread_count = 0;  // FFmpeg picks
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
    m.read_stated_duration(st);
    // MPEG-TS states neither a count nor a duration (FFmpeg reads the latter
    // off the last packets, so a cut file agrees with itself), and its
    // demuxer drops a packet cut short without a word. But the stream is a
    // sequence of fixed-size packets (188 bytes, 192 in M2TS, 204 with error
    // correction): a file that is no whole number of any of them was cut.
    const long long size = static_cast<long long>(sb.st_size);
    m.cut_transport = S_ISREG(sb.st_mode) && std::strcmp(m.fmt->iformat->name, "mpegts") == 0 && size % 188 != 0 &&
                      size % 192 != 0 && size % 204 != 0;
}

VideoReader::~VideoReader() = default;

// Why a stream that has just ended is damaged, or nothing. The frame count
// says most, when the container states one; a cut stream usually also ends
// in a frame decoded with errors.
std::string VideoReader::Impl::damage_at_end(const VideoInfo &info, int64_t frames_read) const {
    if (info.frames_expected > 0 && frames_read + 1 < info.frames_expected)
        return "stream ends after " + std::to_string(frames_read) + " of the " +
               std::to_string(info.frames_expected) + " frames it announces";
    if (errors > 0) return "stream damaged (" + first_error + ")";
    if (cut_transport) return "stream ends inside a transport packet (the file is cut short)";
    if (info.frames_expected == 0 && announced_us > 0 &&
        end_us - start_us < announced_us - std::max(3 * period_us, announced_us / 50)) {
        // Three frames or 2 % of slack: rounding of the stated duration and
        // a last frame's length are not damage.
        char buf[160];
        std::snprintf(buf, sizeof buf, "stream ends at %.3f s of the %.3f s it announces",
                      static_cast<double>(end_us - start_us) / 1e6,
                      static_cast<double>(announced_us) / 1e6);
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
    Picture &p = out.picture;
    if (p.width != f->width || p.height != f->height) p.allocate(f->width, f->height);
    sws = sws_getCachedContext(sws, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                               f->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) throw Error(file_message(path, "cannot convert its pixel format"));
    uint8_t *dst[4] = {p.y.data(), p.u.data(), p.v.data(), nullptr};
    int dst_stride[4] = {p.y_stride, p.c_stride, p.c_stride, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);

    int64_t ts = f->best_effort_timestamp;
    if (ts != AV_NOPTS_VALUE) {
        if (first_pts == AV_NOPTS_VALUE) first_pts = ts;
        out.pts_us = av_rescale_q(ts - first_pts, tb, AVRational{1, 1000000});
    } else {
        out.pts_us = index * period_us;
    }
    out.duration_us = f->pkt_duration > 0 ? av_rescale_q(f->pkt_duration, tb, AVRational{1, 1000000})
                                      : period_us;
    int64_t ts_us = ts != AV_NOPTS_VALUE ? av_rescale_q(ts, tb, AVRational{1, 1000000}) : out.pts_us;
    end_us = std::max(end_us, ts_us + out.duration_us);
    av_frame_unref(f);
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
        if (m.pkt->stream_index == m.stream) {
            rc = avcodec_send_packet(m.dec, m.pkt);
            if (rc < 0 && rc != AVERROR(EAGAIN)) m.note_error("decoding failed: " + av_error(rc));
        }
        av_packet_unref(m.pkt);
    }

    m.deliver(out, frames_read_, path_);
    out.index = frames_read_++;
    return Status::Frame;
}

// ---------------------------------------------------------------- writing

bool have_encoder(const std::string &name) {
    return avcodec_find_encoder_by_name(name.c_str()) != nullptr;
}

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

    void open_encoder(const AVCodec *codec, const WriterOptions &o, const AVOutputFormat *ofmt, int width,
                      int height, const std::string &path);
    void open_output(const std::string &path);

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
            av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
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
            throw Error(file_message(path, std::string("the ") + ofmt->name +
                                               " container does not take " + codec->name));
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
    if (codec->id == AV_CODEC_ID_H264) {
        av_opt_set(enc->priv_data, "preset", "veryfast", 0);
        av_opt_set(enc->priv_data, "crf", std::to_string(o.quality).c_str(), 0);
    } else if (codec->id == AV_CODEC_ID_MPEG4) {
        enc->flags |= AV_CODEC_FLAG_QSCALE;
        enc->global_quality = FF_QP2LAMBDA * 2;
    }
    if (ofmt->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int rc = avcodec_open2(enc, codec, nullptr);
    if (rc < 0)
        throw Error(file_message(path, std::string("cannot open encoder ") + codec->name + " (" +
                                           av_error(rc) + ")"));
}

// The stream, then the destination (a temporary beside it, or the device
// itself) and the container's header.
void VideoWriter::Impl::open_output(const std::string &path) {
    st = avformat_new_stream(oc, nullptr);
    avcodec_parameters_from_context(st->codecpar, enc);
    st->time_base = enc->time_base;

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

VideoWriter::VideoWriter(const std::string &path, const WriterOptions &o) : impl_(new Impl) {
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
    std::string why;
    const AVCodec *codec = pick_encoder(o, ofmt, path, &why, &fallback_);
    m.open_encoder(codec, o, ofmt, width_, height_, path);
    m.open_output(path);

    const char *what = codec->id == AV_CODEC_ID_H264    ? "H.264"
                       : codec->id == AV_CODEC_ID_FFV1  ? "FFV1 (lossless)"
                       : codec->id == AV_CODEC_ID_MPEG4 ? "MPEG-4 Part 2"
                       : codec == raw_picture_codec(ofmt) ? "uncompressed YUV 4:2:0"
                                                        : codec->long_name;
    description_ = std::string(what) + " (" + codec->name + ") in " + ofmt->name;
    if (fallback_) description_ = why + ": writing " + description_ + " instead";
}

VideoWriter::~VideoWriter() = default;

void VideoWriter::write(const Picture &p) {
    Impl &m = *impl_;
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
    if (rc < 0)
        throw Error(file_message(m.file->destination(), "encoding failed (" + av_error(rc) + ")"));
    m.drain(m.file->destination());
}

void VideoWriter::close() {
    Impl &m = *impl_;
    if (m.closed) return;
    const std::string &path = m.file->destination();
    avcodec_send_frame(m.enc, nullptr);
    m.drain(path);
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
