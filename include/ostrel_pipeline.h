/**
 * @file ostrel_pipeline.h
 * @brief The on-device caller library: what a camera pipeline links beside
 *        libostrel_image_stab.so.
 *
 * libostrel_pipeline.a holds the caller-side steps that every integrator of
 * the stabiliser needs and that are not the stabiliser itself. It calls only
 * the stabiliser's exported C interface and its public headers, needs nothing
 * but libc and libm at run time (no C++ runtime, no exceptions), and gives the
 * same results to the bit on x86-64 and 32-bit ARM.
 *
 * Parts (each section below):
 * - status values shared by every part;
 * - projections of a luma plane into the DIS projection buffer;
 * - the path planner (crop offsets from measured motion);
 * - gyro calibration from the footage.
 *
 * Threads: every part works on a caller-owned record; a record is used by one
 * thread at a time, different records need no coordination. No part holds
 * process-wide state.
 */
#ifndef OSTREL_PIPELINE_H
#define OSTREL_PIPELINE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Status values
 * ====================================================================== */

/** Status values of every ostrel_pipeline function that returns int. */
enum ostrel_pipeline_status {
    OSTREL_PIPELINE_OK = 0,            /**< success */
    OSTREL_PIPELINE_E_NULL = 1,        /**< a required pointer argument is null */
    OSTREL_PIPELINE_E_INVALID = 2,     /**< an argument is outside its documented range */
    OSTREL_PIPELINE_E_NO_MEMORY = 3,   /**< the caller's buffer or the heap is too small */
    OSTREL_PIPELINE_E_POOR_FIT = 4     /**< the data do not support a confident answer */
};

/** A short English text for a status value (never null; "unknown status"
 *  for values outside the enumeration). */
const char *ostrel_pipeline_status_text(int status);

/* ======================================================================
 * Projections
 * ====================================================================== */

/* ======================================================================
 * Path planner
 * ====================================================================== */

/* ======================================================================
 * Gyro calibration
 * ====================================================================== */

#ifdef __cplusplus
}
#endif

#endif /* OSTREL_PIPELINE_H */
