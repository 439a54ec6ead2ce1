// The GStreamer element ostrelstab against the tool: a file through
// decodebin ! videoconvert ! ostrelstab crops the windows that
// ostrel-stab stabilize --csv writes for it, with its tiles' measurement
// and the same pixels; a live source, EOS with a look-ahead, caps changes,
// flushing seeks and bad properties.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "shared_data.h"

// Under AddressSanitizer: GLib allocates in its constructor when the
// decoders' libraries load and keeps that where LeakSanitizer does not look.
// Only allocations made while a library loads are let pass (the element has
// no constructor), and the whole stack is unwound to tell them apart, since
// GLib is built without frame pointers.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
extern "C" const char *__asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char *__lsan_default_suppressions() { return "leak:_dl_init\n"; }
#endif
#endif

namespace {

// A window: the whole corner, the corner the crop took (the resampler's
// along the planner) and the tiles' measurement, as the tool's CSV writes
// them: 6 significant digits, empty cells where the tiles give nothing.
struct Window {
    uint32_t frame;
    int crop_x, crop_y;
    std::string used;
    std::string tiles;  // tiles_status to tiles_confidence
    bool operator==(const Window &o) const {
        return frame == o.frame && crop_x == o.crop_x && crop_y == o.crop_y && used == o.used &&
               tiles == o.tiles;
    }
};

std::ostream &operator<<(std::ostream &os, const Window &w) {
    return os << "frame " << w.frame << " at " << w.crop_x << "," << w.crop_y << " (" << w.used << "), tiles "
              << w.tiles;
}

std::string six_digits(double x) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", x);
    return buf;
}

std::string six_digits(double x, double y) { return six_digits(x) + "," + six_digits(y); }

// The tool's columns of the tiles, and the message's fields for them.
const char *const kTilesColumns[] = {"tiles_status",   "tiles_motion_x", "tiles_motion_y",
                                     "tiles_roll_rad", "tiles_zoom",     "tiles_confidence"};

std::string field_name(std::string column) {
    std::replace(column.begin(), column.end(), '_', '-');
    return column;
}

std::string joined(const std::vector<std::string> &cells) {
    std::string s;
    for (size_t i = 0; i < cells.size(); ++i) s += (i ? "," : "") + cells[i];
    return s;
}

// The tiles' fields of a message as the tool's cells: "" for a field absent.
std::string tiles_cells(const GstStructure *st) {
    std::vector<std::string> cells;
    for (const char *column : kTilesColumns) {
        const std::string name = field_name(column);
        int status = 0;
        double v = 0;
        cells.push_back(gst_structure_get_int(st, name.c_str(), &status) ? std::to_string(status)
                        : gst_structure_get_double(st, name.c_str(), &v) ? six_digits(v)
                                                                         : "");
    }
    return joined(cells);
}

// A frame as it came out: its planes, row after row, without padding.
struct Frame {
    int width = 0, height = 0;
    GstClockTime pts = GST_CLOCK_TIME_NONE;
    std::vector<uint8_t> bytes;
};

struct Outcome {
    std::vector<Frame> frames;
    std::vector<Window> windows;
    std::string error;  // the first error on the bus
    bool eos = false;  // reached the sink
};

Frame pack(GstSample *sample) {
    GstVideoInfo info;
    gst_video_info_from_caps(&info, gst_sample_get_caps(sample));
    GstBuffer *buf = gst_sample_get_buffer(sample);
    GstVideoFrame vf;
    Frame f;
    f.width = GST_VIDEO_INFO_WIDTH(&info);
    f.height = GST_VIDEO_INFO_HEIGHT(&info);
    f.pts = GST_BUFFER_PTS(buf);
    if (!gst_video_frame_map(&vf, &info, buf, GST_MAP_READ)) return f;
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&vf); ++p) {
        gint comp[GST_VIDEO_MAX_COMPONENTS];
        gst_video_format_info_component(info.finfo, p, comp);
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&vf, comp[0]);
        const int bytes =
            GST_VIDEO_FRAME_COMP_WIDTH(&vf, comp[0]) * GST_VIDEO_FRAME_COMP_PSTRIDE(&vf, comp[0]);
        const auto *src = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, p));
        for (int r = 0; r < rows; ++r) {
            const uint8_t *row = src + static_cast<ptrdiff_t>(r) * GST_VIDEO_FRAME_PLANE_STRIDE(&vf, p);
            f.bytes.insert(f.bytes.end(), row, row + bytes);
        }
    }
    gst_video_frame_unmap(&vf);
    return f;
}

