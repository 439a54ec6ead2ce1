// The Python module `ostrel`: the stabiliser session over numpy frames, and
// the gyro calibration over the same frames and samples. See
// docs/bindings.md for a session.
//
// Frames go in without a copy where numpy's layout allows it (any row
// stride, negative included; pixels next to each other within a row), and
// the GIL is released while the session works on one. The session's thread
// rule (samples from one thread, frames from one other) is kept by a lock per
// side, so that Python threads cannot break it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_fit.h"
#include "ostrel_pipeline.h"
#include "session_settings.h"

namespace py = pybind11;
namespace oc = ostrel_companion;
namespace ob = ostrel_bindings;

namespace {

// A status of the caller library, as ostrel.Error(message) with .status.
struct LibraryError {
    // Becomes the .status attribute on the Python side; the exception translator registered at the
    // end of the module copies it over.
    int status;
    std::string message;
};

// The calibration found no confident fit: ostrel.PoorFitError with .fit
// (the best guess, for reporting) and .reasons.
struct PoorFit {
    // Already carries the "poor fit: " prefix and the reasons joined by "; ", so it is the whole
    // text of the Python exception.
    std::string message;
    // Kept as JSON text and turned into a dict only when the translator builds the Python
    // exception, so that this struct holds no Python object.
    std::string fit_json;
    std::vector<std::string> reasons;
};

// Builds the message from plain C++ strings and throws a C++ exception, touching no Python state,
// so the methods below may call it while the GIL is released. With a context the message reads
// "ostrel_stab_init: <status text> (<context>)"; with an empty one the brackets are left out.
[[noreturn]] void library_error(const char *call, int status, const std::string &context = "") {
    throw LibraryError{status, std::string(call) + ": " + ostrel_pipeline_status_text(status) +
                                   (context.empty() ? "" : " (" + context + ")")};
}

// Set once when the module is imported and read by the exception translator afterwards. They are
// empty until then, so nothing may throw LibraryError or PoorFit towards Python before the
// module's set-up has filled them.
py::object error_type, poor_fit_type;

// The library's log lines on standard error, as the tool shows them: from
// whichever thread logs, without the GIL.
void library_log(const char *tag, const char *message) {
    // Plain C stdio on purpose: sessions run with the GIL released, so a callback that touched
    // sys.stderr or any other Python object would first have to take it.
    std::fprintf(stderr, "ostrel: library: %s: %s\n", tag, message);
}

// "image", "gyro", "both".
int parse_mode(const std::string &m) {
    // The names are matched exactly, so "Image" or an empty string ends in the ValueError below
    // instead of falling back to a default.
    if (m == "image") return OSTREL_STAB_MODE_IMAGE;
    if (m == "gyro") return OSTREL_STAB_MODE_GYRO;
    if (m == "both") return OSTREL_STAB_MODE_BOTH;
    throw py::value_error("mode \"" + m + "\": expected \"image\", \"gyro\" or \"both\"");
}

// Chooses which of the session's two offsets places the crop: the planner's or the stabiliser's
// own. As with the mode, an unknown name is a ValueError.
int parse_path(const std::string &p) {
    if (p == "planner") return OSTREL_STAB_PATH_PLANNER;
    if (p == "library") return OSTREL_STAB_PATH_LIBRARY;
    throw py::value_error("path \"" + p + "\": expected \"planner\" or \"library\"");
}

// The tool's --image-motion names.
int parse_image_motion(const std::string &m) {
    if (m == "tiles") return OSTREL_STAB_IMAGE_MOTION_TILES;
    if (m == "dis") return OSTREL_STAB_IMAGE_MOTION_DIS;
    throw py::value_error("image_motion \"" + m + "\": expected \"tiles\" or \"dis\"");
}

// A frame rate as a number or as a fraction (fractions.Fraction, or any
// object with numerator and denominator): the period in microseconds, for
// a fraction computed as the tool computes it from a container's rate.
double frame_period_of(const py::object &rate) {
    // Python's int has numerator and denominator too, so the default 30 takes this branch: 1e6 * 1
    // / 30 = 33333.33 us. Fraction(30000, 1001) gives 1e6 * 1001 / 30000 = 33366.67 us, while the
    // float 29.97 goes to the branch below and gives 33366.70 us.
    if (py::hasattr(rate, "numerator") && py::hasattr(rate, "denominator")) {
        const double n = rate.attr("numerator").cast<double>(), d = rate.attr("denominator").cast<double>();
        // Written as a negated "greater than" so that NaN is refused as well; a plain "n <= 0"
        // would let it through. A zero denominator or numerator is also stopped here, before the
        // division.
        if (!(n > 0 && d > 0)) throw py::value_error("frame_rate must be positive");
        return 1e6 * d / n;
    }
    const double r = rate.cast<double>();
    if (!(r > 0) || !std::isfinite(r)) throw py::value_error("frame_rate must be a positive number");
    return 1e6 / r;
}

// A calibration as a file path or as the dict that ostrel.calibrate returns
// (or json.load gives of the file).
oc::CalibrationFile calibration_of(const py::object &c) {
    // A dict is written out as JSON and read by the parser for calibration text, so there is no
    // second, separate reading of the keys here. The test must come before the path branch,
    // because os.fspath raises TypeError for a dict.
    if (py::isinstance<py::dict>(c)) {
        const std::string text = py::module_::import("json").attr("dumps")(c).cast<std::string>();
        return oc::parse_calibration_file(text, "calibration");
    }
    // os.fspath accepts a str or any path object such as pathlib.Path, and raises TypeError for
    // anything else.
    const std::string path = py::str(py::module_::import("os").attr("fspath")(c));
    return oc::read_calibration_file(path);
}

// Needs the GIL, since it runs Python's json module. The cast also makes sure that the text holds
// an object at its top level and not a list or a number.
py::dict dict_of_json(const std::string &text) {
    return py::module_::import("json").attr("loads")(text).cast<py::dict>();
}

// Copies both values into a Python tuple, so the result does not depend on the window it was read
// from.
py::tuple pair(const int32_t v[2]) { return py::make_tuple(v[0], v[1]); }

// The tiles' fields of a Window by name, None where the tool's CSV leaves
// its column empty: all of them where the tiles did not run, motion, roll
// and zoom where they ran but did not measure the frame.
py::dict tiles_fields(const ostrel_stab_window_t &w) {
    const ob::TilesMeasurement t = ob::tiles_of(w);
    // Both arguments are evaluated before the call, so the value is converted to Python even where
    // None is then returned.
    const auto none_unless = [](bool have, py::object v) { return have ? v : py::object(py::none()); };
    py::dict d;
    // Status, its text and the confidence depend on ran, while motion, roll and zoom depend on
    // measured. A frame that the tiles looked at but could not measure therefore still says why in
    // tiles_status, with None for its motion.
    d["tiles_status"] = none_unless(t.ran, py::int_(t.status));
    d["tiles_status_text"] = none_unless(t.ran, py::str(t.status_text));
    d["tiles_motion"] = none_unless(t.measured, py::make_tuple(t.motion[0], t.motion[1]));
    d["tiles_roll"] = none_unless(t.measured, py::float_(t.roll_rad));
    d["tiles_zoom"] = none_unless(t.measured, py::float_(t.zoom));
    d["tiles_confidence"] = none_unless(t.ran, py::float_(t.confidence));
    return d;
}

// A Window's property of that name.
std::function<py::object(const ostrel_stab_window_t &)> tiles_field(const char *name) {
    // The lambda keeps only the pointer, so name must outlive the module's properties; the callers
    // pass string literals. It builds the whole dict for one field, so that the rule for None
    // lives in tiles_fields alone and the properties and as_dict cannot drift apart.
    return [name](const ostrel_stab_window_t &w) { return py::object(tiles_fields(w)[name]); };
}

// Splits the joined names at each '|'. For "AB|C": a = 0 finds b = 2 and takes "AB"; a = 3 finds
// no further bar, so b = 4 and it takes "C"; a = 5 ends the loop. An empty string gives an empty
// list.
std::vector<std::string> split_flags(uint32_t flags) {
    std::vector<std::string> out;
    const std::string s = ob::flag_names(flags);
    size_t a = 0;
    while (a < s.size()) {
        size_t b = s.find('|', a);
        if (b == std::string::npos) b = s.size();
        out.push_back(s.substr(a, b - a));
        a = b + 1;
    }
    return out;
}

// The percentage the tool would be given for a fraction: 0.29 is 29 %, not
// the 28.999999999999996 of 0.29 * 100, so that both crop alike.
double percent_of(double fraction) {
    char buf[32];
    // Fifteen significant digits drop the rounding noise that a double shows in its sixteenth and
    // seventeenth: 28.999999999999996 prints as "29". Real fractions of a percent survive, so
    // 0.125 still gives 12.5. Printing and reading back use the same locale, so the decimal sign
    // agrees.
    std::snprintf(buf, sizeof buf, "%.15g", fraction * 100.0);
    return std::strtod(buf, nullptr);
}

// One luma plane, as the session reads it: a pointer to pixel (0, 0) and
// the row stride. Keeps a contiguous copy alive only where numpy's layout
// has pixels apart within a row.
struct Plane {
    // Owns a reference to the array that data points into, so the pixels stay valid while the GIL
    // is released. Dropping that reference needs the GIL, so a Plane must be destroyed outside any
    // scope that has released it.
    py::array array;
    const uint8_t *data = nullptr;
    // Bytes from one row to the next. It is negative for a flipped view such as a[::-1], where
    // data already points at the row that is shown first.
    ptrdiff_t stride = 0;
};

// Checks type, dimensions and size before any pixel is read, because the session gets only a
// pointer and a stride and relies on the agreed width and height. Needs the GIL throughout.
Plane plane_of(const py::object &obj, int width, int height) {
    py::array a = py::array::ensure(obj);
    if (!a) throw py::type_error("luma must be a 2-D numpy array of uint8");
    // Other types are refused and not converted: a float image in 0 to 1, for instance, would turn
    // almost entirely black as uint8.
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("luma must be uint8, not " + std::string(py::str(a.dtype())));
    if (a.ndim() != 2)
        throw py::value_error("luma must be 2-D (rows, columns), not " + std::to_string(a.ndim()) + "-D");
    // numpy's shape is (rows, columns), so height comes first here, while the message names width
    // first.
    if (a.shape(0) != height || a.shape(1) != width)
        throw py::value_error("luma is " + std::to_string(a.shape(1)) + "x" + std::to_string(a.shape(0)) +
                              ", the session's frames " + std::to_string(width) + "x" +
                              std::to_string(height));
    // One channel of an interleaved picture, rgb[:, :, 1], has its pixels 3 bytes apart and must
    // be copied. A cropped or vertically flipped grey view keeps a step of 1 and goes in as it is.
    if (a.strides(1) != 1) a = py::module_::import("numpy").attr("ascontiguousarray")(a);
    Plane p;
    // Taken after the possible copy above, so that the pointer, the stride and the kept array all
    // belong to the same memory.
    p.data = static_cast<const uint8_t *>(a.data());
    p.stride = a.strides(0);
    p.array = a;
    return p;
}

// Holds one library session and two locks, one for the frame side and one for the sample side, so
// that samples can arrive while a frame is being worked on. Each method that reaches the session
// releases the GIL, takes its side's lock and then checks that the session is still open; close
// takes both locks.
class Stabilizer {
public:
    Stabilizer(int width, int height, double margin, int lookahead, const std::string &mode,
               const py::object &calibration, const py::object &margin_px, const std::string &path,
               int smooth, bool whole_pixel_motion, const std::string &image_motion,
               const py::object &frame_rate, double gyro_period_us, const std::string &gyro_axes,
               const py::object &gyro_offset_ms, double hfov, uint32_t calibrate_frames) {
        // The settings are gathered and checked first and the session is started last, so a bad
        // argument raises before the library has been asked for anything.
        ob::Settings s;
        s.mode = parse_mode(mode);
        s.path = parse_path(path);
        s.lookahead = lookahead;
        s.smooth = smooth;
        s.whole_pixel_motion = whole_pixel_motion;
        s.image_motion = parse_image_motion(image_motion);
        // margin_px wins when both are given, and margin is then not even checked.
        if (!margin_px.is_none()) {
            const auto m = margin_px.cast<std::pair<int, int>>();
            s.margin_in_pixels = true;
            s.margin_x = m.first;
            s.margin_y = m.second;
        } else {
            // At 0.5 the two margins together would take the whole dimension and leave nothing to
            // show. The negated form refuses NaN too.
            if (!(margin >= 0 && margin < 0.5))
                throw py::value_error("margin " + std::to_string(margin) +
                                      " per side: expected 0 to below 0.5");
            s.margin_percent = percent_of(margin);
        }
        const double period = frame_period_of(frame_rate);
        try {
            oc::CalibrationFile file;
            if (!calibration.is_none()) file = calibration_of(calibration);
            double offset = 0;
            // An offset of 0 ms is a real setting, so absence is passed on as a null pointer and
            // not as a zero. The calibration is handed over in the same way.
            if (!gyro_offset_ms.is_none()) offset = gyro_offset_ms.cast<double>();
            ob::set_gyro(&s, gyro_axes, gyro_offset_ms.is_none() ? nullptr : &offset,
                         calibration.is_none() ? nullptr : &file, hfov, calibrate_frames);
            // Turns the margin, whether in percent or in pixels, into the crop for this frame
            // size. The session's configuration is built from that result, and the size properties
            // later read their margins from it.
            const oc::CropGeometry g = ob::geometry(s, width, height);
            cfg_ = oc::session_config(ob::session_settings(s, g, period), s.mode != OSTREL_STAB_MODE_IMAGE,
                                      gyro_period_us);
        } catch (const oc::Error &e) {
            // Errors from reading the calibration and from checking the settings come from the
            // caller's arguments, so they surface as ValueError, whereas a failed library call
            // below surfaces as ostrel.Error.
            throw py::value_error(e.what());
        }
        if (!(gyro_period_us >= 0 && gyro_period_us <= 1e9))
            throw py::value_error("gyro_period_us " + std::to_string(gyro_period_us) +
                                  " is outside 0 to 1e9");
        // A non-zero calibrate_frames means that the session has to solve the gyro's axes and
        // offset by itself. The default gyro_period_us of 0 passes the range check above but is
        // refused here, because that solving needs a period.
        if (cfg_.calibrate_frames && !(gyro_period_us > 0))
            throw py::value_error(
                "a gyro mode without calibration=, gyro_axes= or gyro_offset_ms= calibrates from its "
                "first frames, and that needs gyro_period_us (the samples' nominal period)");
        // From here on the object owns the session, and every later use goes through session_.
        const int rc = ostrel_stab_init(&session_, &cfg_);
        if (rc != OSTREL_PIPELINE_OK)
            library_error("ostrel_stab_init", rc,
                          rc == OSTREL_PIPELINE_E_BUSY ? "close() the other Stabilizer first" : "");
    }
    // Nothing else can be in a call once the object goes.
    ~Stabilizer() { ostrel_stab_exit(session_); }
    // A copy would own the same session and end it a second time.
    Stabilizer(const Stabilizer &) = delete;
    Stabilizer &operator=(const Stabilizer &) = delete;

