// Video in and out: the writer's encoder choice and temporary file, the
// reader's timestamps and its damage and error reports; crop geometry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>

#include "ostrel_companion/atomic_file.h"
#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/video.h"
#include "media_util.h"
#include "tool_test_util.h"

namespace oc = ostrel_companion;

namespace {

std::string error_of(const std::string &path) {
    try {
        oc::VideoReader r(path);
    } catch (const oc::Error &e) {
        return e.what();
    }
    return "";
}

TEST(Video, RoundTripKeepsPixelsTimesAndMotion) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    const std::string path = dir + "/clip.mp4";
    const std::vector<int> wx = {0, 3, -2, 5, 5, -4}, wy = {0, 1, -3, 2, 0, 4};
    tool_test::write_clip(path, 160, 120, wx, wy);
    EXPECT_EQ(tool_test::list_dir(dir), std::vector<std::string>{"clip.mp4"});  // temp renamed

    oc::VideoReader r(path);
    EXPECT_EQ(r.info().width, 160);
    EXPECT_EQ(r.info().height, 120);
    EXPECT_EQ(r.info().codec, "h264");
    std::vector<oc::Picture> frames;
    oc::VideoFrame f;
    while (r.read(f) == oc::VideoReader::Status::Frame) {
        EXPECT_NEAR(static_cast<double>(f.pts_us), f.index * 33333.3, 1.0);
        frames.push_back(f.picture);
    }
    ASSERT_EQ(frames.size(), wx.size());
    EXPECT_TRUE(r.damage().empty());
    // Moving the window by +s moves the picture by -s.
    for (size_t k = 1; k < frames.size(); ++k) {
        auto d = tool_test::measure_shift(frames[k - 1], frames[k], 10);
        EXPECT_EQ(d.first, -(wx[k] - wx[k - 1])) << k;
        EXPECT_EQ(d.second, -(wy[k] - wy[k - 1])) << k;
    }
}

// A full-range picture is read as the decoder gives it, frame after frame:
// not squeezed into 16..235 by a converter set up anew for a frame without
// the range the first one was given.
TEST(Video, FullRangePicturesAreReadAsTheyAre) {
    const tool_test::TempDir tmp;
    const std::string path = tmp.path + "/full.mp4";
    media_test::MediaLayout layout;
    layout.full_range = true;
    layout.frame_us = media_test::frames_at_rate(12, 30);
    media_test::write_media(path, layout);
    const std::vector<std::vector<uint8_t>> decoded = media_test::decode_luma(path);
    ASSERT_EQ(decoded.size(), 12u);

    oc::VideoReader r(path);
    oc::VideoFrame f;
    size_t k = 0;
    for (; r.read(f) == oc::VideoReader::Status::Frame && k < decoded.size(); ++k) {
        ASSERT_EQ(f.picture.y_stride, layout.width) << k;
        EXPECT_TRUE(f.picture.y == decoded[k]) << "frame " << k << " changed on the way in";
    }
    EXPECT_EQ(k, decoded.size());
}

TEST(Video, FallbackEncodersAreNamed) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    struct Row {
        const char *file, *encoder, *says, *codec;
    } rows[] = {
        {"a.mkv", "ffv1", "FFV1 (lossless)", "ffv1"},
        {"b.avi", "mpeg4", "MPEG-4 Part 2", "mpeg4"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        oc::WriterOptions o;
        o.width = 64;
        o.height = 48;
        o.encoder = row.encoder;
        oc::VideoWriter w(dir + "/" + row.file, o);
        EXPECT_NE(w.description().find(row.says), std::string::npos) << w.description();
        oc::Picture p;
        p.allocate(64, 48);
        for (int i = 0; i < 3; ++i) w.write(p);
        w.finish();
        oc::VideoReader r(dir + "/" + row.file);
        EXPECT_EQ(r.info().codec, row.codec);
    }
    // A container that takes no H.264: the default choice falls back and says so.
    oc::WriterOptions o;
    o.width = 64;
    o.height = 48;
    oc::VideoWriter w(dir + "/c.avi", o);
    if (w.fallback()) {
        EXPECT_NE(w.description().find("instead"), std::string::npos);
    }
}

