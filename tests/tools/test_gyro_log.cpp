// Gyro log and frame-time parsers on small inline logs, malformed rows
// included; Q16 conversion and the axis map.
#include <gtest/gtest.h>

#include <limits>
#include <sstream>

#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"

namespace oc = ostrel_companion;

namespace {

// Runs the text through the parser as a stream, with no file involved. The name given here,
// "log.csv", heads the messages that the tests below compare, so changing it breaks their expected
// strings.
oc::GyroLog parse(const std::string &text) {
    std::istringstream in(text);
    return oc::parse_gyro_log(in, "log.csv");
}

// Gives the message of the error that parsing raises, or an empty string when the text parses. A
// log that is wrongly accepted therefore still fails its caller, as the callers look for text that
// an empty string doesn't hold. Exceptions of other types pass through and fail the test.
std::string error_of(const std::string &text) {
    try {
        parse(text);
    } catch (const oc::Error &e) {
        return e.what();
    }
    return "";
}

// The headers name their units by suffix, in brackets or as a bare word, and the second row is the
// same instant in each: 1.5 ms, 1500000 ns and 0.0015 s must all come out as 1500 us.
TEST(GyroLog, PlainCsvTimeUnitFromTheHeader) {
    struct Row {
        const char *header;
        const char *t1;
        int64_t want_us;
    } rows[] = {
        {"time_us,x,y,z", "1500", 1500},           {"t_ms,gx,gy,gz", "1.5", 1500},
        {"timestamp (ns);x;y;z", "1500000", 1500}, {"seconds\tx\ty\tz", "0.0015", 1500},
        {"time [\xc2\xb5s] x y z", "1500", 1500},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.header);
        std::string h = r.header;
        // The space has to be tried last: the header "timestamp (ns);x;y;z" holds a space as well,
        // though its fields are split by semicolons.
        char sep = h.find(',') != std::string::npos    ? ','
                   : h.find(';') != std::string::npos  ? ';'
                   : h.find('\t') != std::string::npos ? '\t'
                                                       : ' ';
        std::string s = std::string(1, sep);
        oc::GyroLog log =
            parse(h + "\n0" + s + "0.5" + s + "-0.25" + s + "1\n" + r.t1 + s + "1" + s + "2" + s + "3\n");
        EXPECT_EQ(log.format, "csv");
        ASSERT_EQ(log.samples.size(), 2u);
        EXPECT_EQ(log.samples[1].t_us, r.want_us);
        EXPECT_DOUBLE_EQ(log.samples[0].rate[1], -0.25);
        EXPECT_EQ(log.dropped.count, 0u);
    }
}

TEST(GyroLog, GcsvScalesAndOrientation) {
    oc::GyroLog log = parse(
        "GYROFLOW IMU LOG\n"
        "version,1.3\n"
        "id,test_cam\n"
        "orientation,yXz\n"
        "tscale,0.001\n"
        "gscale,0.5\n"
        "t,gx,gy,gz,ax,ay,az\n"
        "0,2,4,6,0,0,1\n"
        "10,-2,8,1,0,0,1\n");
    EXPECT_EQ(log.format, "gcsv");
    ASSERT_EQ(log.samples.size(), 2u);
    // The time column counts ticks of tscale seconds: 10 * 0.001 s is 10 ms, or 10000 us.
    EXPECT_EQ(log.samples[1].t_us, 10000);
    // Output axis 0 is -y, 1 is +x, 2 is -z; each times gscale.
    EXPECT_DOUBLE_EQ(log.samples[0].rate[0], -2.0);
    EXPECT_DOUBLE_EQ(log.samples[0].rate[1], 1.0);
    EXPECT_DOUBLE_EQ(log.samples[0].rate[2], -3.0);
    // The second row's x is -2, halved by gscale to -1, and output axis 1 takes +x unchanged.
    EXPECT_DOUBLE_EQ(log.samples[1].rate[1], -1.0);
}

// This format has no header, so it must be recognised from the rows themselves. The first field is
// taken as microseconds as it stands and the next three as the rates.
TEST(GyroLog, PhoneRecordingFormat) {
    oc::GyroLog log = parse(
        "1639497582 0.043193 0.005574 0.003084 1639504422 9939\n"
        "1639502468 0.049288 -0.003040 -0.000557 1639509231 9939\n");
    EXPECT_EQ(log.format, "phone");
    ASSERT_EQ(log.samples.size(), 2u);
    EXPECT_EQ(log.samples[0].t_us, 1639497582);
    EXPECT_DOUBLE_EQ(log.samples[1].rate[1], -0.003040);
    // Two samples leave a single interval, 1639502468 - 1639497582 = 4886 us, which is then the
    // median.
    EXPECT_DOUBLE_EQ(log.median_period_us(), 4886);
}

