// ostrelstab: the stabiliser session as a GStreamer element.
//
// An element with a chain of its own rather than a GstBaseTransform: with a
// look-ahead the window of a frame is known only frames later, so the
// element holds the input buffers (the session keeps no picture) and pushes
// each one out, cropped, once its window is ready. One buffer in gives at
// most OSTREL_STAB_MAX_READY out; EOS drains what is held.
#include "ostrelstab.h"

#include <gst/video/video.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <vector>
#include <string>

#include "session_settings.h"
#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_companion/resample.h"
#include "ostrel_companion/session.h"
#include "ostrel_pipeline.h"

// Set up in gst_ostrel_stab_register. Messages logged without naming a category go to
// GST_CAT_DEFAULT, so that has to run first.
GST_DEBUG_CATEGORY_STATIC(ostrel_stab_debug);
#define GST_CAT_DEFAULT ostrel_stab_debug

namespace oc = ostrel_companion;
namespace ob = ostrel_bindings;

namespace {

constexpr double kDefaultMarginPercent = 10.0;
constexpr int kDefaultSmooth = 64;  // the tool's --smooth default
#define OSTREL_STAB_FORMATS "{ I420, NV12, GRAY8 }"

// GObject reserves property id 0, so the real ones start at 1. set_property, get_property and
// class_init each need an entry for a new id.
enum {
    PROP_0,
    PROP_MARGIN,
    PROP_MARGIN_PX,
    PROP_LOOKAHEAD,
    PROP_PATH,
    PROP_MODE,
    PROP_SMOOTH,
    PROP_WHOLE_PIXEL_MOTION,
    PROP_IMAGE_MOTION,
    PROP_GYRO_LOG,
    PROP_CALIBRATION,
    PROP_GYRO_AXES,
    PROP_GYRO_OFFSET_MS,
    PROP_HFOV,
    PROP_CALIBRATE_FRAMES,
    PROP_POST_MESSAGES,
};

// Registers the enum once, even when several threads ask at the same time. GLib keeps a pointer to
// the table instead of copying it, so the table must be static, and the entry of nulls marks its
// end. The last string of an entry is the short name users type in a pipeline description.
GType path_enum_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {OSTREL_STAB_PATH_PLANNER,
         "along the path planner's, the window resampled at its fraction of a pixel", "planner"},
        {OSTREL_STAB_PATH_LIBRARY, "along the stabiliser's own offsets, whole pixels copied", "library"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstOstrelStabPath", values));
    return type;
}

// auto exists only at this level: settings_from replaces it with a real mode before a session sees
// it. The mode that stabilises by image and reports the gyro beside it is not listed, because
// settings_from picks it by itself.
GType mode_enum_type() {
    static GType type = 0;
    static const GEnumValue values[] = {{ob::kModeAuto, "image without a gyro log, both with one", "auto"},
                                        {OSTREL_STAB_MODE_IMAGE, "from the image alone", "image"},
                                        {OSTREL_STAB_MODE_GYRO, "from the gyro log alone", "gyro"},
                                        {OSTREL_STAB_MODE_BOTH,
                                         "gyro, the image's motion correcting its bias", "both"},
                                        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstOstrelStabMode", values));
    return type;
}

GType image_motion_enum_type() {
    static GType type = 0;
    static const GEnumValue values[] = {
        {OSTREL_STAB_IMAGE_MOTION_DIS, "the DIS's global shift (re-measured where it rejects a frame)",
         "dis"},
        {OSTREL_STAB_IMAGE_MOTION_TILES,
         "the background's motion from a grid of tiles, robust to a face, a hand or a nearer layer that "
         "moves otherwise",
         "tiles"},
        {0, nullptr, nullptr}};
    if (g_once_init_enter(&type))
        g_once_init_leave(&type, g_enum_register_static("GstOstrelStabImageMotion", values));
    return type;
}

// The session's frame sizes: 16 to 65535 pixels each way.
#define OSTREL_STAB_CAPS                                  \
    "video/x-raw, format = (string) " OSTREL_STAB_FORMATS \
    ", width = (int) [ 16, 65535 ], "                     \
    "height = (int) [ 16, 65535 ], framerate = " GST_VIDEO_FPS_RANGE
GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(OSTREL_STAB_CAPS));
// The output keeps the input's format and frame rate and differs in size only, so both pads can
// share one caps string.
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(OSTREL_STAB_CAPS));

// The properties, as set (read when the element starts).
struct Properties {
    double margin_percent = kDefaultMarginPercent;
    // Kept as typed. Parsing waits until the element starts, where bad text can be reported on the
    // bus.
    std::string margin_px;
    int lookahead = 0;
    int path = OSTREL_STAB_PATH_PLANNER;
    int mode = ob::kModeAuto;
    int smooth = kDefaultSmooth;
    bool whole_pixel_motion = false;
    int image_motion = OSTREL_STAB_IMAGE_MOTION_TILES;
    std::string gyro_log, calibration, gyro_axes;
    double gyro_offset_ms = 0;
    // Tells an offset set to 0 from one never set: only a given offset is passed on to
    // ob::set_gyro, which can otherwise take a calibration file's into account.
    bool gyro_offset_given = false;
    double hfov_deg = 0;
    guint calibrate_frames = ob::kDefaultCalibrateFrames;
    bool post_messages = true;
};

// The session's settings from the properties, checked: what cannot work is
// an error before the first buffer.
ob::Settings settings_from(const Properties &p) {
    // Throws oc::Error for values that cannot be used, and reads the calibration file on the way.
    // open_stream turns the exception into a bus message and refuses to start.
    ob::Settings s;
    // A non-empty margin-px switches the settings to pixels. The percentage is still copied below,
    // but the flag says which of the two counts.
    if (!p.margin_px.empty()) {
        if (!oc::parse_margin_pixels(p.margin_px, &s.margin_x, &s.margin_y))
            throw oc::Error("margin-px \"" + p.margin_px + "\": expected X,Y in whole pixels");
        s.margin_in_pixels = true;
    }
    s.margin_percent = p.margin_percent;
    s.lookahead = p.lookahead;
    s.path = p.path;
    s.smooth = p.smooth;
    s.whole_pixel_motion = p.whole_pixel_motion;
    s.image_motion = p.image_motion;
    const bool log = !p.gyro_log.empty();
    // auto becomes both with a gyro log and image without one. An explicit mode is kept, and the
    // next test then rejects gyro or both if there is no log to work from.
    s.mode = p.mode == ob::kModeAuto ? (log ? OSTREL_STAB_MODE_BOTH : OSTREL_STAB_MODE_IMAGE) : p.mode;
    if (s.mode != OSTREL_STAB_MODE_IMAGE && !log)
        throw oc::Error("mode gyro and mode both need a gyro log (gyro-log)");
    // The image crops; the log's angles are reported beside it, as the
    // tool's --mode dis with a log does.
    if (s.mode == OSTREL_STAB_MODE_IMAGE && log) s.mode = OSTREL_STAB_MODE_IMAGE_WITH_GYRO;
    oc::CalibrationFile file;
    if (!p.calibration.empty()) file = oc::read_calibration_file(p.calibration);
    try {
        // Null pointers mean "not given", which is different from an offset of 0 or an empty
        // calibration. The catch below only puts "gyro settings: " in front of the message, so a
        // user can tell which group of properties is at fault.
        ob::set_gyro(&s, p.gyro_axes, p.gyro_offset_given ? &p.gyro_offset_ms : nullptr,
                     p.calibration.empty() ? nullptr : &file, p.hfov_deg, p.calibrate_frames);
    } catch (const oc::Error &e) {
        throw oc::Error(std::string("gyro settings: ") + e.what());
    }
    ob::check(s);
    return s;
}