    // Waits for a running push or drain on either side to finish before ending the session.
    // Calling it again does nothing, so `with` after an explicit close() is fine; the other calls
    // on the session then raise "the Stabilizer is closed".
    void close() {
        // Declared before the locks here and in the methods below, so that on the way out the
        // locks are released before the GIL is taken back. The other way round, this thread could
        // wait for the GIL while holding a lock that the GIL's owner is waiting for, and both
        // would stand still.
        py::gil_scoped_release nogil;
        // This is the one place that takes both locks. Any new code that needs both must take them
        // in this order, frame before gyro, or it could deadlock with close().
        std::lock_guard<std::mutex> f(frame_mu_);
        std::lock_guard<std::mutex> g(gyro_mu_);
        if (session_) ostrel_stab_exit(session_);
        session_ = nullptr;
    }

    // One sample (t_us, 3 rates) or many (t_us of n, rates of n x 3).
    void push_gyro(const py::object &t_us, const py::object &rates) {
        // Converts lists and other number types into packed C-order arrays, so plain indexing
        // works below; fractional times are cut to whole microseconds. The two arrays live until
        // the method returns, which keeps tp and rp valid without the GIL.
        auto t = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(t_us);
        auto r = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(rates);
        if (!t || !r) throw py::type_error("push_gyro(t_us, rates): numbers expected");
        const py::ssize_t n = t.size();
        // A scalar time has zero dimensions but a size of 1, so the single sample runs through the
        // same loop as a batch. Empty arrays of shape (0,) and (0, 3) pass as well and push
        // nothing.
        if (!((t.ndim() == 0 && r.ndim() == 1 && r.shape(0) == 3) ||
              (t.ndim() == 1 && r.ndim() == 2 && r.shape(0) == n && r.shape(1) == 3)))
            throw py::value_error("push_gyro: a time and 3 rates, or n times and n x 3 rates");
        const int64_t *tp = t.data();
        const double *rp = r.data();
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(gyro_mu_);
        // Checked only once the lock is held: close() clears session_ under the same lock, so an
        // earlier test could be out of date by the time of the call.
        check_open();
        for (py::ssize_t i = 0; i < n; ++i) {
            // The rates are packed three to a sample, so sample 2 reads elements 6, 7 and 8.
            const int rc = ostrel_stab_push_gyro(session_, tp[i], rp + 3 * i);
            if (rc != OSTREL_PIPELINE_OK) {
                // Stops at the first refused sample. Those before it stay in the session, so a
                // caller that retries must go on from the index in the message and not send the
                // whole batch again.
                library_error("ostrel_stab_push_gyro", rc,
                              "sample " + std::to_string(i) + " at " + std::to_string(tp[i]) +
                                  " us refused: times must increase, rates be finite within +-32767 rad/s" +
                                  (i ? "; the samples before it were taken" : ""));
            }
        }
    }