TEST(Video, UnfinishedOutputLeavesNoFile) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    {
        oc::WriterOptions o;
        o.width = 64;
        o.height = 48;
        oc::VideoWriter w(dir + "/out.mp4", o);
        oc::Picture p;
        p.allocate(64, 48);
        w.write(p);
        EXPECT_EQ(tool_test::list_dir(dir).size(), 1u);  // the temporary
    }
    EXPECT_TRUE(tool_test::list_dir(dir).empty());
    oc::WriterOptions o;
    o.width = 64;
    o.height = 48;
    EXPECT_THROW(oc::VideoWriter(dir + "/missing/out.mp4", o), oc::Error);
}

TEST(AtomicFile, AFailedCommitLeavesEveryOldFileAsItWas) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    auto put = [](const std::string &p, const std::string &text) { std::ofstream(p) << text; };
    for (bool a_existed : {true, false}) {
        SCOPED_TRACE(a_existed);
        const std::string a = dir + "/a.csv", b = dir + "/b.csv";
        if (a_existed) put(a, "old a\n");
        oc::AtomicFile fa(a), fb(b);
        put(fa.temp_path(), "new a\n");
        put(fb.temp_path(), "new b\n");
        // b's rename cannot succeed: a folder with something in it stands
        // there by the time the run commits.
        ASSERT_EQ(mkdir(b.c_str(), 0755), 0);
        put(b + "/keep", "x");
        EXPECT_THROW(oc::commit_all({&fa, &fb}), oc::Error);
        EXPECT_EQ(tool_test::slurp(a), a_existed ? "old a\n" : "");
        EXPECT_EQ(tool_test::file_exists(a), a_existed);
        auto names = tool_test::list_dir(dir);
        std::sort(names.begin(), names.end());
        const std::vector<std::string> want =
            a_existed ? std::vector<std::string>{"a.csv", "b.csv"} : std::vector<std::string>{"b.csv"};
        EXPECT_EQ(names, want);
        std::remove((b + "/keep").c_str());
        rmdir(b.c_str());
        std::remove(a.c_str());
    }
    // The good case: both renamed, nothing else left.
    const std::string a = dir + "/a.csv", b = dir + "/b.csv";
    put(a, "old a\n");
    {
        oc::AtomicFile fa(a), fb(b);
        put(fa.temp_path(), "new a\n");
        put(fb.temp_path(), "new b\n");
        oc::commit_all({&fa, &fb});
    }
    EXPECT_EQ(tool_test::slurp(a), "new a\n");
    EXPECT_EQ(tool_test::slurp(b), "new b\n");
    EXPECT_EQ(tool_test::list_dir(dir).size(), 2u);
}

TEST(Video, TruncatedStreamIsDamagedAfterTheFramesItHolds) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    const std::string path = dir + "/clip.avi";
    std::vector<int> z(30, 0), wx(30);
    for (int k = 0; k < 30; ++k) wx[k] = k % 5;
    tool_test::write_clip(path, 96, 64, wx, z, "mpeg4", 0);
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = dir + "/cut.avi";
    std::ofstream(cut, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 3 / 4));

    oc::VideoReader r(cut);
    oc::VideoFrame f;
    oc::VideoReader::Status st;
    while ((st = r.read(f)) == oc::VideoReader::Status::Frame) {}
    EXPECT_EQ(st, oc::VideoReader::Status::Damaged);
    EXPECT_GT(r.frames_read(), 3);
    EXPECT_LT(r.frames_read(), 30);
    EXPECT_NE(r.damage().find("of the 30 frames"), std::string::npos) << r.damage();
}

TEST(Video, StreamsWithoutAFrameCountCutInHalfAreDamaged) {
    // Matroska states a duration but no frame count, MPEG-TS and raw H.264
    // neither: a cut shows as the stated duration not reached, as a
    // transport packet cut short, or as the last frame decoded with errors.
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    std::vector<int> z(40, 0), wx(40);
    for (int k = 0; k < 40; ++k) wx[k] = k % 7;
    for (const char *ext : {"mkv", "ts", "h264"}) {
        SCOPED_TRACE(ext);
        const std::string full = dir + "/full." + ext, cut = dir + "/cut." + ext;
        tool_test::write_clip(full, 128, 96, wx, z);
        const std::string bytes = tool_test::slurp(full);
        std::ofstream(cut, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
        for (const std::string &p : {full, cut}) {
            oc::VideoReader r(p);
            oc::VideoFrame f;
            oc::VideoReader::Status st;
            while ((st = r.read(f)) == oc::VideoReader::Status::Frame) {}
            if (p == full) {
                EXPECT_EQ(st, oc::VideoReader::Status::End) << r.damage();
                EXPECT_EQ(r.frames_read(), 40);
            } else {
                EXPECT_EQ(st, oc::VideoReader::Status::Damaged);
                EXPECT_GT(r.frames_read(), 0);
                EXPECT_LT(r.frames_read(), 40);
                EXPECT_FALSE(r.damage().empty());
            }
        }
    }
}

// Reads a file to its end: the status and the frames it gave.
std::pair<oc::VideoReader::Status, int64_t> read_to_end(const std::string &path,
                                                        std::string *damage = nullptr) {
    oc::VideoReader r(path);
    oc::VideoFrame f;
    oc::VideoReader::Status st;
    while ((st = r.read(f)) == oc::VideoReader::Status::Frame) {}
    if (damage) *damage = r.damage();
    return {st, r.frames_read()};
}

void write_prefix(const std::string &bytes, size_t n, const std::string &path) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(n));
}

