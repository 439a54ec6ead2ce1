/*
 * Writes small media files with a chosen set of streams, and reads files back as stored packets or
 * as decoded brightness planes. write_media() adds the streams, writes the header, then sends
 * video, audio, subtitles and data one after the other; encoded packets go through drain() and the
 * rest through write_raw(). Callers give and get times in microseconds, which kUs converts to and
 * from the time bases of encoders and streams. A failure seen by check() becomes an exception.
 */
#include "media_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

#include "tool_test_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
}

namespace media_test {

namespace {

// Takes a return value whose negative range means failure, so zero and above pass, as the stream
// index in decode_luma() does.
void check(int rc, const std::string &what) {
    if (rc < 0) {
        char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
        av_strerror(rc, buf, sizeof buf);
        throw std::runtime_error(what + ": " + buf);
    }
}

const AVRational kUs{1, 1000000};

// One encoder feeding one stream of the file.
struct Track {
    AVCodecContext *enc = nullptr;
    AVStream *st = nullptr;
    // Keys and values are in the encoder's time base, so drain() can look a packet up by its
    // unscaled pts.
    std::map<int64_t, int64_t> duration;  // of each frame sent, by its time
    ~Track() { avcodec_free_context(&enc); }
};

// Writes out the packets the encoder has ready, and returns when it wants more input (EAGAIN) or
// has been flushed to its end (EOF). Call it after each send, and once more after the null frame.
void drain(AVFormatContext *oc, Track &t, AVPacket *pkt) {
    for (;;) {
        const int rc = avcodec_receive_packet(t.enc, pkt);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return;
        check(rc, "encode");
        // The encoder keeps no frame's duration: the file must have them,
        // or the MP4 muxer's edit list cuts the last frame.
        const auto d = t.duration.find(pkt->pts);
        if (d != t.duration.end()) pkt->duration = d->second;
        // Comes after the duration is set, since it scales that too: 3600 ticks of 1/90000 become
        // 40 of 1/1000. The stream's time base is read here because writing the header may have
        // changed it.
        av_packet_rescale_ts(pkt, t.enc->time_base, t.st->time_base);
        pkt->stream_index = t.st->index;
        check(av_interleaved_write_frame(oc, pkt), "write");
    }
}

// Order matters: the global header flag must be set before the encoder opens, and the parameters
// copied after, because opening is what produces the codec's header bytes.
void open_track(AVFormatContext *oc, Track &t, const AVCodec *codec) {
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) t.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(avcodec_open2(t.enc, codec, nullptr), std::string("open ") + codec->name);
    t.st = avformat_new_stream(oc, nullptr);
    check(avcodec_parameters_from_context(t.st->codecpar, t.enc), "parameters");
    t.st->time_base = t.enc->time_base;
}

// A packet of a stream without an encoder (subtitles, data), at t_us.
void write_raw(AVFormatContext *oc, AVStream *st, int64_t t_us, int64_t duration_us,
               const std::string &bytes) {
    AVPacket *pkt = av_packet_alloc();
    check(av_new_packet(pkt, static_cast<int>(bytes.size())), "packet");
    std::memcpy(pkt->data, bytes.data(), bytes.size());
    pkt->pts = pkt->dts = av_rescale_q(t_us, kUs, st->time_base);
    pkt->duration = av_rescale_q(duration_us, kUs, st->time_base);
    pkt->stream_index = st->index;
    pkt->flags |= AV_PKT_FLAG_KEY;
    const int rc = av_interleaved_write_frame(oc, pkt);
    // Freed before the result is checked, so a failed write does not leak it.
    av_packet_free(&pkt);
    check(rc, "write raw");
}

}  // namespace

std::vector<int64_t> frames_at_rate(int frames, int fps) {
    std::vector<int64_t> t;
    // Each time is rounded from k itself, so the error does not add up: at 30 fps the times are 0,
    // 33333, 66667, 100000.
    for (int k = 0; k < frames; ++k) t.push_back(static_cast<int64_t>(std::llround(k * 1e6 / fps)));
    return t;
}

