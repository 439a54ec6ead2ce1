/*
 * device_loop.c - a complete device loop through the stabiliser session, in C99.
 *
 * Two threads, as on a phone: a sensor thread that hands every gyro sample to
 * the session as it arrives, and a frame thread that hands over every frame's
 * luma plane and crops each window that comes back. The camera is simulated:
 * a textured scene seen through a camera that pans slowly and shakes, so the
 * true displacement of every frame is known, and a gyroscope that measures
 * the same rotation (with noise and a bias) on a clock of its own.
 *
 * Two runs of 300 frames at 640x360, 30 fps, margins of 10 % a side:
 * 1. image mode: the image road alone (projections, DIS, re-measure, planner);
 * 2. gyro mode with the image beside it (OSTREL_STAB_MODE_BOTH), calibrating
 *    the gyro from the first 150 frames: axis map, clock offset and gain are
 *    found from the footage, and the gyro road crops from then on.
 * Each run checks what a camera team looks at first: every status is OK,
 * every window lies inside the frame, the cropped picture is the scene where
 * the window says, and the picture in the window shakes less than the input
 * (and, in the second run, that the calibration found the simulated device).
 *
 * Build: cc -std=c99 device_loop.c $(pkg-config --cflags --libs ostrel_pipeline)
 * (glibc and bionic have the POSIX threads in libc; elsewhere add -pthread).
 */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ostrel_pipeline.h>

#define W 640
#define H 360
#define MARGIN_X 64
#define MARGIN_Y 36
#define OUT_W (W - 2 * MARGIN_X)
#define OUT_H (H - 2 * MARGIN_Y)
#define FRAMES 300
#define FRAME_US 33333
#define GYRO_US 5000 /* 200 Hz */
#define CALIBRATE_FRAMES 150
#define LOOKAHEAD 0 /* causal, as in a camera */
/* Frames the caller keeps until their window comes out. */
#define HELD (LOOKAHEAD + OSTREL_STAB_MAX_GYRO_WAIT + 1)

/* ---- The simulated device ---------------------------------------------- */

#define PI 3.14159265358979
#define FOCAL_PX 554.256 /* pixels per radian: 60 degrees across 640 pixels */
#define GYRO_CLOCK_AHEAD_US 20000 /* sensor clock = frame clock + 20 ms */
#define FIRST_FRAME_US 1000000 /* the frame clock's time of frame 0 */
#define SCENE_PAD 40 /* the scene reaches this far beyond the frame */
#define SCENE_W (W + 2 * SCENE_PAD)
#define SCENE_H (H + 2 * SCENE_PAD)

static uint8_t scene[SCENE_H][SCENE_W];

/* Where the picture sits at time t (seconds, frame clock), pixels: a slow pan
 * and a hand-held shake of a few pixels. */
static double picture_x(double t) {
    return 18.0 * sin(2 * PI * 0.15 * t) + 2.5 * sin(2 * PI * 2.1 * t + 0.3) +
           1.5 * sin(2 * PI * 3.7 * t + 1.1);
}
static double picture_y(double t) {
    return 8.0 * sin(2 * PI * 0.11 * t + 0.5) + 2.0 * sin(2 * PI * 2.7 * t + 0.7) +
           1.2 * sin(2 * PI * 4.3 * t + 2.0);
}
/* Their rates, pixels per second. */
static double picture_vx(double t) {
    return 2 * PI *
           (18.0 * 0.15 * cos(2 * PI * 0.15 * t) + 2.5 * 2.1 * cos(2 * PI * 2.1 * t + 0.3) +
            1.5 * 3.7 * cos(2 * PI * 3.7 * t + 1.1));
}
static double picture_vy(double t) {
    return 2 * PI *
           (8.0 * 0.11 * cos(2 * PI * 0.11 * t + 0.5) + 2.0 * 2.7 * cos(2 * PI * 2.7 * t + 0.7) +
            1.2 * 4.3 * cos(2 * PI * 4.3 * t + 2.0));
}