// Cut where nothing but the bytes themselves can tell: an MPEG-TS file on a
// packet boundary inside a frame (the PES is shorter than the frame, and
// video PES packets state no length), a raw H.264 stream inside a frame,
// a Y4M file inside its last frame or that frame's header. Each is damaged,
// at every cut tried; the whole files are not.
TEST(Video, CutStreamsThatStateNothingAreDamaged) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    std::vector<int> z(60, 0), wx(60);
    for (int k = 0; k < 60; ++k) wx[k] = (k * 3) % 11;
    struct Cut {
        std::string file;
        std::vector<size_t> at;
    };
    std::vector<Cut> cuts;
    // MPEG-TS: boundaries of 188-byte packets that carry the video's PID in
    // the middle of a PES (no payload unit start).
    {
        const std::string full = dir + "/full.ts";
        tool_test::write_clip(full, 320, 240, wx, z, "", 18);
        const std::string b = tool_test::slurp(full);
        ASSERT_EQ(b.size() % 188, 0u);
        Cut c{full, {}};
        for (double share : {0.23, 0.41, 0.58, 0.77, 0.9}) {
            size_t k = static_cast<size_t>(share * static_cast<double>(b.size() / 188));
            for (; (k + 1) * 188 <= b.size(); ++k) {
                const unsigned char *p = reinterpret_cast<const unsigned char *>(b.data()) + k * 188;
                const int pid = ((p[1] & 0x1f) << 8) | p[2];
                if (pid == 0x100 && !(p[1] & 0x40)) break;
            }
            c.at.push_back(k * 188);
        }
        cuts.push_back(c);
    }
    // Raw H.264 at points through the stream, as the issue found 4 of 6 of
    // them read as whole.
    {
        const std::string full = dir + "/full.h264";
        tool_test::write_clip(full, 320, 240, wx, z, "", 18);
        const size_t n = tool_test::slurp(full).size();
        Cut c{full, {}};
        for (int i = 1; i <= 6; ++i) c.at.push_back(n * i / 7);
        cuts.push_back(c);
    }
    // Y4M: a header and whole frames of 128x96 4:2:0.
    {
        const std::string full = dir + "/full.y4m";
        std::string y4m = "YUV4MPEG2 W128 H96 F30:1 Ip A1:1 C420jpeg\n";
        const size_t header = y4m.size(), frame = 6 + 128 * 96 * 3 / 2;
        const std::vector<uint8_t> c = tool_test::canvas(160, 120, 3);
        for (int k = 0; k < 12; ++k) {
            y4m += "FRAME\n";
            for (int y = 0; y < 96; ++y)
                y4m.append(reinterpret_cast<const char *>(&c[(y + k % 4) * 160 + k % 9]), 128);
            y4m.append(128 * 96 / 2, '\x80');
        }
        std::ofstream(full, std::ios::binary) << y4m;
        cuts.push_back(
            {full, {header + 5 * frame + frame / 2, header + 11 * frame + 3, header + 12 * frame - 1}});
    }
    for (const Cut &c : cuts) {
        SCOPED_TRACE(c.file);
        const auto whole = read_to_end(c.file);
        EXPECT_EQ(whole.first, oc::VideoReader::Status::End);
        const std::string bytes = tool_test::slurp(c.file);
        for (size_t at : c.at) {
            SCOPED_TRACE(at);
            const std::string cut =
                c.file.substr(0, c.file.rfind('.')) + "_cut" + c.file.substr(c.file.rfind('.'));
            write_prefix(bytes, at, cut);
            std::string damage;
            const auto r = read_to_end(cut, &damage);
            EXPECT_EQ(r.first, oc::VideoReader::Status::Damaged) << r.second << " frames";
            EXPECT_GT(r.second, 0);
            EXPECT_LT(r.second, whole.second);
            EXPECT_FALSE(damage.empty());
        }
    }
}