// Everything that runs with the stream: caps, the session, the held buffers,
// the gyro log's read position. Touched from the streaming thread only,
// except the latency figures (under the object lock).
struct Stream {
    // A copy, so changing a property does not alter a running session.
    ob::Settings settings;  // the properties as of the stream's start
    // Owned here and lent to the session as a plain pointer, so it has to outlive the session;
    // close_stream frees them in that order.
    std::unique_ptr<oc::GyroLog> log;

    // Set only when the output caps and the pool are both in place. chain refuses buffers until
    // then.
    bool have_caps = false;
    GstVideoInfo in_info;
    GstVideoInfo out_info;
    oc::CropGeometry geo;
    GstSegment segment;  // of the buffers coming in
    GstBufferPool *pool = nullptr;
    GstCaps *refused = nullptr;  // caps whose margins do not fit, said once
    // Along the planner: the tool's resampling crop, over frames copied
    // into its pictures (4:2:0 planes; set up with the caps).
    std::unique_ptr<oc::SubpixelCropper> cropper;
    oc::Picture picture_in, picture_out;

    // The session fed as the tool feeds it: the log's samples up to each
    // frame's end before the frame, times that do not rise moved 1 us on.
    std::unique_ptr<oc::Session> session;
    uint32_t frames_in = 0;  // since the session started
    // Time of the last frame after any correction, not necessarily its own timestamp.
    int64_t last_t_us = 0;
    bool clamped_time_warned = false;
    // Each entry holds one reference, handed over by chain and given up in push_window or
    // release_held.
    std::deque<GstBuffer *> held;  // frames_in - held.size() is the oldest one's index
    // Filled by the session and emptied by push_windows.
    std::vector<oc::Window> ready;
};

}  // namespace

// GObject allocates this struct as zeroed memory and runs no C++ constructors. That is why the
// parts with C++ members sit behind plain pointers, created in gst_ostrel_stab_init and deleted in
// finalize.
struct _GstOstrelStab {
    GstElement parent;
    GstPad *sinkpad;
    GstPad *srcpad;
    // Properties, under the object lock.
    Properties *props;
    // Frames a buffer may be held (latency), under the object lock.
    int held_frames_for_latency;
    // Nanoseconds. It stays 0 until the first session starts, so the element adds no latency to a
    // query before that.
    GstClockTime frame_duration;
    Stream *stream;
};

// Generates the type function and gst_ostrel_stab_parent_class, through which finalize and
// change_state call the base class. It expects the class_init and init functions further down
// under exactly these names.
G_DEFINE_TYPE(GstOstrelStab, gst_ostrel_stab, GST_TYPE_ELEMENT)

namespace {

// ---------------------------------------------------------------- errors

// The error and the element's state: a message on the bus, which is all an
// application sees of a bad property or a refused stream.
void post_settings_error(GstOstrelStab *self, const std::string &what) {
    // The text goes in as an argument, not as the format, because it can contain a property's
    // value or a file name with a percent sign.
    GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("%s", what.c_str()), (nullptr));
}

// ---------------------------------------------------------------- session

void release_held(Stream &s) {
    for (GstBuffer *b : s.held) gst_buffer_unref(b);
    s.held.clear();
}

// Drops the held frames without sending them, so a caller that wants them out must call drain
// first. The count goes back to 0 together with the session, as push_window compares the session's
// frame numbers with it.
void stop_session(Stream &s) {
    release_held(s);
    s.session.reset();
    s.frames_in = 0;
    s.last_t_us = 0;
}

// The frame period the planner is told: the caps' rate, as the tool takes
// the container's; a variable rate falls back to 30 frames a second.
double frame_period_us(const GstVideoInfo &info) {
    // For 30000/1001 frames a second this gives 33366.67 us. A variable rate is given in caps as
    // 0/1, so the numerator is tested too.
    if (info.fps_n > 0 && info.fps_d > 0) return 1e6 * info.fps_d / info.fps_n;
    return 1e6 / 30;
}

// With the first buffer: its duration is the first frame's interval of the
// gyro road, as the tool takes the first decoded frame's.
bool start_session(GstOstrelStab *self, Stream &s, const GstBuffer *first) {
    // Runs in chain, once caps are known and the first buffer is at hand. A failure is posted on
    // the bus and reported as false, and leaves s.session empty.
    try {
        oc::SessionSettings ss = ob::session_settings(s.settings, s.geo, frame_period_us(s.in_info));
        // Only matters with a gyro log. Buffer durations are in nanoseconds, hence the division by
        // 1000.
        if (s.log && GST_BUFFER_DURATION_IS_VALID(first))
            ss.first_interval_us = static_cast<int64_t>(GST_BUFFER_DURATION(first) / 1000);
        s.session.reset(new oc::Session(ss, s.log.get()));
        s.frames_in = 0;
        // The latency query can come from another thread and reads both figures, so they change
        // together under the lock.
        GST_OBJECT_LOCK(self);
        self->held_frames_for_latency = ss.lookahead;
        // Microseconds to nanoseconds, rounded: 33366.67 us becomes 33366667 ns.
        self->frame_duration = static_cast<GstClockTime>(std::llround(ss.frame_period_us * 1000.0));
        GST_OBJECT_UNLOCK(self);
        return true;
    } catch (const oc::Error &e) {
        GST_ELEMENT_ERROR(self, LIBRARY, INIT, ("%s", e.what()), (nullptr));
        return false;
    }
}

// ---------------------------------------------------------------- output

// Copies the window at (x0, y0) of every plane; chroma at x0 / 2, y0 / 2
// (rounded down), as the tool crops.
void crop_frame(const GstVideoFrame &in, GstVideoFrame &out, int x0, int y0) {
    // Works for the three formats alike because the shifts and strides come from GStreamer's
    // format description. The window must lie inside the input frame, as the copy itself checks no
    // bounds.
    const GstVideoFormatInfo *fi = in.info.finfo;
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&in); ++p) {
        // The first component of the plane gives its subsampling and pixel stride.
        guint comp[GST_VIDEO_MAX_COMPONENTS];
        // Lists the components stored in plane p. One is enough: in NV12's second plane U and V
        // share the subsampling and the pixel stride of 2.
        gst_video_format_info_component(fi, p, reinterpret_cast<gint *>(comp));
        const guint c = comp[0];
        // The shift is 0 for luma and 1 for 4:2:0 chroma. For x0 = 37 in NV12 the luma copy starts
        // at byte 37 and the chroma copy at pair 18, byte 36, so it always starts on a U sample.
        const int xs = x0 >> GST_VIDEO_FORMAT_INFO_W_SUB(fi, c);
        const int ys = y0 >> GST_VIDEO_FORMAT_INFO_H_SUB(fi, c);
        const int ps = GST_VIDEO_FRAME_COMP_PSTRIDE(&in, c);
        const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&out, c);
        // Width in samples times the pixel stride, so for NV12 chroma both U and V are counted: an
        // output 640 wide has 320 pairs, or 640 bytes.
        const size_t bytes = static_cast<size_t>(GST_VIDEO_FRAME_COMP_WIDTH(&out, c)) * ps;
        const int is = GST_VIDEO_FRAME_PLANE_STRIDE(&in, p), os = GST_VIDEO_FRAME_PLANE_STRIDE(&out, p);
        const auto *src = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&in, p));
        auto *dst = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&out, p));
        for (int r = 0; r < rows; ++r)
            std::memcpy(dst + static_cast<ptrdiff_t>(r) * os,
                        src + static_cast<ptrdiff_t>(ys + r) * is + static_cast<ptrdiff_t>(xs) * ps, bytes);
    }
}