/* The device: turning about the gyro's y axis moves the picture left
 * (x = -focal * angle y), about its x axis down (y = focal * angle x). In the
 * session's terms the axis map is "y, -x": the picture's horizontal motion
 * comes from gyro y, its vertical motion from gyro x negated. */
static void gyro_rates(double t, double rate[3]) {
    rate[0] = picture_vy(t) / FOCAL_PX;
    rate[1] = -picture_vx(t) / FOCAL_PX;
    rate[2] = 0.0;
}

/* A deterministic noise source (the same on every target). */
static uint32_t noise_state = 2463534242u;
static double noise(void) {
    noise_state ^= noise_state << 13;
    noise_state ^= noise_state >> 17;
    noise_state ^= noise_state << 5;
    return (double)(noise_state >> 8) / 16777216.0 - 0.5;
}

/* A scene with detail at two scales: bilinear value noise on 8- and
 * 32-pixel grids. */
static void make_scene(void) {
    static uint8_t fine[SCENE_H / 8 + 2][SCENE_W / 8 + 2], coarse[SCENE_H / 32 + 2][SCENE_W / 32 + 2];
    for (int y = 0; y < SCENE_H / 8 + 2; ++y)
        for (int x = 0; x < SCENE_W / 8 + 2; ++x) fine[y][x] = (uint8_t)((noise() + 0.5) * 255.0);
    for (int y = 0; y < SCENE_H / 32 + 2; ++y)
        for (int x = 0; x < SCENE_W / 32 + 2; ++x) coarse[y][x] = (uint8_t)((noise() + 0.5) * 255.0);
    for (int y = 0; y < SCENE_H; ++y)
        for (int x = 0; x < SCENE_W; ++x) {
            const double fx = (x % 8) / 8.0, fy = (y % 8) / 8.0;
            const double cx = (x % 32) / 32.0, cy = (y % 32) / 32.0;
            const int i = x / 8, j = y / 8, k = x / 32, l = y / 32;
            const double f = (1 - fy) * ((1 - fx) * fine[j][i] + fx * fine[j][i + 1]) +
                             fy * ((1 - fx) * fine[j + 1][i] + fx * fine[j + 1][i + 1]);
            const double c = (1 - cy) * ((1 - cx) * coarse[l][k] + cx * coarse[l][k + 1]) +
                             cy * ((1 - cx) * coarse[l + 1][k] + cx * coarse[l + 1][k + 1]);
            scene[y][x] = (uint8_t)(0.4 * f + 0.6 * c);
        }
}

/* Frame k: the scene shifted by the picture's position, to 1/256 pixel
 * (bilinear, in integers: the same picture on every target). */
static void render(int k, uint8_t *luma, double *px, double *py) {
    const double t = (double)k * FRAME_US / 1e6;
    *px = picture_x(t);
    *py = picture_y(t);
    const long sx = lround((SCENE_PAD - *px) * 256.0), sy = lround((SCENE_PAD - *py) * 256.0);
    const int x0 = (int)(sx >> 8), y0 = (int)(sy >> 8);
    const uint32_t fx = (uint32_t)(sx & 255), fy = (uint32_t)(sy & 255);
    const uint32_t w00 = (256 - fx) * (256 - fy), w01 = fx * (256 - fy), w10 = (256 - fx) * fy, w11 = fx * fy;
    for (int y = 0; y < H; ++y) {
        const uint8_t *a = &scene[y0 + y][x0], *b = &scene[y0 + y + 1][x0];
        for (int x = 0; x < W; ++x)
            luma[y * W + x] =
                (uint8_t)((w00 * a[x] + w01 * a[x + 1] + w10 * b[x] + w11 * b[x + 1] + 32768u) >> 16);
    }
}

/* ---- The two threads ----------------------------------------------------- */

/* The simulated sensor delivers in batches, like a phone's sensor FIFO: a
 * sample reaches the session 40 ms after its time, so each frame waits in the
 * session for the sample past its end and comes out a frame or two later.
 * Both threads run in step with the camera's time, as real ones run in step
 * with real time. */
#define SENSOR_LATENCY_US 40000