    // Belongs to the sample side and takes its lock, so it cannot overtake a batch that another
    // thread is still pushing.
    void gyro_end() {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(gyro_mu_);
        check_open();
        ostrel_stab_gyro_end(session_);
    }

    // Asks on the sample side, so a thread with a frame at t_us can check first whether its
    // samples are there. It waits while a push_gyro batch holds the lock.
    bool gyro_reached(int64_t t_us) {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(gyro_mu_);
        check_open();
        return ostrel_stab_gyro_reached(session_, t_us) != 0;
    }

    py::list push_frame(const py::object &luma, int64_t t_us) {
        // Pixels are needed unless the mode is "gyro" with nothing left to calibrate; only then
        // may luma be None. A gyro session that calibrates itself keeps asking for frames even
        // after it has solved, since cfg_ does not change. Where pixels are needed, None fails
        // plane_of's type check.
        const bool image = cfg_.mode != OSTREL_STAB_MODE_GYRO || cfg_.calibrate_frames;
        // Declared outside the inner scope so that its array reference is dropped after the GIL is
        // back. Without a luma plane it stays at a null pointer and a stride of 0.
        Plane p;
        if (image || !luma.is_none()) p = plane_of(luma, cfg_.width, cfg_.height);
        std::vector<ostrel_stab_window_t> out;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(frame_mu_);
            check_open();
            // Room for as many windows as one call can hand back; n says how many were filled.
            // With a lookahead that can be none for the first frames, which gives Python an empty
            // list.
            ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
            uint32_t n = 0;
            const int rc =
                ostrel_stab_push_frame(session_, p.data, p.stride, t_us, w, OSTREL_STAB_MAX_READY, &n);
            if (rc != OSTREL_PIPELINE_OK) {
                library_error("ostrel_stab_push_frame", rc,
                              rc == OSTREL_PIPELINE_E_INVALID
                                  ? "frame at " + std::to_string(t_us) + " us ignored: times must increase"
                                  : "");
            }
            // Copied to plain C++ memory here, because Python objects can only be made after this
            // scope has ended and the GIL is held again.
            out.assign(w, w + n);
        }
        return windows(out);
    }