// A frame's planes into a picture of the tool's (chroma deinterleaved from
// NV12; GRAY8 keeps the picture's grey chroma), and back.
void copy_rows(const guint8 *src, int src_stride, guint8 *dst, int dst_stride, size_t bytes, int rows) {
    // Goes row by row because the two sides can pad their rows differently. Only the visible bytes
    // are copied, so bytes must not exceed either stride.
    for (int r = 0; r < rows; ++r)
        std::memcpy(dst + static_cast<ptrdiff_t>(r) * dst_stride,
                    src + static_cast<ptrdiff_t>(r) * src_stride, bytes);
}

// The picture must already have the frame's size; set_caps allocates it. Its chroma planes are
// separate, which I420 matches directly and NV12 does not.
void to_picture(const GstVideoFrame &f, oc::Picture *p) {
    const auto *y = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0));
    copy_rows(y, GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0), p->y.data(), p->y_stride, static_cast<size_t>(p->width),
              p->height);
    const int cw = p->chroma_width(), ch = p->chroma_height();
    switch (GST_VIDEO_FRAME_FORMAT(&f)) {
    case GST_VIDEO_FORMAT_I420:
        copy_rows(static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1), p->u.data(), p->c_stride, static_cast<size_t>(cw), ch);
        copy_rows(static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2), p->v.data(), p->c_stride, static_cast<size_t>(cw), ch);
        break;
    case GST_VIDEO_FORMAT_NV12:
        for (int r = 0; r < ch; ++r) {
            const guint8 *uv = static_cast<const guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)) +
                               static_cast<ptrdiff_t>(r) * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1);
            // NV12 stores U and V in turn, so sample c of the row sits at bytes 2c and 2c + 1.
            for (int c = 0; c < cw; ++c) {
                p->u[static_cast<size_t>(r) * p->c_stride + c] = uv[2 * c];
                p->v[static_cast<size_t>(r) * p->c_stride + c] = uv[2 * c + 1];
            }
        }
        break;
    // GRAY8 has no chroma plane to read, and the value 128 that set_caps filled in stays for as
    // long as the picture is used.
    default:
        break;
    }
}

// The way back after the crop: f must be mapped for writing and have the size of the cropped
// picture. For GRAY8 only the luma is written and the picture's chroma is dropped.
void from_picture(const oc::Picture &p, GstVideoFrame &f) {
    copy_rows(p.y.data(), p.y_stride, static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
              GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0), static_cast<size_t>(p.width), p.height);
    const int cw = p.chroma_width(), ch = p.chroma_height();
    switch (GST_VIDEO_FRAME_FORMAT(&f)) {
    case GST_VIDEO_FORMAT_I420:
        copy_rows(p.u.data(), p.c_stride, static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1), static_cast<size_t>(cw), ch);
        copy_rows(p.v.data(), p.c_stride, static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 2)),
                  GST_VIDEO_FRAME_PLANE_STRIDE(&f, 2), static_cast<size_t>(cw), ch);
        break;
    case GST_VIDEO_FORMAT_NV12:
        for (int r = 0; r < ch; ++r) {
            guint8 *uv = static_cast<guint8 *>(GST_VIDEO_FRAME_PLANE_DATA(&f, 1)) +
                         static_cast<ptrdiff_t>(r) * GST_VIDEO_FRAME_PLANE_STRIDE(&f, 1);
            for (int c = 0; c < cw; ++c) {
                uv[2 * c] = p.u[static_cast<size_t>(r) * p.c_stride + c];
                uv[2 * c + 1] = p.v[static_cast<size_t>(r) * p.c_stride + c];
            }
        }
        break;
    default:
        break;
    }
}

// The corner the crop took, pixels: the resampler's position along the
// planner (the tool's crop_x_subpixel), the whole corner otherwise.
void crop_used(const Stream &s, const ostrel_stab_window_t &w, double out[2]) {
    // Without a cropper the window was copied at whole pixels, so crop_x and crop_y are exact.
    if (!s.cropper) {
        out[0] = w.crop_x;
        out[1] = w.crop_y;
        return;
    }
    // Positions are fixed point with 16 fractional bits: 98304 stands for 1.5 pixels. The cropper
    // is asked for the position it uses, which need not be the requested one.
    int32_t used[2];
    s.cropper->position_used(w.crop_q16[0], w.crop_q16[1], &used[0], &used[1]);
    out[0] = used[0] / 65536.0;
    out[1] = used[1] / 65536.0;
}

// Reports one frame's window to the application as an element message. buf is the input buffer,
// whose timestamp lets the receiver match the message to a frame.
void post_window(GstOstrelStab *self, const Stream &s, const GstBuffer *buf, const ostrel_stab_window_t &w) {
    double used[2];
    crop_used(s, w, used);
    // The arguments are untyped triples of name, type and value, ended by a null pointer. Each
    // value must have exactly the C type that its GType announces, or the ones after it are
    // misread.
    GstStructure *st =
        gst_structure_new("ostrelstab", "frame", G_TYPE_UINT, w.frame, "timestamp", GST_TYPE_CLOCK_TIME,
                          GST_BUFFER_PTS(buf), "t-us", G_TYPE_INT64, w.t_us, "crop-x", G_TYPE_INT, w.crop_x,
                          "crop-y", G_TYPE_INT, w.crop_y, "crop-x-subpixel", G_TYPE_DOUBLE, used[0],
                          "crop-y-subpixel", G_TYPE_DOUBLE, used[1], "offset-x", G_TYPE_INT, w.offset[0],
                          "offset-y", G_TYPE_INT, w.offset[1], "library-offset-x", G_TYPE_INT,
                          w.library_offset[0], "library-offset-y", G_TYPE_INT, w.library_offset[1],
                          "planner-offset-x", G_TYPE_INT, w.planner_offset[0], "planner-offset-y", G_TYPE_INT,
                          w.planner_offset[1], "dis-motion-x", G_TYPE_INT, w.dis_motion[0], "dis-motion-y",
                          G_TYPE_INT, w.dis_motion[1], "flags", G_TYPE_UINT, w.flags, "flag-names",
                          G_TYPE_STRING, ob::flag_names(w.flags).c_str(), nullptr);
    // The tiles' measurement, the tool's columns of the same names: absent
    // where the tiles did not run, motion, roll and zoom where they did not
    // measure the frame, as the tool leaves those cells empty.
    const ob::TilesMeasurement t = ob::tiles_of(w);
    // ran and measured are separate tests, so a frame can carry a status and a confidence without
    // motion fields. Receivers should check that a field exists before reading it.
    if (t.ran)
        gst_structure_set(st, "tiles-status", G_TYPE_INT, t.status, "tiles-status-text", G_TYPE_STRING,
                          t.status_text, "tiles-confidence", G_TYPE_DOUBLE, t.confidence, nullptr);
    if (t.measured)
        gst_structure_set(st, "tiles-motion-x", G_TYPE_DOUBLE, t.motion[0], "tiles-motion-y", G_TYPE_DOUBLE,
                          t.motion[1], "tiles-roll-rad", G_TYPE_DOUBLE, t.roll_rad, "tiles-zoom",
                          G_TYPE_DOUBLE, t.zoom, nullptr);
    // Ownership passes along the chain: the message takes the structure, and posting takes the
    // message. Neither may be used or freed afterwards.
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), st));
}