void write_media(const std::string &path, const MediaLayout &s) {
    av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are no test's output
    AVFormatContext *oc = nullptr;
    check(avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()), "container for " + path);
    // Frees the context on every way out. avformat_free_context does not close the file, so that
    // is done first.
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext *)> own(oc, [](AVFormatContext *c) {
        if (c->pb) avio_closep(&c->pb);
        avformat_free_context(c);
    });
    if (s.mux_delay) oc->max_delay = 700000;
    const bool mp4 = std::strcmp(oc->oformat->name, "mp4") == 0;
    for (const auto &kv : s.metadata) av_dict_set(&oc->metadata, kv.first.c_str(), kv.second.c_str(), 0);

    Track video;
    const AVCodec *x264 = avcodec_find_encoder_by_name("libx264");
    if (!x264) throw std::runtime_error("no libx264");
    video.enc = avcodec_alloc_context3(x264);
    video.enc->width = s.width;
    video.enc->height = s.height;
    video.enc->pix_fmt = s.full_range ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    if (s.full_range) {
        video.enc->color_range = AVCOL_RANGE_JPEG;
        video.enc->colorspace = AVCOL_SPC_BT709;
        video.enc->color_primaries = AVCOL_PRI_BT709;
        video.enc->color_trc = AVCOL_TRC_BT709;
    }
    // Finer than the frame rate, so that unevenly spaced frame times survive: 33333 us becomes
    // 3000 ticks.
    video.enc->time_base = AVRational{1, 90000};
    video.enc->framerate = AVRational{30, 1};
    av_opt_set(video.enc->priv_data, "preset", "veryfast", 0);
    av_opt_set(video.enc->priv_data, "crf", "12", 0);
    open_track(oc, video, x264);
    // The matrix goes on the stream before the header is written. av_display_rotation_set turns
    // clockwise and av_display_rotation_get counts counterclockwise, so 90 set here reads as -90
    // there.
    if (s.rotation) {
        uint8_t *m = av_stream_new_side_data(video.st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t));
        if (!m) throw std::runtime_error("display matrix");
        av_display_rotation_set(reinterpret_cast<int32_t *>(m), s.rotation);
    }

    Track audio;
    if (s.audio_seconds > 0) {
        const AVCodec *aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
        if (!aac) throw std::runtime_error("no AAC encoder");
        audio.enc = avcodec_alloc_context3(aac);
        audio.enc->sample_rate = 48000;
        audio.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
        av_channel_layout_default(&audio.enc->ch_layout, 1);
        audio.enc->bit_rate = 64000;
        audio.enc->time_base = AVRational{1, 48000};
        open_track(oc, audio, aac);
    }
    AVStream *subtitle = nullptr, *data = nullptr;
    if (s.subtitle_seconds > 0) {
        subtitle = avformat_new_stream(oc, nullptr);
        subtitle->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        subtitle->codecpar->codec_id = mp4 ? AV_CODEC_ID_MOV_TEXT : AV_CODEC_ID_SUBRIP;
        subtitle->time_base = AVRational{1, 1000};
    }
    if (s.data_seconds > 0) {
        data = avformat_new_stream(oc, nullptr);
        data->codecpar->codec_type = AVMEDIA_TYPE_DATA;
        data->codecpar->codec_id = AV_CODEC_ID_BIN_DATA;
        data->time_base = AVRational{1, 1000};
    }
    // Every stream has to exist by now: the header describes them all, and settles the time bases
    // the packets are scaled to.
    check(avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE), "open " + path);
    check(avformat_write_header(oc, nullptr), "header");

    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // The picture: a window moving over a canvas, a few pixels a frame.
    const int pad = 16, cw = s.width + 2 * pad, ch = s.height + 2 * pad;
    const std::vector<uint8_t> canvas = tool_test::canvas(cw, ch, 7);
    frame->format = video.enc->pix_fmt;
    frame->width = s.width;
    frame->height = s.height;
    check(av_frame_get_buffer(frame, 0), "frame");
    for (size_t k = 0; k < s.frame_us.size(); ++k) {
        // The encoder may still hold the last picture's buffer; in that case this gives the frame
        // a copy of its own.
        check(av_frame_make_writable(frame), "frame");
        // x0 runs from 13 to 19 and y0 from 14 to 18, within the 32 spare pixels each way, so the
        // window never leaves the canvas. The position repeats after 35 frames.
        const int x0 = pad + static_cast<int>(k % 7) - 3, y0 = pad + static_cast<int>(k % 5) - 2;
        for (int y = 0; y < s.height; ++y)
            std::memcpy(frame->data[0] + y * frame->linesize[0],
                        &canvas[static_cast<size_t>(y0 + y) * cw + x0], static_cast<size_t>(s.width));
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < s.height / 2; ++y)
                std::memset(frame->data[p] + y * frame->linesize[p], 128, s.width / 2);
        frame->pts = av_rescale_q(s.frame_us[k], kUs, video.enc->time_base);
        // A frame lasts until the next one starts, and the last for last_frame_us. Times 0 and
        // 33333 with a last_frame_us of 40000 give 3000 and 3600 ticks.
        const int64_t next = k + 1 < s.frame_us.size() ? s.frame_us[k + 1] : s.frame_us[k] + s.last_frame_us;
        video.duration[frame->pts] = av_rescale_q(next - s.frame_us[k], kUs, video.enc->time_base);
        check(avcodec_send_frame(video.enc, frame), "send video");
        drain(oc, video, pkt);
    }
    // A null frame makes the encoder release the pictures it held back for reordering and
    // lookahead.
    check(avcodec_send_frame(video.enc, nullptr), "flush video");
    drain(oc, video, pkt);

    if (audio.enc) {
        AVFrame *a = av_frame_alloc();
        a->format = AV_SAMPLE_FMT_FLTP;
        a->nb_samples = audio.enc->frame_size;
        av_channel_layout_copy(&a->ch_layout, &audio.enc->ch_layout);
        a->sample_rate = 48000;
        check(av_frame_get_buffer(a, 0), "audio frame");
        const int64_t total = static_cast<int64_t>(s.audio_seconds * 48000);
        // Only whole frames are sent, so the sound may run past the asked length: with 1024
        // samples a frame, one second takes 47 frames, or 48128 samples.
        for (int64_t n = 0; n < total; n += a->nb_samples) {
            check(av_frame_make_writable(a), "audio frame");
            float *d = reinterpret_cast<float *>(a->data[0]);
            // The phase comes from the absolute sample number, which keeps the tone unbroken
            // between frames.
            for (int i = 0; i < a->nb_samples; ++i)
                d[i] = 0.3f * std::sin(2 * M_PI * 440.0 * (n + i) / 48000.0);
            a->pts = n;
            check(avcodec_send_frame(audio.enc, a), "send audio");
            drain(oc, audio, pkt);
        }
        av_frame_free(&a);
        check(avcodec_send_frame(audio.enc, nullptr), "flush audio");
        drain(oc, audio, pkt);
    }
    for (int k = 0; subtitle && k < s.subtitle_seconds; ++k) {
        const std::string text = "cue " + std::to_string(k);
        // MP4 timed text starts with its length in two bytes, high byte first: "cue 0" is preceded
        // by 0 and 5.
        std::string bytes =
            mp4 ? std::string{static_cast<char>(text.size() >> 8), static_cast<char>(text.size())} + text
                : text;
        write_raw(oc, subtitle, k * 1000000LL, 500000, bytes);
    }
    for (int k = 0; data && k < s.data_seconds; ++k)
        write_raw(oc, data, k * 1000000LL, 1000000, "data packet " + std::to_string(k) + std::string(4, 'x'));
    check(av_write_trailer(oc), "trailer");
    av_frame_free(&frame);
    av_packet_free(&pkt);
}

