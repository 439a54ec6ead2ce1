// The stabiliser session: one stream through the image road, the gyro road,
// the path planner and the crop window (include/ostrel_pipeline.h, section
// "Stabiliser session"). Everything a camera pipeline would otherwise write
// around the library itself lives here once, so that the device, the host
// tool, the demo and the bindings run the same code.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "ostrel/dis.h"
#include "ostrel/eis.h"
#include "ostrel/gyro_motion.h"
#include "ostrel/gyro_service.h"
#include "motion/motion_internal.h"
#include "ostrel_pipeline.h"
#include "session/shift_search.h"

using ostrel_pipeline::best_shift;
using ostrel_pipeline::kMaxShiftRange;

namespace {

// ---- Atomics shared by the sensor thread and the camera thread ----
template <class T>
inline T load_acquire(const T *p) {
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
template <class T>
inline void store_release(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}
template <class T>
inline T load_relaxed(const T *p) {
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline void store_relaxed(T *p, T v) {
    __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

// Process-wide state: whether a session runs (the gyro service and the
// DIS's coherence history are one per process), and the first service
// timestamp the next session may use. The service accepts a sample only when
// it is newer than the last one it accepted in this process, so each session
// maps its gyro clock to service times past everything an earlier one poked.
int g_running = 0;
uint64_t g_next_base = 2000000;
// The service's time offset sits this far below a session's first sample, so
// that intervals starting a little before it still map to valid times.
constexpr uint64_t kOffsetLead = 1000000;
// Service times are 32 bits relative to the offset: a session's samples span
// less than this.
constexpr int64_t kMaxGyroSpanUs = static_cast<int64_t>((uint64_t(1) << 32) - kOffsetLead);
// Frame and sample times are kept well inside 64 bits, so that adding the
// clock offset and taking differences never overflows.
constexpr int64_t kMaxTimeUs = int64_t(1) << 61;
constexpr int64_t kMaxGyroOffsetUs = 10000000000000000LL;

// One fetch delivers at most 64 samples: denser streams are averaged in runs
// so that one frame interval needs at most this many.
constexpr int kMaxSamplesPerFrame = 32;
// Gaps remembered; a frame interval only ever needs the newest few.
constexpr uint32_t kGapRing = 64;
// Raw samples on their way from the sensor thread to the calibration.
constexpr uint32_t kCalibRing = 8192;

struct Gap {
    int64_t from_us, to_us;  // the samples on either side, gyro clock
};

struct RawSample {
    int64_t t_us;
    double rate[3];
};

// A frame whose image road ran, waiting for its gyro road.
struct Waiting {
    ostrel_stab_window_t w;
    int64_t start_us;  // its interval, frame clock
    bool image_measured;
    bool needs_gyro;
};

int32_t rate_to_q16(double r) {
    const double q = nearbyint(r * 65536.0);
    if (!(q > -2147483648.0)) return INT32_MIN;
    if (q > 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(q);
}

int32_t negate_saturated(int32_t x) { return x == INT32_MIN ? INT32_MAX : -x; }

// Whole pixels to Q16 (through unsigned: a shift of a negative value).
int32_t px_to_q16(int32_t px) { return static_cast<int32_t>(static_cast<uint32_t>(px) << 16); }

int32_t clamp32(int64_t v, int64_t lo, int64_t hi) {
    return static_cast<int32_t>(v < lo ? lo : v > hi ? hi : v);
}

void differences(const int32_t *p, uint32_t n, int32_t *diff) {
    diff[0] = 0;
    for (uint32_t i = 1; i < n; ++i)
        diff[i] = static_cast<int32_t>(static_cast<uint32_t>(p[i]) - static_cast<uint32_t>(p[i - 1]));
}

}  // namespace

struct ostrel_stab_session {
    ostrel_stab_config_t cfg;
    bool image;  // the image road runs
    bool gyro;  // the gyro road runs (samples in, angles per frame)
    bool eis_wanted;  // the mode asks for the EIS
    bool eis_on;  // the gyro road crops (from the fit on, with a calibration)
    bool calibrating;  // collecting frames for the fit

    // ---- Image road (camera thread) ----
    ostrel_proj_layout_t layout;
    void *scratch;
    size_t scratch_bytes;
    dis_context_t *dis;
    int32_t *diff[2][2];  // [0 rows, 1 columns][0 previous, 1 current]
    void *motion_block;  // image_motion TILES: the image motion's record
    bool tiles_both_axes;  // its last frame: at least two tiles agree on each axis
    ostrel_motion_t *motion;
    bool one_pass;  // the tiles' pass sums the layout's projections too
    uint32_t sums[2 * kMaxShiftRange + 1];

    // ---- Gyro road, sensor side (sensor thread) ----
    int32_t thin;
    int64_t gap_us;
    uint64_t base;
    int64_t last_raw_us;
    bool have_raw;
    int32_t acc_n;
    int64_t acc_first_us;
    double acc_dt, acc_rate[3];
    int64_t last_thinned_us;
    // Published to the camera thread.
    int32_t have_first;  // 1 once first_us is set
    int64_t first_us;  // first sample taken in (after averaging), gyro clock
    int64_t newest_us;  // newest one
    int32_t ended;
    uint32_t gaps_written;
    Gap gaps[kGapRing];
    uint32_t samples_refused;
    // Raw samples for the calibration: written by the sensor thread,
    // read by the camera thread.
    RawSample *calib_ring;
    uint32_t calib_head;  // written by the sensor thread
    uint32_t calib_tail;  // camera thread

    // ---- Gyro road, frame side (camera thread) ----
    eis_context_t eis;
    double scale[2];
    gyro_sample_t run[GYROBUF_MAX_FETCH];
    Waiting wait[OSTREL_STAB_MAX_GYRO_WAIT + 1];
    uint32_t wait_head, wait_count;

    // ---- Planner and windows (camera thread) ----
    ostrel_planner_t planner;
    ostrel_stab_window_t held[OSTREL_STAB_MAX_LOOKAHEAD + 1];
    uint32_t held_head, held_count;
    uint32_t frames_in;
    int64_t prev_t_us;

    // ---- Calibration (camera thread) ----
    ostrel_calib_t calib;
    bool calib_held;
    bool calib_frames_in;  // every frame of the calibration is in
    int64_t calib_last_t_us;  // the last one's time
    int32_t calib_status;
    ostrel_calib_result_t calib_result;
};

namespace {

using Session = ostrel_stab_session;

// The image road's projections: the whole frame binned by config.bin, or
// the fine layout (1-pixel steps wherever the DIS's limits allow).
int session_layout(int32_t width, int32_t height, int32_t bin, ostrel_proj_layout_t *layout) {
    return bin > 0 ? ostrel_proj_plan(width, height, bin, layout)
                   : ostrel_proj_plan_fine(width, height, layout);
}

bool config_valid(const ostrel_stab_config_t &c) {
    const bool gyro = c.mode != OSTREL_STAB_MODE_IMAGE;
    const bool eis = c.mode == OSTREL_STAB_MODE_GYRO || c.mode == OSTREL_STAB_MODE_BOTH;
    if (c.width < 1 || c.width > 65535 || c.height < 1 || c.height > 65535) return false;
    if (c.margin_x < 0 || c.margin_y < 0 || c.margin_x > 32767 || c.margin_y > 32767) return false;
    if (2 * c.margin_x >= c.width || 2 * c.margin_y >= c.height) return false;
    if (!(c.frame_period_us >= 1000 && c.frame_period_us <= 1000000)) return false;
    if (c.mode != OSTREL_STAB_MODE_IMAGE && c.mode != OSTREL_STAB_MODE_IMAGE_WITH_GYRO && !eis) return false;
    if (c.path != OSTREL_STAB_PATH_PLANNER && c.path != OSTREL_STAB_PATH_LIBRARY) return false;
    if (c.lookahead < 0 || c.lookahead > OSTREL_STAB_MAX_LOOKAHEAD) return false;
    if (c.smooth_span < 0 || c.smooth_span > 65535 || c.bin < 0 || c.bin > 64) return false;
    if (c.subpixel_motion != 0 && c.subpixel_motion != 1) return false;
    if (c.image_motion != OSTREL_STAB_IMAGE_MOTION_DIS && c.image_motion != OSTREL_STAB_IMAGE_MOTION_TILES)
        return false;
    if (!(c.gyro_period_us >= 0 && c.gyro_period_us <= 1e9)) return false;
    if (c.first_interval_us < 0 || c.first_interval_us > 1000000) return false;
    if (gyro) {
        // A calibration finds the axis map itself.
        const bool map_valid = c.gyro_axis[0] >= 0 && c.gyro_axis[0] <= 2 && c.gyro_axis[1] >= 0 &&
                               c.gyro_axis[1] <= 2 && c.gyro_axis[0] != c.gyro_axis[1] &&
                               (c.gyro_sign[0] == 1 || c.gyro_sign[0] == -1) &&
                               (c.gyro_sign[1] == 1 || c.gyro_sign[1] == -1);
        if (!map_valid && c.calibrate_frames == 0) return false;
        if (c.gyro_offset_us > kMaxGyroOffsetUs || c.gyro_offset_us < -kMaxGyroOffsetUs) return false;
        for (int i = 0; i < 2; ++i)
            if (!(c.px_per_rad[i] >= 0 && c.px_per_rad[i] <= 1e9)) return false;
    }
    if (c.calibrate_frames != 0 &&
        (!eis || c.calibrate_frames < 40 || c.calibrate_frames > 100000 || !(c.gyro_period_us > 0)))
        return false;
    return true;
}

void release(Session *s) {
    if (s->dis) {
        dis_exit(s->dis);
        free(s->dis);
    }
    eis_exit(&s->eis);
    if (s->calib_held) ostrel_calib_exit(&s->calib);
    for (auto &axis : s->diff)
        for (int32_t *p : axis) free(p);
    free(s->scratch);
    free(s->motion_block);
    free(s->calib_ring);
    free(s);
}

// The image motion of a grid of tiles, in a block of its own.
int start_image_motion(Session *s) {
    ostrel_motion_config_t mc;
    memset(&mc, 0, sizeof mc);
    mc.width = s->cfg.width;
    mc.height = s->cfg.height;
    const size_t bytes = ostrel_motion_bytes(&mc);
    if (bytes == 0) return OSTREL_PIPELINE_E_INVALID;
    s->motion_block = malloc(bytes);
    if (!s->motion_block) return OSTREL_PIPELINE_E_NO_MEMORY;
    const int rc = ostrel_motion_init(&s->motion, &mc, s->motion_block, bytes);
    // One read of each frame for both where the layout allows (the default
    // layouts at 720p and 1080p do): the same sums, a third of the time.
    s->one_pass = rc == OSTREL_PIPELINE_OK && ostrel_pipeline::motion_window_fits(s->motion, &s->layout);
    return rc;
}

int start_image_road(Session *s) {
    const ostrel_stab_config_t &c = s->cfg;
    if (session_layout(c.width, c.height, c.bin, &s->layout) != OSTREL_PIPELINE_OK)
        return OSTREL_PIPELINE_E_INVALID;
    const ostrel_proj_layout_t &l = s->layout;
    s->scratch_bytes = ostrel_proj_scratch_bytes(&l);
    s->scratch = malloc(s->scratch_bytes ? s->scratch_bytes : 1);
    s->dis = static_cast<dis_context_t *>(calloc(1, sizeof(dis_context_t)));
    const uint32_t n[2] = {l.rows, l.cols};
    for (int a = 0; a < 2; ++a)
        for (int k = 0; k < 2; ++k) s->diff[a][k] = static_cast<int32_t *>(calloc(n[a], sizeof(int32_t)));
    if (!s->scratch || !s->dis || !s->diff[0][0] || !s->diff[0][1] || !s->diff[1][0] || !s->diff[1][1])
        return OSTREL_PIPELINE_E_NO_MEMORY;
    dis_context_t *d = s->dis;
    d->enable_x = 1;
    d->enable_y = 1;
    const uint32_t div = dis_split_divisor(l.rows, l.cols);
    dis_config_t dc;
    memset(&dc, 0, sizeof dc);
    // Geometry in projection entries: the DIS never sees pixels. A margin
    // of m pixels is m / bin entries, so an offset never exceeds it.
    dc.frame_width = static_cast<uint16_t>(l.cols);
    dc.frame_height = static_cast<uint16_t>(l.rows);
    dc.margin_x = static_cast<uint16_t>(c.margin_x / l.bin);
    dc.margin_y = static_cast<uint16_t>(c.margin_y / l.bin);
    // The widest search the projections allow: the margins bound it.
    dc.max_search_x = static_cast<uint16_t>(dis_search_limit(l.cols, div));
    dc.max_search_y = static_cast<uint16_t>(dis_search_limit(l.rows, div));
    dc.smooth_span = static_cast<uint16_t>(c.smooth_span ? c.smooth_span : OSTREL_STAB_DEFAULT_SMOOTH_SPAN);
    dc.row_count = l.rows;
    dc.col_count = l.cols;
    const int32_t rc = dis_init(&dc, d);
    if (rc == DIS_OK)
        return c.image_motion == OSTREL_STAB_IMAGE_MOTION_TILES ? start_image_motion(s) : OSTREL_PIPELINE_OK;
    free(s->dis);
    s->dis = nullptr;
    return rc == DIS_E_NO_MEMORY ? OSTREL_PIPELINE_E_NO_MEMORY : OSTREL_PIPELINE_E_INVALID;
}

// The camera's gain over the EIS's fixed one, per axis: scaling the angle
// words by it makes the EIS's gain times the word the camera's true
// displacement.
void set_gain(Session *s, const double px_per_rad[2]) {
    s->scale[0] = s->scale[1] = 1.0;
    if (!(px_per_rad[0] > 0) || !(px_per_rad[1] > 0)) return;
    const double own[2] = {ostrel_calib_eis_px_per_rad(s->eis.gain_x),
                           ostrel_calib_eis_px_per_rad(s->eis.gain_y)};
    if (!(own[0] > 0) || !(own[1] > 0)) return;
    s->scale[0] = px_per_rad[0] / own[0];
    s->scale[1] = px_per_rad[1] / own[1];
}

int start_gyro_road(Session *s) {
    const ostrel_stab_config_t &c = s->cfg;
    if (s->eis_wanted) {
        const int32_t out_w = c.width - 2 * c.margin_x, out_h = c.height - 2 * c.margin_y;
        eis_config_t ec{static_cast<uint16_t>(c.margin_x), static_cast<uint16_t>(c.margin_y),
                        static_cast<uint16_t>(out_w), static_cast<uint16_t>(out_h)};
        const int32_t rc = eis_init(&ec, &s->eis);
        if (rc != EIS_OK)
            return rc == EIS_E_NO_MEMORY ? OSTREL_PIPELINE_E_NO_MEMORY : OSTREL_PIPELINE_E_INVALID;
        set_gain(s, c.px_per_rad);
    }
    // Averaging: a frame interval needs at most kMaxSamplesPerFrame samples.
    const double period = c.gyro_period_us;
    s->thin = 1;
    if (period > 0) {
        const double per_frame = c.frame_period_us / period;
        const double t = ceil(per_frame / kMaxSamplesPerFrame);
        s->thin = t > 1 ? static_cast<int32_t>(t) : 1;
    }
    // A gap is what no sensor jitter explains, and what a frame's rotation
    // cannot be read across: twice the frame period, or four sample periods
    // when that is longer, but never more than 250 ms beyond twice the frame
    // period.
    const double spacing = period * s->thin, frame = c.frame_period_us;
    const double four = 4.0 * spacing < 2.0 * frame + 250000.0 ? 4.0 * spacing : 2.0 * frame + 250000.0;
    s->gap_us = static_cast<int64_t>(2.0 * frame > four ? 2.0 * frame : four);
    sns_eis2_init();
    s->base = g_next_base;
    set_sns_apps_offset(s->base - kOffsetLead);
    return OSTREL_PIPELINE_OK;
}

int start_calibration(Session *s) {
    const ostrel_stab_config_t &c = s->cfg;
    s->calib_status = -1;
    if (c.calibrate_frames == 0) return OSTREL_PIPELINE_OK;
    // The samples of the frames' span, the offsets searched on either side,
    // and room for a sensor that runs fast.
    const double span_us = c.calibrate_frames * c.frame_period_us + 2.0 * OSTREL_CALIB_DEFAULT_SEARCH_US;
    const double samples = 1.5 * span_us / c.gyro_period_us + 1024;
    if (samples > 40000000) return OSTREL_PIPELINE_E_INVALID;
    ostrel_calib_config_t cc{c.calibrate_frames, static_cast<uint32_t>(samples), 0, c.width};
    const int rc = ostrel_calib_init(&s->calib, &cc);
    if (rc != OSTREL_PIPELINE_OK) return rc;
    s->calib_held = true;
    s->calib_ring = static_cast<RawSample *>(malloc(kCalibRing * sizeof(RawSample)));
    if (!s->calib_ring) return OSTREL_PIPELINE_E_NO_MEMORY;
    s->calibrating = true;
    return OSTREL_PIPELINE_OK;
}

// ---- Sensor side ----

void record_gap(Session *s, int64_t from, int64_t to) {
    const uint32_t n = s->gaps_written;
    Gap &g = s->gaps[n % kGapRing];
    store_relaxed(&g.from_us, from);
    store_relaxed(&g.to_us, to);
    store_release(&s->gaps_written, n + 1);
}

// One sample after the averaging: into the library's gyro service.
void take_sample(Session *s, int64_t t_us, const double rate[3]) {
    if (!load_relaxed(&s->have_first)) {
        store_relaxed(&s->first_us, t_us);
        store_release(&s->have_first, 1);
    } else if (t_us - s->last_thinned_us > s->gap_us) {
        record_gap(s, s->last_thinned_us, t_us);
    }
    s->last_thinned_us = t_us;
    const int64_t t0 = load_relaxed(&s->first_us);
    poke_gyro_sample(s->base + static_cast<uint64_t>(t_us - t0), rate_to_q16(rate[0]), rate_to_q16(rate[1]),
                     rate_to_q16(rate[2]));
    store_release(&s->newest_us, t_us);
}

// The run averaged so far, as one sample at its mean time.
void flush_run(Session *s) {
    if (s->acc_n == 0) return;
    const double n = s->acc_n;
    const double r[3] = {s->acc_rate[0] / n, s->acc_rate[1] / n, s->acc_rate[2] / n};
    const int64_t t = s->acc_first_us + llround(s->acc_dt / n);
    s->acc_n = 0;
    s->acc_dt = 0;
    s->acc_rate[0] = s->acc_rate[1] = s->acc_rate[2] = 0;
    take_sample(s, t, r);
}

// ---- Frame side ----

// The gyro samples that arrived for the calibration, into its run.
void collect_calibration_samples(Session *s) {
    const uint32_t head = load_acquire(&s->calib_head);
    uint32_t tail = load_relaxed(&s->calib_tail);
    for (; tail != head; ++tail) {
        const RawSample &r = s->calib_ring[tail % kCalibRing];
        ostrel_calib_add_sample(&s->calib, r.t_us, r.rate);
    }
    // The slots read are the sensor thread's to fill again.
    store_release(&s->calib_tail, tail);
}

bool gyro_reached(const Session *s, int64_t gyro_t_us) {
    if (load_acquire(&s->ended)) return true;
    return load_acquire(&s->have_first) && load_acquire(&s->newest_us) >= gyro_t_us;
}

// The motion the planner gets from the DIS's road, refined to a fraction of
// an entry around each axis's whole shift, so that its path is not held to
// whole-pixel measurements. A frame reported as (0, 0) is refined too (a
// steady camera moves by fractions): it stays below half a pixel, which the
// planner still takes as a zero that may stand for a rejection.
void dis_motion_q16(Session *s, const uint32_t n[2], ostrel_stab_window_t *w) {
    const dis_context_t *d = s->dis;
    const int32_t b = s->layout.bin;
    for (int i = 0; i < 2; ++i) {
        w->motion_q16[i] = px_to_q16(w->remeasured_px[i]);
        if (!s->cfg.subpixel_motion || d->frame_count <= 1) continue;
        const int a = 1 - i;
        const int32_t range = static_cast<int32_t>(i == 0 ? d->search_x : d->search_y);
        const double f =
            ostrel_pipeline::subpixel_fraction(s->diff[a][0], s->diff[a][1], static_cast<int>(n[a]), range,
                                               w->remeasured_px[i] / b, s->sums);
        w->motion_q16[i] =
            static_cast<int32_t>(static_cast<uint32_t>(w->motion_q16[i]) +
                                 static_cast<uint32_t>(static_cast<int32_t>(floor(f * b * 65536.0 + 0.5))));
    }
}

// The image motion of the tiles as the image road's motion; without
// subpixel_motion to whole pixels, as the DIS's.
void tile_motion(Session *s, const uint8_t *luma, ptrdiff_t stride, ostrel_stab_window_t *w) {
    ostrel_motion_result_t r;
    if (s->one_pass)
        ostrel_pipeline::motion_measure(s->motion, &r);
    else
        ostrel_motion_push(s->motion, luma, stride, &r);
    w->tiles_status = r.status;
    for (int i = 0; i < 2; ++i) {
        w->tiles_motion_q16[i] = r.motion_q16[i];
        w->motion_q16[i] = s->cfg.subpixel_motion
                               ? r.motion_q16[i]
                               : px_to_q16(static_cast<int32_t>(floor(r.motion_q16[i] / 65536.0 + 0.5)));
    }
    w->tiles_roll_q16 = r.roll_q16;
    w->tiles_zoom_q16 = r.zoom_q16;
    w->tiles_confidence_q16 = r.confidence_q16;
    // On a fast turn the tiles may measure the background on the turn's
    // axis alone, the other axis resting on a single tile: good enough for
    // the planner, not for the calibration's fit of both axes.
    uint32_t in[2] = {0, 0};
    const uint64_t masks[2] = {r.inlier_x, r.inlier_y};
    for (int i = 0; i < 2; ++i)
        for (uint64_t m = masks[i]; m; m &= m - 1) ++in[i];
    s->tiles_both_axes = in[0] >= 2 && in[1] >= 2;
}

// The image road of one frame: projections, the DIS, and a second search of
// each axis the DIS reported as 0.
void image_road(Session *s, const uint8_t *luma, ptrdiff_t stride, ostrel_stab_window_t *w) {
    dis_context_t *d = s->dis;
    // The layout was checked when it was planned and the scratch fits it.
    if (s->one_pass)
        (void)ostrel_pipeline::motion_project_with_window(s->motion, luma, stride, &s->layout, s->scratch,
                                                          s->scratch_bytes, d->proj->cur);
    else
        (void)ostrel_proj_compute(&s->layout, luma, stride, s->scratch, s->scratch_bytes, d->proj->cur);
    const int32_t b = s->layout.bin;
    const uint32_t n[2] = {s->layout.rows, s->layout.cols};
    // The session's own differences of this frame's projections (the DIS
    // keeps its own; its record is not read for them).
    differences(d->proj->cur, n[0], s->diff[0][1]);
    differences(d->proj->cur + DIS_COL_OFFSET, n[1], s->diff[1][1]);
    int32_t offset[2] = {0, 0};
    dis_stabilize_frame_with_1d_proj(d, offset);
    const int32_t motion[2] = {d->last_gmv.x, d->last_gmv.y};
    for (int i = 0; i < 2; ++i) {
        w->dis_motion[i] = motion[i] * b;
        w->dis_offset[i] = offset[i] * b;
        w->remeasured_px[i] = w->dis_motion[i];
    }
    // An axis the DIS reported as 0 (rejected, or still) measured again:
    // the shift of the whole projections that matches clearly better than
    // none, for the planner only. Horizontal motion is in the columns.
    if (d->frame_count > 1 && (motion[0] == 0 || motion[1] == 0)) {
        const int32_t range[2] = {static_cast<int32_t>(d->search_x), static_cast<int32_t>(d->search_y)};
        bool found = false;
        for (int i = 0; i < 2; ++i) {
            const int a = 1 - i;  // x: columns, y: rows
            int shift = 0;
            if (motion[i] == 0 &&
                best_shift(s->diff[a][0], s->diff[a][1], static_cast<int>(n[a]), range[i], s->sums, &shift)) {
                w->remeasured_px[i] = shift * b;
                found = true;
            }
        }
        if (found) w->flags |= OSTREL_STAB_REJECTED | OSTREL_STAB_REMEASURED;
    }
    if (s->motion) {
        // Where the tiles cannot measure the frame, the DIS's global shift
        // still may: the planner gets that, with the DIS's own doubts.
        tile_motion(s, luma, stride, w);
        if (w->tiles_status != OSTREL_MOTION_MEASURED) dis_motion_q16(s, n, w);
    } else {
        dis_motion_q16(s, n, w);
    }
    for (int a = 0; a < 2; ++a) {
        int32_t *t = s->diff[a][0];
        s->diff[a][0] = s->diff[a][1];
        s->diff[a][1] = t;
    }
}

// The gyro road of one frame: its interval's samples, integrated, mapped
// and scaled into the EIS's angle words.
void gyro_angles(Session *s, Waiting *f) {
    ostrel_stab_window_t *w = &f->w;
    const int64_t start = f->start_us + s->cfg.gyro_offset_us, end = w->t_us + s->cfg.gyro_offset_us;
    const bool any = load_acquire(&s->have_first) != 0;
    const int64_t first = load_relaxed(&s->first_us);
    const int64_t last = any ? load_acquire(&s->newest_us) : 0;
    bool covered = any && start >= first && end <= last;
    if (any && !(end <= first || start >= last || end < start)) {
        // A gap touches the interval when it ends after the interval starts
        // and starts before it ends.
        const uint32_t written = load_acquire(&s->gaps_written);
        bool in_gap = false;
        for (uint32_t k = written > kGapRing ? written - kGapRing : 0; k < written && !in_gap; ++k) {
            const Gap &g = s->gaps[k % kGapRing];
            in_gap = load_relaxed(&g.to_us) > start && load_relaxed(&g.from_us) < end;
        }
        if (in_gap) {
            w->flags |= OSTREL_STAB_GYRO_GAP;
            covered = false;
        } else {
            const int64_t a = start > first ? start : first, b = end < last ? end : last;
            gyro_interval_t iv{s->base + static_cast<uint64_t>(a - first),
                               s->base + static_cast<uint64_t>(b - first)};
            gyro_data_t data{0, s->run};
            get_gyro_samples(&iv, &data);
            w->gyro_samples = data.count;
            if (data.count == 0) {
                covered = false;
            } else {
                gyro_vec3_t angles{0, 0, 0};
                get_integrated_gyro_data(&data, &iv, &angles);
                const int32_t v[3] = {angles.x, angles.y, angles.z};
                for (int i = 0; i < 3; ++i) w->gyro_angle_q16[i] = v[i];
                for (int i = 0; i < 2; ++i) {
                    const int32_t x = v[s->cfg.gyro_axis[i]];
                    w->image_angle_q16[i] = s->cfg.gyro_sign[i] >= 0 ? x : negate_saturated(x);
                    if (s->scale[i] != 1.0)
                        w->image_angle_q16[i] = ostrel_calib_scale_angle(w->image_angle_q16[i], s->scale[i]);
                }
            }
        }
    }
    if (covered) w->flags |= OSTREL_STAB_GYRO_COVERED;
}

// The EIS's step of one frame.
void eis_step(Session *s, ostrel_stab_window_t *w) {
    // The displacement the gyro predicts, as the EIS computes it (degrees in
    // Q16, then the gain), to the nearest whole pixel.
    const float gains[2] = {s->eis.gain_x, s->eis.gain_y};
    for (int i = 0; i < 2; ++i) {
        const int32_t q16 = eis_angle_to_q16_pixels(w->image_angle_q16[i], gains[i]);
        w->predicted_px[i] = static_cast<int32_t>(llround(q16 / 65536.0));
    }
    // With the image road the EIS's bias filter compares against the DIS's
    // measurement; alone, against the gyro's own prediction (no
    // disagreement to learn from).
    const int32_t *image = s->image && s->cfg.mode == OSTREL_STAB_MODE_BOTH ? w->dis_motion : w->predicted_px;
    int32_t valid = 0;
    eis_stabilize_frame(&s->eis, w->image_angle_q16, image, w->eis_offset, &valid);
    const uint32_t fc = s->eis.frame_count;
    if (fc >= 2) {
        const uint32_t i = eis_history_newest(fc);
        w->corrected_q16[0] = s->eis.corr_hist[i][0];
        w->corrected_q16[1] = s->eis.corr_hist[i][1];
    }
    if (fc >= 1 && eis_bias_filter_runs(fc - 1)) {
        w->eis_bias_q16[0] = s->eis.bias_x;
        w->eis_bias_q16[1] = s->eis.bias_y;
    }
}

// The frame goes to the planner; whatever window the planner releases goes
// out with its crop.
void plan(Session *s, Waiting *f, ostrel_stab_window_t *out, uint32_t *count);

void emit(Session *s, const ostrel_planner_out_t &o, ostrel_stab_window_t *out, uint32_t *count) {
    if (!o.ready) return;
    ostrel_stab_window_t w = s->held[s->held_head];
    s->held_head = (s->held_head + 1) % (OSTREL_STAB_MAX_LOOKAHEAD + 1);
    --s->held_count;
    for (int i = 0; i < 2; ++i) {
        w.planner_offset[i] = o.offset[i];
        w.planner_offset_q16[i] = o.offset_q16[i];
    }
    const bool eis = (w.flags & OSTREL_STAB_GYRO_ROAD) != 0;
    for (int i = 0; i < 2; ++i) w.library_offset[i] = eis ? w.eis_offset[i] : w.dis_offset[i];
    const int32_t *off = s->cfg.path == OSTREL_STAB_PATH_PLANNER ? w.planner_offset : w.library_offset;
    w.offset[0] = off[0];
    w.offset[1] = off[1];
    // Centred position plus the offset, clamped into the frame (an offset
    // one pixel beyond an odd margin stays safe).
    w.crop_x = clamp32(int64_t(s->cfg.margin_x) + off[0], 0, 2 * int64_t(s->cfg.margin_x));
    w.crop_y = clamp32(int64_t(s->cfg.margin_y) + off[1], 0, 2 * int64_t(s->cfg.margin_y));
    if (s->cfg.path == OSTREL_STAB_PATH_PLANNER) {
        // The planner's path before its rounding, inside the same bounds.
        const int64_t m[2] = {int64_t(s->cfg.margin_x) * 65536, int64_t(s->cfg.margin_y) * 65536};
        for (int i = 0; i < 2; ++i) w.crop_q16[i] = clamp32(m[i] + w.planner_offset_q16[i], 0, 2 * m[i]);
    } else {
        w.crop_q16[0] = px_to_q16(w.crop_x);
        w.crop_q16[1] = px_to_q16(w.crop_y);
    }
    out[(*count)++] = w;
}

void plan(Session *s, Waiting *f, ostrel_stab_window_t *out, uint32_t *count) {
    ostrel_stab_window_t &w = f->w;
    int32_t q16[2];
    uint32_t flags;
    if (w.flags & OSTREL_STAB_GYRO_ROAD) {
        // The gyro's corrected prediction.
        q16[0] = w.corrected_q16[0];
        q16[1] = w.corrected_q16[1];
        flags = w.frame > 0 && (w.flags & OSTREL_STAB_GYRO_COVERED) ? OSTREL_PLANNER_MEASURED
                                                                    : OSTREL_PLANNER_UNMEASURED;
    } else if (s->image && s->motion && w.tiles_status == OSTREL_MOTION_MEASURED) {
        // The tiles' measurement.
        q16[0] = w.motion_q16[0];
        q16[1] = w.motion_q16[1];
        flags = OSTREL_PLANNER_MEASURED;
    } else if (s->image) {
        // The image's: the new measurement of what the DIS reported as 0
        // where there is one; otherwise a (0, 0) may still be a rejection.
        q16[0] = w.motion_q16[0];
        q16[1] = w.motion_q16[1];
        flags = w.frame == 0                              ? OSTREL_PLANNER_UNMEASURED
                : (w.flags & OSTREL_STAB_REMEASURED) != 0 ? OSTREL_PLANNER_MEASURED
                                                          : OSTREL_PLANNER_ZERO_MAY_BE_REJECTED;
    } else {
        q16[0] = q16[1] = 0;
        flags = OSTREL_PLANNER_UNMEASURED;
    }
    if (flags == OSTREL_PLANNER_UNMEASURED) w.flags |= OSTREL_STAB_UNMEASURED;
    const uint32_t slot = (s->held_head + s->held_count) % (OSTREL_STAB_MAX_LOOKAHEAD + 1);
    s->held[slot] = w;
    ++s->held_count;
    ostrel_planner_out_t o;
    ostrel_planner_push(&s->planner, q16, flags, &o);
    emit(s, o, out, count);
}

// The calibration's share of a frame: its motion while collecting, and the
// fit once enough frames are in and the samples reach past the last of them
// by the whole offset search (or have ended), so that the fit does not
// depend on how far the sensor thread had got when the last frame came.
void calibrate(Session *s, const Waiting *f, bool force) {
    collect_calibration_samples(s);
    if (f && !s->calib_frames_in) {
        const ostrel_stab_window_t &w = f->w;
        const double motion[2] = {w.motion_q16[0] / 65536.0, w.motion_q16[1] / 65536.0};
        ostrel_calib_add_frame(&s->calib, w.t_us, motion, f->image_measured ? 1 : 0);
        if (w.frame + 1 < s->cfg.calibrate_frames) return;
        s->calib_frames_in = true;
        s->calib_last_t_us = w.t_us;
    }
    if (!s->calib_frames_in && !force) return;
    if (!force &&
        !gyro_reached(s, s->calib_last_t_us + s->cfg.gyro_offset_us + OSTREL_CALIB_DEFAULT_SEARCH_US))
        return;
    s->calibrating = false;
    s->calib_status = ostrel_calib_solve(&s->calib, &s->calib_result);
    if (s->calib_status != OSTREL_PIPELINE_OK) return;
    // A confident fit: its axis map, offset and gain from this frame on.
    const ostrel_calib_result_t &r = s->calib_result;
    for (int i = 0; i < 2; ++i) {
        s->cfg.gyro_axis[i] = r.axis[i];
        s->cfg.gyro_sign[i] = r.sign[i];
        s->cfg.px_per_rad[i] = r.px_per_rad[i];
    }
    s->cfg.gyro_offset_us = llround(r.offset_us);
    set_gain(s, s->cfg.px_per_rad);
    s->eis_on = true;
}

// Frames whose gyro samples are in (or that waited the longest) go on.
void advance(Session *s, bool flush, ostrel_stab_window_t *out, uint32_t *count) {
    while (s->wait_count > 0) {
        Waiting *f = &s->wait[s->wait_head];
        if (f->needs_gyro) {
            const bool ready = gyro_reached(s, f->w.t_us + s->cfg.gyro_offset_us);
            if (!ready && !flush && s->wait_count <= OSTREL_STAB_MAX_GYRO_WAIT) return;
            if (!ready) f->w.flags |= OSTREL_STAB_GYRO_LATE;
            gyro_angles(s, f);
            if (f->w.flags & OSTREL_STAB_GYRO_ROAD) eis_step(s, &f->w);
        }
        s->wait_head = (s->wait_head + 1) % (OSTREL_STAB_MAX_GYRO_WAIT + 1);
        --s->wait_count;
        plan(s, f, out, count);
    }
}

}  // namespace

extern "C" {

int ostrel_stab_init(ostrel_stab_t **session, const ostrel_stab_config_t *config) {
    if (!session) return OSTREL_PIPELINE_E_NULL;
    *session = nullptr;
    if (!config) return OSTREL_PIPELINE_E_NULL;
    if (!config_valid(*config)) return OSTREL_PIPELINE_E_INVALID;
    int expected = 0;
    if (!__atomic_compare_exchange_n(&g_running, &expected, 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
        return OSTREL_PIPELINE_E_BUSY;
    Session *s = static_cast<Session *>(calloc(1, sizeof(Session)));
    if (!s) {
        store_release(&g_running, 0);
        return OSTREL_PIPELINE_E_NO_MEMORY;
    }
    s->cfg = *config;
    if (s->cfg.calibrate_frames > 0) {
        // Until the fit, the angles are reported on the gyro's own x and y.
        s->cfg.gyro_axis[0] = 0;
        s->cfg.gyro_axis[1] = 1;
        s->cfg.gyro_sign[0] = s->cfg.gyro_sign[1] = 1;
    }
    const ostrel_stab_config_t &c = s->cfg;
    const bool gyro = c.mode != OSTREL_STAB_MODE_IMAGE;
    s->image = c.mode != OSTREL_STAB_MODE_GYRO || c.calibrate_frames > 0;
    s->gyro = gyro;
    s->eis_wanted = c.mode == OSTREL_STAB_MODE_GYRO || c.mode == OSTREL_STAB_MODE_BOTH;
    s->eis_on = s->eis_wanted && c.calibrate_frames == 0;
    s->scale[0] = s->scale[1] = 1.0;
    int rc = OSTREL_PIPELINE_OK;
    if (s->image) rc = start_image_road(s);
    if (rc == OSTREL_PIPELINE_OK && gyro) rc = start_gyro_road(s);
    if (rc == OSTREL_PIPELINE_OK) rc = start_calibration(s);
    if (rc == OSTREL_PIPELINE_OK) {
        ostrel_planner_config_t pc;
        const double fp = c.frame_period_us;
        pc.frame_period_us = static_cast<uint32_t>(lround(fp));
        pc.margin_x = c.margin_x;
        pc.margin_y = c.margin_y;
        pc.lookahead = c.lookahead;
        rc = ostrel_planner_init(&s->planner, &pc);
    }
    if (rc != OSTREL_PIPELINE_OK) {
        if (gyro) g_next_base = s->base + 2 * kOffsetLead;
        release(s);
        store_release(&g_running, 0);
        return rc;
    }
    *session = s;
    return OSTREL_PIPELINE_OK;
}

void ostrel_stab_exit(ostrel_stab_t *s) {
    if (!s) return;
    if (s->gyro) {
        // The next session's service times start past every sample this one
        // poked.
        const int64_t span = load_acquire(&s->have_first) ? s->last_thinned_us - s->first_us : 0;
        g_next_base = s->base + static_cast<uint64_t>(span) + 2 * kOffsetLead;
    }
    release(s);
    store_release(&g_running, 0);
}

int ostrel_stab_push_gyro(ostrel_stab_t *s, int64_t t_us, const double rate[3]) {
    if (!s || !rate) return OSTREL_PIPELINE_E_NULL;
    bool ok = s->gyro && t_us > -kMaxTimeUs && t_us < kMaxTimeUs && (!s->have_raw || t_us > s->last_raw_us) &&
              isfinite(rate[0]) && isfinite(rate[1]) && isfinite(rate[2]);
    // The session's samples span less than the service's 32-bit times.
    if (ok && load_relaxed(&s->have_first) && t_us - s->first_us >= kMaxGyroSpanUs) ok = false;
    if (!ok) {
        store_relaxed(&s->samples_refused, s->samples_refused + 1);
        return OSTREL_PIPELINE_E_INVALID;
    }
    s->have_raw = true;
    s->last_raw_us = t_us;
    if (s->calib_ring) {
        const uint32_t head = s->calib_head;
        // A full ring (the camera thread far behind) loses the sample for
        // the calibration only.
        if (head - load_acquire(&s->calib_tail) < kCalibRing) {
            RawSample &r = s->calib_ring[head % kCalibRing];
            r.t_us = t_us;
            for (int i = 0; i < 3; ++i) r.rate[i] = rate[i];
            store_release(&s->calib_head, head + 1);
        }
    }
    if (s->acc_n == 0) s->acc_first_us = t_us;
    s->acc_dt += static_cast<double>(t_us - s->acc_first_us);
    for (int i = 0; i < 3; ++i) s->acc_rate[i] += rate[i];
    if (++s->acc_n == s->thin) flush_run(s);
    return OSTREL_PIPELINE_OK;
}

void ostrel_stab_gyro_end(ostrel_stab_t *s) {
    if (!s || load_acquire(&s->ended)) return;
    if (s->gyro) flush_run(s);
    store_release(&s->ended, 1);
}

int ostrel_stab_gyro_reached(const ostrel_stab_t *s, int64_t t_us) {
    if (!s) return 0;
    if (t_us > kMaxTimeUs || t_us < -kMaxTimeUs) return load_acquire(&s->ended);
    return gyro_reached(s, t_us + s->cfg.gyro_offset_us) ? 1 : 0;
}

int ostrel_stab_push_frame(ostrel_stab_t *s, const uint8_t *luma, ptrdiff_t stride, int64_t t_us,
                           ostrel_stab_window_t *windows, uint32_t capacity, uint32_t *count) {
    if (!s || !windows || !count) return OSTREL_PIPELINE_E_NULL;
    *count = 0;
    if (s->image && !luma) return OSTREL_PIPELINE_E_NULL;
    if (capacity < OSTREL_STAB_MAX_READY || t_us <= -kMaxTimeUs || t_us >= kMaxTimeUs ||
        (s->frames_in > 0 && t_us <= s->prev_t_us))
        return OSTREL_PIPELINE_E_INVALID;
    const uint32_t slot = (s->wait_head + s->wait_count) % (OSTREL_STAB_MAX_GYRO_WAIT + 1);
    Waiting *f = &s->wait[slot];
    memset(f, 0, sizeof *f);
    f->w.tiles_status = -1;
    f->w.frame = s->frames_in;
    f->w.t_us = t_us;
    // The first frame's interval reaches back by its own length.
    f->start_us = s->frames_in > 0           ? s->prev_t_us
                  : s->cfg.first_interval_us ? t_us - s->cfg.first_interval_us
                                             : t_us - llround(s->cfg.frame_period_us);
    s->prev_t_us = t_us;
    ++s->frames_in;
    if (s->image) {
        image_road(s, luma, stride, &f->w);
        f->image_measured =
            f->w.frame > 0 && (s->motion ? f->w.tiles_status == OSTREL_MOTION_MEASURED && s->tiles_both_axes
                                         : f->w.remeasured_px[0] != 0 || f->w.remeasured_px[1] != 0);
    }
    if (s->calibrating) calibrate(s, f, false);
    f->needs_gyro = s->gyro;
    if (s->eis_on) f->w.flags |= OSTREL_STAB_GYRO_ROAD;
    ++s->wait_count;
    advance(s, false, windows, count);
    return OSTREL_PIPELINE_OK;
}

int ostrel_stab_drain(ostrel_stab_t *s, ostrel_stab_window_t *windows, uint32_t capacity, uint32_t *count) {
    if (!s || !windows || !count) return OSTREL_PIPELINE_E_NULL;
    *count = 0;
    if (capacity < OSTREL_STAB_MAX_READY) return OSTREL_PIPELINE_E_INVALID;
    // A calibration still waiting for samples solves with what came.
    if (s->calibrating && s->calib_frames_in) calibrate(s, nullptr, true);
    advance(s, true, windows, count);
    while (*count < capacity) {
        ostrel_planner_out_t o;
        ostrel_planner_drain(&s->planner, &o);
        if (!o.ready) break;
        emit(s, o, windows, count);
    }
    return OSTREL_PIPELINE_OK;
}

int ostrel_stab_get_info(const ostrel_stab_t *s, ostrel_stab_info_t *info) {
    if (!s || !info) return OSTREL_PIPELINE_E_NULL;
    memset(info, 0, sizeof *info);
    if (s->image) info->layout = s->layout;
    info->gyro_thinning = s->gyro ? s->thin : 1;
    info->gyro_gap_us = s->gap_us;
    info->gyro_scale[0] = s->scale[0];
    info->gyro_scale[1] = s->scale[1];
    if (load_acquire(&s->have_first)) {
        info->gyro_first_us = load_relaxed(&s->first_us);
        info->gyro_newest_us = load_acquire(&s->newest_us);
    }
    info->gyro_gaps = load_acquire(&s->gaps_written);
    info->samples_refused = load_relaxed(&s->samples_refused);
    info->calibration_status = s->calib_status;
    if (s->calib_status >= 0)
        info->calibration = s->calib_result;
    else
        info->calibration_status = -1;
    return OSTREL_PIPELINE_OK;
}

int ostrel_stab_get_gap(const ostrel_stab_t *s, uint32_t index, ostrel_stab_gap_t *gap) {
    if (!s || !gap) return OSTREL_PIPELINE_E_NULL;
    const uint32_t written = load_acquire(&s->gaps_written);
    if (index >= written || written - index > kGapRing) return OSTREL_PIPELINE_E_INVALID;
    const Gap &g = s->gaps[index % kGapRing];
    gap->from_us = load_relaxed(&g.from_us);
    gap->to_us = load_relaxed(&g.to_us);
    return OSTREL_PIPELINE_OK;
}

}  // extern "C"