// Pairs one window with the oldest held buffer, crops that into a buffer from the pool and sends
// it on. The input's reference is taken off the queue here, so each exit after that has to release
// it.
GstFlowReturn push_window(GstOstrelStab *self, Stream &s, const ostrel_stab_window_t &w, bool post_messages) {
    // With 12 frames in and 3 held, the held ones are 9, 10 and 11, so the next window must be for
    // frame 9. Any other number would crop the wrong picture, and the stream ends with an error
    // instead.
    const uint32_t oldest = s.frames_in - static_cast<uint32_t>(s.held.size());
    if (s.held.empty() || w.frame != oldest) {
        GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("window of frame %u out of order", w.frame),
                          ("oldest frame held: %u, %zu held", oldest, s.held.size()));
        return GST_FLOW_ERROR;
    }
    GstBuffer *in = s.held.front();
    s.held.pop_front();
    GstBuffer *out = nullptr;
    // Acquiring fails while the pool is being shut down, for example when the element stops.
    // Whatever the cause, the frame is dropped and flushing is reported, without an error on the
    // bus.
    if (gst_buffer_pool_acquire_buffer(s.pool, &out, nullptr) != GST_FLOW_OK) {
        gst_buffer_unref(in);
        return GST_FLOW_FLUSHING;
    }
    // Timestamps and flags; not the metas, which describe the input frame.
    gst_buffer_copy_into(out, in,
                         static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS),
                         0, -1);
    GstVideoFrame fin, fout;
    const bool mapped_in = gst_video_frame_map(&fin, &s.in_info, in, GST_MAP_READ);
    // The output is mapped only if the input was, so mapped_out alone tells that both are usable.
    // The input still has to be unmapped by its own flag further down.
    const bool mapped_out = mapped_in && gst_video_frame_map(&fout, &s.out_info, out, GST_MAP_WRITE);
    if (mapped_out) {
        // With a cropper the frame goes through the two pictures and is resampled at a fraction of
        // a pixel. Otherwise the planes are copied directly at the whole-pixel corner.
        if (s.cropper) {
            to_picture(fin, &s.picture_in);
            try {
                s.cropper->crop(s.picture_in, w.crop_q16[0], w.crop_q16[1], &s.picture_out);
            } catch (const oc::Error &e) {
                // Leaving from here skips the common clean-up below, so both mappings and both
                // buffers are released on the spot.
                gst_video_frame_unmap(&fout);
                gst_video_frame_unmap(&fin);
                gst_buffer_unref(in);
                gst_buffer_unref(out);
                GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("%s", e.what()), (nullptr));
                return GST_FLOW_ERROR;
            }
            from_picture(s.picture_out, fout);
        } else {
            crop_frame(fin, fout, w.crop_x, w.crop_y);
        }
        gst_video_frame_unmap(&fout);
    }
    if (mapped_in) gst_video_frame_unmap(&fin);
    // Must come before the input is released, since the message reads its timestamp. It also puts
    // the message on the bus before the cropped frame goes downstream.
    if (post_messages) post_window(self, s, in, w);
    gst_buffer_unref(in);
    if (!mapped_out) {
        gst_buffer_unref(out);
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("cannot map a video frame"), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The push takes over the output buffer whatever it returns. Its result is what travels back
    // upstream.
    return gst_pad_push(self->srcpad, out);
}

// The application may set the property from another thread, hence the lock. It is released before
// any message or buffer goes out, which could otherwise deadlock if a handler touched the element.
bool post_messages_of(GstOstrelStab *self) {
    GST_OBJECT_LOCK(self);
    const bool v = self->props->post_messages;
    GST_OBJECT_UNLOCK(self);
    return v;
}

// Sends out the windows that the session has finished, oldest first. There may be none, as while
// the look-ahead fills up, and the result is then GST_FLOW_OK.
GstFlowReturn push_windows(GstOstrelStab *self, Stream &s) {
    const bool post = post_messages_of(self);
    GstFlowReturn ret = GST_FLOW_OK;
    for (const oc::Window &w : s.ready) {
        const GstFlowReturn r = push_window(self, s, w, post);
        // The remaining windows still release their buffers; the first
        // failure is what goes upstream.
        if (r != GST_FLOW_OK && ret == GST_FLOW_OK) ret = r;
    }
    // A window left behind would be matched against a later frame on the next call and fail the
    // order check.
    s.ready.clear();
    return ret;
}

// End of stream, or a new geometry: every held frame goes out.
GstFlowReturn drain(GstOstrelStab *self, Stream &s) {
    // Before the first buffer there is no session and so nothing held. The session itself is left
    // in place; both callers go on to stop_session, which makes the next buffer start a new one.
    if (!s.session) return GST_FLOW_OK;
    s.session->drain(&s.ready);
    return push_windows(self, s);
}

// ---------------------------------------------------------------- chain

GstFlowReturn chain(GstPad *, GstObject *parent, GstBuffer *buf) {
    // Takes one frame through the element: work out its time, start a session if there is none,
    // let the session see the luma, queue the buffer, then send whatever has become ready. The
    // buffer belongs to this function until it is queued, so each early return releases it.
    GstOstrelStab *self = GST_OSTREL_STAB(parent);
    Stream &s = *self->stream;
    if (!s.have_caps) {
        gst_buffer_unref(buf);
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("no caps before the first buffer"), (nullptr));
        return GST_FLOW_NOT_NEGOTIATED;
    }
    // Frame times in microseconds of stream time, the position in the
    // stream that the tool takes from a file (a container's edit list
    // shifts the timestamps, not the stream time); a frame without a
    // timestamp a frame period after the previous one.
    const GstClockTime st = GST_BUFFER_PTS_IS_VALID(buf)
                                ? gst_segment_to_stream_time(&s.segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buf))
                                : GST_CLOCK_TIME_NONE;
    // Nanoseconds to microseconds. Without a usable time at 30000/1001 frames a second, a frame
    // after one at 100000 us is placed at 133367 us.
    int64_t t_us = GST_CLOCK_TIME_IS_VALID(st)
                       ? static_cast<int64_t>(st / 1000)
                       : s.last_t_us + static_cast<int64_t>(std::llround(frame_period_us(s.in_info)));
    // Started here and not with the caps, because start_session wants the first buffer's duration.
    if (!s.session && !start_session(self, s, buf)) {
        gst_buffer_unref(buf);
        return GST_FLOW_ERROR;
    }
    // In a fresh session last_t_us is 0 without any frame behind it, so the first frame is exempt.
    // The flag keeps a stream with many such times from flooding the bus.
    if (s.frames_in > 0 && t_us <= s.last_t_us && !s.clamped_time_warned) {
        GST_ELEMENT_WARNING(self, STREAM, FORMAT, ("frame times do not increase"),
                            ("frame %u at %" G_GINT64_FORMAT " us after %" G_GINT64_FORMAT
                             " us; it goes in 1 us after it",
                             s.frames_in, t_us, s.last_t_us));
        s.clamped_time_warned = true;
    }
    // The luma plane through the buffer's video meta where it has one
    // (strides and offsets of the upstream pool), else the caps' layout.
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &s.in_info, buf, GST_MAP_READ)) {
        gst_buffer_unref(buf);
        GST_ELEMENT_ERROR(self, STREAM, FAILED, ("cannot map a video frame"), (nullptr));
        return GST_FLOW_ERROR;
    }
    // Only the first plane is analysed, and in each of the accepted formats that is 8-bit luma.
    const auto *luma = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const ptrdiff_t stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0);
    try {
        s.session->push_frame(luma, stride, t_us, &s.ready);
    } catch (const oc::Error &e) {
        gst_video_frame_unmap(&frame);
        gst_buffer_unref(buf);
        GST_ELEMENT_ERROR(self, LIBRARY, FAILED, ("%s", e.what()), (nullptr));
        return GST_FLOW_ERROR;
    }
    // The pixels are needed only during the call. The buffer waits in the queue unmapped, and
    // push_window maps it again for the crop.
    gst_video_frame_unmap(&frame);
    // Queued and counted before push_windows, because without look-ahead the window that just
    // became ready can be this very frame's. From here on the queue owns the reference.
    s.held.push_back(buf);
    ++s.frames_in;
    // Keeps the recorded times strictly rising: after 1000, a frame at 990 is recorded as 1001,
    // and one at 1000 after that as 1002. frames_in already includes this frame, so a value above
    // 1 means there was one before it.
    s.last_t_us = s.frames_in > 1 && t_us <= s.last_t_us ? s.last_t_us + 1 : t_us;
    return push_windows(self, s);
}