// Accepted times must strictly increase, so a repeated time is dropped like a malformed row. Only
// the rows at 1 ms and 4 ms survive. A bad row costs just itself, and parsing goes on after it.
TEST(GyroLog, MalformedAndNonMonotonicRowsAreDroppedAndCounted) {
    oc::GyroLog log = parse(
        "time_ms,x,y,z\n"
        "1,0,0,0\n"
        "2,0,zero,0\n"  // line 3: not a number
        "3,0,0\n"  // line 4: too few fields
        "3,0,0,nan\n"  // line 5: not finite
        "1,0,0,0\n"  // line 6: earlier than the last accepted
        "4,1,1,1\n"
        "4,1,1,1\n");  // line 8: repeated time
    ASSERT_EQ(log.samples.size(), 2u);
    EXPECT_EQ(log.samples[1].t_us, 4000);
    EXPECT_EQ(log.dropped.count, 5u);
    // Only the first drop keeps its reason; later ones just add to the count. Line numbers start
    // at 1 and include the header.
    EXPECT_EQ(log.dropped.first, "log.csv:3: not a number (row dropped)");
}

TEST(GyroLog, TimesBeyondAnyClockAreDroppedAndSaySo) {
    // The middle row's time is out of every clock's range; its neighbours
    // stay. Differences of such times would overflow 64 bits.
    struct Row {
        const char *name, *head, *bad, *sep;
    } rows[] = {
        {"us_positive", "time_us,x,y,z", "9200000000000000000", ","},
        {"us_negative", "time_us,x,y,z", "-9200000000000000000", ","},
        {"ns_beyond_64_bits", "time_ns,x,y,z", "9223372036854775808", ","},
        {"us_beyond_64_bits", "time_us,x,y,z", "92233720368547758070", ","},
        {"seconds", "t_s,x,y,z", "1e300", ","},
        {"phone", nullptr, "9200000000000000000", " "},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Without a header the row must look like a phone recording, so two more fields are added
        // to make six.
        const std::string sep = r.sep,
                          tail = sep + "0.1" + sep + "0.2" + sep + "0.3" + (r.head ? "" : " 5 6") + "\n";
        // The good rows stand at 1000 us and 3000 us, written in each header's own unit, so that
        // the same check on the surviving samples serves all cases.
        const bool seconds = r.head && std::string(r.head) == "t_s,x,y,z";
        const std::string t1 = seconds                                            ? "0.001"
                               : r.head && std::string(r.head) == "time_ns,x,y,z" ? "1000000"
                                                                                  : "1000";
        const std::string t3 = seconds                                            ? "0.003"
                               : r.head && std::string(r.head) == "time_ns,x,y,z" ? "3000000"
                                                                                  : "3000";
        oc::GyroLog log =
            parse((r.head ? std::string(r.head) + "\n" : "") + t1 + tail + r.bad + tail + t3 + tail);
        ASSERT_EQ(log.samples.size(), 2u);
        EXPECT_EQ(log.samples[1].t_us, 3000);
        EXPECT_EQ(log.dropped.count, 1u);
        EXPECT_NE(log.dropped.first.find(std::string("log.csv:") + (r.head ? "3" : "2") + ": time " + r.bad +
                                         " is out of range"),
                  std::string::npos)
            << log.dropped.first;
    }
    // The largest 64-bit count of nanoseconds is a time like any other (some
    // 292 years), rounded without overflow.
    EXPECT_EQ(parse("time_ns,x,y,z\n9223372036854775807,0,0,0\n").samples[0].t_us, 9223372036854776);
    // A log of nothing else is an error that says why.
    EXPECT_NE(error_of("time_us,x,y,z\n-9200000000000000000,0,0,0\n9200000000000000000,0,0,0\n")
                  .find("no usable gyro rows (2 dropped; first: log.csv:2: time -9200000000000000000 is out "
                        "of range"),
              std::string::npos);
    // Frame times too: twice a start near the limit would overflow.
    std::istringstream phone(
        "9200000000000000000 1266029 319 15980096 1639493638769 1.0000 9939\n"
        "1639510294082 1266029 319 15980096 1639510294082 1.0000 9940\n");
    // The start is in nanoseconds and does fit 64 bits, but finding the middle of the exposure
    // needs headroom above it. The row is dropped and the one after it kept.
    oc::FrameTimes ft = oc::parse_frame_times(phone, "frames.txt");
    EXPECT_EQ(ft.t_us.size(), 1u);
    EXPECT_NE(ft.dropped.first.find("is out of range"), std::string::npos) << ft.dropped.first;
}

