/**
 * @file gyro_motion.h
 * @brief Motion estimation over a run of gyro samples: integrated
 * rotation, orientation quaternion with its pan low-pass filter, per-axis
 * standard deviations and the pan read-out and reset.
 *
 * Status codes of this family (enum gyro_motion_status): GYRO_MOTION_OK 0
 * success, GYRO_MOTION_E_NULL -1 null argument.
 *
 * Threads: get_integrated_gyro_data and get_gyro_stdev are pure. The pan
 * filter state is process-wide: get_quaternion_rotation, set_alpha,
 * get_last_pan and pan_filter_reset_after_breach must not overlap.
 *
 * Input contract of the run functions: a run as get_gyro_samples delivers it
 * (rates Q16 rad/s, timestamps microseconds, in time order, enclosing the
 * interval: the first sample the last one before the start, the last sample
 * the first one at or after the end). The functions only read the run and
 * allocate nothing.
 *
 * Pan filter state (process-wide, zero at load, no initialisation function):
 * the pan (low-passed rate per axis, Q16 rad/s), the raw rates of the last
 * filtered sample and the three coefficients (0.0 at load: the pan then never
 * moves until set_alpha is called).
 */
#ifndef OSTREL_GYRO_MOTION_H
#define OSTREL_GYRO_MOTION_H

#include <stdint.h>

#include "gyro_service.h"
#include "ostrel_export.h"

OSTREL_EXTERN_C_BEGIN

/** Status values of every motion-estimation function. */
enum gyro_motion_status {
    GYRO_MOTION_OK = 0, /**< success */
    GYRO_MOTION_E_NULL = -1 /**< a required pointer is null; nothing is written */
};

/** Three signed values x, y, z: angles (Q16 rad), deviations or pan rates (Q16 rad/s). */
typedef struct gyro_vec3_t {
    int32_t x; /**< about the gyroscope's x axis */
    int32_t y; /**< about the gyroscope's y axis */
    int32_t z; /**< about the gyroscope's z axis */
} gyro_vec3_t;

/** A unit quaternion, Hamilton convention, scalar first. */
typedef struct gyro_quaternion_t {
    double w; /**< scalar part */
    double x; /**< x component of the vector part */
    double y; /**< y component of the vector part */
    double z; /**< z component of the vector part */
    uint32_t sample_count; /**< count of the run passed in */
} gyro_quaternion_t;

/**
 * Integrates the rates of data over interval by the trapezoid rule, edges
 * interpolated, into Q16 radian angles. Returns 0, -1 for a null pointer
 * (data, interval, angles, or a null samples array with a non-zero count);
 * nothing is written then. Fewer than two samples give (0, 0, 0) and 0.
 *
 * Any count is summed (32-bit segment index); the sum streams over the run,
 * no working copy. The run should be in time order and enclose the interval
 * (second sample not before the start, second-to-last not after the end).
 * When it does not, a segment that would run backward in time adds nothing
 * (so an interval that ends before it starts gives zero rotation); the
 * result is then defined but no longer the rotation over the interval.
 *
 * Range: each segment's mean rate is (a + b) / 2, truncated, with the sum
 * a + b of its two end rates formed in 32 bits: a sum outside
 * [-2^31, 2^31 - 1] wraps, and so does that segment's angle. For a run that
 * encloses the interval with every rate within +-(2^30 - 1) (about 16384
 * rad/s, far beyond any gyroscope) nothing wraps; at 2^30 and beyond it can:
 * two samples of 2^30 give a mean of -2^30, so 2 ms of it gives -2147483,
 * not +2147483. Only the total over the segments saturates.
 *
 * @param data     the run, read only (rates Q16 rad/s, timestamps us).
 * @param interval the interval to integrate over, same clock as the run.
 * @param angles   receives the angle turned about x, y and z over the
 *                 interval, Q16 radians (65536 = 1 rad), truncated toward
 *                 zero; the total saturates at the 32-bit limits (rates from
 *                 2^30 on wrap first, see Range). A positive angle is a
 *                 rotation in the positive sense of the gyroscope's axis
 *                 (the sense of its positive rate).
 * @return 0 written; -1 null pointer.
 *
 * Pure: any thread, any time, as long as the run is not changed meanwhile.
 */