    py::list drain() {
        std::vector<ostrel_stab_window_t> out;
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(frame_mu_);
            check_open();
            // One call returns at most OSTREL_STAB_MAX_READY windows, so it is repeated until a
            // call gives none. The lock is held across the whole loop, so no frame can slip in
            // between two parts of the result.
            for (;;) {
                ostrel_stab_window_t w[OSTREL_STAB_MAX_READY];
                uint32_t n = 0;
                const int rc = ostrel_stab_drain(session_, w, OSTREL_STAB_MAX_READY, &n);
                if (rc != OSTREL_PIPELINE_OK) {
                    library_error("ostrel_stab_drain", rc);
                }
                if (n == 0) break;
                out.insert(out.end(), w, w + n);
            }
        }
        return windows(out);
    }

    // The session's set-up and, once solved, its calibration (with the
    // calibration file's keys, plus status and the reasons of a poor fit).
    py::dict info() {
        // Plain storage filled while the GIL is released; the dicts are built from it afterwards.
        // Only the frame lock is taken, so samples may keep arriving meanwhile.
        ostrel_stab_info_t i{};
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> lock(frame_mu_);
            check_open();
            ostrel_stab_get_info(session_, &i);
        }
        py::dict d;
        py::dict layout;
        layout["x"] = i.layout.x;
        layout["y"] = i.layout.y;
        layout["bin"] = i.layout.bin;
        layout["cols"] = i.layout.cols;
        layout["rows"] = i.layout.rows;
        d["layout"] = layout;
        d["gyro_thinning"] = i.gyro_thinning;
        d["gyro_gaps"] = i.gyro_gaps;
        d["samples_refused"] = i.samples_refused;
        d["calibration_status"] = i.calibration_status;
        // A negative status means that there is no solved calibration to show, and the key is then
        // None. From 0 upwards a fit exists, which includes poor ones, so callers should look at
        // poor_fit before they rely on it.
        if (i.calibration_status >= 0) {
            // Goes through the calibration file's own text, so the keys here match the file
            // without being listed a second time. The frame width is passed along because the file
            // records it.
            py::dict fit = dict_of_json(oc::calibration_file_text(i.calibration, cfg_.width));
            fit["poor_fit"] = reasons(i.calibration.poor_fit);
            d["calibration"] = fit;
        } else {
            d["calibration"] = py::none();
        }
        return d;
    }

    int width() const { return cfg_.width; }
    int height() const { return cfg_.height; }
    // The margin is per side, hence twice: 1920 pixels with a margin_x of 192 leave 1536. This and
    // the other size properties read cfg_, not the session, so they still answer after close() and
    // need no lock.
    int output_width() const { return cfg_.width - 2 * cfg_.margin_x; }
    int output_height() const { return cfg_.height - 2 * cfg_.margin_y; }
    py::tuple margins() const { return py::make_tuple(cfg_.margin_x, cfg_.margin_y); }

    // One text for each bit set, lowest bit first; no bits give an empty list.
    static py::list reasons(uint32_t bits) {
        py::list l;
        // OSTREL_CALIB_AMBIGUOUS is the last bit visited, so a reason with a higher bit would be
        // left out without notice. The loop in calibrate has the same limit and must change with
        // this one.
        for (uint32_t b = 1; b <= OSTREL_CALIB_AMBIGUOUS; b <<= 1)
            if (bits & b) l.append(ostrel_calib_poor_fit_text(b));
        return l;
    }