/* What the threads share besides the session. */
struct device {
    ostrel_stab_t *session;
    int use_gyro;
    pthread_mutex_t lock;
    pthread_cond_t moved;
    int64_t camera_us; /* frame clock: the newest frame's time */
    int camera_done;
    int64_t sensor_next_us; /* gyro clock: the next sample the sensor will deliver */
    int sensor_done;
    int sensor_failed; /* written by the sensor thread, read once it has ended */
    int failed; /* the frame thread's */
    /* Results of the frame thread. */
    double true_x[FRAMES], true_y[FRAMES];
    int crop_x[FRAMES], crop_y[FRAMES];
    uint32_t flags[FRAMES];
    int windows;
};

static int64_t frame_time(int k) { return FIRST_FRAME_US + (int64_t)k * FRAME_US; }

/* The newest sample time (gyro clock) delivered by the time the camera has
 * reached camera_us (frame clock). */
static int64_t delivered_until(int64_t camera_us) {
    return camera_us + GYRO_CLOCK_AHEAD_US - SENSOR_LATENCY_US;
}

/* Sensor thread: one sample every 5 ms on the gyro clock, each handed to the
 * session as soon as it is delivered; after the last frame, the samples
 * still to come, then the end of the stream. */
static void *sensor_thread(void *arg) {
    struct device *d = arg;
    const double bias_x = 0.004; /* rad/s: the gyro's own bias on x */
    const int64_t last_us = frame_time(FRAMES - 1) + GYRO_CLOCK_AHEAD_US + SENSOR_LATENCY_US;
    for (int64_t t_gyro = FIRST_FRAME_US + GYRO_CLOCK_AHEAD_US - 100000; t_gyro <= last_us;
         t_gyro += GYRO_US) {
        pthread_mutex_lock(&d->lock);
        d->sensor_next_us = t_gyro;
        pthread_cond_broadcast(&d->moved);
        while (!d->camera_done && t_gyro > delivered_until(d->camera_us))
            pthread_cond_wait(&d->moved, &d->lock);
        pthread_mutex_unlock(&d->lock);
        double rate[3];
        gyro_rates((double)(t_gyro - GYRO_CLOCK_AHEAD_US - FIRST_FRAME_US) / 1e6, rate);
        rate[0] += bias_x + 0.002 * noise();
        rate[1] += 0.002 * noise();
        rate[2] += 0.002 * noise();
        if (ostrel_stab_push_gyro(d->session, t_gyro, rate) != OSTREL_PIPELINE_OK) d->sensor_failed = 1;
    }
    ostrel_stab_gyro_end(d->session); /* frames stop waiting for samples */
    pthread_mutex_lock(&d->lock);
    d->sensor_done = 1;
    pthread_cond_broadcast(&d->moved);
    pthread_mutex_unlock(&d->lock);
    return NULL;
}

/* The frames whose windows are not out yet, and which frame each slot holds. */
static uint8_t held[HELD][H * W];
static uint32_t held_frame[HELD];

/* One window out: crop the frame it belongs to. */
static void take_window(struct device *d, const ostrel_stab_window_t *w, uint8_t *out) {
    const uint8_t *frame = held[w->frame % HELD];
    if (w->frame >= FRAMES || held_frame[w->frame % HELD] != w->frame || w->crop_x < 0 || w->crop_y < 0 ||
        w->crop_x + OUT_W > W || w->crop_y + OUT_H > H) {
        d->failed = 1;
        return;
    }
    for (int y = 0; y < OUT_H; ++y) memcpy(out + y * OUT_W, frame + (w->crop_y + y) * W + w->crop_x, OUT_W);
    d->crop_x[w->frame] = w->crop_x;
    d->crop_y[w->frame] = w->crop_y;
    d->flags[w->frame] = w->flags;
    ++d->windows;
}

/* Frame thread: every frame into the session, every window that comes back
 * cropped (here into one output picture, where a pipeline would encode it
 * or show it). */
