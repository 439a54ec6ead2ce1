// Interval-edge interpolation and trapezoid integration of a run of gyro
// samples into Q16-radian angles.
#include <stdint.h>

#include "gyro_motion/gyro_motion_internal.h"
#include "internal/ostrel_arith.h"
#include "ostrel/gyro_motion.h"

namespace ostrel {

int32_t interpolate_gyro_rate(uint64_t time1, int32_t value1, uint64_t time2, int32_t value2,
                              uint64_t target_time) {
    const bool first_is_earlier = time1 < time2;
    const uint64_t early_time = first_is_earlier ? time1 : time2;
    const uint64_t late_time = first_is_earlier ? time2 : time1;
    const int32_t early_value = first_is_earlier ? value1 : value2;
    const int32_t late_value = first_is_earlier ? value2 : value1;

    const int32_t span = low32(u2s64(late_time - early_time));
    const int32_t rise = wrap_sub(late_value, early_value);
    if (span == 0) return value1;
    const int64_t offset = u2s64(target_time - early_time);
    const int64_t step = div64(wrap_mul64(static_cast<int64_t>(rise), offset), static_cast<int64_t>(span));
    return wrap_add(early_value, low32(step));
}

}  // namespace ostrel

using ostrel::interpolate_gyro_rate;

extern "C" {

OSTREL_API int32_t get_integrated_gyro_data(const gyro_data_t *data, const gyro_interval_t *interval,
                                            gyro_vec3_t *angles) {
    if (!ostrel::run_arguments_present(data, interval, angles)) return GYRO_MOTION_E_NULL;
    const uint32_t n = data->count;
    const gyro_sample_t *s = data->samples;
    if (n < 2) {
        angles->x = 0;
        angles->y = 0;
        angles->z = 0;
        return GYRO_MOTION_OK;
    }

    // Both edge rates come from the samples' own rates, before any segment is summed.
    int32_t start_rate[3];
    int32_t end_rate[3];
    for (int a = 0; a < 3; ++a) {
        start_rate[a] = interpolate_gyro_rate(s[0].timestamp, s[0].rate[a], s[1].timestamp, s[1].rate[a],
                                              interval->start);
        end_rate[a] = interpolate_gyro_rate(s[n - 2].timestamp, s[n - 2].rate[a], s[n - 1].timestamp,
                                            s[n - 1].rate[a], interval->end);
    }

    // Segment i runs from sample i to sample i + 1; the first starts at the
    // interval start and the last stops at the interval end, with the edge
    // rates there. A 32-bit index: any run a gyro_data_t can describe is summed.
    double acc[3] = {0.0, 0.0, 0.0};
    const uint32_t last = n - 2;
    for (uint32_t i = 0; i <= last; ++i) {
        const uint64_t begin = i == 0 ? interval->start : s[i].timestamp;
        const uint64_t finish = i == last ? interval->end : s[i + 1].timestamp;
        // A segment that runs backward in time (samples out of order, a run
        // that does not bracket the interval, an interval that ends before it
        // starts) adds nothing; its unsigned duration would be some 584000 years.
        if (finish < begin) continue;
        const double seconds = static_cast<double>(finish - begin) / 1000000.0;
        for (int a = 0; a < 3; ++a) {
            const int32_t ra = i == 0 ? start_rate[a] : s[i].rate[a];
            const int32_t rb = i == last ? end_rate[a] : s[i + 1].rate[a];
            const int32_t mean = ostrel::wrap_add(ra, rb) / 2;
            acc[a] += static_cast<double>(mean) * seconds;
        }
    }
    angles->x = ostrel::sat_f64_to_i32(acc[0]);
    angles->y = ostrel::sat_f64_to_i32(acc[1]);
    angles->z = ostrel::sat_f64_to_i32(acc[2]);
    return GYRO_MOTION_OK;
}

}  // extern "C"
