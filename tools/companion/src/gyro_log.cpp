/*
 * Reads gyro logs and frame-time lists into strictly rising times in whole microseconds, and
 * converts rates and axis maps. parse_gyro_log() picks one of three formats by the first line and
 * passes the same LineReader on to parse_gcsv() or parse_rows(), which both store through
 * add_sample(). A bad row is dropped and counted, and the reason for the first one is kept for the
 * report. A bad header, or a file that leaves no usable row, throws an Error instead.
 */
#include "ostrel_companion/gyro_log.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>

#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

// Also removes the carriage return that getline leaves on lines with Windows endings. The casts
// matter: isspace() is undefined for a negative char.
std::string trim(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Fields of a line: by commas, else semicolons, else tabs, else blanks.
std::vector<std::string> split_fields(const std::string &line) {
    std::vector<std::string> out;
    char sep = 0;
    // The first separator in this order that occurs anywhere in the line wins, so "1;2,3" splits
    // at the comma into "1;2" and "3".
    for (char c : {',', ';', '\t'})
        if (line.find(c) != std::string::npos) {
            sep = c;
            break;
        }
    if (sep) {
        size_t start = 0;
        for (;;) {
            size_t end = line.find(sep, start);
            // Empty fields are kept here, so that columns do not shift: "a,,b" gives three fields
            // and a trailing separator adds an empty last one. Runs of blanks, in the branch
            // below, count as one separator.
            out.push_back(trim(line.substr(start, end == std::string::npos ? end : end - start)));
            if (end == std::string::npos) break;
            start = end + 1;
        }
    } else {
        size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            size_t j = i;
            while (j < line.size() && !std::isspace(static_cast<unsigned char>(line[j]))) ++j;
            if (j > i) out.push_back(line.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

bool parse_double(const std::string &s, double *v) {
    if (s.empty()) return false;
    errno = 0;
    char *end = nullptr;
    double d = std::strtod(s.c_str(), &end);
    // The whole field must be used up, so "1.5x" fails. "inf" and "nan", which strtod accepts, are
    // refused as well.
    if (end != s.c_str() + s.size() || errno == ERANGE || !std::isfinite(d)) return false;
    *v = d;
    return true;
}

bool all_numeric(const std::vector<std::string> &f) {
    double d;
    for (const auto &s : f)
        if (!parse_double(s, &d)) return false;
    // A line without fields does not count as numeric.
    return !f.empty();
}

// Times a log may hold: 2^60 us (some 36,000 years) either way. That takes
// any clock a recording uses (boot time, the Unix epoch in ns), and keeps the
// difference of any two times, plus a frame offset, far inside 64 bits.
constexpr int64_t kMaxTimeUs = int64_t(1) << 60;

// Out of range is kept apart from not a number so that the dropped row is reported with the right
// reason.
enum class TimeField { Ok, NotANumber, OutOfRange };

// A time in some unit to whole microseconds; integers are taken exactly.
TimeField parse_time_us(const std::string &s, double unit_us, int64_t *t) {
    if (s.empty()) return TimeField::NotANumber;
    errno = 0;
    char *end = nullptr;
    long long i = std::strtoll(s.c_str(), &end, 10);
    // Integers in us or ns stay out of floating point, where digits are lost above 2^53, about
    // 9.0e15: an epoch time in ns is near 1.7e18. Fractions and other units take the path through
    // double below.
    if (end == s.c_str() + s.size() && errno == 0 && (unit_us == 1.0 || unit_us == 1e-3)) {
        if (unit_us == 1e-3) {  // ns: to the nearest microsecond, without overflow
            long long q = i / 1000, r = i % 1000;
            // Halves round away from zero: 1500 ns gives q = 1, r = 500 and so 2 us; -1500 ns
            // gives -2 us.
            i = q + (r >= 500 ? 1 : r <= -500 ? -1 : 0);
        }
        if (i > kMaxTimeUs || i < -kMaxTimeUs) return TimeField::OutOfRange;
        *t = i;
        return TimeField::Ok;
    }
    // All digits, but more than 64 bits hold.
    if (end == s.c_str() + s.size() && errno == ERANGE) return TimeField::OutOfRange;
    double d;
    if (!parse_double(s, &d)) {
        // strtod's ERANGE: a number, but beyond any time.
        errno = 0;
        char *e2 = nullptr;
        // Converted again because parse_double() does not say why it refused: "1e999" is out of
        // range, "abc" is not a number. A value that underflowed to 0 is not called out of range.
        double big = std::strtod(s.c_str(), &e2);
        return e2 == s.c_str() + s.size() && (errno == ERANGE || std::isinf(big)) && big != 0
                   ? TimeField::OutOfRange
                   : TimeField::NotANumber;
    }
    double us = d * unit_us;
    // Checked before rounding, since llround() has no defined result for values beyond 64 bits.
    // The negated form also catches NaN.
    if (!(std::fabs(us) <= static_cast<double>(kMaxTimeUs))) return TimeField::OutOfRange;
    *t = std::llround(us);
    return TimeField::Ok;
}

std::string out_of_range(const std::string &field) {
    return "time " + field + " is out of range (at most 2^60 us either way; row dropped)";
}

// The time unit named in a header field, in microseconds; 0 when none.
double unit_from_header(std::string h) {
    // "µs" in UTF-8 to "us".
    for (size_t p; (p = h.find("\xc2\xb5")) != std::string::npos;) h.replace(p, 2, "u");
    // The same for the Greek letter mu, which looks alike but has other bytes. Both must be
    // replaced before the split below, which keeps only letters and digits.
    for (size_t p; (p = h.find("\xce\xbc")) != std::string::npos;) h.replace(p, 2, "u");
    h = lower(h);
    std::vector<std::string> tokens;
    std::string cur;
    for (char c : h) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            cur += c;
        } else if (!cur.empty()) {
            tokens.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    // Searched from the end, where a name usually carries its unit: "time_us" splits into "time"
    // and "us". Whole tokens are compared, so the s in "samples" is not taken for seconds.
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
        const std::string &t = *it;
        if (t == "ns" || t == "nsec" || t == "nanoseconds") return 1e-3;
        if (t == "us" || t == "usec" || t == "microseconds") return 1.0;
        if (t == "ms" || t == "msec" || t == "milliseconds") return 1e3;
        if (t == "s" || t == "sec" || t == "secs" || t == "seconds") return 1e6;
    }
    return 0;
}

// Hands out trimmed lines and skips blank ones and those that start with '#'. The count includes
// the skipped lines, so messages give the line number an editor shows. The stream is only borrowed
// and must outlive the reader.
struct LineReader {
    std::istream &in;
    size_t line = 0;
    bool next(std::string *out) {
        std::string s;
        while (std::getline(in, s)) {
            ++line;
            s = trim(s);
            if (s.empty() || s[0] == '#') continue;
            *out = s;
            return true;
        }
        return false;
    }
    // The first line that holds anything; a file without one is an Error.
    std::string first(const std::string &name, const char *empty) {
        std::string s;
        if (!next(&s)) throw Error(file_message(name, empty));
        return s;
    }
};

// A line of numbers and nothing but blanks between them: the phone
// recording's formats, which have no header.
bool bare_number_row(const std::string &line, const std::vector<std::string> &f) {
    return line.find_first_of(",;\t") == std::string::npos && all_numeric(f);
}

// A list in any other format starts with a header line; one of numbers
// means the header is missing, and the message says what it should name.
void require_header(const std::vector<std::string> &f, const std::string &name, size_t line,
                    const char *names) {
    if (all_numeric(f))
        throw Error(
            line_message(name, line, std::string("no header line: the first line must name ") + names));
}

std::ifstream open_input(const std::string &path) {
    std::ifstream in(path);
    // errno is read right after the failed open, before another call can change it.
    if (!in) throw Error(file_message(path, std::string("cannot open: ") + std::strerror(errno)));
    return in;
}

void drop(DroppedRows *d, const std::string &name, size_t line, const std::string &why) {
    // Only the first reason is kept; later rows just raise the count.
    if (d->count++ == 0) d->first = line_message(name, line, why);
}

std::string fmt_us(int64_t t) { return std::to_string(t) + " us"; }

// Adds a sample unless its time does not follow the last one.
void add_sample(GyroLog *log, size_t line, int64_t t, const double r[3]) {
    // Equal times are dropped as well, so neighbouring samples always differ by at least 1 us. A
    // dropped row does not move the reference: of 10, 30, 20, 25, 40 the times 10, 30 and 40 stay.
    if (!log->samples.empty() && t <= log->samples.back().t_us) {
        drop(&log->dropped, log->path, line,
             "time " + fmt_us(t) + " is not after the previous row's " + fmt_us(log->samples.back().t_us) +
                 " (row dropped)");
        return;
    }
    GyroSample s;
    s.t_us = t;
    std::copy(r, r + 3, s.rate);
    log->samples.push_back(s);
}

// Works in two passes over one reader: header keys up to the column line, which is the one whose
// first field is "t", then data rows. A key after the column line would be read as data, so scales
// and orientation must come before it.
void parse_gcsv(LineReader &lr, GyroLog *log) {
    const std::string &name = log->path;
    double tscale = 0, gscale = 0;
    // src[i] names the raw axis that feeds output axis i and sgn[i] its sign. Without an
    // orientation line the axes pass through unchanged.
    int src[3] = {0, 1, 2};
    double sgn[3] = {1, 1, 1};
    std::string s;
    int col_t = -1, col[3] = {-1, -1, -1};
    size_t ncols = 0;
    bool have_t = false, have_g = false;
    while (lr.next(&s)) {
        auto f = split_fields(s);
        std::string key = lower(f[0]);
        if (key == "t") {
            // Columns are found by name, so gx, gy and gz may stand in any order among others.
            for (size_t i = 0; i < f.size(); ++i) {
                std::string c = lower(f[i]);
                if (c == "t") col_t = static_cast<int>(i);
                if (c == "gx") col[0] = static_cast<int>(i);
                if (c == "gy") col[1] = static_cast<int>(i);
                if (c == "gz") col[2] = static_cast<int>(i);
            }
            if (col_t < 0 || col[0] < 0 || col[1] < 0 || col[2] < 0)
                throw Error(line_message(name, lr.line, "column line lacks t, gx, gy or gz"));
            // The number of fields a row needs, not the number of columns: with t,gx,gy,gz,ax it
            // is 4, and a row that lacks ax is still used.
            ncols = static_cast<size_t>(std::max({col_t, col[0], col[1], col[2]})) + 1;
            break;
        }
        // Keys without a value are ignored, as are unknown ones.
        if (f.size() < 2) continue;
        if (key == "tscale") {
            // A positive tscale keeps the times in the order of the rows; gscale may be negative,
            // which flips all three rates.
            if (!parse_double(f[1], &tscale) || tscale <= 0)
                throw Error(line_message(name, lr.line, "tscale is not a positive number"));
            have_t = true;
        } else if (key == "gscale") {
            if (!parse_double(f[1], &gscale) || gscale == 0)
                throw Error(line_message(name, lr.line, "gscale is not a non-zero number"));
            have_g = true;
        } else if (key == "orientation") {
            const std::string &o = f[1];
            bool ok = o.size() == 3;
            bool seen[3] = {false, false, false};
            for (size_t i = 0; ok && i < 3; ++i) {
                char c = o[i];
                char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                // The range test must come first, as it keeps the index into seen within 0 to 2.
                if (u < 'X' || u > 'Z' || seen[u - 'X']) {
                    ok = false;
                    break;
                }
                seen[u - 'X'] = true;
                src[i] = u - 'X';
                // A capital letter keeps the axis, a small one flips it.
                sgn[i] = (c == u) ? 1.0 : -1.0;
            }
            if (!ok)
                throw Error(
                    line_message(name, lr.line,
                                 "orientation \"" + o + "\" is not three distinct letters of X, Y, Z"));
        }
    }
    // Without a column line the loop above has read to the end of the file.
    if (col_t < 0) throw Error(file_message(name, "no column line (t,gx,gy,gz) found"));
    if (!have_t) throw Error(file_message(name, "header lacks tscale"));
    if (!have_g) throw Error(file_message(name, "header lacks gscale"));
    while (lr.next(&s)) {
        auto f = split_fields(s);
        if (f.size() < ncols) {
            drop(&log->dropped, name, lr.line, "too few fields (row dropped)");
            continue;
        }
        int64_t t;
        double raw[3], r[3];
        // tscale is in seconds per count, so times 1e6 it is the unit in microseconds: with 0.001,
        // a count of 25 becomes 25000 us.
        const TimeField tf = parse_time_us(f[col_t], tscale * 1e6, &t);
        if (tf == TimeField::OutOfRange) {
            drop(&log->dropped, name, lr.line, out_of_range(f[col_t]));
            continue;
        }
        if (tf != TimeField::Ok || !parse_double(f[col[0]], &raw[0]) || !parse_double(f[col[1]], &raw[1]) ||
            !parse_double(f[col[2]], &raw[2])) {
            drop(&log->dropped, name, lr.line, "not a number (row dropped)");
            continue;
        }
        // For orientation "YxZ", src is 1,0,2 and sgn is 1,-1,1, so raw rates 1,2,3 become 2,-1,3
        // before gscale.
        for (int i = 0; i < 3; ++i) r[i] = sgn[i] * raw[src[i]] * gscale;
        add_sample(log, lr.line, t, r);
    }
}

// Rows "t x y z ..." with t in unit_us microseconds and rates in rad/s.
void parse_rows(LineReader &lr, GyroLog *log, double unit_us, const std::string *first) {
    std::string s;
    // A log without a header has its first data row already taken from the reader, which still
    // holds that row's line number. The flag is tested before next(), so the row is handled first
    // and not lost.
    bool use_first = first != nullptr;
    while (use_first || lr.next(&s)) {
        if (use_first) {
            s = *first;
            use_first = false;
        }
        auto f = split_fields(s);
        // Only the first four fields are used; further ones are ignored.
        if (f.size() < 4) {
            drop(&log->dropped, log->path, lr.line, "too few fields (row dropped)");
            continue;
        }
        int64_t t;
        double r[3];
        const TimeField tf = parse_time_us(f[0], unit_us, &t);
        if (tf == TimeField::OutOfRange) {
            drop(&log->dropped, log->path, lr.line, out_of_range(f[0]));
            continue;
        }
        if (tf != TimeField::Ok || !parse_double(f[1], &r[0]) || !parse_double(f[2], &r[1]) ||
            !parse_double(f[3], &r[2])) {
            drop(&log->dropped, log->path, lr.line, "not a number (row dropped)");
            continue;
        }
        add_sample(log, lr.line, t, r);
    }
}

}  // namespace

double GyroLog::median_period_us() const {
    // 0 stands for no period, so callers must not divide by the result unchecked.
    if (samples.size() < 2) return 0;
    std::vector<int64_t> d;
    d.reserve(samples.size() - 1);
    for (size_t i = 1; i < samples.size(); ++i) d.push_back(samples[i].t_us - samples[i - 1].t_us);
    // Puts just the middle element in place, which is cheaper than a full sort. The median ignores
    // a few gaps: 1000, 1000, 1000 and 50000 give 1000. With an even count it is the upper of the
    // two middle values.
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return static_cast<double>(d[d.size() / 2]);
}

GyroLog parse_gyro_log(std::istream &in, const std::string &name) {
    GyroLog log;
    log.path = name;
    LineReader lr{in};
    const std::string first = lr.first(name, "empty gyro log");
    std::string up = first;
    for (char &c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto f = split_fields(first);
    // The whole first line must match, in any case of letters.
    if (up == "GYROFLOW IMU LOG" || up == "CAMERA IMU LOG") {
        log.format = "gcsv";
        parse_gcsv(lr, &log);
    } else if ((f.size() == 5 || f.size() == 6) && bare_number_row(first, f)) {
        // Five or six numbers with only blanks between them; a comma anywhere would send the line
        // to the csv branch.
        log.format = "phone";
        parse_rows(lr, &log, 1.0, &first);
    } else {
        log.format = "csv";
        require_header(f, name, lr.line, "the columns, the time unit first (for example time_us,x,y,z)");
        // Checked before the unit is looked up, which reads f[0] and may read f[1].
        if (f.size() < 4)
            throw Error(
                line_message(name, lr.line,
                             "header names " + std::to_string(f.size()) + " columns; time, x, y, z needed"));
        double unit = unit_from_header(f[0]);
        // "time (ms) x y z": the unit as a token of its own.
        if (unit == 0 && f.size() > 4 && (f[1][0] == '(' || f[1][0] == '[')) unit = unit_from_header(f[1]);
        if (unit == 0)
            throw Error(line_message(name, lr.line,
                                     "header's first column \"" + f[0] +
                                         "\" does not name the time unit (s, ms, us or ns, "
                                         "for example time_us)"));
        parse_rows(lr, &log, unit, nullptr);
    }
    // Dropped rows alone are not an error, but a log with nothing left is; the first reason then
    // usually shows what is wrong with the file.
    if (log.samples.empty()) {
        std::string why = "no usable gyro rows";
        if (log.dropped.count)
            why += " (" + std::to_string(log.dropped.count) + " dropped; first: " + log.dropped.first + ")";
        throw Error(file_message(name, why));
    }
    return log;
}

GyroLog read_gyro_log(const std::string &path) {
    std::ifstream in = open_input(path);
    return parse_gyro_log(in, path);
}

FrameTimes parse_frame_times(std::istream &in, const std::string &name) {
    FrameTimes ft;
    ft.path = name;
    LineReader lr{in};
    std::string s = lr.first(name, "empty frame-time list");
    auto f = split_fields(s);
    double unit = 0;
    bool phone = f.size() == 7 && bare_number_row(s, f);
    // In the phone format the first line is already a frame; in a list it was the header and is
    // done with.
    bool pending = phone;
    if (phone) {
        ft.format = "phone";
    } else {
        ft.format = "list";
        require_header(f, name, lr.line, "the time unit (for example frame_time_us)");
        unit = unit_from_header(f[0]);
        if (unit == 0)
            throw Error(line_message(name, lr.line,
                                     "header's first column \"" + f[0] +
                                         "\" does not name the time unit (s, ms, us or ns)"));
    }
    while (pending || lr.next(&s)) {
        pending = false;
        f = split_fields(s);
        int64_t t = 0;
        if (phone) {
            int64_t start_ns, exposure_ns;
            // Mid-exposure: start plus half the exposure, both in ns.
            // Both in ns here, within the same 2^60 bound: twice the start
            // plus the exposure stays inside 64 bits.
            const TimeField a = f.size() < 2 ? TimeField::NotANumber : parse_time_us(f[0], 1.0, &start_ns);
            const TimeField b = f.size() < 2 ? TimeField::NotANumber : parse_time_us(f[1], 1.0, &exposure_ns);
            if (a == TimeField::OutOfRange || b == TimeField::OutOfRange) {
                drop(&ft.dropped, name, lr.line, out_of_range(a == TimeField::OutOfRange ? f[0] : f[1]));
                continue;
            }
            if (a != TimeField::Ok || b != TimeField::Ok || exposure_ns < 0) {
                drop(&ft.dropped, name, lr.line, "not a frame row (row dropped)");
                continue;
            }
            // Doubled so that an odd exposure keeps its half nanosecond: start 1000000 and
            // exposure 3001 give 2003001, and the next line makes that 1002 us.
            int64_t mid2 = 2 * start_ns + exposure_ns;  // twice the mid time, ns
            t = (mid2 + 1000) / 2000;  // to the nearest microsecond
        } else {
            const TimeField tf = f.empty() ? TimeField::NotANumber : parse_time_us(f[0], unit, &t);
            if (tf == TimeField::OutOfRange) {
                drop(&ft.dropped, name, lr.line, out_of_range(f[0]));
                continue;
            }
            if (tf != TimeField::Ok) {
                drop(&ft.dropped, name, lr.line, "not a number (row dropped)");
                continue;
            }
        }
        // The same rule as in add_sample(): repeated or backward times are dropped.
        if (!ft.t_us.empty() && t <= ft.t_us.back()) {
            drop(&ft.dropped, name, lr.line,
                 "time " + fmt_us(t) + " is not after the previous row's " + fmt_us(ft.t_us.back()) +
                     " (row dropped)");
            continue;
        }
        ft.t_us.push_back(t);
    }
    if (ft.t_us.empty()) throw Error(file_message(name, "no usable frame times"));
    return ft;
}

FrameTimes read_frame_times(const std::string &path) {
    std::ifstream in = open_input(path);
    return parse_frame_times(in, path);
}

// Converts to 16.16 fixed point, where 1.0 is 65536 and 0.5 is 32768. Rates that do not fit are
// held at the limits: 32768.0 would need 2^31 and gives the largest value instead.
int32_t rate_to_q16(double r) {
    double q = std::nearbyint(r * 65536.0);
    // Both limits are tested while the value is still a double, because casting one that does not
    // fit is undefined. The negated test sends NaN to the minimum.
    if (!(q > -2147483648.0)) return std::numeric_limits<int32_t>::min();
    if (q > 2147483647.0) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(q);
}

AxisMap parse_axis_map(const std::string &text) {
    auto bad = [&]() {
        return Error("--gyro-axes \"" + text +
                     "\": expected two different axes H,V such as y,-x (x, y or z, - to flip)");
    };
    auto f = split_fields(text);
    if (f.size() != 2) throw bad();
    AxisMap m;
    // Entry 0 is the horizontal axis and entry 1 the vertical: "y,-x" gives axes 1 and 0 with
    // signs 1 and -1.
    for (int i = 0; i < 2; ++i) {
        std::string t = lower(f[i]);
        int sign = 1;
        // At most one sign is taken off, so "--x" still has two characters left and is refused
        // below.
        if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
            sign = t[0] == '-' ? -1 : 1;
            t = t.substr(1);
        }
        if (t.size() != 1 || t[0] < 'x' || t[0] > 'z') throw bad();
        m.axis[i] = t[0] - 'x';
        m.sign[i] = sign;
    }
    // One gyro axis cannot serve both image directions.
    if (m.axis[0] == m.axis[1]) throw bad();
    return m;
}

// The reverse of parse_axis_map(), in its plainest form: "+Y,-X" comes back as "y,-x".
std::string to_string(const AxisMap &m) {
    std::string s;
    for (int i = 0; i < 2; ++i) {
        if (i) s += ',';
        if (m.sign[i] < 0) s += '-';
        s += static_cast<char>('x' + m.axis[i]);
    }
    return s;
}

AxisMap fitted_axes(const ostrel_calib_result_t &r) {
    AxisMap m;
    for (int i = 0; i < 2; ++i) {
        // Taken over as they are, so the result must number its axes as AxisMap does, from 0 for x
        // to 2 for z.
        m.axis[i] = r.axis[i];
        m.sign[i] = r.sign[i];
    }
    return m;
}

}  // namespace ostrel_companion
