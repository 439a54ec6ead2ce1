/*
 * minimal.c - the smallest complete use of libostrel_image_stab, in C.
 *
 * 1. The image stabiliser (DIS) on frames of a synthetic camera that shakes
 *    by whole pixels: projections computed by hand, one call per frame.
 * 2. The gyro stabiliser (EIS) on a synthetic gyroscope stream: samples go
 *    through the gyro service, each frame's run is integrated into angles,
 *    and the angles drive eis_stabilize_frame.
 *
 * Both parts check what a camera team would look at first: every status is
 * 0, every offset lies within its margins, and the picture inside the output
 * window shakes less than the input. Build: cc minimal.c -lostrel_image_stab -lm
 */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <ostrel/ostrel_image_stab.h>

#define FRAMES 90

static int fail(const char *what) {
    fprintf(stderr, "minimal: %s\n", what);
    return 1;
}

/* Frame-to-frame RMS of a path (pixels). */
static double shake(const double *path, int n) {
    double s = 0.0;
    for (int i = 1; i < n; ++i) s += (path[i] - path[i - 1]) * (path[i] - path[i - 1]);
    return sqrt(s / (n - 1));
}

/* ---- 1. DIS ------------------------------------------------------------ */

enum { W = 320, H = 240, DIS_MARGIN = 16 };

/* A fixed scene of 8 x 8 blocks of pseudo-random grey. */
static uint8_t scene(int x, int y) {
    uint32_t h = (uint32_t)(x >> 3) * 73856093u ^ (uint32_t)(y >> 3) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    return (uint8_t)(h >> 24);
}

/* Row sums from entry 0, column sums from entry DIS_COL_OFFSET (1024). */
static void project(const uint8_t *luma, int stride, int32_t *buf) {
    for (int y = 0; y < H; ++y) {
        int32_t s = 0;
        for (int x = 0; x < W; ++x) s += luma[y * stride + x];
        buf[y] = s;
    }
    for (int x = 0; x < W; ++x) {
        int32_t s = 0;
        for (int y = 0; y < H; ++y) s += luma[y * stride + x];
        buf[DIS_COL_OFFSET + x] = s;
    }
}

static int run_dis(void) {
    static dis_context_t ctx; /* about 19 KB: static, and so cleared */
    static uint8_t frame[H][W];
    dis_config_t cfg = {W, H, DIS_MARGIN, DIS_MARGIN, DIS_MARGIN, DIS_MARGIN, 16, H, W};
    double in_x[FRAMES], out_x[FRAMES];
    uint32_t seed = 12345u;

    ctx.enable_x = 1;
    ctx.enable_y = 1;
    if (dis_init(&cfg, &ctx) != DIS_OK) return fail("dis_init refused the configuration");

    for (int k = 0; k < FRAMES; ++k) {
        /* The camera shakes: the picture moves by (px, py) whole pixels. */
        seed = seed * 1103515245u + 12345u;
        int px = (int)(seed >> 16) % 11 - 5;
        int py = (int)(seed >> 8) % 7 - 3;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) frame[y][x] = scene(x - px + 64, y - py + 64);

        /* Projections into the buffer that the context designates now. */
        project(&frame[0][0], W, ctx.proj->cur);
        int32_t offset[2];
        if (dis_stabilize_frame_with_1d_proj(&ctx, offset) != DIS_OK) return fail("DIS frame failed");
        if (abs(offset[0]) > DIS_MARGIN || abs(offset[1]) > DIS_MARGIN)
            return fail("DIS offset beyond the margins");

        /* The output window's top-left corner is (margin + offset): it moves
         * with the picture, so the picture sits at (p - offset) inside it. */
        in_x[k] = px;
        out_x[k] = px - offset[0];
    }
    dis_exit(&ctx);
    printf("DIS: horizontal shake %.2f px/frame in, %.2f px/frame in the window\n", shake(in_x, FRAMES),
           shake(out_x, FRAMES));
    return shake(out_x, FRAMES) < 0.7 * shake(in_x, FRAMES) ? 0 : fail("DIS did not steady");
}

/* ---- 2. EIS through the gyro service ----------------------------------- */

