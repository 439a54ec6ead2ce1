// Orientation quaternion of the high-passed rates, and the process-wide pan
// low-pass filter it shares with the pan read-out and reset.
#include <math.h>
#include <stdint.h>

#include "gyro_motion/gyro_motion_internal.h"
#include "internal/ostrel_arith.h"
#include "ostrel/gyro_motion.h"

namespace {

// Process-wide state: the pan filter, one per loaded library, zero at load
// (constant initialisation: no constructor runs). No lock: calls of
// get_quaternion_rotation, set_alpha, get_last_pan and
// pan_filter_reset_after_breach must not overlap; the caller serialises them.
int32_t last_gyro_rate[3];  // raw rates of the last sample filtered by the latest call
int32_t last_pan[3];  // low-passed rate per axis, Q16 rad/s
double pan_alpha[3];  // weight of a new sample in the pan, per axis

// Steps composed per block. The rotation is composed from the latest step to
// the earliest, while the filter runs from the earliest sample to the latest,
// so the filtered rates of a block must exist before its steps are composed.
// Runs of up to kBlockSteps + 1 samples (the service delivers at most 64) take
// one filter pass; a longer run is composed block by block from its end, the
// filter being rerun from the call's starting pan for each block. That keeps
// the stack bounded for any count, and the results identical to one pass
// over a working copy of the whole run.
constexpr uint32_t kBlockSteps = 256;

struct Filtered {
    int32_t rate[3];
};

// Runs the filter over samples [0, upto) starting from pan, which it leaves
// as it stands after sample upto - 1, and stores the filtered rates of
// samples keep_from .. upto - 1 in out[0 ..].
void run_filter(const gyro_sample_t *s, uint32_t upto, uint32_t keep_from, int32_t pan[3], Filtered *out) {
    for (uint32_t i = 0; i < upto; ++i) {
        for (int a = 0; a < 3; ++a) {
            const double alpha = pan_alpha[a];
            const double blend =
                (1.0 - alpha) * static_cast<double>(pan[a]) + static_cast<double>(s[i].rate[a]) * alpha;
            pan[a] = ostrel::sat_f64_to_i32(blend);
            if (i >= keep_from) out[i - keep_from].rate[a] = ostrel::wrap_sub(s[i].rate[a], pan[a]);
        }
    }
}

struct Quat {
    double w, x, y, z;
};

// Q <- normalise(Q (x) p), p the rotation of one step with half angles h,
// applied x first, then y, then z.
void compose_step(Quat &q, const double h[3]) {
    const double cx = cos(h[0]), cy = cos(h[1]), cz = cos(h[2]);
    const double sx = sin(h[0]), sy = sin(h[1]), sz = sin(h[2]);
    const double pw = cx * cy * cz + sx * sy * sz;
    const double px = sx * cy * cz - cx * sy * sz;
    const double py = cx * sy * cz + sx * cy * sz;
    const double pz = cx * cy * sz - sx * sy * cz;

    const double w = q.w * pw - q.x * px - q.y * py - q.z * pz;
    const double x = q.w * px + q.x * pw + q.y * pz - q.z * py;
    const double y = q.w * py - q.x * pz + q.y * pw + q.z * px;
    const double z = q.w * pz + q.x * py - q.y * px + q.z * pw;
    const double norm = sqrt(x * x + w * w + y * y + z * z);
    q.w = w / norm;
    q.x = x / norm;
    q.y = y / norm;
    q.z = z / norm;
}

// The interval's edges replace the first and the last filtered rate of a
// block where they fall between samples, both interpolated from the
// filtered rates as the filter left them (with two samples the end, too,
// uses the first sample's filtered rate). e holds samples lo .. ke - 1.
void edge_rates(const gyro_sample_t *s, uint32_t n, const gyro_interval_t *interval, uint32_t lo, uint32_t ke,
                Filtered *e) {
    const bool at_start = lo == 0 && s[0].timestamp != interval->start;
    const bool at_end = ke == n && s[n - 1].timestamp != interval->end;
    int32_t start_rate[3] = {0, 0, 0};
    int32_t end_rate[3] = {0, 0, 0};
    for (int a = 0; a < 3; ++a) {
        if (at_start)
            start_rate[a] = ostrel::interpolate_gyro_rate(s[0].timestamp, e[0].rate[a], s[1].timestamp,
                                                          e[1].rate[a], interval->start);
        if (at_end)
            end_rate[a] =
                ostrel::interpolate_gyro_rate(s[n - 2].timestamp, e[n - 2 - lo].rate[a], s[n - 1].timestamp,
                                              e[n - 1 - lo].rate[a], interval->end);
    }
    for (int a = 0; a < 3; ++a) {
        if (at_start) e[0].rate[a] = start_rate[a];
        if (at_end) e[n - 1 - lo].rate[a] = end_rate[a];
    }
}

// Composes steps ke - 1 down to kb into q: the latest step stands leftmost,
// Q = p(n-1) (x) p(n-2) (x) ... (x) p(1). Step k runs from the time of entry
// k - 1 to that of entry k: the interval's edges at both ends of the run,
// the samples' times between. e holds samples lo .. ke - 1.
void compose_block(const gyro_sample_t *s, uint32_t n, const gyro_interval_t *interval, uint32_t lo,
                   uint32_t kb, uint32_t ke, const Filtered *e, Quat &q) {
    auto step_time = [&](uint32_t k) -> uint64_t {
        if (k == 0) return interval->start;
        if (k == n - 1) return interval->end;
        return s[k].timestamp;
    };
    for (uint32_t k = ke - 1; k >= kb; --k) {
        const uint64_t t1 = step_time(k);
        const uint64_t t0 = step_time(k - 1);
        // A step that runs backward in time (samples out of order, a run
        // that does not bracket the interval) adds no rotation.
        if (t1 < t0) continue;
        const double seconds = static_cast<double>(t1 - t0) / 1000000.0;
        double h[3];
        for (int a = 0; a < 3; ++a) {
            const int32_t sum = ostrel::wrap_add(e[k - lo].rate[a], e[k - 1 - lo].rate[a]);
            h[a] = static_cast<double>(ostrel::asr32(sum, 2)) * 1.52587890625e-05 * seconds;
        }
        compose_step(q, h);
    }
}

void write_result(const Quat &q, uint32_t n, gyro_quaternion_t *result) {
    result->w = q.w;
    result->x = q.x;
    result->y = q.y;
    result->z = q.z;
    result->sample_count = n;
}

}  // namespace