// Packets are kept in file order, which for video is decoding order, so B-frames make their times
// go back and forth.
std::vector<int64_t> Stream::sorted_pts() const {
    std::vector<int64_t> t;
    for (const Packet &p : packets) t.push_back(p.pts_us);
    std::sort(t.begin(), t.end());
    return t;
}

// Gives the first match or null. The pointer is into streams, so it lasts only as long as that
// vector is left alone.
const Stream *File::find(const std::string &type) const {
    for (const Stream &s : streams)
        if (s.type == type) return &s;
    return nullptr;
}

File probe(const std::string &path) {
    AVFormatContext *fmt = nullptr;
    check(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), "open " + path);
    std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> own(&fmt, avformat_close_input);
    check(avformat_find_stream_info(fmt, nullptr), "stream info");
    File f;
    auto dict = [](const AVDictionary *d) {
        std::map<std::string, std::string> m;
        const AVDictionaryEntry *e = nullptr;
        while ((e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX))) m[e->key] = e->value;
        return m;
    };
    f.metadata = dict(fmt->metadata);
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream *st = fmt->streams[i];
        Stream s;
        const char *type = av_get_media_type_string(st->codecpar->codec_type);
        s.type = type ? type : "unknown";
        s.codec = avcodec_get_name(st->codecpar->codec_id);
        s.metadata = dict(st->metadata);
        s.color_range = st->codecpar->color_range;
        s.color_space = st->codecpar->color_space;
        s.color_primaries = st->codecpar->color_primaries;
        s.color_trc = st->codecpar->color_trc;
        if (st->duration != AV_NOPTS_VALUE) s.duration_us = av_rescale_q(st->duration, st->time_base, kUs);
        if (const uint8_t *m = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, nullptr))
            s.rotation = av_display_rotation_get(reinterpret_cast<const int32_t *>(m));
        f.streams.push_back(s);
    }
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        const AVStream *st = fmt->streams[pkt->stream_index];
        Packet p;
        const int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
        p.pts_us = av_rescale_q(ts, st->time_base, kUs);
        // Scaled from the sum, not by adding two rounded values, so a packet that ends where the
        // next begins has exactly that packet's pts_us.
        p.end_us = av_rescale_q(ts + pkt->duration, st->time_base, kUs);
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        p.bytes.assign(reinterpret_cast<const char *>(pkt->data), static_cast<size_t>(pkt->size));
        f.streams[static_cast<size_t>(pkt->stream_index)].packets.push_back(p);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    return f;
}