static void *frame_thread(void *arg) {
    struct device *d = arg;
    static uint8_t out[OUT_H * OUT_W];
    ostrel_stab_window_t win[OSTREL_STAB_MAX_READY];
    uint32_t n = 0;
    for (int k = 0; k < FRAMES && !d->failed; ++k) {
        render(k, held[k % HELD], &d->true_x[k], &d->true_y[k]);
        held_frame[k % HELD] = (uint32_t)k;
        /* The camera reaches frame k's time; the sensor delivers what it
         * has by then before the frame goes in. */
        pthread_mutex_lock(&d->lock);
        d->camera_us = frame_time(k);
        pthread_cond_broadcast(&d->moved);
        while (d->use_gyro && !d->sensor_done && d->sensor_next_us <= delivered_until(d->camera_us))
            pthread_cond_wait(&d->moved, &d->lock);
        pthread_mutex_unlock(&d->lock);
        if (ostrel_stab_push_frame(d->session, held[k % HELD], W, frame_time(k), win, OSTREL_STAB_MAX_READY,
                                   &n) != OSTREL_PIPELINE_OK) {
            d->failed = 1;
            break;
        }
        for (uint32_t i = 0; i < n; ++i) take_window(d, &win[i], out);
    }
    /* End of the stream: the camera stops, the sensor delivers what it
     * still holds and stops too; then the frames still waiting for the gyro
     * and the planner's look-ahead come out. */
    pthread_mutex_lock(&d->lock);
    d->camera_done = 1;
    pthread_cond_broadcast(&d->moved);
    while (d->use_gyro && !d->sensor_done) pthread_cond_wait(&d->moved, &d->lock);
    pthread_mutex_unlock(&d->lock);
    do {
        if (ostrel_stab_drain(d->session, win, OSTREL_STAB_MAX_READY, &n) != OSTREL_PIPELINE_OK) {
            d->failed = 1;
            break;
        }
        for (uint32_t i = 0; i < n; ++i) take_window(d, &win[i], out);
    } while (n > 0);
    return NULL;
}

/* ---- One run ------------------------------------------------------------- */

/* RMS frame-to-frame motion of the picture, from frame `from` on: in the
 * input (the true positions) or in the window (true position less the
 * window's corner). */
static double shake(const double *pos, const int *crop, int from) {
    double s = 0.0;
    for (int k = from + 1; k < FRAMES; ++k) {
        const double m = (pos[k] - (crop ? crop[k] : 0)) - (pos[k - 1] - (crop ? crop[k - 1] : 0));
        s += m * m;
    }
    return sqrt(s / (FRAMES - 1 - from));
}

static int fail(const char *what, int status) {
    if (status != OSTREL_PIPELINE_OK)
        fprintf(stderr, "device_loop: %s: %s\n", what, ostrel_pipeline_status_text(status));
    else
        fprintf(stderr, "device_loop: %s\n", what);
    return 1;
}