private:
    // The caller must hold one of the two locks. Either is enough, because close() needs both
    // before it clears session_. Throwing here is allowed without the GIL, since pybind11 makes
    // the Python exception only later, on the way back to Python.
    void check_open() const {
        if (!session_) throw py::value_error("the Stabilizer is closed");
    }

    // Needs the GIL. Each window is copied into its own Python object, so a Window stays valid
    // after the vector and even the session are gone.
    static py::list windows(const std::vector<ostrel_stab_window_t> &v) {
        py::list l;
        for (const ostrel_stab_window_t &w : v) l.append(py::cast(w));
        return l;
    }

    // Filled by the constructor and not written by any method after it, which is why the methods
    // read it without a lock.
    ostrel_stab_config_t cfg_{};
    // Null before the start and after close(); the methods read and clear it only with a lock
    // held.
    ostrel_stab_t *session_ = nullptr;
    std::mutex frame_mu_, gyro_mu_;
};

// ostrel.calibrate, as `ostrel-stab calibrate` fits a log to a clip: the
// image motion of every frame measured by a session of its own, then the
// calibration over every frame and every sample.
py::dict calibrate(const py::iterable &frames, const py::object &t_us, const py::object &gyro_t_us,
                   const py::object &gyro_rates, const py::object &frame_rate) {
    // Packed copies or views with known types, so that the loops below can index them directly. A
    // failed conversion gives an empty handle, which the check below tests before it asks for any
    // shape.
    auto ft = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(t_us);
    auto gt = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(gyro_t_us);
    auto gr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(gyro_rates);
    if (!ft || !gt || !gr || ft.ndim() != 1 || gt.ndim() != 1 || gr.ndim() != 2 || gr.shape(1) != 3 ||
        gr.shape(0) != gt.shape(0))
        throw py::value_error("calibrate: n frame times, m sample times and m x 3 rates expected");
    const double period = frame_period_of(frame_rate);
    // Copied out of numpy into plain structs, the form that the fit takes and can read with the
    // GIL released.
    std::vector<oc::GyroSample> samples(static_cast<size_t>(gt.shape(0)));
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i].t_us = gt.data()[i];
        for (int a = 0; a < 3; ++a) samples[i].rate[a] = gr.data()[3 * i + a];
    }
    // Three lists that run in step: frame k has times[k], measured[k] and the pair motion[2k],
    // motion[2k + 1]. All three must grow together for every frame, measured or not, or later
    // frames would be matched with the wrong motion.
    std::vector<int64_t> times;
    std::vector<double> motion;
    std::vector<uint8_t> measured;
    // Made at the first frame, because the frame size is not known before it.
    std::unique_ptr<oc::ImageMotionMeter> meter;
    int width = 0, height = 0;
    // Takes frames one at a time, so a generator can decode a long clip without holding it all in
    // memory. The GIL is held here, since fetching the next frame runs Python code.
    for (const py::handle f : frames) {
        const size_t k = times.size();
        // Must come before the read of ft.data()[k] below, which would otherwise run past the end
        // of the times.
        if (k >= static_cast<size_t>(ft.shape(0)))
            throw py::value_error("calibrate: more frames than the " + std::to_string(ft.shape(0)) +
                                  " frame times");
        if (!meter) {
            const py::array a = py::array::ensure(f);
            if (!a || a.ndim() != 2) throw py::value_error("calibrate: frames must be 2-D uint8 arrays");
            // Only the size is taken from this first look. plane_of then checks the pixel type,
            // and holds every later frame to the same size.
            width = static_cast<int>(a.shape(1));
            height = static_cast<int>(a.shape(0));
            try {
                meter.reset(new oc::ImageMotionMeter(width, height, period));
            } catch (const oc::Error &e) {
                // Rethrown as a LibraryError so that it reaches Python as ostrel.Error; left
                // alone, the translator would turn it into a ValueError.
                throw LibraryError{OSTREL_PIPELINE_E_INVALID, std::string("calibrate: ") + e.what()};
            }
        }
        const Plane p = plane_of(py::reinterpret_borrow<py::object>(f), width, height);
        const int64_t t = ft.data()[k];
        // An unmeasured frame is still recorded, with measured set to 0, so that the frames and
        // their times stay aligned.
        double m[2] = {0, 0};
        bool ok = false;
        {
            py::gil_scoped_release nogil;
            try {
                ok = meter->measure(p.data, p.stride, t, m);
            } catch (const oc::Error &e) {
                throw LibraryError{OSTREL_PIPELINE_E_INVALID, std::string("calibrate: ") + e.what()};
            }
        }
        times.push_back(t);
        motion.push_back(m[0]);
        motion.push_back(m[1]);
        measured.push_back(ok ? 1 : 0);
    }
    // Ends the meter before the fit, which needs only the collected lists.
    meter.reset();
    // Too many frames were caught inside the loop, so a difference here means that the frames ran
    // out before their times.
    if (times.size() != static_cast<size_t>(ft.shape(0)))
        throw py::value_error("calibrate: " + std::to_string(times.size()) + " frames but " +
                              std::to_string(ft.shape(0)) + " frame times");
    // Reached only when there are neither frames nor times; no frames with some times is caught
    // just above.
    if (times.empty()) throw py::value_error("calibrate: no frames");
    ostrel_calib_result_t r{};
    int status;
    {
        py::gil_scoped_release nogil;
        status = oc::fit_gyro(times, motion, measured, samples, width, &r);
    }
    // Written before the status is looked at, because both outcomes use it: as the returned dict,
    // or as the best guess on the exception.
    const std::string text = oc::calibration_file_text(r, width);
    if (status != OSTREL_PIPELINE_OK) {
        PoorFit pf;
        std::string why;
        for (uint32_t b = 1; b <= OSTREL_CALIB_AMBIGUOUS; b <<= 1)
            if (r.poor_fit & b) {
                pf.reasons.push_back(ostrel_calib_poor_fit_text(b));
                // Joins the reasons with "; " between them but not in front: two reasons A and B
                // give "poor fit: A; B".
                why += (why.empty() ? "" : "; ") + pf.reasons.back();
            }
        pf.message = "poor fit: " + why;
        pf.fit_json = text;
        throw pf;
    }
    return dict_of_json(text);
}

}  // namespace