// Takes what the bus holds: windows and the first error.
void read_bus(GstBus *bus, Outcome *run) {
    while (GstMessage *m = gst_bus_pop(bus)) {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT) {
            const GstStructure *st = gst_message_get_structure(m);
            if (gst_structure_has_name(st, "ostrelstab")) {
                Window w{};
                gst_structure_get_uint(st, "frame", &w.frame);
                gst_structure_get_int(st, "crop-x", &w.crop_x);
                gst_structure_get_int(st, "crop-y", &w.crop_y);
                double ux = 0, uy = 0;
                gst_structure_get_double(st, "crop-x-subpixel", &ux);
                gst_structure_get_double(st, "crop-y-subpixel", &uy);
                w.used = six_digits(ux, uy);
                w.tiles = tiles_cells(st);
                run->windows.push_back(w);
            }
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR && run->error.empty()) {
            GError *e = nullptr;
            gst_message_parse_error(m, &e, nullptr);
            run->error = e ? e->message : "error without a message";
            if (e) g_error_free(e);
        }
        gst_message_unref(m);
    }
}

// Runs "<description> ! appsink name=out" to EOS or the first error, with
// `each` called after every frame (frame count so far) from this thread.
Outcome run_pipeline(const std::string &description,
                     const std::function<void(GstElement *, size_t)> &each = nullptr) {
    Outcome run;
    GError *err = nullptr;
    GstElement *pipe = gst_parse_launch((description + " ! appsink name=out sync=false").c_str(), &err);
    // A property that does not take its value leaves a pipeline with the
    // element's default behind: an error, as gst-launch-1.0 says it.
    if (!pipe || err) {
        run.error = err ? err->message : "cannot build the pipeline";
        if (err) g_error_free(err);
        if (pipe) gst_object_unref(pipe);
        return run;
    }
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
    GstBus *bus = gst_element_get_bus(pipe);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    for (int idle = 0; idle < 600 && run.error.empty();) {
        GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 100 * GST_MSECOND);
        read_bus(bus, &run);
        if (s) {
            run.frames.push_back(pack(s));
            gst_sample_unref(s);
            idle = 0;
            if (each) each(pipe, run.frames.size());
        } else if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
            run.eos = true;  // EOS reached the sink, every frame taken
            break;
        } else {
            ++idle;
        }
    }
    gst_element_set_state(pipe, GST_STATE_NULL);
    read_bus(bus, &run);
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    return run;
}

std::string env(const char *name) {
    const char *v = std::getenv(name);
    return v ? v : "";
}

std::string tool() { return OSTREL_STAB_EXE; }

