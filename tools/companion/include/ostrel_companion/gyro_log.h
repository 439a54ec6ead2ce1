// Gyro logs and frame-time lists.
//
// Gyro log formats, told apart by their first line:
//  - "GYROFLOW IMU LOG" or "CAMERA IMU LOG": the open .gcsv format. Header
//    lines "key,value" (version, id, orientation, tscale, gscale, ...) up to
//    the column line "t,gx,gy,gz[,ax,ay,az...]", then one sample a row.
//    t * tscale is seconds, g * gscale rad/s. `orientation` has three letters:
//    letter i names the source axis (X, Y or Z) of output axis i, and a lower
//    case letter inverts it; so "YxZ" gives (y, -x, z).
//  - A line of five or six numbers separated by spaces: the phone recording
//    format, "timestamp_us rate_x rate_y rate_z ..." (rad/s), no header.
//  - Otherwise a plain CSV: a header whose first column names the time unit
//    (for example time_us, t_ms, "timestamp (ns)", seconds), then rows of
//    time, rate x, y, z in rad/s. Commas, semicolons, tabs or spaces separate.
//
// A row that is malformed (too few fields, not a number, not finite, a time
// beyond 2^60 us either way) or whose time is not after the previous accepted
// row is dropped and counted, as the gyro service drops such samples; a log
// without a usable row is an Error. The time bound keeps every difference of
// two times inside 64 bits, whatever clock the log was stamped with.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "ostrel_pipeline.h"

namespace ostrel_companion {

struct GyroSample {
    int64_t t_us = 0;  // microseconds, the log's own time base
    double rate[3] = {0, 0, 0};  // rad/s, after the log's orientation
};

struct DroppedRows {
    size_t count = 0;
    std::string first;  // "path:line: what" of the first dropped row
};

struct GyroLog {
    std::string path;
    std::string format;  // "gcsv", "phone", "csv"
    std::vector<GyroSample> samples;
    DroppedRows dropped;
    double median_period_us() const;
};

GyroLog read_gyro_log(const std::string &path);
GyroLog parse_gyro_log(std::istream &in, const std::string &name);

// Frame times, one per frame, in microseconds on the gyro log's clock.
// Formats: the phone recording's frame_timestamps.txt (seven numbers a line:
// exposure start ns, exposure ns, ...; the frame time is mid-exposure, start
// plus half the exposure), or a list with a header naming the unit, first
// column the time.
struct FrameTimes {
    std::string path;
    std::string format;  // "phone", "list"
    std::vector<int64_t> t_us;
    DroppedRows dropped;
};

FrameTimes read_frame_times(const std::string &path);
FrameTimes parse_frame_times(std::istream &in, const std::string &name);

// Rad/s to Q16 rad/s, rounded to nearest and saturated to 32 bits.
int32_t rate_to_q16(double rad_per_s);

// Which gyro axes turn the image horizontally and vertically, with signs:
// "y,-x" means angle word 0 is +y and word 1 is -x.
struct AxisMap {
    int axis[2] = {1, 0};
    int sign[2] = {1, -1};
};
// Parses "H,V" with H and V each one of x, y, z, optionally preceded by - or +.
// Throws Error on anything else or on H and V naming the same axis.
AxisMap parse_axis_map(const std::string &text);
std::string to_string(const AxisMap &m);
// The axis map a gyro calibration found.
AxisMap fitted_axes(const ostrel_calib_result_t &r);

}  // namespace ostrel_companion