#define GYRO_HZ 200
#define FPS 30
#define T0_US 5000000ull /* the sensor clock's time of the first sample */

/* The synthetic device turns about its gyro y axis, a 3 Hz shake of 0.4
 * degree; in this device a positive y angle moves the picture toward -x
 * (left) by focal * angle pixels. */
static double angle_y(double t) { return 0.007 * sin(2.0 * 3.14159265358979 * 3.0 * t); }
static double rate_y(double t) {
    return 0.007 * 2.0 * 3.14159265358979 * 3.0 * cos(2.0 * 3.14159265358979 * 3.0 * t);
}

static int run_eis(void) {
    eis_config_t cfg = {32, 18, 640, 360}; /* margins x, y; output width, height */
    eis_context_t eis;
    gyro_sample_t run[GYROBUF_MAX_FETCH];
    gyro_data_t data = {0, run};
    double in_x[FRAMES], out_x[FRAMES];
    uint64_t next_sample = 0;

    if (eis_init(&cfg, &eis) != EIS_OK) return fail("eis_init failed");
    /* Pixels per radian of the calibrated model, to render the truth. */
    const double focal = eis.gain_x / 65536.0 / sin(3.14159265358979 / 180.0);

    sns_eis2_init();
    set_sns_apps_offset(T0_US); /* relative time 0 = the first sample */

    for (int k = 0; k < FRAMES; ++k) {
        /* Mid-exposure times of the previous and of this frame. */
        uint64_t t_prev = T0_US + 100000u + (uint64_t)(k - 1) * 1000000u / FPS;
        uint64_t t_now = T0_US + 100000u + (uint64_t)k * 1000000u / FPS;

        /* Sensor side (its own thread in a pipeline): every sample up to the
         * first one after the frame, rates in Q16 rad/s. */
        for (;;) {
            uint64_t ts = T0_US + next_sample * 1000000u / GYRO_HZ;
            double t = (double)(ts - T0_US) / 1e6;
            poke_gyro_sample(ts, 0, (int32_t)lround(rate_y(t) * 65536.0), 0);
            ++next_sample;
            if (ts > t_now) break;
        }

        /* Frame side: the rotation since the previous frame. */
        gyro_interval_t interval = {t_prev, t_now};
        gyro_vec3_t angles;
        get_gyro_samples(&interval, &data);
        if (data.count < 2) return fail("no gyro samples around the frame");
        if (get_integrated_gyro_data(&data, &interval, &angles) != GYRO_MOTION_OK)
            return fail("integration failed");

        /* Axis map of this device: word 0 = +y, word 1 = x. The image motion,
         * here rendered from the truth, comes from the image in a pipeline
         * (for instance the DIS's measured motion in output pixels), signed
         * like gain * angle: the picture's displacement negated. */
        double dt0 = (double)(t_prev - T0_US) / 1e6, dt1 = (double)(t_now - T0_US) / 1e6;
        int32_t gyro_angle[2] = {angles.y, angles.x};
        int32_t image_motion[2] = {(int32_t)lround(focal * (angle_y(dt1) - angle_y(dt0))), 0};
        int32_t offset[2], valid;
        if (eis_stabilize_frame(&eis, gyro_angle, image_motion, offset, &valid) != EIS_OK || !valid)
            return fail("EIS frame failed");
        if (abs(offset[0]) > cfg.margin_x + 1 || abs(offset[1]) > cfg.margin_y + 1)
            return fail("EIS offset beyond the margins");

        /* The picture sits at -focal * angle; the window follows it. */
        in_x[k] = -focal * angle_y(dt1);
        out_x[k] = in_x[k] - offset[0];
    }
    eis_exit(&eis);
    printf("EIS: horizontal shake %.2f px/frame in, %.2f px/frame in the window\n", shake(in_x, FRAMES),
           shake(out_x, FRAMES));
    return shake(out_x, FRAMES) < 0.7 * shake(in_x, FRAMES) ? 0 : fail("EIS did not steady");
}

int main(void) {
    if (run_dis() != 0) return 1;
    if (run_eis() != 0) return 1;
    return 0;
}