// A scratch folder per test, removed at the end.
class Scratch {
public:
    Scratch() {
        std::string tmpl =
            (env("TMPDIR").empty() ? std::string("/tmp") : env("TMPDIR")) + "/ostrelstab-XXXXXX";
        dir_ = g_mkdtemp(&tmpl[0]) ? tmpl : std::string();
    }
    ~Scratch() {
        if (!dir_.empty()) {
            const std::string cmd = "rm -rf '" + dir_ + "'";
            if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
        }
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

// ostrel-stab stabilize on a clip: its windows from --csv and its video
// (FFV1, lossless) for the pixels.
struct ToolRun {
    std::vector<Window> windows;
    std::string video;
    int status = -1;
};

ToolRun run_tool(const std::string &clip, const std::vector<std::string> &args, const std::string &dir) {
    ToolRun t;
    t.video = dir + "/tool.mkv";
    const std::string csv = dir + "/tool.csv";
    std::vector<std::string> argv = {tool(),      "stabilize", clip,    "-o", t.video,
                                     "--encoder", "ffv1",      "--csv", csv,  "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char *> cargv;
    for (std::string &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    gint status = -1;
    GError *err = nullptr;
    if (!g_spawn_sync(nullptr, cargv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, nullptr,
                      &status, &err)) {
        if (err) g_error_free(err);
        return t;
    }
    t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    std::map<std::string, size_t> col;
    {
        std::stringstream h(line);
        std::string name;
        for (size_t i = 0; std::getline(h, name, ','); ++i) col[name] = i;
    }
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream r(line);
        for (std::string v; std::getline(r, v, ',');) f.push_back(v);
        // Empty cells at the end of a row leave no field behind.
        f.resize(col.size());
        std::vector<std::string> tiles;
        for (const char *column : kTilesColumns) tiles.push_back(f.at(col.at(column)));
        t.windows.push_back({static_cast<uint32_t>(std::stoul(f.at(col.at("frame")))),
                             std::stoi(f.at(col.at("crop_x"))), std::stoi(f.at(col.at("crop_y"))),
                             six_digits(std::stod(f.at(col.at("crop_x_subpixel"))),
                                        std::stod(f.at(col.at("crop_y_subpixel")))),
                             joined(tiles)});
    }
    return t;
}

std::string decode(const std::string &path, const std::string &format) {
    return "filesrc location=\"" + path + "\" ! decodebin ! videoconvert ! video/x-raw,format=" + format;
}

// The demo's clip (320x180, 120 frames, its gyro log and its calibration
// file), made once for the suite by the bindings.demo_clip fixture.
std::string demo(const std::string &file) { return std::string(OSTREL_DEMO_DIR) + "/" + file; }

// "@name" in element properties or tool arguments: that file of the demo.
std::string expand(std::string text) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, std::string(OSTREL_DEMO_DIR) + "/");
    return text;
}

class OstrelStab : public ::testing::Test {
protected:
    // The build tree's plugin, in a registry of the tests' own, scanned in
    // this process: in a sanitizer tree only it can load the plugin.
    static void SetUpTestSuite() {
        g_setenv("GST_PLUGIN_PATH", OSTREL_GST_PLUGIN_DIR, TRUE);
        g_setenv("GST_REGISTRY", OSTREL_GST_REGISTRY, TRUE);
        g_setenv("GST_REGISTRY_FORK", "no", TRUE);
        gst_init(nullptr, nullptr);
    }
};

// ---------------------------------------------------------------- the tool's windows and pixels

struct FileCase {
    const char *name;
    bool shared;  // the shared hand-held clip, else the demo's
    const char *format;  // what videoconvert hands the element
    std::string props;  // element properties
    std::vector<std::string> tool_args;
};

void PrintTo(const FileCase &c, std::ostream *os) { *os << c.name; }

class FileLikeTheTool : public OstrelStab, public ::testing::WithParamInterface<FileCase> {};

TEST_P(FileLikeTheTool, SameWindowsAndPixels) {
    const FileCase &c = GetParam();
    std::string clip;
    if (c.shared) {
        OSTREL_REQUIRE_SHARED_DATA(path, "shaky-clip/small-shaky-5.avi");
        clip = path;
    } else {
        clip = demo("input.mp4");
    }
    Scratch scratch;
    const std::string props = expand(c.props);
    std::vector<std::string> args;
    for (const std::string &a : c.tool_args) args.push_back(expand(a));
    const ToolRun tool = run_tool(clip, args, scratch.dir());
    ASSERT_EQ(tool.status, 0) << "ostrel-stab stabilize failed";
    ASSERT_FALSE(tool.windows.empty());

    const Outcome ours = run_pipeline(decode(clip, c.format) + " ! ostrelstab " + props);
    ASSERT_EQ(ours.error, "");
    ASSERT_EQ(ours.windows.size(), tool.windows.size());
    EXPECT_EQ(ours.windows, tool.windows);
    // The tiles measure beside the image road, unless the DIS's motion is
    // asked for: a run without them is no comparison of their fields.
    const bool tiles = c.props.find("image-motion=dis") == std::string::npos &&
                       c.props.find("mode=gyro") == std::string::npos;
    EXPECT_EQ(std::any_of(ours.windows.begin(), ours.windows.end(),
                          [](const Window &w) { return w.tiles.rfind("0,", 0) == 0; }),
              tiles);

    // The tool's video, decoded and converted as the element's input was.
    const Outcome theirs = run_pipeline(decode(tool.video, c.format));
    ASSERT_EQ(theirs.error, "");
    ASSERT_EQ(ours.frames.size(), theirs.frames.size());
    for (size_t k = 0; k < ours.frames.size(); ++k) {
        ASSERT_EQ(ours.frames[k].width, theirs.frames[k].width);
        ASSERT_EQ(ours.frames[k].height, theirs.frames[k].height);
        ASSERT_TRUE(ours.frames[k].bytes == theirs.frames[k].bytes) << "pixels differ in frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileLikeTheTool,
    ::testing::Values(FileCase{"Defaults", true, "I420", "", {}},
                      FileCase{"LookAhead30Nv12", true, "NV12", "lookahead=30", {"--lookahead", "30"}},
                      FileCase{"LibraryPathGray", true, "GRAY8", "path=library", {"--path", "library"}},
                      FileCase{"WholePixelMotion",
                               true,
                               "I420",
                               "whole-pixel-motion=true lookahead=15",
                               {"--whole-pixel-motion", "--lookahead", "15"}},
                      FileCase{"ImageMotionDis",
                               true,
                               "I420",
                               "image-motion=dis lookahead=15",
                               {"--image-motion", "dis", "--lookahead", "15"}},
                      FileCase{"MarginPixels", false, "I420", "margin-px=20,12", {"--margin-px", "20,12"}},
                      FileCase{"GyroWithCalibrationFile",
                               false,
                               "I420",
                               "gyro-log=@gyro.csv calibration=@device.json lookahead=10",
                               {"--gyro", "@gyro.csv", "--calibration", "@device.json", "--lookahead", "10"}},
                      FileCase{"GyroAxesAndOffsetGiven",
                               false,
                               "NV12",
                               "gyro-log=@gyro.csv gyro-axes=y,-x gyro-offset-ms=2 mode=gyro",
                               {"--gyro", "@gyro.csv", "--gyro-axes", "y,-x", "--gyro-offset-ms", "2",
                                "--mode", "eis"}}),
    [](const ::testing::TestParamInfo<FileCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------- live, EOS, latency

constexpr const char *kTestSource =
    "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=I420,width=320,height=180,framerate=30/1";

TEST_F(OstrelStab, LiveSourceGetsEveryFrameInOrder) {
    const Outcome r =
        run_pipeline(std::string("videotestsrc is-live=true num-buffers=30 pattern=ball ! "
                                 "video/x-raw,format=I420,width=320,height=180,framerate=30/1 ! "
                                 "ostrelstab"));
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 30u);
    ASSERT_EQ(r.windows.size(), 30u);
    for (uint32_t k = 0; k < 30; ++k) {
        EXPECT_EQ(r.windows[k].frame, k);
        EXPECT_EQ(r.frames[k].width, 256);
        EXPECT_EQ(r.frames[k].height, 144);
    }
}

// Every frame comes out at EOS, with its own timestamp, however short the
// stream is against the look-ahead.
TEST_F(OstrelStab, EosDrainsTheLookAhead) {
    for (const char *la : {"5", "30"}) {
        const Outcome r = run_pipeline(std::string(kTestSource) + " ! ostrelstab lookahead=" + la);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.eos);
        ASSERT_EQ(r.frames.size(), 30u) << "look-ahead " << la;
        for (size_t k = 0; k < r.frames.size(); ++k) {
            EXPECT_EQ(r.windows[k].frame, k);
            EXPECT_EQ(r.frames[k].pts, gst_util_uint64_scale(k, GST_SECOND, 30));
        }
    }
}

// The latency a live pipeline reports: nothing added without a look-ahead,
// the look-ahead's frames with one.
GstClockTime live_latency(const std::string &filter) {
    GstElement *pipe = gst_parse_launch(("videotestsrc is-live=true ! video/x-raw,format=GRAY8,width=160,"
                                         "height=120,framerate=25/1 ! " +
                                         filter + " ! fakesink sync=true")
                                            .c_str(),
                                        nullptr);
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    gst_element_get_state(pipe, nullptr, nullptr, 10 * GST_SECOND);
    GstQuery *q = gst_query_new_latency();
    GstClockTime min = GST_CLOCK_TIME_NONE;
    if (gst_element_query(pipe, q)) gst_query_parse_latency(q, nullptr, &min, nullptr);
    gst_query_unref(q);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(pipe);
    return min;
}

TEST_F(OstrelStab, LatencyIsTheLookAhead) {
    const GstClockTime none = live_latency("identity");
    ASSERT_TRUE(GST_CLOCK_TIME_IS_VALID(none));
    EXPECT_EQ(live_latency("ostrelstab"), none);
    EXPECT_EQ(live_latency("ostrelstab lookahead=12"), none + 12 * GST_SECOND / 25);
}

// ---------------------------------------------------------------- restarts

// New caps mid-stream: what is held goes out at the old size, then a new
// session crops the new frames from their own frame 0.
TEST_F(OstrelStab, CapsChangeRestartsTheSession) {
    GstElement *pipe = gst_parse_launch(
        "appsrc name=in format=time ! ostrelstab lookahead=3 margin-px=8,8 ! appsink name=out sync=false",
        nullptr);
    GstElement *src = gst_bin_get_by_name(GST_BIN(pipe), "in");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipe), "out");
    gst_element_set_state(pipe, GST_STATE_PLAYING);
    const int sizes[2][2] = {{96, 64}, {64, 48}};
    for (int part = 0; part < 2; ++part) {
        GstCaps *caps = gst_caps_new_simple("video/x-raw", "format", G_TYPE_STRING, "GRAY8", "width",
                                            G_TYPE_INT, sizes[part][0], "height", G_TYPE_INT, sizes[part][1],
                                            "framerate", GST_TYPE_FRACTION, 30, 1, nullptr);
        gst_app_src_set_caps(GST_APP_SRC(src), caps);
        gst_caps_unref(caps);
        for (int k = 0; k < 6; ++k) {
            const gsize n = static_cast<gsize>(sizes[part][0] * sizes[part][1]);
            GstBuffer *b = gst_buffer_new_allocate(nullptr, n, nullptr);
            GstMapInfo m;
            gst_buffer_map(b, &m, GST_MAP_WRITE);
            for (gsize i = 0; i < n; ++i) m.data[i] = static_cast<uint8_t>((i * 7 + i / 13 + k * 3) & 0xff);
            gst_buffer_unmap(b, &m);
            GST_BUFFER_PTS(b) = gst_util_uint64_scale(part * 6 + k, GST_SECOND, 30);
            gst_app_src_push_buffer(GST_APP_SRC(src), b);
        }
    }
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    Outcome r;
    GstBus *bus = gst_element_get_bus(pipe);
    while (GstSample *s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 10 * GST_SECOND)) {
        r.frames.push_back(pack(s));
        gst_sample_unref(s);
    }
    read_bus(bus, &r);
    gst_element_set_state(pipe, GST_STATE_NULL);
    gst_object_unref(bus);
    gst_object_unref(src);
    gst_object_unref(sink);
    gst_object_unref(pipe);
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(r.frames.size(), 12u);
    ASSERT_EQ(r.windows.size(), 12u);
    for (size_t k = 0; k < 12; ++k) {
        const int part = k < 6 ? 0 : 1;
        EXPECT_EQ(r.frames[k].width, sizes[part][0] - 16) << k;
        EXPECT_EQ(r.frames[k].height, sizes[part][1] - 16) << k;
        EXPECT_EQ(r.windows[k].frame, k % 6) << k;
    }
}