// ---------------------------------------------------------------- caps

GstCaps *output_caps(const GstVideoInfo &in, const oc::CropGeometry &g, GstVideoInfo *out) {
    *out = in;
    // Setting the format starts the info afresh and computes strides and offsets for the new size.
    // That also resets rate, pixel aspect, colorimetry, chroma site and interlacing, so they are
    // copied back from the input afterwards.
    gst_video_info_set_format(out, GST_VIDEO_INFO_FORMAT(&in), static_cast<guint>(g.out_width()),
                              static_cast<guint>(g.out_height()));
    out->fps_n = in.fps_n;
    out->fps_d = in.fps_d;
    out->par_n = in.par_n;
    out->par_d = in.par_d;
    out->colorimetry = in.colorimetry;
    out->chroma_site = in.chroma_site;
    out->interlace_mode = in.interlace_mode;
    // The caller owns the returned caps and has to release them.
    return gst_video_info_to_caps(out);
}

// Downstream's pool if it offers one, else a video pool of our own.
bool set_up_pool(GstOstrelStab *self, Stream &s, GstCaps *caps) {
    // The old pool's buffers have the old size. Buffers still in use downstream stay valid, as
    // each is freed when its last user lets go.
    if (s.pool) {
        gst_buffer_pool_set_active(s.pool, FALSE);
        gst_object_unref(s.pool);
        s.pool = nullptr;
    }
    // Asks downstream which pool, buffer size and metadata it would like for these caps.
    GstQuery *q = gst_query_new_allocation(caps, TRUE);
    GstBufferPool *pool = nullptr;
    guint size = static_cast<guint>(GST_VIDEO_INFO_SIZE(&s.out_info)), min = 2, max = 0;
    // A peer may answer with sizes but no pool, which leaves the pointer null and leads to a pool
    // of our own with the peer's numbers.
    if (gst_pad_peer_query(self->srcpad, q) && gst_query_get_n_allocation_pools(q) > 0) {
        gst_query_parse_nth_allocation_pool(q, 0, &pool, &size, &min, &max);
        // The peer may ask for more room than a frame needs, but less would not hold the picture.
        size = std::max(size, static_cast<guint>(GST_VIDEO_INFO_SIZE(&s.out_info)));
    }
    // With video meta a buffer can carry strides other than those the caps imply. The option is
    // switched on only if downstream says it understands them.
    const bool video_meta = gst_query_find_allocation_meta(q, GST_VIDEO_META_API_TYPE, nullptr);
    gst_query_unref(q);
    if (!pool) pool = gst_video_buffer_pool_new();
    // The configuration is a copy that belongs to us until gst_buffer_pool_set_config takes it
    // over, even if that fails. The fallback below therefore fetches a new one.
    GstStructure *config = gst_buffer_pool_get_config(pool);
    gst_buffer_pool_config_set_params(config, caps, size, min, max);
    if (video_meta) gst_buffer_pool_config_add_option(config, GST_BUFFER_POOL_OPTION_VIDEO_META);
    if (!gst_buffer_pool_set_config(pool, config)) {
        // A pool that refuses the settings: ours instead.
        gst_object_unref(pool);
        // The replacement uses only the frame's own size, two buffers at least and no upper limit,
        // without anything the peer asked for.
        pool = gst_video_buffer_pool_new();
        config = gst_buffer_pool_get_config(pool);
        gst_buffer_pool_config_set_params(config, caps, static_cast<guint>(GST_VIDEO_INFO_SIZE(&s.out_info)),
                                          2, 0);
        gst_buffer_pool_set_config(pool, config);
    }
    // Activation allocates the minimum number of buffers, so a lack of memory can show here.
    // s.pool is set only after it succeeds and stays null otherwise.
    if (!gst_buffer_pool_set_active(pool, TRUE)) {
        gst_object_unref(pool);
        GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS, ("cannot activate the output buffer pool"), (nullptr));
        return false;
    }
    s.pool = pool;
    return true;
}

// New caps: what is held goes out at the old size first, then a new session
// starts with the first buffer of the new geometry.
bool set_caps(GstOstrelStab *self, Stream &s, GstCaps *caps) {
    // Nothing of the running stream changes until the new size has passed ob::geometry. A refusal
    // up to that point leaves the current session, pool and caps as they were.
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, caps)) {
        GST_ELEMENT_ERROR(self, CORE, NEGOTIATION, ("caps without a video layout"), (nullptr));
        return false;
    }
    // Caps with the same layout need no new session, so the look-ahead and the planned path carry
    // on undisturbed.
    if (s.have_caps && gst_video_info_is_equal(&info, &s.in_info)) return true;
    // Upstream may offer the same caps again; the error is said once.
    if (s.refused && gst_caps_is_equal(s.refused, caps)) return false;
    oc::CropGeometry geo;
    try {
        geo = ob::geometry(s.settings, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    } catch (const oc::Error &e) {
        // The settings stay as they are until the element stops, so these caps would fail again in
        // the same way. close_stream forgets them, as the margins may be changed by then.
        gst_caps_replace(&s.refused, caps);
        post_settings_error(self, e.what());
        return false;
    }
    // Has to come before anything below is replaced: sending the held frames still needs the old
    // frame layouts, cropper, pictures and pool. After stop_session the next buffer starts a
    // session with the new geometry.
    if (s.session) {
        drain(self, s);
        stop_session(s);
    }
    try {
        // Cleared first because its presence selects the resampling path in push_window and
        // crop_used. Without subpixel cropping it has to stay empty.
        s.cropper.reset();
        if (ob::crops_subpixel(s.settings)) {
            s.cropper.reset(new oc::SubpixelCropper(geo.frame_width, geo.frame_height, geo.out_width(),
                                                    geo.out_height()));
            s.picture_in.allocate(geo.frame_width, geo.frame_height);
            // 128 is neutral chroma. GRAY8 frames never overwrite it, while the other formats
            // replace it with each frame.
            std::fill(s.picture_in.u.begin(), s.picture_in.u.end(), uint8_t(128));
            std::fill(s.picture_in.v.begin(), s.picture_in.v.end(), uint8_t(128));
            s.picture_out.allocate(geo.out_width(), geo.out_height());
        }
    } catch (const oc::Error &e) {
        post_settings_error(self, e.what());
        return false;
    }
    s.in_info = info;
    s.geo = geo;
    GstCaps *out = output_caps(info, geo, &s.out_info);
    // The output caps go out before the allocation query, so downstream knows the format it is
    // asked about. If the caps are refused, the pool is not touched.
    const bool ok = gst_pad_set_caps(self->srcpad, out) && set_up_pool(self, s, out);
    gst_caps_unref(out);
    // After a failure chain turns buffers away, and the same caps may be tried again, since the
    // test for equal layout also needs this flag.
    s.have_caps = ok;
    return ok;
}

