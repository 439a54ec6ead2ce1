// Fuzzer of the calibration file's reader (what `calibrate` writes and
// `--calibration FILE` reads): the bytes are the file. Whatever the input,
// the reader either refuses it with a usage error naming the file and the
// key, or returns values the command line could have given: an axis map of
// two axes, an offset within what --gyro-offset-ms takes (so that the road's
// microseconds cannot overflow), a field of view within what --hfov takes, a
// frame width of 1 to 65535, gains of such a lens; and the gains it hands a
// run of any frame width are positive, finite, and keep the ratio of the
// file's two.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <string>

#include "ostrel_companion/calibration_file.h"
#include "fuzz_support.h"
#include "ostrel_companion/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ostrel_companion;
    const std::string text(reinterpret_cast<const char *>(data), size);
    CalibrationFile c;
    try {
        c = parse_calibration_file(text, "fuzz.json");
    } catch (const ostrel_companion::UsageError &e) {
        const std::string what = e.what();
        FUZZ_CHECK(what.rfind("fuzz.json: ", 0) == 0, "error without the file's name: %s", e.what());
        FUZZ_CHECK(what.find("\"") != std::string::npos ||
                       what.find("not a calibration file") != std::string::npos,
                   "error naming no key: %s", e.what());
        return 0;
    }
    // Any other exception escapes and is a finding: a file is never a
    // failure of the run (exit 1) or an uncaught JSON error.
    for (int i = 0; i < 2; ++i) {
        FUZZ_CHECK(c.axes.axis[i] >= 0 && c.axes.axis[i] <= 2, "axis %d", c.axes.axis[i]);
        FUZZ_CHECK(c.axes.sign[i] == 1 || c.axes.sign[i] == -1, "sign %d", c.axes.sign[i]);
    }
    FUZZ_CHECK(c.axes.axis[0] != c.axes.axis[1], "one axis for both words");
    FUZZ_CHECK(std::isfinite(c.offset_ms) && std::fabs(c.offset_ms) <= kMaxGyroOffsetMs, "offset %g ms",
               c.offset_ms);
    FUZZ_CHECK(c.hfov_deg >= 1 && c.hfov_deg <= 179, "field of view %g", c.hfov_deg);
    FUZZ_CHECK(c.frame_width >= 0 && c.frame_width <= 65535, "frame width %d", c.frame_width);
    const bool gains = c.px_per_rad[0] != 0 || c.px_per_rad[1] != 0;
    if (gains)
        for (double g : c.px_per_rad) FUZZ_CHECK(std::isfinite(g) && g > 0, "gain %g", g);
    for (int width : {1, 2, 640, 1920, 65535, c.frame_width}) {
        if (width <= 0) continue;
        double out[2] = {0, 0};
        c.gains_for_width(width, out);
        FUZZ_CHECK(std::isfinite(out[0]) && out[0] > 0 && std::isfinite(out[1]) && out[1] > 0,
                   "gains %g / %g at width %d", out[0], out[1], width);
        if (gains) {
            const double want = c.px_per_rad[1] / c.px_per_rad[0], got = out[1] / out[0];
            FUZZ_CHECK(std::fabs(got - want) <= 1e-9 * want, "gain ratio %g, the file's %g, at width %d", got,
                       want, width);
        }
    }
    return 0;
}
