// Fuzzes the motion-estimation functions with runs of any length (empty, a
// single sample, beyond the 256 of an 8-bit index), in or out of time order,
// with extreme rates, any pan coefficients (NaN and infinities included).
//
// Checked beyond the sanitizers: return codes only 0 or -1, and -1 exactly
// for the documented null arguments with nothing written and the pan state
// unchanged; the samples array is allocated to its exact length so any read
// past it is caught; fewer than two samples integrate to zero; a constant
// rate over an enclosed interval integrates to rate times duration, and any
// enclosed run stays within the largest rate times the duration; the
// quaternion is always finite and of unit norm with the run's count; the pan
// stays between its old value and the rates (less what truncation toward
// zero takes) while the coefficients lie in [0, 1]; a reset with beta 0 seeds
// the pan with the last sample's raw rates;
// the deviations lie between 0 and the largest magnitude.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>

#include "fuzz_support.h"
#include "ostrel/gyro_motion.h"

namespace {

// The pan coefficients and the last filtered raw rates are process-wide state
// of the library; mirror what the fuzzer set (both start at zero at load).
double g_alpha = 0.0;
int32_t g_last_rate[3] = {0, 0, 0};

struct Run {
    std::unique_ptr<gyro_sample_t[]> samples;  // exactly count entries
    uint32_t count = 0;
    gyro_interval_t interval{};
    bool sorted = false;  // timestamps non-decreasing, neighbours < 2^31 apart
    bool encloses = false;  // s0 <= start <= s1 ... s[n-2] <= end <= s[n-1], start <= end
    bool constant = false;  // every sample has the same rates
    int64_t max_abs = 0;  // largest rate magnitude
};

int32_t gen_rate(fuzz::Input &in, uint8_t mode) {
    switch (mode % 3) {
    case 0:
        return in.range(-(1 << 20), 1 << 20);
    case 1:
        return in.pick_i32();
    default:
        return in.i32();
    }
}

// A value in [0, span].
uint64_t between(fuzz::Input &in, uint64_t span) {
    const uint64_t v = in.u64();
    return span == UINT64_MAX ? v : v % (span + 1);
}

Run gen_run(fuzz::Input &in) {
    Run r;
    const uint8_t len_sel = in.u8();
    r.count = len_sel < 16 ? len_sel % 3 : len_sel < 230 ? 2 + in.below(63) : in.below(600);
    r.samples.reset(new gyro_sample_t[r.count]);
    const uint8_t time_mode = in.u8() % 4;
    const uint8_t rate_mode = in.u8();
    const bool constant = (rate_mode & 0x80) != 0;
    uint64_t t = in.flag() ? in.u64() >> in.below(64) : in.u32();
    int32_t base[3];
    for (int a = 0; a < 3; ++a) base[a] = gen_rate(in, rate_mode);
    for (uint32_t i = 0; i < r.count; ++i) {
        gyro_sample_t &s = r.samples[i];
        for (int a = 0; a < 3; ++a) s.rate[a] = constant ? base[a] : gen_rate(in, rate_mode);
        switch (time_mode) {
        case 0:
            t += 1 + in.below(20000);
            break;  // steady sensor
        case 1:
            t += in.below(4) == 0 ? 0 : in.below(5000);
            break;  // repeats
        case 2:
            t = in.u64();
            break;  // any order
        default:
            t += static_cast<uint64_t>(in.i32());
            break;  // jumps either way
        }
        s.timestamp = t;
    }
    // Interval: usually inside the run, sometimes anything.
    if (r.count >= 2 && in.u8() < 200) {
        const uint64_t s0 = r.samples[0].timestamp, s1 = r.samples[1].timestamp;
        const uint64_t e0 = r.samples[r.count - 2].timestamp, e1 = r.samples[r.count - 1].timestamp;
        r.interval.start = s0 <= s1 ? s0 + between(in, s1 - s0) : s1;
        r.interval.end = e0 <= e1 ? e0 + between(in, e1 - e0) : e1;
    } else {
        r.interval.start = in.u64();
        r.interval.end = in.flag() ? r.interval.start + in.u32() : in.u64();
    }

    r.sorted = true;
    r.constant = true;
    for (uint32_t i = 0; i < r.count; ++i) {
        for (int a = 0; a < 3; ++a) {
            r.max_abs = std::max<int64_t>(r.max_abs, std::abs(static_cast<int64_t>(r.samples[i].rate[a])));
            if (r.samples[i].rate[a] != r.samples[0].rate[a]) r.constant = false;
        }
        if (i > 0) {
            const uint64_t a = r.samples[i - 1].timestamp, b = r.samples[i].timestamp;
            if (b < a || b - a >= (1ull << 31)) r.sorted = false;
        }
    }
    const gyro_interval_t &iv = r.interval;
    if (r.count >= 2 && r.sorted && iv.start <= iv.end) {
        const uint32_t n = r.count;
        r.encloses = r.samples[0].timestamp <= iv.start && iv.start <= r.samples[1].timestamp &&
                     r.samples[n - 2].timestamp <= iv.end && iv.end <= r.samples[n - 1].timestamp;
        if (n >= 3) r.encloses = r.encloses && r.samples[1].timestamp <= r.samples[n - 2].timestamp;
    }
    return r;
}

gyro_vec3_t pan_now() {
    gyro_vec3_t p;
    FUZZ_CHECK(get_last_pan(0, &p) == GYRO_MOTION_OK, "get_last_pan failed");
    return p;
}

// The result of `blends` successive blends of values in [lo, hi] with
// weights in [0, 1], each truncated toward zero: within the range, or up to
// one unit per blend inside it toward zero (a blend that lands a rounding
// error short of a whole value is truncated to the next one toward zero,
// which a tiny weight can repeat on every sample), never across zero.
bool within_blend(int64_t v, int64_t lo, int64_t hi, int64_t blends) {
    const int64_t low = lo > 0 ? std::max<int64_t>(0, lo - blends) : lo;
    const int64_t high = hi < 0 ? std::min<int64_t>(0, hi + blends) : hi;
    return v >= low && v <= high;
}

int32_t at(const gyro_vec3_t &v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

void check_integrated(fuzz::Input &in, const Run &r, const gyro_data_t &data) {
    gyro_vec3_t out;
    memset(&out, 0x5A, sizeof out);
    const gyro_vec3_t canary = out;
    const unsigned nulls = in.null_mask(3);
    if (nulls != 0) {
        const int rc =
            get_integrated_gyro_data((nulls & 1) ? nullptr : &data, (nulls & 2) ? nullptr : &r.interval,
                                     (nulls & 4) ? nullptr : &out);
        FUZZ_CHECK(rc == GYRO_MOTION_E_NULL, "null argument returned %d", rc);
        FUZZ_CHECK(memcmp(&out, &canary, sizeof out) == 0, "output written on a null argument");
        return;
    }
    const int rc = get_integrated_gyro_data(&data, &r.interval, &out);
    if (data.samples == nullptr && data.count != 0) {
        FUZZ_CHECK(rc == GYRO_MOTION_E_NULL && memcmp(&out, &canary, sizeof out) == 0, "null samples: rc %d",
                   rc);
        return;
    }
    FUZZ_CHECK(rc == GYRO_MOTION_OK, "integration returned %d", rc);
    if (r.count < 2) {
        FUZZ_CHECK(out.x == 0 && out.y == 0 && out.z == 0, "fewer than two samples gave a rotation");
        return;
    }
    if (!r.encloses) return;
    // The mean of two rates is formed from their 32-bit sum, as documented:
    // within +-(2^30 - 1) nothing wraps and the angle is bounded by the
    // largest rate; from 2^30 on a constant rate r integrates as the wrapped
    // mean (r + r) / 2, which the model below follows for every rate.
    if (!r.constant && r.max_abs >= (1 << 30)) return;
    const double seconds = static_cast<double>(r.interval.end - r.interval.start) / 1e6;
    for (int a = 0; a < 3; ++a) {
        const double got = at(out, a);
        if (r.constant) {
            const uint32_t rate = static_cast<uint32_t>(r.samples[0].rate[a]);
            const int32_t mean = static_cast<int32_t>(rate + rate) / 2;
            double want = static_cast<double>(mean) * seconds;
            want = std::min(std::max(want, -2147483648.0), 2147483647.0);
            FUZZ_CHECK(fabs(got - want) <= 1.0 + 1e-9 * fabs(want),
                       "constant rate %d over %.6f s: axis %d gave %.0f, want %.3f", r.samples[0].rate[a],
                       seconds, a, got, want);
        } else {
            const double bound = static_cast<double>(r.max_abs) * seconds + 1.0;
            FUZZ_CHECK(fabs(got) <= bound, "axis %d: %.0f beyond max rate %lld times %.6f s", a, got,
                       static_cast<long long>(r.max_abs), seconds);
        }
    }
}

void check_quaternion(fuzz::Input &in, const Run &r, const gyro_data_t &data) {
    gyro_quaternion_t q;
    memset(&q, 0x5A, sizeof q);
    gyro_quaternion_t canary;
    memcpy(&canary, &q, sizeof q);
    const gyro_vec3_t pan_before = pan_now();
    const unsigned nulls = in.null_mask(3);
    if (nulls != 0) {
        const int rc =
            get_quaternion_rotation((nulls & 1) ? nullptr : &data, (nulls & 2) ? nullptr : &r.interval,
                                    (nulls & 4) ? nullptr : &q);
        FUZZ_CHECK(rc == GYRO_MOTION_E_NULL, "null argument returned %d", rc);
        FUZZ_CHECK(memcmp(&q, &canary, sizeof q) == 0, "result written on a null argument");
        const gyro_vec3_t p = pan_now();
        FUZZ_CHECK(memcmp(&p, &pan_before, sizeof p) == 0, "pan changed on a null argument");
        return;
    }
    const int rc = get_quaternion_rotation(&data, &r.interval, &q);
    if (data.samples == nullptr && data.count != 0) {
        FUZZ_CHECK(rc == GYRO_MOTION_E_NULL && memcmp(&q, &canary, sizeof q) == 0, "null samples: rc %d", rc);
        return;
    }
    FUZZ_CHECK(rc == GYRO_MOTION_OK, "quaternion returned %d", rc);
    FUZZ_CHECK(q.sample_count == r.count, "sample_count %u for %u samples", q.sample_count, r.count);
    const double norm2 = q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z;
    FUZZ_CHECK(std::isfinite(norm2) && fabs(norm2 - 1.0) < 1e-9, "quaternion (%g, %g, %g, %g) not a unit",
               q.w, q.x, q.y, q.z);
    if (r.count == 0) {
        FUZZ_CHECK(q.w == 1.0 && q.x == 0.0 && q.y == 0.0 && q.z == 0.0, "empty run not identity");
        const gyro_vec3_t p = pan_now();
        FUZZ_CHECK(memcmp(&p, &pan_before, sizeof p) == 0, "empty run moved the pan");
        return;
    }
    memcpy(g_last_rate, r.samples[r.count - 1].rate, sizeof g_last_rate);
    const gyro_vec3_t pan = pan_now();
    for (int a = 0; a < 3; ++a) {
        const double coef = a == 2 ? g_alpha + 0.01 : g_alpha;
        if (!(coef >= 0.0 && coef <= 1.0)) continue;
        int64_t lo = at(pan_before, a), hi = lo;
        for (uint32_t i = 0; i < r.count; ++i) {
            lo = std::min<int64_t>(lo, r.samples[i].rate[a]);
            hi = std::max<int64_t>(hi, r.samples[i].rate[a]);
        }
        FUZZ_CHECK(within_blend(at(pan, a), lo, hi, r.count),
                   "coefficient %g: pan %d of axis %d outside [%lld, %lld]", coef, at(pan, a), a,
                   static_cast<long long>(lo), static_cast<long long>(hi));
    }
}

void check_stdev(fuzz::Input &in, const Run &r, const gyro_data_t &data) {
    gyro_vec3_t sd;
    memset(&sd, 0x5A, sizeof sd);
    const gyro_vec3_t canary = sd;
    const unsigned nulls = in.null_mask(2);
    if (nulls != 0) {
        const int rc = get_gyro_stdev((nulls & 1) ? nullptr : &data, (nulls & 2) ? nullptr : &sd);
        FUZZ_CHECK(rc == GYRO_MOTION_E_NULL && memcmp(&sd, &canary, sizeof sd) == 0, "null argument: rc %d",
                   rc);
        return;
    }
    const int rc = get_gyro_stdev(&data, &sd);
    if (data.samples == nullptr && data.count != 0) {
        FUZZ_CHECK(rc == GYRO_MOTION_E_NULL && memcmp(&sd, &canary, sizeof sd) == 0, "null samples: rc %d",
                   rc);
        return;
    }
    FUZZ_CHECK(rc == GYRO_MOTION_OK, "stdev returned %d", rc);
    for (int a = 0; a < 3; ++a) {
        int64_t lo = 0, hi = 0;
        for (uint32_t i = 0; i < r.count; ++i) {
            lo = std::min<int64_t>(lo, r.samples[i].rate[a]);
            hi = std::max<int64_t>(hi, r.samples[i].rate[a]);
        }
        const int64_t bound = std::max(-lo, hi);
        FUZZ_CHECK(at(sd, a) >= 0 && at(sd, a) <= bound, "deviation %d of axis %d beyond [0, %lld]",
                   at(sd, a), a, static_cast<long long>(bound));
        if (r.count == 0 || r.constant) FUZZ_CHECK(at(sd, a) == 0, "no spread but deviation %d", at(sd, a));
    }
}

void reset_pan(fuzz::Input &in) {
    const double beta = in.pick_double();
    const gyro_vec3_t before = pan_now();
    pan_filter_reset_after_breach(beta);
    const gyro_vec3_t after = pan_now();
    for (int a = 0; a < 3; ++a) {
        if (beta == 0.0) {
            FUZZ_CHECK(at(after, a) == g_last_rate[a], "beta 0: pan %d, last rate %d", at(after, a),
                       g_last_rate[a]);
        } else if (beta > 0.0 && beta <= 1.0) {
            const int32_t lo = std::min(at(before, a), g_last_rate[a]);
            const int32_t hi = std::max(at(before, a), g_last_rate[a]);
            FUZZ_CHECK(within_blend(at(after, a), lo, hi, 1), "beta %g: pan %d outside [%d, %d]", beta,
                       at(after, a), lo, hi);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    fuzz::Input in(bytes, size);
    fuzz::log::reset();
    for (int step = 0; step < 48 && !in.empty(); ++step) {
        const uint8_t op = in.u8() % 8;
        if (op == 0) {
            const double alpha = in.pick_double();
            FUZZ_CHECK(set_alpha(alpha) == GYRO_MOTION_OK, "set_alpha failed");
            g_alpha = alpha;
            continue;
        }
        if (op == 1) {
            reset_pan(in);
            continue;
        }
        if (op == 2) {
            gyro_vec3_t p;
            FUZZ_CHECK(get_last_pan(in.i32(), &p) == GYRO_MOTION_OK, "get_last_pan failed");
            FUZZ_CHECK(get_last_pan(0, nullptr) == GYRO_MOTION_E_NULL, "get_last_pan accepted a null output");
            continue;
        }
        Run r = gen_run(in);
        gyro_data_t data{r.count, r.samples.get()};
        if (in.u8() < 8) data.samples = nullptr;  // a count without its array, or an empty one
        switch (op) {
        case 3:
        case 4:
            check_integrated(in, r, data);
            break;
        case 5:
        case 6:
            check_quaternion(in, r, data);
            break;
        default:
            check_stdev(in, r, data);
            break;
        }
    }
    FUZZ_CHECK(fuzz::log::lines() == 0, "motion estimation logged \"%s\"", fuzz::log::last_message());
    return 0;
}