PYBIND11_MODULE(ostrel, m) {
    m.doc() =
        "Video stabilisation over the ostrel stabiliser session: Stabilizer crops each frame along "
        "a steady path (from the image, the gyro, or both), calibrate fits a gyro to a clip.";

    // The call returns a new reference, which reinterpret_steal takes over without adding another.
    // RuntimeError is the base, so code that knows nothing of this module can still catch it.
    error_type = py::reinterpret_steal<py::object>(
        PyErr_NewExceptionWithDoc("ostrel.Error",
                                  "A call of the stabiliser library failed; .status is its status value.",
                                  PyExc_RuntimeError, nullptr));
    // Derives from ostrel.Error, so `except ostrel.Error` catches a poor fit as well; a caller
    // that wants to tell them apart must name PoorFitError first.
    poor_fit_type = py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "ostrel.PoorFitError",
        "The gyro does not fit the clip well enough; .fit is the best guess (for reporting, not for "
        "use), .reasons says why.",
        error_type.ptr(), nullptr));
    m.attr("Error") = error_type;
    // Set during import, before any Stabilizer can be made, so that the lines from starting a
    // session are routed too.
    ob::route_library_log(library_log);
    m.attr("PoorFitError") = poor_fit_type;
    // pybind11 calls this with the GIL held, after the scopes that released it have unwound. Types
    // not caught here, such as py::value_error, pass on to pybind11's other translators and still
    // become the usual Python exceptions.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const LibraryError &e) {
            // The instance is made first, so that the attributes can be set on it, and then raised
            // as it is; PyErr_SetString would leave no object to put .status on.
            py::object exc = error_type(e.message);
            exc.attr("status") = e.status;
            PyErr_SetObject(error_type.ptr(), exc.ptr());
        } catch (const PoorFit &e) {
            py::object exc = poor_fit_type(e.message);
            exc.attr("status") = static_cast<int>(OSTREL_PIPELINE_E_POOR_FIT);
            exc.attr("fit") = dict_of_json(e.fit_json);
            exc.attr("reasons") = py::cast(e.reasons);
            PyErr_SetObject(poor_fit_type.ptr(), exc.ptr());
        } catch (const oc::Error &e) {
            // Covers the companion library's errors that nothing above has converted, for example
            // from reading a calibration.
            PyErr_SetString(PyExc_ValueError, e.what());
        }
    });

    // Cast to int so that they arrive in Python as plain numbers, and `w.flags & ostrel.REJECTED`
    // works directly on Window.flags.
    m.attr("REJECTED") = static_cast<int>(OSTREL_STAB_REJECTED);
    m.attr("REMEASURED") = static_cast<int>(OSTREL_STAB_REMEASURED);
    m.attr("UNMEASURED") = static_cast<int>(OSTREL_STAB_UNMEASURED);
    m.attr("GYRO_GAP") = static_cast<int>(OSTREL_STAB_GYRO_GAP);
    m.attr("GYRO_COVERED") = static_cast<int>(OSTREL_STAB_GYRO_COVERED);
    m.attr("GYRO_LATE") = static_cast<int>(OSTREL_STAB_GYRO_LATE);
    m.attr("GYRO_ROAD") = static_cast<int>(OSTREL_STAB_GYRO_ROAD);
    m.attr("MAX_LOOKAHEAD") = static_cast<int>(OSTREL_STAB_MAX_LOOKAHEAD);
    // The values that Window.tiles_status takes. They are statuses to compare with ==, not bits to
    // be masked like the flags above.
    m.attr("MOTION_MEASURED") = static_cast<int>(OSTREL_MOTION_MEASURED);
    m.attr("MOTION_FIRST_FRAME") = static_cast<int>(OSTREL_MOTION_FIRST_FRAME);
    m.attr("MOTION_NO_TEXTURE") = static_cast<int>(OSTREL_MOTION_NO_TEXTURE);
    m.attr("MOTION_NO_CONSENSUS") = static_cast<int>(OSTREL_MOTION_NO_CONSENSUS);

    py::class_<ostrel_stab_window_t>(m, "Window",
                                     "One frame's crop window: x, y its top-left corner in the frame "
                                     "(the crop_x, crop_y of ostrel-stab stabilize --csv).")
        .def_property_readonly("frame", [](const ostrel_stab_window_t &w) { return w.frame; })
        .def_property_readonly("t_us", [](const ostrel_stab_window_t &w) { return w.t_us; })
        .def_property_readonly("x", [](const ostrel_stab_window_t &w) { return w.crop_x; })
        .def_property_readonly("y", [](const ostrel_stab_window_t &w) { return w.crop_y; })
        .def_property_readonly(
            "x_q16", [](const ostrel_stab_window_t &w) { return w.crop_q16[0]; },
            "the corner in Q16 pixels, for a crop that resamples (the tool's along "
            "the planner)")
        .def_property_readonly("y_q16", [](const ostrel_stab_window_t &w) { return w.crop_q16[1]; })
        .def_property_readonly("flags", [](const ostrel_stab_window_t &w) { return w.flags; })
        .def_property_readonly("flag_names",
                               [](const ostrel_stab_window_t &w) { return split_flags(w.flags); })
        .def_property_readonly(
            "offset", [](const ostrel_stab_window_t &w) { return pair(w.offset); },
            "the offset that placed the window (the path chosen), pixels")
        .def_property_readonly(
            "library_offset", [](const ostrel_stab_window_t &w) { return pair(w.library_offset); },
            "the stabiliser's own offset (the EIS's where it runs, else the DIS's)")
        .def_property_readonly("planner_offset",
                               [](const ostrel_stab_window_t &w) { return pair(w.planner_offset); })
        .def_property_readonly("dis_offset", [](const ostrel_stab_window_t &w) { return pair(w.dis_offset); })
        .def_property_readonly("eis_offset", [](const ostrel_stab_window_t &w) { return pair(w.eis_offset); })
        .def_property_readonly(
            "dis_motion", [](const ostrel_stab_window_t &w) { return pair(w.dis_motion); },
            "the DIS's measured motion, pixels (0, 0 when rejected)")
        .def_property_readonly(
            "remeasured", [](const ostrel_stab_window_t &w) { return pair(w.remeasured_px); },
            "where rejected: the session's new measurement")
        .def_property_readonly("predicted",
                               [](const ostrel_stab_window_t &w) { return pair(w.predicted_px); })
        .def_property_readonly("gyro_samples", [](const ostrel_stab_window_t &w) { return w.gyro_samples; })
        .def_property_readonly(
            "tiles_status", tiles_field("tiles_status"),
            "the tiles' status (ostrel.MOTION_MEASURED, MOTION_FIRST_FRAME, "
            "MOTION_NO_TEXTURE, MOTION_NO_CONSENSUS: the tool's tiles_status); None "
            "where the tiles did not run (image_motion=\"dis\", or no image road: mode=\"gyro\" "
            "with the gyro settings given)")
        .def_property_readonly("tiles_status_text", tiles_field("tiles_status_text"),
                               "the tiles' status in words (\"measured\", \"no previous frame\", ...); "
                               "None where they did not run")
        .def_property_readonly("tiles_motion", tiles_field("tiles_motion"),
                               "the background's motion the tiles measured, (x, y) pixels (the tool's "
                               "tiles_motion_x/y); None unless they measured the frame")
        .def_property_readonly("tiles_roll", tiles_field("tiles_roll"),
                               "the tiles' roll, radians (> 0: the picture turned counter-clockwise); "
                               "None unless they measured the frame")
        .def_property_readonly("tiles_zoom", tiles_field("tiles_zoom"),
                               "the tiles' zoom, scale - 1 (< 0: the picture grows); None unless they "
                               "measured the frame")
        .def_property_readonly("tiles_confidence", tiles_field("tiles_confidence"),
                               "the tiles' confidence, 0 to 1; None where they did not run")
        .def("as_dict",
             [](const ostrel_stab_window_t &w) {
                 // A flat row for tables and CSV writers. It leaves out flag_names, dis_offset,
                 // eis_offset, predicted and gyro_samples, which are there only as properties.
                 py::dict d;
                 d["frame"] = w.frame;
                 d["t_us"] = w.t_us;
                 d["x"] = w.crop_x;
                 d["y"] = w.crop_y;
                 // Q16 counts 65536 to the pixel, so 98304 means 1.5 pixels.
                 d["x_q16"] = w.crop_q16[0];
                 d["y_q16"] = w.crop_q16[1];
                 d["offset"] = pair(w.offset);
                 d["library_offset"] = pair(w.library_offset);
                 d["planner_offset"] = pair(w.planner_offset);
                 d["dis_motion"] = pair(w.dis_motion);
                 d["remeasured"] = pair(w.remeasured_px);
                 d["flags"] = w.flags;
                 // Adds the tiles_ keys under the same rule for None as the properties. The keys
                 // are there for every frame, so rows from different frames have the same columns.
                 for (const auto &kv : tiles_fields(w)) d[kv.first] = kv.second;
                 return d;
             })
        .def("__repr__", [](const ostrel_stab_window_t &w) {
            // Zero flags are printed as "0", so that the field is not blank.
            return "Window(frame=" + std::to_string(w.frame) + ", x=" + std::to_string(w.crop_x) +
                   ", y=" + std::to_string(w.crop_y) + ", library_offset=(" +
                   std::to_string(w.library_offset[0]) + ", " + std::to_string(w.library_offset[1]) +
                   "), flags=" + (w.flags ? ob::flag_names(w.flags) : std::string("0")) + ")";
        });

    py::class_<Stabilizer>(m, "Stabilizer",
                           "A stabiliser session: push_gyro from one thread, push_frame and drain from "
                           "one other. One runs at a time in a process; close() it (or use `with`) "
                           "before starting another.")
        .def(py::init<int, int, double, int, const std::string &, const py::object &, const py::object &,
                      const std::string &, int, bool, const std::string &, const py::object &, double,
                      const std::string &, const py::object &, double, uint32_t>(),
             py::arg("width"), py::arg("height"), py::arg("margin") = 0.1, py::arg("lookahead") = 0,
             py::arg("mode") = "image", py::arg("calibration") = py::none(), py::kw_only(),
             py::arg("margin_px") = py::none(), py::arg("path") = "planner", py::arg("smooth") = 64,
             py::arg("whole_pixel_motion") = false, py::arg("image_motion") = "tiles",
             py::arg("frame_rate") = 30, py::arg("gyro_period_us") = 0.0, py::arg("gyro_axes") = "",
             py::arg("gyro_offset_ms") = py::none(), py::arg("hfov") = 0.0,
             py::arg("calibrate_frames") = ob::kDefaultCalibrateFrames,
             "margin: per side, a fraction of each dimension (0.1 is the tool's --margin 10); "
             "margin_px=(x, y) instead in pixels. mode: \"image\", \"gyro\" or \"both\". "
             "Along the planner the motion is refined to a fraction of a pixel for a crop that "
             "resamples at (x_q16, y_q16), as the tool's (whole_pixel_motion=True: the DIS's whole "
             "pixels). "
             "image_motion: \"tiles\" (the background's motion from a grid of tiles, robust to a "
             "face, a hand or a nearer layer that moves otherwise) or \"dis\" (the DIS's global "
             "shift, re-measured where it rejects a frame) is the image road's motion; the DIS "
             "still runs and the library's path is unchanged. "
             "calibration: a calibration file's path or its dict (ostrel.calibrate); "
             "gyro_axes (\"y,-x\"), gyro_offset_ms and hfov win over it; with none of them a "
             "gyro mode calibrates from its first calibrate_frames frames. frame_rate: a number "
             "or a fractions.Fraction (the planner's frame period).")
        .def("push_gyro", &Stabilizer::push_gyro, py::arg("t_us"), py::arg("rates"),
             "One sample (time in us on the gyro clock, rates about x, y, z in rad/s) or many "
             "(n times, n x 3 rates).")
        .def("gyro_end", &Stabilizer::gyro_end, "No more samples: frames stop waiting for one.")
        .def("gyro_reached", &Stabilizer::gyro_reached, py::arg("t_us"),
             "Whether a sample at or past frame time t_us has arrived (or the samples ended).")
        .def("push_frame", &Stabilizer::push_frame, py::arg("luma"), py::arg("t_us"),
             "One frame: its luma plane (2-D uint8, any row stride) and time in us; returns the "
             "windows that became ready (a list of Window, oldest first).")
        .def("drain", &Stabilizer::drain, "At the end: every window still held, oldest first.")
        .def("info", &Stabilizer::info, "The session's set-up and its calibration once solved.")
        .def("close", &Stabilizer::close, "Ends the session (also at garbage collection).")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Stabilizer &s, const py::args &) { s.close(); })
        .def_property_readonly("width", &Stabilizer::width)
        .def_property_readonly("height", &Stabilizer::height)
        .def_property_readonly("output_width", &Stabilizer::output_width)
        .def_property_readonly("output_height", &Stabilizer::output_height)
        .def_property_readonly("margins", &Stabilizer::margins, "(x, y) pixels per side");

    // Bound without a GIL guard for the whole call, because calibrate iterates over Python
    // objects; it releases the GIL itself around each measurement and around the fit.
    m.def("calibrate", &calibrate, py::arg("frames"), py::arg("t_us"), py::arg("gyro_t_us"),
          py::arg("gyro_rates"), py::kw_only(), py::arg("frame_rate") = 30,
          "Fits the gyro to the frames (2-D uint8 luma planes, their times in us) and samples "
          "(times in us, n x 3 rates in rad/s): returns the calibration file's keys (axes, "
          "offset_ms, px_per_rad, hfov_deg, correlation, residual_px, frames_used, "
          "frame_width); raises PoorFitError when the fit is not confident.");
}