// Frame times count from the first frame, whatever the container's clock
// says of it: an MPEG-TS with the 0.7 s mux delay of the ffmpeg program
// (and B-frames) starts at 1.467 s.
TEST(Video, FrameTimesStartAtTheFirstFrame) {
    const tool_test::TempDir tmp;
    const std::string path = tmp.path + "/late.ts";
    media_test::MediaLayout layout;
    layout.frame_us = media_test::frames_at_rate(20, 30);
    layout.mux_delay = true;
    media_test::write_media(path, layout);
    const media_test::File f = media_test::probe(path);
    ASSERT_NE(f.find("video"), nullptr);
    ASSERT_GT(f.find("video")->sorted_pts().front(), 1400000) << "the fixture starts at 0";
    oc::VideoReader r(path);
    oc::VideoFrame frame;
    int64_t n = 0;
    while (r.read(frame) == oc::VideoReader::Status::Frame) {
        EXPECT_NEAR(static_cast<double>(frame.pts_us), frame.index * 1e6 / 30, 1.0) << frame.index;
        ++n;
    }
    EXPECT_EQ(n, 20);
}

TEST(Video, WriterRefusesWhatNoVideoFileHolds) {
    const tool_test::TempDir tmp;
    struct Row {
        const char *name, *file;
        int fps_num, fps_den;
        const char *says;
    } rows[] = {
        {"one_frame_in_11_days", "slow.mp4", 1, 1000000, "frame rate 1/1000000 is outside"},
        {"a_million_a_second", "fast.mkv", 1000000, 1, "frame rate 1000000/1 is outside"},
        {"png", "still.png", 30, 1, "names a still-image format"},
        {"jpeg", "still.jpg", 30, 1, "names a still-image format"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        oc::WriterOptions o;
        o.width = 64;
        o.height = 48;
        o.fps_num = row.fps_num;
        o.fps_den = row.fps_den;
        const std::string p = tmp.path + "/" + row.file;
        try {
            oc::VideoWriter w(p, o);
            ADD_FAILURE() << "accepted";
        } catch (const oc::Error &e) {
            EXPECT_EQ(std::string(e.what()).rfind(p + ": " + row.says, 0), 0u) << e.what();
        }
    }
    EXPECT_TRUE(tool_test::list_dir(tmp.path).empty());
}

TEST(Video, UnreadableInputsAreNamed) {
    const tool_test::TempDir tmp;
    const std::string &dir = tmp.path;
    std::ofstream(dir + "/notes.mp4") << "these are not the frames you are looking for\n";
    EXPECT_EQ(error_of(dir + "/nothing.mp4"), dir + "/nothing.mp4: cannot open: No such file or directory");
    EXPECT_EQ(error_of(dir + "/notes.mp4").rfind(dir + "/notes.mp4: not a video FFmpeg can read", 0), 0u);
    EXPECT_EQ(error_of(dir).rfind(dir + ": ", 0), 0u);  // a folder
}

TEST(Crop, OriginFollowsTheOffsetAndStaysInTheFrame) {
    oc::CropGeometry g = oc::geometry_from_pixels(100, 80, 10, 5);
    struct Row {
        int ox, oy, x0, y0;
    } rows[] = {{0, 0, 10, 5}, {4, -2, 14, 3}, {-10, 5, 0, 10}, {11, -6, 20, 0}};
    for (const Row &r : rows) {
        int x0, y0;
        oc::crop_origin(g, r.ox, r.oy, &x0, &y0);
        EXPECT_EQ(x0, r.x0);
        EXPECT_EQ(y0, r.y0);
    }
    EXPECT_EQ(oc::geometry_from_percent(1920, 1080, 10).margin_x, 192);
    EXPECT_EQ(oc::geometry_from_percent(1920, 1080, 10).margin_y, 108);
    EXPECT_NO_THROW(oc::geometry_from_pixels(100, 80, 42, 32));  // 16 x 16 left
    EXPECT_THROW(oc::geometry_from_pixels(100, 80, 43, 5), oc::Error);  // 14 px wide
    EXPECT_THROW(oc::geometry_from_percent(100, 80, 50), oc::Error);
}

}  // namespace