// Returns one tightly packed brightness plane per picture, in the order the decoder gives them:
// row r, column c is at r * width + c.
std::vector<std::vector<uint8_t>> decode_luma(const std::string &path) {
    AVFormatContext *fmt = nullptr;
    check(avformat_open_input(&fmt, path.c_str(), nullptr, nullptr), "open " + path);
    std::unique_ptr<AVFormatContext *, void (*)(AVFormatContext **)> own(&fmt, avformat_close_input);
    check(avformat_find_stream_info(fmt, nullptr), "stream info");
    const AVCodec *codec = nullptr;
    const int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    check(stream, "video stream");
    AVCodecContext *dec = avcodec_alloc_context3(codec);
    std::unique_ptr<AVCodecContext *, void (*)(AVCodecContext **)> own_dec(&dec, avcodec_free_context);
    check(avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar), "decoder parameters");
    check(avcodec_open2(dec, codec, nullptr), "decoder");
    std::vector<std::vector<uint8_t>> planes;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    // Run after each packet, so the decoder has room for the next one.
    auto receive = [&]() {
        while (avcodec_receive_frame(dec, frame) == 0) {
            std::vector<uint8_t> y(static_cast<size_t>(frame->width) * frame->height);
            for (int r = 0; r < frame->height; ++r)
                std::memcpy(&y[static_cast<size_t>(r) * frame->width],
                            frame->data[0] + r * frame->linesize[0], static_cast<size_t>(frame->width));
            planes.push_back(std::move(y));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == stream) check(avcodec_send_packet(dec, pkt), "decode");
        av_packet_unref(pkt);
        receive();
    }
    // Without the null packet the pictures still held for reordering would be missing from the
    // end.
    check(avcodec_send_packet(dec, nullptr), "flush");
    receive();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    return planes;
}

}  // namespace media_test