// The gcsv rows also show that both "CAMERA IMU LOG" and "GYROFLOW IMU LOG" select that format,
// since their errors concern its own header fields.
TEST(GyroLog, UnusableLogsAreErrorsNamingFileAndLine) {
    struct Row {
        const char *name, *text, *want;
    } rows[] = {
        {"empty", "", "log.csv: empty gyro log"},
        {"no_header", "1,2,3,4\n", "log.csv:1: no header line"},
        {"no_unit", "time,x,y,z\n1,2,3,4\n", "log.csv:1: header's first column \"time\" does not name"},
        {"no_rows", "t_us,x,y,z\nfoo,1,2,3\n", "log.csv: no usable gyro rows (1 dropped; first: log.csv:2:"},
        {"gcsv_no_scale", "CAMERA IMU LOG\ntscale,1\nt,gx,gy,gz\n0,1,1,1\n", "log.csv: header lacks gscale"},
        {"gcsv_bad_orientation", "GYROFLOW IMU LOG\norientation,XXZ\n", "log.csv:2: orientation \"XXZ\""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix; the rest of the message is free to change.
        EXPECT_EQ(error_of(r.text).rfind(r.want, 0), 0u) << error_of(r.text);
    }
}

TEST(GyroLog, MissingFileIsAnError) {
    try {
        oc::read_gyro_log("/nonexistent/gyro.csv");
        // FAIL records the failure and returns from the test, so it doesn't land in the handler
        // below.
        FAIL();
    } catch (const oc::Error &e) {
        EXPECT_STREQ(e.what(), "/nonexistent/gyro.csv: cannot open: No such file or directory");
    }
}

TEST(FrameTimes, PhoneFormatIsMidExposureAndListsNameTheirUnit) {
    std::istringstream phone(
        "1639493638769 1266029 319 15980096 1639493638769 1.0000 9939\n"
        "1639510294082 1266029 319 15980096 1639510294082 1.0000 9940\n"
        "1639510294082 1266029 319 15980096 1639510294082 1.0000 9940\n");
    oc::FrameTimes ft = oc::parse_frame_times(phone, "frames.txt");
    EXPECT_EQ(ft.format, "phone");
    ASSERT_EQ(ft.t_us.size(), 2u);
    EXPECT_EQ(ft.t_us[0], 1639494272);  // 1639493638769 + 1266029 / 2 ns, to the nearest us
    // The third row repeats the second one's time and is dropped, as in gyro logs.
    EXPECT_EQ(ft.dropped.count, 1u);

    std::istringstream list("frame_time_ms\n0\n33.3\n66.7\n");
    ft = oc::parse_frame_times(list, "t.csv");
    EXPECT_EQ(ft.t_us, (std::vector<int64_t>{0, 33300, 66700}));

    // A list of bare numbers has no header to give the unit, so it is refused rather than read
    // with an assumed one.
    std::istringstream bare("0\n33\n");
    EXPECT_THROW(oc::parse_frame_times(bare, "t.csv"), oc::Error);
}

TEST(GyroLog, RateToQ16RoundsAndSaturates) {
    EXPECT_EQ(oc::rate_to_q16(1.0), 65536);
    EXPECT_EQ(oc::rate_to_q16(-0.5), -32768);
    // This is 0.6 of one Q16 step: rounding gives 1, where truncation would give 0.
    EXPECT_EQ(oc::rate_to_q16(1.0 / 65536 * 0.6), 1);
    // 1e9 * 65536 is far beyond 32 bits, so the result must stop at the limit and not wrap round
    // to another sign or size.
    EXPECT_EQ(oc::rate_to_q16(1e9), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(oc::rate_to_q16(-1e9), std::numeric_limits<int32_t>::min());
}

// A map names a source axis for each of two outputs, with x, y, z as 0, 1, 2. Spaces and a plus
// sign are accepted on input but left out when the map is printed.
TEST(GyroLog, AxisMap) {
    oc::AxisMap m = oc::parse_axis_map("-z, +x");
    EXPECT_EQ(m.axis[0], 2);
    EXPECT_EQ(m.sign[0], -1);
    EXPECT_EQ(m.axis[1], 0);
    EXPECT_EQ(m.sign[1], 1);
    EXPECT_EQ(oc::to_string(m), "-z,x");
    // In order: one axis too few, an axis used twice, an unknown letter, one axis too many, a
    // doubled sign, and no text.
    for (const char *bad : {"x", "x,x", "x,w", "x,y,z", "--x,y", ""})
        EXPECT_THROW(oc::parse_axis_map(bad), oc::Error) << bad;
}

}  // namespace