// ---------------------------------------------------------------- events and queries

gboolean sink_event(GstPad *pad, GstObject *parent, GstEvent *event) {
    // Caps, segment, end of stream and flush are handled here because they touch the held frames
    // or their times. The rest takes GStreamer's default route.
    GstOstrelStab *self = GST_OSTREL_STAB(parent);
    Stream &s = *self->stream;
    switch (GST_EVENT_TYPE(event)) {
    case GST_EVENT_CAPS: {
        GstCaps *caps = nullptr;
        // The caps are borrowed from the event, so the event may be released only after set_caps
        // is done with them.
        gst_event_parse_caps(event, &caps);
        const bool ok = set_caps(self, s, caps);
        // Not forwarded: set_caps has already sent downstream the caps of the cropped size, and
        // the input's would contradict them.
        gst_event_unref(event);
        return ok;
    }
    case GST_EVENT_SEGMENT:
        // Kept for chain, which needs it to turn timestamps into stream time. The event itself
        // still goes downstream.
        gst_event_copy_segment(event, &s.segment);
        return gst_pad_event_default(pad, parent, event);
    case GST_EVENT_EOS:
        // The held frames must leave before the event, as downstream accepts no buffers after end
        // of stream.
        drain(self, s);
        stop_session(s);
        return gst_pad_push_event(self->srcpad, event);
    case GST_EVENT_FLUSH_STOP:
        // A flushing seek: what was held is dropped, and the stream after it
        // gets a session of its own (its frames are new ones).
        stop_session(s);
        return gst_pad_push_event(self->srcpad, event);
    default:
        return gst_pad_event_default(pad, parent, event);
    }
}