extern "C" {

OSTREL_API int32_t get_quaternion_rotation(const gyro_data_t *data, const gyro_interval_t *interval,
                                           gyro_quaternion_t *result) {
    if (!ostrel::run_arguments_present(data, interval, result)) return GYRO_MOTION_E_NULL;
    const uint32_t n = data->count;
    const gyro_sample_t *s = data->samples;

    Quat q = {1.0, 0.0, 0.0, 0.0};
    if (n == 0) {
        // Nothing to filter and no step: the identity, the state untouched.
        write_result(q, 0, result);
        return GYRO_MOTION_OK;
    }

    int32_t pan_end[3] = {last_pan[0], last_pan[1], last_pan[2]};
    if (n == 1) {
        run_filter(s, 1, 1, pan_end, nullptr);
    } else {
        Filtered e[kBlockSteps + 1];
        // Block: steps kb .. ke - 1 (step k ends at entry k), samples kb - 1 .. ke - 1.
        uint32_t ke = n;
        while (ke > 1) {
            const uint32_t kb = ke - 1 > kBlockSteps ? ke - kBlockSteps : 1;
            const uint32_t lo = kb - 1;
            int32_t pan[3] = {last_pan[0], last_pan[1], last_pan[2]};
            run_filter(s, ke, lo, pan, e);
            if (ke == n) {
                pan_end[0] = pan[0];
                pan_end[1] = pan[1];
                pan_end[2] = pan[2];
            }
            edge_rates(s, n, interval, lo, ke, e);
            compose_block(s, n, interval, lo, kb, ke, e, q);
            ke = kb;
        }
    }

    last_pan[0] = pan_end[0];
    last_pan[1] = pan_end[1];
    last_pan[2] = pan_end[2];
    last_gyro_rate[0] = s[n - 1].rate[0];
    last_gyro_rate[1] = s[n - 1].rate[1];
    last_gyro_rate[2] = s[n - 1].rate[2];
    write_result(q, n, result);
    return GYRO_MOTION_OK;
}

OSTREL_API int32_t set_alpha(double alpha) {
    pan_alpha[0] = alpha;
    pan_alpha[1] = alpha;
    pan_alpha[2] = alpha + 0.01;
    return GYRO_MOTION_OK;
}

OSTREL_API int32_t get_last_pan(int32_t reserved, gyro_vec3_t *pan) {
    (void)reserved;
    if (pan == nullptr) return GYRO_MOTION_E_NULL;
    pan->x = last_pan[0];
    pan->y = last_pan[1];
    pan->z = last_pan[2];
    return GYRO_MOTION_OK;
}

OSTREL_API void pan_filter_reset_after_breach(double beta) {
    for (int a = 0; a < 3; ++a) {
        const double blend =
            beta * static_cast<double>(last_pan[a]) + static_cast<double>(last_gyro_rate[a]) * (1.0 - beta);
        last_pan[a] = ostrel::sat_f64_to_i32(blend);
    }
}

}  // extern "C"