// A flushing seek back to the start mid-stream: the frames held are
// dropped, and from the seek on the windows are those of a fresh run.
TEST_F(OstrelStab, FlushingSeekRestartsTheSession) {
    OSTREL_REQUIRE_SHARED_DATA(clip, "shaky-clip/small-shaky-5.avi");
    const std::string description = decode(clip, "I420") + " ! ostrelstab lookahead=5";
    const Outcome fresh = run_pipeline(description);
    ASSERT_EQ(fresh.error, "");
    ASSERT_EQ(fresh.windows.size(), 210u);

    size_t seek_at = 0;
    const Outcome r = run_pipeline(description, [&](GstElement *pipe, size_t n) {
        if (n == 50 && !seek_at) {
            seek_at = n;
            gst_element_seek_simple(pipe, GST_FORMAT_TIME,
                                    static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                                    0);
        }
    });
    ASSERT_EQ(r.error, "");
    ASSERT_EQ(seek_at, 50u);
    // Frames already pushed when the seek came belong to the first pass; the
    // second pass starts at the first window of frame 0 after them.
    size_t restart = 1;
    while (restart < r.windows.size() && r.windows[restart].frame != 0) ++restart;
    ASSERT_LT(restart, r.windows.size());
    const std::vector<Window> second(r.windows.begin() + static_cast<ptrdiff_t>(restart), r.windows.end());
    EXPECT_EQ(second, fresh.windows);
}

