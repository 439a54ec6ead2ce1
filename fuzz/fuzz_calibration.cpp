// Fuzzer of the caller library's gyro calibration: limits, then gyro samples
// and frames in any interleaving (times that stall or go back, rates and
// motions of any size, NaN and infinities, unmeasured frames), with solves in
// between. Invariants: every call returns one of its documented statuses and
// counts what it refuses; a solve says OK or poor fit, never both; a
// confident fit names two distinct axes with signs, finite positive gains, a
// field of view inside (0, 180), an offset inside the searched range and
// correlations at the bar it promises; the poor-fit bits are the documented
// ones.
#include <stddef.h>
#include <stdint.h>

#include "fuzz_support.h"
#include "ostrel_pipeline.h"

namespace {

double any_double(fuzz::Input &in) {
    switch (in.below(8)) {
    case 0:
        return NAN;
    case 1:
        return in.flag() ? INFINITY : -INFINITY;
    case 2:
        return static_cast<double>(in.i32()) * 1e300;  // finite, huge
    default:
        return static_cast<double>(static_cast<int16_t>(in.u16())) / 256.0;
    }
}

void check_result(const ostrel_calib_t &c, int rc, const ostrel_calib_result_t &r) {
    FUZZ_CHECK(rc == OSTREL_PIPELINE_OK || rc == OSTREL_PIPELINE_E_POOR_FIT, "solve returned %d", rc);
    FUZZ_CHECK((rc == OSTREL_PIPELINE_OK) == (r.poor_fit == 0), "status %d with poor-fit bits %u", rc,
               r.poor_fit);
    FUZZ_CHECK((r.poor_fit & ~31u) == 0, "undocumented poor-fit bits %u", r.poor_fit);
    for (int i = 0; i < 2; ++i) {
        FUZZ_CHECK(r.axis[i] >= 0 && r.axis[i] <= 2, "axis %d of word %d", r.axis[i], i);
        FUZZ_CHECK(r.sign[i] == 1 || r.sign[i] == -1, "sign %d of word %d", r.sign[i], i);
    }
    FUZZ_CHECK(r.frames_used <= c.frames, "%u frames used of %u", r.frames_used, c.frames);
    if (rc != OSTREL_PIPELINE_OK) return;
    FUZZ_CHECK(r.axis[0] != r.axis[1], "both words on axis %d", r.axis[0]);
    FUZZ_CHECK(r.frames_used >= OSTREL_CALIB_MIN_FRAMES, "a fit on %u frames", r.frames_used);
    FUZZ_CHECK(fabs(r.offset_us) <= c.config.search_us, "offset %g outside +-%d", r.offset_us,
               c.config.search_us);
    for (int i = 0; i < 2; ++i) {
        FUZZ_CHECK(isfinite(r.px_per_rad[i]) && r.px_per_rad[i] > 0, "gain %g", r.px_per_rad[i]);
        FUZZ_CHECK(r.correlation[i] >= OSTREL_CALIB_MIN_CORRELATION && r.correlation[i] <= 1.0 + 1e-9,
                   "correlation %g", r.correlation[i]);
        FUZZ_CHECK(r.correlation[i] - r.runner_up[i] >= OSTREL_CALIB_MIN_LEAD, "lead %g over %g",
                   r.correlation[i], r.runner_up[i]);
        FUZZ_CHECK(r.motion_rms_px[i] >= OSTREL_CALIB_MIN_MOTION_PX, "motion %g", r.motion_rms_px[i]);
    }
    FUZZ_CHECK(r.hfov_deg > 0 && r.hfov_deg < 180, "field of view %g", r.hfov_deg);
    FUZZ_CHECK(isfinite(r.residual_px) && r.residual_px >= 0, "residual %g", r.residual_px);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::Input in(data, size);
    ostrel_calib_config_t cfg;
    // Small runs: a full run is reached within a few kilobytes of input, and
    // the arrays (cleared at init) and the solve stay cheap.
    cfg.max_frames = in.below(96);
    cfg.max_samples = in.below(1000);
    // Short searches keep a solve quick; now and then a limit out of range.
    cfg.search_us = in.below(16) == 0 ? in.i32() : in.range(0, 8000);
    cfg.frame_width = in.below(16) == 0 ? in.i32() : in.range(1, 4096);
    ostrel_calib_t c;
    const int rc = ostrel_calib_init(&c, &cfg);
    FUZZ_CHECK(rc == OSTREL_PIPELINE_OK || rc == OSTREL_PIPELINE_E_INVALID ||
                   rc == OSTREL_PIPELINE_E_NO_MEMORY,
               "init returned %d", rc);
    if (rc != OSTREL_PIPELINE_OK) {
        FUZZ_CHECK(c.frame_t_us == nullptr && c.sample_t_us == nullptr, "a failed init holds arrays");
        return 0;
    }
    int64_t t_sample = in.i32(), t_frame = in.i32();
    double motion[2] = {0, 0};
    // A solve costs the whole search (its cost grows with the searched
    // range and the frames held): one in between at most, one at the end.
    int solves_left = 1;
    while (!in.empty()) {
        switch (in.below(16)) {
        case 0: {
            if (solves_left-- <= 0) break;
            ostrel_calib_result_t r;
            check_result(c, ostrel_calib_solve(&c, &r), r);
            break;
        }
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
        case 8: {
            // Mostly a regular 200 Hz stream; sometimes a stall or a step back.
            t_sample += in.below(8) == 0 ? in.range(-20000, 20000) : 5000;
            const double rate[3] = {any_double(in), any_double(in), any_double(in)};
            const uint32_t held = c.samples, refused = c.samples_refused;
            const int s = ostrel_calib_add_sample(&c, t_sample, rate);
            FUZZ_CHECK(s == OSTREL_PIPELINE_OK || s == OSTREL_PIPELINE_E_INVALID ||
                           s == OSTREL_PIPELINE_E_NO_MEMORY,
                       "add_sample returned %d", s);
            FUZZ_CHECK(s == OSTREL_PIPELINE_OK ? c.samples == held + 1 : c.samples_refused == refused + 1,
                       "sample %d not counted", s);
            FUZZ_CHECK(c.samples <= c.config.max_samples, "%u samples held", c.samples);
            break;
        }
        default: {
            t_frame += in.below(8) == 0 ? in.range(-40000, 40000) : 33333;
            motion[0] = any_double(in);
            motion[1] = any_double(in);
            const bool measured = in.u8() >= 32;
            const uint32_t held = c.frames, refused = c.frames_refused;
            const int s = ostrel_calib_add_frame(&c, t_frame, in.u8() == 0 ? nullptr : motion, measured);
            FUZZ_CHECK(s == OSTREL_PIPELINE_OK || s == OSTREL_PIPELINE_E_INVALID ||
                           s == OSTREL_PIPELINE_E_NO_MEMORY || s == OSTREL_PIPELINE_E_NULL,
                       "add_frame returned %d", s);
            if (s != OSTREL_PIPELINE_E_NULL)
                FUZZ_CHECK(s == OSTREL_PIPELINE_OK ? c.frames == held + 1 : c.frames_refused == refused + 1,
                           "frame %d not counted", s);
            FUZZ_CHECK(c.frames <= c.config.max_frames, "%u frames held", c.frames);
            break;
        }
        }
    }
    ostrel_calib_result_t r;
    check_result(c, ostrel_calib_solve(&c, &r), r);
    ostrel_calib_exit(&c);
    FUZZ_CHECK(c.frame_t_us == nullptr, "exit left the arrays");
    return 0;
}
