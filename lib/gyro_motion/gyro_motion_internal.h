/*
 * gyro_motion_internal.h - helpers of the motion estimation family that are
 * shared between its translation units and reachable from its tests.
 */
#ifndef OSTREL_GYRO_MOTION_INTERNAL_H
#define OSTREL_GYRO_MOTION_INTERNAL_H

#include <stdint.h>

#include "ostrel/gyro_service.h"

namespace ostrel {

/*
 * Value at target_time of the straight line through (time1, value1) and
 * (time2, value2); integer arithmetic only, no clamping to the span (outside
 * it the line is extended, backward with a negative offset).
 *
 * The earlier point is the first when time1 < time2, otherwise the second
 * (also for equal times). The span is the low 32 bits of the time difference
 * taken as signed; a span of 0 returns value1. Otherwise the result is
 * earlier value + (rise * offset) / span, where rise wraps in 32 bits, the
 * product and the truncating division are signed 64-bit and the sum wraps in
 * 32 bits. Every step is defined for any input (wrapping, never trapping), so
 * points out of order or far apart give a deterministic value, not UB.
 */
int32_t interpolate_gyro_rate(uint64_t time1, int32_t value1, uint64_t time2, int32_t value2,
                              uint64_t target_time);

/*
 * The argument check of the functions over a run and an interval: data,
 * interval and the output present, and a samples array wherever the count
 * is not 0. When it fails they return -1 and write nothing.
 */
inline bool run_arguments_present(const gyro_data_t *data, const gyro_interval_t *interval, const void *out) {
    if (data == nullptr || interval == nullptr || out == nullptr) return false;
    return data->count == 0 || data->samples != nullptr;
}

}  // namespace ostrel

#endif /* OSTREL_GYRO_MOTION_INTERNAL_H */
