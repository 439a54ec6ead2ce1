// The gyro road of one frame, as a camera pipeline drives it:
//  1. the log's samples up to the frame's interval end (and the first one past
//     it) are converted to Q16 rad/s and poked with 64-bit microsecond
//     timestamps;
//  2. get_gyro_samples fetches the run enclosing the interval;
//  3. get_integrated_gyro_data integrates it into three Q16 radian angles;
//  4. the axis map picks and signs the two angles that move the image
//     horizontally and vertically, for eis_stabilize_frame.
//
// Time. The gyro service keeps 32-bit times relative to its offset, and
// accepts a sample only if it is newer than the last one it accepted in this
// process. The road therefore maps the log's time t to base + (t - t0), where
// t0 is the log's first sample and base lies past everything an earlier road
// in this process poked, and sets the service's offset just below base. A
// log may span at most about 71 minutes.
//
// Gaps. Where two consecutive samples lie further apart than the gap
// threshold (twice the frame period, or four sample periods when that is
// longer, but never more than 250 ms beyond twice the frame period), the
// library would interpolate the rate across the hole as if it were known. A
// frame whose interval touches such a gap gets no rotation instead, is not
// counted as covered, and is marked in_gap; gaps() lists the holes so that
// the caller can say where they are.
//
// Rate. One fetch delivers at most 64 samples; logs denser than
// max_samples_per_frame per frame interval are thinned by averaging runs of
// consecutive samples (a box filter, which also keeps aliasing down).
#pragma once

#include <cstdint>
#include <vector>

#include "ostrel/eis.h"
#include "ostrel/gyro_motion.h"
#include "ostrel/gyro_service.h"
#include "ostrel_companion/gyro_log.h"

namespace ostrel_companion {

struct GyroRoadSettings {
    AxisMap axes;
    int64_t offset_us = 0;          // added to frame times to reach the log's clock
    double frame_period_us = 33333; // to size the thinning
    int max_samples_per_frame = 32;
};

struct FrameGyro {
    int64_t start_us = 0;  // interval on the log's clock
    int64_t end_us = 0;
    uint32_t samples = 0;  // count fetched
    bool covered = false;  // the log covers the whole interval, without a gap
    bool in_gap = false;   // the interval touches a gap of the log: no rotation
    gyro_vec3_t angles{0, 0, 0};     // Q16 rad about x, y, z
    int32_t image_angle[2] = {0, 0}; // after the axis map: word 0, word 1
};

class GyroRoad {
public:
    GyroRoad(const GyroLog &log, const GyroRoadSettings &s);
    // Frame interval in the frame clock (the offset is added here).
    FrameGyro frame(int64_t start_us, int64_t end_us);
    int thinning() const { return thin_; }
    // Multiplies the angle words by these (rounded, saturated) from now on:
    // the camera's gain over the EIS's, for a lens other than its 53 degrees.
    void set_angle_scale(double horizontal, double vertical);
    size_t samples_poked() const { return next_; }
    // First and last sample time, on the log's clock (after the thinning).
    int64_t first_us() const { return samples_.front().t_us; }
    int64_t last_us() const { return samples_.back().t_us; }
    // Holes in the log: consecutive samples further apart than gap_us().
    struct Gap {
        int64_t from_us, to_us;  // the samples on either side, log's clock
    };
    const std::vector<Gap> &gaps() const { return gaps_; }
    int64_t gap_us() const { return gap_us_; }

private:
    struct Q16Sample {
        int64_t t_us;
        int32_t rate[3];
    };
    std::vector<Q16Sample> samples_;
    GyroRoadSettings s_;
    std::vector<Gap> gaps_;
    int64_t gap_us_ = 0;
    int thin_ = 1;
    double scale_[2] = {1, 1};
    size_t next_ = 0;
    uint64_t base_ = 0;
    int64_t t0_ = 0;
    gyro_sample_t run_[GYROBUF_MAX_FETCH];
};

struct EisResult {
    int32_t offset[2] = {0, 0};
    int32_t predicted_px[2] = {0, 0};  // gain times angle, whole pixels
    // The displacement the stabiliser used for the frame: the prediction in
    // Q16 pixels less the bias it adopted (0 on the first frame, which has
    // no motion).
    int32_t corrected_q16[2] = {0, 0};
};

// eis_init / eis_stabilize_frame / eis_exit over one run. Margins and sizes
// in pixels of the output frame.
class EisDriver {
public:
    EisDriver(int out_width, int out_height, int margin_x, int margin_y);
    ~EisDriver();
    EisDriver(const EisDriver &) = delete;
    EisDriver &operator=(const EisDriver &) = delete;

    // The displacement the gyro predicts for an angle pair, whole pixels,
    // computed as the stabiliser does (degrees in Q16, then the gain).
    void predict(const int32_t angle[2], int32_t px[2]) const;
    // image_motion null: gyro only, the image motion taken as the gyro's own
    // prediction, so that the bias filter sees no disagreement.
    EisResult step(const int32_t angle[2], const int32_t *image_motion);
    const eis_context_t &context() const { return ctx_; }

private:
    eis_context_t ctx_;
};

}  // namespace ostrel_companion