// Formats follow downstream's; sizes are free (each maps to one output size).
GstCaps *sink_caps(GstOstrelStab *self, GstCaps *filter) {
    // Tells upstream what the element can take: the template narrowed by what the peer downstream
    // accepts. The caller owns the result.
    GstCaps *peer = gst_pad_peer_query_caps(self->srcpad, nullptr);
    GstCaps *tmpl = gst_pad_get_pad_template_caps(self->sinkpad);
    GstCaps *result;
    if (peer) {
        // The peer's caps may be shared with others, so they are made writable before fields are
        // removed.
        peer = gst_caps_make_writable(peer);
        for (guint i = 0; i < gst_caps_get_size(peer); ++i) {
            GstStructure *st = gst_caps_get_structure(peer, i);
            // The peer speaks of the cropped size. If a peer fixed at 1280x720 kept those fields,
            // upstream would be asked for 1280x720, and the output would then be smaller than the
            // peer wants.
            gst_structure_remove_fields(st, "width", "height", nullptr);
        }
        result = gst_caps_intersect_full(tmpl, peer, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(peer);
        gst_caps_unref(tmpl);
    } else {
        result = tmpl;
    }
    if (filter) {
        // The filter comes first, so the result keeps the caller's order of preference.
        GstCaps *f = gst_caps_intersect_full(filter, result, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(result);
        result = f;
    }
    return result;
}

gboolean sink_query(GstPad *pad, GstObject *parent, GstQuery *query) {
    GstOstrelStab *self = GST_OSTREL_STAB(parent);
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_CAPS: {
        GstCaps *filter = nullptr;
        gst_query_parse_caps(query, &filter);
        GstCaps *caps = sink_caps(self, filter);
        gst_query_set_caps_result(query, caps);
        // The query holds its own reference to the caps, so ours is given back.
        gst_caps_unref(caps);
        return TRUE;
    }
    case GST_QUERY_ALLOCATION: {
        // The element holds up to look-ahead + gyro wait + 1 input buffers:
        // an upstream pool needs that many beyond its own.
        GstCaps *caps = nullptr;
        gst_query_parse_allocation(query, &caps, nullptr);
        GstVideoInfo info;
        if (!caps || !gst_video_info_from_caps(&info, caps)) return FALSE;
        GST_OBJECT_LOCK(self);
        // One more than the count above, which leaves upstream a buffer to fill while the others
        // are held. With too few, upstream would wait for a buffer that the element releases only
        // after seeing another frame. The lock is needed because the property can be set from
        // another thread.
        const guint hold = static_cast<guint>(self->props->lookahead) + OSTREL_STAB_MAX_GYRO_WAIT + 2;
        GST_OBJECT_UNLOCK(self);
        // A null pool means upstream makes its own, with this size and minimum; the final 0 sets
        // no maximum.
        gst_query_add_allocation_pool(query, nullptr, static_cast<guint>(GST_VIDEO_INFO_SIZE(&info)), hold,
                                      0);
        // Custom strides are fine here, because chain and push_window map buffers with
        // gst_video_frame_map, which follows the meta.
        gst_query_add_allocation_meta(query, GST_VIDEO_META_API_TYPE, nullptr);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

gboolean src_query(GstPad *pad, GstObject *parent, GstQuery *query) {
    GstOstrelStab *self = GST_OSTREL_STAB(parent);
    switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_LATENCY: {
        // A frame comes out when the planner has seen `lookahead` more.
        if (!gst_pad_peer_query(self->sinkpad, query)) return FALSE;
        // Upstream's own figures come first and this element's delay is added to them. Whether the
        // source is live is passed on unchanged.
        gboolean live = FALSE;
        GstClockTime min = 0, max = 0;
        gst_query_parse_latency(query, &live, &min, &max);
        // Eight frames of 33366667 ns add about 267 ms. Before the first session the frame
        // duration is 0, and so is the sum.
        GST_OBJECT_LOCK(self);
        const GstClockTime added =
            static_cast<GstClockTime>(self->held_frames_for_latency) * self->frame_duration;
        GST_OBJECT_UNLOCK(self);
        min += added;
        // An invalid maximum means no limit. It is the largest 64-bit value, so adding to it would
        // wrap around to a small one.
        if (GST_CLOCK_TIME_IS_VALID(max)) max += added;
        gst_query_set_latency(query, live, min, max);
        return TRUE;
    }
    case GST_QUERY_CAPS: {
        GstCaps *filter = nullptr;
        gst_query_parse_caps(query, &filter);
        // Once negotiated, the answer is the exact output caps. Before that the template stands
        // in.
        GstCaps *caps = gst_pad_get_current_caps(pad);
        if (!caps) caps = gst_pad_get_pad_template_caps(pad);
        if (filter) {
            GstCaps *f = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
            gst_caps_unref(caps);
            caps = f;
        }
        gst_query_set_caps_result(query, caps);
        gst_caps_unref(caps);
        return TRUE;
    }
    default:
        return gst_pad_query_default(pad, parent, query);
    }
}

// ---------------------------------------------------------------- state

// Everything the properties say is checked when the element starts (ready to
// paused, the last moment they may change), so that a bad value is an error
// on the bus before any buffer flows.
bool open_stream(GstOstrelStab *self) {
    // Reads the properties, checks them and loads the gyro log; the session itself waits for the
    // first buffer. Returns false after posting the error, which makes the state change fail.
    Stream &s = *self->stream;
    GST_OBJECT_LOCK(self);
    // Copied under the lock, so that reading files and posting messages can happen without holding
    // it.
    const Properties props = *self->props;
    const int lookahead = props.lookahead;
    GST_OBJECT_UNLOCK(self);
    try {
        s.settings = settings_from(props);
        s.log.reset();
        if (!props.gyro_log.empty()) {
            s.log.reset(new oc::GyroLog(oc::read_gyro_log(props.gyro_log)));
            // Unreadable rows do not stop the element. It warns with their count and the first of
            // them, and goes on with the rest.
            if (s.log->dropped.count)
                GST_ELEMENT_WARNING(self, STREAM, FORMAT,
                                    ("%s: %zu rows dropped", props.gyro_log.c_str(), s.log->dropped.count),
                                    ("first: %s", s.log->dropped.first.c_str()));
        }
    } catch (const oc::Error &e) {
        post_settings_error(self, e.what());
        return false;
    }
    GST_OBJECT_LOCK(self);
    // Only the number of frames is known at this point. Their duration follows from the caps, in
    // start_session.
    self->held_frames_for_latency = lookahead;
    GST_OBJECT_UNLOCK(self);
    return true;
}

// Undoes open_stream and what the caps set up. finalize calls it as well, possibly on an element
// that never started, so each step has to work when there is nothing to release.
void close_stream(GstOstrelStab *self) {
    Stream &s = *self->stream;
    // The session goes first, since it was given a pointer to the log that is freed at the end.
    stop_session(s);
    if (s.pool) {
        gst_buffer_pool_set_active(s.pool, FALSE);
        gst_object_unref(s.pool);
        s.pool = nullptr;
    }
    s.have_caps = false;
    s.cropper.reset();
    gst_caps_replace(&s.refused, nullptr);
    // A restarted stream must not convert its times with the segment of the previous one.
    gst_segment_init(&s.segment, GST_FORMAT_TIME);
    s.log.reset();
}

// Order matters in both directions. Going up, the stream is opened before the base class activates
// the pads, so that no buffer meets an unset stream. Going down, it is closed only after the base
// class has deactivated them.
GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
    GstOstrelStab *self = GST_OSTREL_STAB(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !open_stream(self)) return GST_STATE_CHANGE_FAILURE;
    const GstStateChangeReturn ret =
        GST_ELEMENT_CLASS(gst_ostrel_stab_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) {
        // Waits for a chain call that is still on its way out. Without the lock its buffers and
        // session could be freed under it.
        GST_PAD_STREAM_LOCK(self->sinkpad);
        close_stream(self);
        GST_PAD_STREAM_UNLOCK(self->sinkpad);
    }
    return ret;
}

// ---------------------------------------------------------------- properties

void set_string(std::string &field, const GValue *value) {
    // A string property may be unset, which arrives as null, and a std::string cannot be assigned
    // from that. Null and empty therefore mean the same.
    const gchar *v = g_value_get_string(value);
    field = v ? v : "";
}

// Only stores the value, without judging it. The session's settings are taken from here when the
// element starts, whereas post_messages is read again for each batch of windows.
void set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
    GstOstrelStab *self = GST_OSTREL_STAB(object);
    GST_OBJECT_LOCK(self);
    Properties &p = *self->props;
    switch (id) {
    case PROP_MARGIN:
        p.margin_percent = g_value_get_double(value);
        break;
    case PROP_MARGIN_PX:
        set_string(p.margin_px, value);
        break;
    case PROP_LOOKAHEAD:
        p.lookahead = g_value_get_int(value);
        break;
    case PROP_PATH:
        p.path = g_value_get_enum(value);
        break;
    case PROP_MODE:
        p.mode = g_value_get_enum(value);
        break;
    case PROP_SMOOTH:
        p.smooth = g_value_get_int(value);
        break;
    case PROP_WHOLE_PIXEL_MOTION:
        p.whole_pixel_motion = g_value_get_boolean(value);
        break;
    case PROP_IMAGE_MOTION:
        p.image_motion = g_value_get_enum(value);
        break;
    case PROP_GYRO_LOG:
        set_string(p.gyro_log, value);
        break;
    case PROP_CALIBRATION:
        set_string(p.calibration, value);
        break;
    case PROP_GYRO_AXES:
        set_string(p.gyro_axes, value);
        break;
    case PROP_GYRO_OFFSET_MS:
        p.gyro_offset_ms = g_value_get_double(value);
        // Set even if the value is 0, since an explicit 0 has to win over a calibration file's
        // offset.
        p.gyro_offset_given = true;
        break;
    case PROP_HFOV:
        p.hfov_deg = g_value_get_double(value);
        break;
    case PROP_CALIBRATE_FRAMES:
        p.calibrate_frames = g_value_get_uint(value);
        break;
    case PROP_POST_MESSAGES:
        p.post_messages = g_value_get_boolean(value);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

void get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
    GstOstrelStab *self = GST_OSTREL_STAB(object);
    GST_OBJECT_LOCK(self);
    const Properties &p = *self->props;
    // Reports an empty string as null, which is the default the string properties are declared
    // with. The value copies the text while the lock is still held.
    auto str = [](const std::string &s) { return s.empty() ? nullptr : s.c_str(); };
    switch (id) {
    case PROP_MARGIN:
        g_value_set_double(value, p.margin_percent);
        break;
    case PROP_MARGIN_PX:
        g_value_set_string(value, str(p.margin_px));
        break;
    case PROP_LOOKAHEAD:
        g_value_set_int(value, p.lookahead);
        break;
    case PROP_PATH:
        g_value_set_enum(value, p.path);
        break;
    case PROP_MODE:
        g_value_set_enum(value, p.mode);
        break;
    case PROP_SMOOTH:
        g_value_set_int(value, p.smooth);
        break;
    case PROP_WHOLE_PIXEL_MOTION:
        g_value_set_boolean(value, p.whole_pixel_motion);
        break;
    case PROP_IMAGE_MOTION:
        g_value_set_enum(value, p.image_motion);
        break;
    case PROP_GYRO_LOG:
        g_value_set_string(value, str(p.gyro_log));
        break;
    case PROP_CALIBRATION:
        g_value_set_string(value, str(p.calibration));
        break;
    case PROP_GYRO_AXES:
        g_value_set_string(value, str(p.gyro_axes));
        break;
    case PROP_GYRO_OFFSET_MS:
        g_value_set_double(value, p.gyro_offset_ms);
        break;
    case PROP_HFOV:
        g_value_set_double(value, p.hfov_deg);
        break;
    case PROP_CALIBRATE_FRAMES:
        g_value_set_uint(value, p.calibrate_frames);
        break;
    case PROP_POST_MESSAGES:
        g_value_set_boolean(value, p.post_messages);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
        break;
    }
    GST_OBJECT_UNLOCK(self);
}

// Runs when the last reference is gone. The stream must be closed while its object still exists,
// because deleting it alone would not release the raw GStreamer references it holds. The base
// class comes last.
void finalize(GObject *object) {
    GstOstrelStab *self = GST_OSTREL_STAB(object);
    close_stream(self);
    delete self->stream;
    delete self->props;
    G_OBJECT_CLASS(gst_ostrel_stab_parent_class)->finalize(object);
}

// Static strings tells GObject that names and descriptions are literals it need not copy. The
// ready flag tells applications to set the properties before the element leaves the ready state;
// it does not enforce that.
constexpr GParamFlags kRW =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);

}  // namespace