// ---------------------------------------------------------------- errors

struct BadCase {
    const char *name;
    std::string props;
    std::string source;  // empty: kTestSource
    std::string message;  // part of the error on the bus
};

void PrintTo(const BadCase &c, std::ostream *os) { *os << c.name; }

class BadProperty : public OstrelStab, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadProperty, IsAnErrorOnTheBus) {
    const BadCase &c = GetParam();
    const Outcome r = run_pipeline((c.source.empty() ? std::string(kTestSource) : c.source) +
                                   " ! ostrelstab " + expand(c.props));
    EXPECT_NE(r.error.find(c.message), std::string::npos) << "error: \"" << r.error << "\"";
    EXPECT_TRUE(r.frames.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadProperty,
    ::testing::Values(
        BadCase{"MarginPixelsMalformed", "margin-px=12;4", "",
                "margin-px \"12;4\": expected X,Y in whole pixels"},
        BadCase{"MarginTooLarge", "margin=60", "", "margin 60% per side is outside 0 to 49"},
        BadCase{"MarginsLeaveTooLittle", "margin-px=155,20", "", "leave 10x140 of a 320x180 frame"},
        BadCase{"LookAheadBeyond30", "lookahead=31", "", "look-ahead 31 is outside 0 to 30 frames"},
        BadCase{"ImageMotionUnknown", "image-motion=grid", "",
                "could not set property \"image-motion\" in element \"ostrelstab\" to \"grid\""},
        BadCase{"GyroModeWithoutLog", "mode=both", "", "need a gyro log"},
        BadCase{"GyroLogMissing", "gyro-log=/nonexistent/gyro.csv", "", "/nonexistent/gyro.csv"},
        BadCase{"AxesTwiceTheSame", "gyro-log=@gyro.csv gyro-axes=x,-x", "", "expected two different axes"},
        BadCase{"CalibrationNotJson", "calibration=@gyro.csv", "", "not a calibration file"},
        BadCase{"FieldOfViewBeyond180", "gyro-log=@gyro.csv hfov=190", "", "field of view 190 degrees"},
        BadCase{"TwoSessionsInOneProcess", "! ostrelstab", "", "another session is running in this process"}),
    [](const ::testing::TestParamInfo<BadCase> &i) { return std::string(i.param.name); });

}  // namespace
