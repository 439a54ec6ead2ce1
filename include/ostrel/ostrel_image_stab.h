/**
 * @file ostrel_image_stab.h
 * @brief Umbrella header of libostrel_image_stab: includes the four families.
 */

/**
 * @mainpage ostrel_image_stab C interface
 *
 * `libostrel_image_stab.so` is the video stabilisation library of a phone
 * camera pipeline. It has no thread, lock or main loop of its own: the
 * pipeline calls it once per video frame and once per gyroscope sample.
 *
 * - dis.h: digital image stabiliser from row and column projections of each
 *   frame (dis_init, dis_stabilize_frame_with_1d_proj, dis_exit).
 * - eis.h: gyro-based electronic image stabiliser (eis_init,
 *   eis_stabilize_frame, eis_exit).
 * - gyro_service.h: the gyro sample ring and the service that stores samples
 *   (poke_gyro_sample) and hands out the run around a frame's interval
 *   (get_gyro_samples).
 * - gyro_motion.h: integrated rotation, orientation quaternion, deviations
 *   and the pan filter over such a run.
 *
 * The caller library libostrel_pipeline.a (ostrel_pipeline.h) runs all of
 * them over one stream as a session (ostrel_stab_*), with the projections,
 * the path planner and the gyro calibration around them; it is what most
 * pipelines link.
 *
 * One stream per process: the gyro service (one sample ring) and the DIS's
 * coherence history are process-wide and unlocked, so two streams in one
 * process would share them; give a second stream its own process.
 *
 * The headers need C99 or later (or C++). Include
 * `<ostrel/ostrel_image_stab.h>` for all of them. Calling order,
 * threads, units, signs and timestamps are worked through in the integration
 * guide, docs/integration.md in the source tree, with a complete example.
 *
 * Status values, named in each family's header: DIS (enum dis_status) 0
 * success, 2 heap exhausted, 3 null context, 4 other null argument, 5 invalid
 * geometry or configuration; EIS (enum eis_status) 0 success, 2 out of
 * memory, 5 invalid argument; gyro service wrappers always 0, SNS_OK (a
 * failed fetch shows as a count of 0); ring: counts, or -1,
 * GYROBUF_FETCH_FAILED; motion estimation (enum gyro_motion_status) 0
 * success, -1 null argument.
 *
 * Caller rules (projection limits, split divisor and search range of the
 * DIS; the angle-to-pixel step, warm-up and history index of the EIS) are
 * static inline functions in dis.h and eis.h: nothing is exported for them.
 */
#ifndef OSTREL_IMAGE_STAB_H
#define OSTREL_IMAGE_STAB_H

#include "dis.h"
#include "eis.h"
#include "gyro_motion.h"
#include "gyro_service.h"

#endif /* OSTREL_IMAGE_STAB_H */