static void gst_ostrel_stab_class_init(GstOstrelStabClass *klass) {
    GObjectClass *gobject = G_OBJECT_CLASS(klass);
    GstElementClass *element = GST_ELEMENT_CLASS(klass);
    // These functions serve every property installed below, told apart by id, so they must be in
    // place before the first one is installed.
    gobject->set_property = set_property;
    gobject->get_property = get_property;
    gobject->finalize = finalize;
    element->change_state = change_state;

    // The number ranges are as wide as the type allows. GObject would quietly move a value outside
    // a declared range to its nearest limit, so a margin of 60 would turn into 49; this way it
    // reaches the checks in settings_from as it was typed.
    g_object_class_install_property(
        gobject, PROP_MARGIN,
        g_param_spec_double("margin", "Margin",
                            "room on each side, percent of the frame's width and height, 0 to 49",
                            -G_MAXDOUBLE, G_MAXDOUBLE, kDefaultMarginPercent, kRW));
    g_object_class_install_property(
        gobject, PROP_MARGIN_PX,
        g_param_spec_string("margin-px", "Margin in pixels",
                            "room on each side in pixels, \"X,Y\" (wins over margin)", nullptr, kRW));
    g_object_class_install_property(
        gobject, PROP_LOOKAHEAD,
        g_param_spec_int("lookahead", "Look-ahead",
                         "frames the planner looks ahead, 0 to 30 (0: causal, no added latency; N "
                         "holds N buffers and adds N frames of latency)",
                         G_MININT, G_MAXINT, 0, kRW));
    g_object_class_install_property(gobject, PROP_PATH,
                                    g_param_spec_enum("path", "Path", "which offsets place the crop window",
                                                      path_enum_type(), OSTREL_STAB_PATH_PLANNER, kRW));
    g_object_class_install_property(gobject, PROP_MODE,
                                    g_param_spec_enum("mode", "Mode", "which stabilisers run",
                                                      mode_enum_type(), ob::kModeAuto, kRW));
    g_object_class_install_property(
        gobject, PROP_SMOOTH,
        g_param_spec_int("smooth", "Smoothing span",
                         "the image stabiliser's smoothing span of its own path, 0 to 65535", G_MININT,
                         G_MAXINT, kDefaultSmooth, kRW));
    g_object_class_install_property(
        gobject, PROP_WHOLE_PIXEL_MOTION,
        g_param_spec_boolean("whole-pixel-motion", "Whole-pixel motion",
                             "along the planner, hand it the image's motion in whole pixels as the DIS "
                             "measures it rather than refined to a fraction of a pixel (the window is "
                             "resampled at the path's fraction either way)",
                             FALSE, kRW));
    g_object_class_install_property(
        gobject, PROP_IMAGE_MOTION,
        g_param_spec_enum("image-motion", "Image motion",
                          "which measurement the image road hands the planner and the calibration (the "
                          "DIS still runs and the library's path is unchanged)",
                          image_motion_enum_type(), OSTREL_STAB_IMAGE_MOTION_TILES, kRW));
    g_object_class_install_property(
        gobject, PROP_GYRO_LOG,
        g_param_spec_string("gyro-log", "Gyro log",
                            "gyro log file: CSV with a header naming the time unit (rad/s), .gcsv, "
                            "or the phone recording's format; times on the video's clock plus "
                            "gyro-offset-ms",
                            nullptr, kRW));
    g_object_class_install_property(
        gobject, PROP_CALIBRATION,
        g_param_spec_string("calibration", "Calibration file",
                            "calibration file written by ostrel-stab calibrate (axes, offset, "
                            "field of view); gyro-axes, gyro-offset-ms and hfov win over it",
                            nullptr, kRW));
    g_object_class_install_property(
        gobject, PROP_GYRO_AXES,
        g_param_spec_string("gyro-axes", "Gyro axes",
                            "gyro axes turning the picture horizontally and vertically, \"H,V\" "
                            "with signs (default y,-x)",
                            nullptr, kRW));
    g_object_class_install_property(
        gobject, PROP_GYRO_OFFSET_MS,
        g_param_spec_double("gyro-offset-ms", "Gyro clock offset",
                            "milliseconds added to frame times to reach the gyro clock, within "
                            "+-1e13",
                            -G_MAXDOUBLE, G_MAXDOUBLE, 0.0, kRW));
    g_object_class_install_property(
        gobject, PROP_HFOV,
        g_param_spec_double("hfov", "Field of view",
                            "horizontal field of view in degrees across the frame (0: the calibration "
                            "file's, else the gyro stabiliser's own), below 180",
                            -G_MAXDOUBLE, G_MAXDOUBLE, 0.0, kRW));
    // Zero is likewise accepted here although the text names 40 as the least, and the value is
    // judged only when the element starts.
    g_object_class_install_property(
        gobject, PROP_CALIBRATE_FRAMES,
        g_param_spec_uint("calibrate-frames", "Calibration frames",
                          "with a gyro log and none of gyro-axes, gyro-offset-ms, calibration: "
                          "calibrate from this many first frames, 40 to 100000",
                          0, G_MAXUINT, ob::kDefaultCalibrateFrames, kRW));
    g_object_class_install_property(
        gobject, PROP_POST_MESSAGES,
        g_param_spec_boolean("post-messages", "Post messages",
                             "post an element message \"ostrelstab\" per frame with its window, flags and "
                             "the tiles' measurement",
                             TRUE, kRW));

    gst_element_class_add_static_pad_template(element, &sink_template);
    gst_element_class_add_static_pad_template(element, &src_template);
    gst_element_class_set_static_metadata(
        element, "Ostrel video stabiliser", "Filter/Effect/Video",
        "Stabilises video from its row and column projections and, with a gyro log, from the "
        "gyroscope; outputs the frame less its margins, cropped along a steady path",
        "ostrel_image_stab developers");
    // Marks the enum types as part of the plugin's interface, so GStreamer's documentation tools
    // list their values.
    gst_type_mark_as_plugin_api(path_enum_type(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(mode_enum_type(), static_cast<GstPluginAPIFlags>(0));
    gst_type_mark_as_plugin_api(image_motion_enum_type(), static_cast<GstPluginAPIFlags>(0));
}

// Runs for each new element. The two C++ objects come first, because the functions attached to the
// pads below rely on them.
static void gst_ostrel_stab_init(GstOstrelStab *self) {
    self->props = new Properties();
    self->stream = new Stream();
    // Gives the segment a defined time format before any segment event has arrived.
    gst_segment_init(&self->stream->segment, GST_FORMAT_TIME);
    self->held_frames_for_latency = 0;
    self->frame_duration = 0;
    self->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_chain_function(self->sinkpad, chain);
    gst_pad_set_event_function(self->sinkpad, sink_event);
    gst_pad_set_query_function(self->sinkpad, sink_query);
    // Lets the default scheduling query pass through to the neighbours. Caps are not proxied in
    // the same way, since input and output differ in size.
    GST_PAD_SET_PROXY_SCHEDULING(self->sinkpad);
    gst_element_add_pad(GST_ELEMENT(self), self->sinkpad);
    // No event function is set, so events from downstream, such as seeks, are forwarded upstream
    // by default.
    self->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_query_function(self->srcpad, src_query);
    GST_PAD_SET_PROXY_SCHEDULING(self->srcpad);
    gst_element_add_pad(GST_ELEMENT(self), self->srcpad);
}

namespace {

// The library's log lines go to the element's debug category.
void library_log(const char *tag, const char *message) { GST_INFO("library: %s: %s", tag, message); }

}  // namespace

gboolean gst_ostrel_stab_register(GstPlugin *plugin) {
    // The category has to exist before the library's log is routed, because library_log writes to
    // it.
    GST_DEBUG_CATEGORY_INIT(ostrel_stab_debug, "ostrelstab", 0, "ostrel video stabiliser");
    ob::route_library_log(library_log);
    // With this rank automatic pipeline builders do not pick the element by themselves; it has to
    // be asked for by name.
    return gst_element_register(plugin, "ostrelstab", GST_RANK_NONE, GST_TYPE_OSTREL_STAB);
}
