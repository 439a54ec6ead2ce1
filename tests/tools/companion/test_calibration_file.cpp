// The calibration file's reader: every value within what the matching
// option takes, refused otherwise by name; and the gains it hands a run of
// another frame width.
#include <gtest/gtest.h>

#include <cmath>

#include "ostrel_companion/calibration_file.h"
#include "ostrel_companion/error.h"
#include "ostrel_pipeline.h"

namespace oc = ostrel_companion;

namespace {

oc::CalibrationFile parse(const std::string &text) { return oc::parse_calibration_file(text, "dev.json"); }

// What `calibrate` writes for a 320-pixel-wide clip.
const char *const kWritten = R"({"axes": "-x,y", "offset_ms": -20.1, "px_per_rad": [216.0, 259.2],
    "hfov_deg": 73.0, "correlation": [0.99, 0.98], "residual_px": 0.4, "frames_used": 143,
    "frame_width": 320})";

TEST(CalibrationFile, ValuesOutsideWhatTheirOptionTakesAreRefusedByKey) {
    const std::string head = R"({"axes": "y,-x", )";
    struct Row {
        const char *name;
        std::string text;
        const char *key, *says;
    } rows[] = {
        {"offset_huge", head + R"("offset_ms": 1e300, "hfov_deg": 52.5})", "offset_ms",
         "is outside -1e+13 to 1e+13 (as --gyro-offset-ms)"},
        {"offset_just_past", head + R"("offset_ms": -1.0001e13, "hfov_deg": 52.5})", "offset_ms",
         "is outside"},
        {"offset_text", head + R"("offset_ms": "5", "hfov_deg": 52.5})", "offset_ms", "must be a number"},
        {"offset_missing", head + R"("hfov_deg": 52.5})", "offset_ms", "missing"},
        {"hfov_tiny", head + R"("offset_ms": 0, "hfov_deg": 1e-300})", "hfov_deg",
         "is outside 1 to 179 (as --hfov)"},
        {"hfov_180", head + R"("offset_ms": 0, "hfov_deg": 180})", "hfov_deg", "is outside 1 to 179"},
        {"width_huge", head + R"("offset_ms": 0, "hfov_deg": 60, "frame_width": 1e300})", "frame_width",
         "is outside 1 to 65535"},
        {"width_zero", head + R"("offset_ms": 0, "hfov_deg": 60, "frame_width": 0})", "frame_width",
         "is outside 1 to 65535"},
        {"width_fraction", head + R"("offset_ms": 0, "hfov_deg": 60, "frame_width": 640.5})", "frame_width",
         "whole number"},
        {"gain_negative",
         head + R"("offset_ms": 0, "hfov_deg": 60, "frame_width": 640, "px_per_rad": [554, -554]})",
         "px_per_rad", "is outside what a field of view of 1 to 179 degrees gives"},
        {"gain_of_no_lens",
         head + R"("offset_ms": 0, "hfov_deg": 60, "frame_width": 640, "px_per_rad": [554, 1e9]})",
         "px_per_rad", "is outside"},
        {"gains_apart", head + R"("offset_ms": 0, "hfov_deg": 60, "px_per_rad": [100, 401]})", "px_per_rad",
         "differ by more than a factor of 4"},
        {"gains_one", head + R"("offset_ms": 0, "hfov_deg": 60, "px_per_rad": [100]})", "px_per_rad",
         "must hold two numbers"},
        {"axes_bad", R"({"axes": "-x,q", "offset_ms": 1, "hfov_deg": 60})", "axes", "\"-x,q\""},
        {"axes_twice", R"({"axes": "x,-x", "offset_ms": 1, "hfov_deg": 60})", "axes", "\"x,-x\""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        try {
            parse(row.text);
            ADD_FAILURE() << "accepted";
        } catch (const oc::UsageError &e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(std::string("dev.json: \"") + row.key + "\" ", 0), 0u) << what;
            EXPECT_NE(what.find(row.says), std::string::npos) << what;
        }
    }
    // Not JSON, or not an object: a usage error too, naming the file.
    for (const char *text : {"", "[1, 2]", "{\"axes\": "}) {
        try {
            parse(text);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const oc::UsageError &e) {
            EXPECT_EQ(std::string(e.what()), "dev.json: not a calibration file (JSON object expected)");
        }
    }
}

TEST(CalibrationFile, WhatCalibrateWritesReadsBack) {
    const oc::CalibrationFile c = parse(kWritten);
    EXPECT_EQ(oc::to_string(c.axes), "-x,y");
    EXPECT_DOUBLE_EQ(c.offset_ms, -20.1);
    EXPECT_DOUBLE_EQ(c.hfov_deg, 73.0);
    EXPECT_EQ(c.frame_width, 320);
    // The limits themselves are values the options take.
    EXPECT_NO_THROW(parse(R"({"axes": "y,-x", "offset_ms": -1e13, "hfov_deg": 179, "frame_width": 65535})"));
    EXPECT_NO_THROW(parse(R"({"axes": "y,-x", "offset_ms": 1e13, "hfov_deg": 1, "frame_width": 1})"));
}

// At the file's own width the gains are the file's; at another one the
// field of view holds and so does the pixels' shape: the ratio of the two
// gains (1.2 here), whatever the width.
TEST(CalibrationFile, GainsAtAnotherWidthKeepTheirRatio) {
    const oc::CalibrationFile c = parse(kWritten);
    double g[2] = {0, 0};
    c.gains_for_width(320, g);
    EXPECT_DOUBLE_EQ(g[0], 216.0);
    EXPECT_DOUBLE_EQ(g[1], 259.2);
    for (int width : {640, 1920, 100}) {
        SCOPED_TRACE(width);
        c.gains_for_width(width, g);
        EXPECT_NEAR(g[0], ostrel_calib_px_per_rad_from_hfov(73.0, width), 1e-9 * g[0]);
        EXPECT_NEAR(g[1] / g[0], 1.2, 1e-12);
    }
    // Without gains in the file both axes take the field of view's.
    const oc::CalibrationFile bare = parse(R"({"axes": "y,-x", "offset_ms": 0, "hfov_deg": 60})");
    bare.gains_for_width(640, g);
    EXPECT_DOUBLE_EQ(g[0], ostrel_calib_px_per_rad_from_hfov(60.0, 640));
    EXPECT_DOUBLE_EQ(g[1], g[0]);
}

}  // namespace