static int run(const char *name, int32_t mode) {
    static struct device d;
    memset(&d, 0, sizeof d);
    pthread_mutex_init(&d.lock, NULL);
    pthread_cond_init(&d.moved, NULL);
    d.use_gyro = mode != OSTREL_STAB_MODE_IMAGE;

    ostrel_stab_config_t cfg;
    memset(&cfg, 0, sizeof cfg); /* zero: every default */
    cfg.width = W;
    cfg.height = H;
    cfg.margin_x = MARGIN_X;
    cfg.margin_y = MARGIN_Y;
    cfg.frame_period_us = FRAME_US;
    cfg.mode = mode;
    cfg.path = OSTREL_STAB_PATH_PLANNER;
    cfg.lookahead = LOOKAHEAD;
    if (d.use_gyro) {
        cfg.gyro_period_us = GYRO_US;
        /* Unknown until the calibration: any valid map, no offset, the
         * EIS's own gain. The fit replaces all three. */
        cfg.gyro_axis[0] = 0;
        cfg.gyro_axis[1] = 1;
        cfg.gyro_sign[0] = 1;
        cfg.gyro_sign[1] = 1;
        cfg.calibrate_frames = CALIBRATE_FRAMES;
    }
    int rc = ostrel_stab_init(&d.session, &cfg);
    if (rc != OSTREL_PIPELINE_OK) return fail("ostrel_stab_init failed", rc);

    pthread_t sensor, frames;
    if (d.use_gyro && pthread_create(&sensor, NULL, sensor_thread, &d) != 0)
        return fail("no sensor thread", OSTREL_PIPELINE_OK);
    if (pthread_create(&frames, NULL, frame_thread, &d) != 0)
        return fail("no frame thread", OSTREL_PIPELINE_OK);
    pthread_join(frames, NULL);
    if (d.use_gyro) pthread_join(sensor, NULL);

    ostrel_stab_info_t info;
    ostrel_stab_get_info(d.session, &info);
    ostrel_stab_exit(d.session);
    pthread_cond_destroy(&d.moved);
    pthread_mutex_destroy(&d.lock);
    if (d.failed || d.sensor_failed || d.windows != FRAMES)
        return fail("a call failed or a window was wrong", OSTREL_PIPELINE_OK);

    int rejected = 0, gyro_road = 0, late = 0;
    for (int k = 0; k < FRAMES; ++k) {
        rejected += (d.flags[k] & OSTREL_STAB_REJECTED) != 0;
        gyro_road += (d.flags[k] & OSTREL_STAB_GYRO_ROAD) != 0;
        late += (d.flags[k] & OSTREL_STAB_GYRO_LATE) != 0;
    }
    /* Graded where the session crops from its final road: in the second run
     * from the frame that solved the fit, once the samples reached half a
     * second (the offset search) past the last calibration frame. */
    int from = 0;
    if (d.use_gyro)
        for (from = CALIBRATE_FRAMES; from < FRAMES && !(d.flags[from] & OSTREL_STAB_GYRO_ROAD); ++from) {}
    const double in_x = shake(d.true_x, NULL, from), in_y = shake(d.true_y, NULL, from);
    const double out_x = shake(d.true_x, d.crop_x, from), out_y = shake(d.true_y, d.crop_y, from);
    printf("%s: layout %ux%u (bin %d), %d frames re-measured, %d on the gyro road, %d late\n", name,
           info.layout.cols, info.layout.rows, info.layout.bin, rejected, gyro_road, late);
    printf("%s: shake from frame %d, x / y: %.2f / %.2f px a frame in, %.2f / %.2f in the window\n", name,
           from, in_x, in_y, out_x, out_y);
    if (d.use_gyro) {
        const ostrel_calib_result_t *c = &info.calibration;
        const char axis[3] = {'x', 'y', 'z'};
        printf("%s: calibration %s: axes %s%c,%s%c, clock offset %.1f ms, field of view %.1f degrees\n", name,
               ostrel_pipeline_status_text(info.calibration_status), c->sign[0] < 0 ? "-" : "",
               axis[c->axis[0]], c->sign[1] < 0 ? "-" : "", axis[c->axis[1]], c->offset_us / 1000.0,
               c->hfov_deg);
        if (info.calibration_status != OSTREL_PIPELINE_OK || c->axis[0] != 1 || c->sign[0] != 1 ||
            c->axis[1] != 0 || c->sign[1] != -1 || fabs(c->offset_us - GYRO_CLOCK_AHEAD_US) > 2000.0 ||
            fabs(c->hfov_deg - 60.0) > 3.0)
            return fail("the calibration did not find the device", info.calibration_status);
        if (from > CALIBRATE_FRAMES + 20 || late != 0)
            return fail("the gyro road did not take over after the fit", OSTREL_PIPELINE_OK);
        for (int k = from; k < FRAMES; ++k)
            if (!(d.flags[k] & OSTREL_STAB_GYRO_ROAD))
                return fail("the gyro road did not keep the crop after the fit", OSTREL_PIPELINE_OK);
    }
    if (!(out_x < 0.5 * in_x && out_y < 0.5 * in_y))
        return fail("the window did not steady", OSTREL_PIPELINE_OK);
    return 0;
}

int main(void) {
    make_scene();
    if (run("image", OSTREL_STAB_MODE_IMAGE) != 0) return 1;
    if (run("gyro", OSTREL_STAB_MODE_BOTH) != 0) return 1;
    return 0;
}