OSTREL_API int32_t get_integrated_gyro_data(const gyro_data_t *data, const gyro_interval_t *interval,
                                            gyro_vec3_t *angles);

/**
 * Passes the run through the pan filter and builds the rotation quaternion of
 * the high-passed rates over interval, the latest step leftmost. Returns 0,
 * -1 for a null pointer (data, interval, result, or a null samples array with
 * a non-zero count); nothing is written and the pan state is unchanged then.
 *
 * An empty run reads no sample: the result is the identity with
 * sample_count 0, the return 0, and the pan and last rates stay as they were
 * (the next reset re-seeds from the last sample actually seen).
 * Any count is handled with bounded stack: up to 257 samples in one filter
 * pass, longer runs in blocks of 256 steps from the end, the filter rerun for
 * each block, with the same results as one pass (cost grows with the square
 * of such lengths; the gyro service delivers at most 64 samples).
 * Order and bracketing as for get_integrated_gyro_data; a step that would
 * run backward in time adds no rotation.
 *
 * Every sample of the run passes through the pan filter once per call
 * (samples outside the interval too, and a sample passed again in a later
 * call passes again). Each step's rotation is built Z-Y-X (x applied first)
 * from half the mean filtered rate times the step's duration.
 *
 * @param data     the run, read only.
 * @param interval the interval, same clock as the run.
 * @param result   receives the normalised rotation quaternion and the run's
 *                 count (sample_count).
 * @return 0 written; -1 null pointer.
 *
 * Threads: changes the process-wide pan state; must not overlap set_alpha,
 * get_last_pan, pan_filter_reset_after_breach or another call of itself.
 */
OSTREL_API int32_t get_quaternion_rotation(const gyro_data_t *data, const gyro_interval_t *interval,
                                           gyro_quaternion_t *result);

/** Sets the pan filter coefficients: alpha for x and y, alpha + 0.01 for z. Returns 0.
 *  Any value is accepted and used as it is (1 makes every filtered rate 0;
 *  0 freezes the pan). It applies from the next filtered sample.
 *  Threads: process-wide state, serialised with the other pan functions.
 *  @param alpha the weight a new sample gets in the pan, per sample.
 *  @return 0, always. */
OSTREL_API int32_t set_alpha(double alpha);

/**
 * Per-axis population standard deviation of the rates of data, Q16 rad/s,
 * from the truncated integer means of the rates and of their squares.
 * Returns 0; -1 for a null data or stdev pointer, or a null samples array
 * with a non-zero count (nothing written). An empty run gives (0, 0, 0).
 * Any count; the squares are summed exactly beyond 64 bits.
 *
 * @param data  the run, read only.
 * @param stdev receives the deviation of the x, y and z rates, Q16 rad/s,
 *              truncated toward zero.
 * @return 0 written; -1 null pointer.
 *
 * Pure: any thread, any time.
 */
OSTREL_API int32_t get_gyro_stdev(const gyro_data_t *data, gyro_vec3_t *stdev);

/**
 * Copies the current pan into pan. Returns 0, or -1 if pan is null.
 * The first argument is ignored; it is one machine word on the 32-bit
 * target, declared int32_t (pass 0).
 *
 * @param reserved ignored; pass 0.
 * @param pan      receives the pan, x, y, z, Q16 rad/s.
 * @return 0 written; -1 null pan.
 *
 * Threads: reads the process-wide pan state; serialise with the other pan
 * functions.
 */
OSTREL_API int32_t get_last_pan(int32_t reserved, gyro_vec3_t *pan);

/** Re-seeds the pan: pan = beta * pan + (1 - beta) * last raw rates.
 *  The last raw rates are those of the last sample of the last
 *  get_quaternion_rotation call (0 before any). Each result is truncated
 *  toward zero. Nothing in the library calls it: the caller does, after what
 *  it treats as a breach (for instance an offset that reached its margin).
 *  Threads: process-wide state, serialised with the other pan functions.
 *  @param beta the weight the current pan keeps: 0 sets the pan to the last
 *              raw rates, 1 leaves it unchanged. */
OSTREL_API void pan_filter_reset_after_breach(double beta);

OSTREL_EXTERN_C_END

#endif /* OSTREL_GYRO_MOTION_H */
