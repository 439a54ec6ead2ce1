// "Nothing is allocated per frame or per sample", asserted: every per-frame
// and per-sample call of the library and of the caller library runs between
// heap counters that must not move. Two counters watch: the library's own
// heap hooks (every heap_alloc of the test archive) and an interposer over
// the C heap of this process (malloc, calloc, realloc, the aligned forms),
// which also sees an allocation that bypassed the platform layer or came
// from the caller library.
//
// A new per-frame function joins with one row of kCases: its set-up (may
// allocate), the inputs of frame k (may allocate; not watched) and the
// watched call itself.
#include <gtest/gtest.h>
#include <math.h>
#include <stddef.h>
#include <string.h>

#include <vector>

#include <ostrel/ostrel_image_stab.h>
#include <ostrel_pipeline.h>

#include "platform.h"

// The sanitizers bring heaps of their own; under them only the library's
// counters watch.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_HEAP_INTERPOSER 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define OSTREL_HEAP_INTERPOSER 0
#endif
#endif
#ifndef OSTREL_HEAP_INTERPOSER
#define OSTREL_HEAP_INTERPOSER 1
#endif

namespace {
bool g_watching = false;
long g_c_heap_calls = 0;
}  // namespace

#if OSTREL_HEAP_INTERPOSER
// glibc's own entry points, which its malloc family forwards to as well.
extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);

static void note_call() {
    if (g_watching) ++g_c_heap_calls;
}
void *malloc(size_t n) {
    note_call();
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    note_call();
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    note_call();
    return __libc_realloc(p, n);
}
void *memalign(size_t align, size_t n) {
    note_call();
    return __libc_memalign(align, n);
}
void *aligned_alloc(size_t align, size_t n) {
    note_call();
    return __libc_memalign(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
    note_call();
    void *p = __libc_memalign(align, n);
    if (p == nullptr) return 12;  // ENOMEM
    *out = p;
    return 0;
}
void free(void *p) {
    if (p != nullptr) note_call();
    __libc_free(p);
}
}  // extern "C"
#endif

namespace {

#if !defined(OSTREL_FAULT_INJECTION)
long lib_heap_calls() { return 0; }
long lib_heap_outstanding() { return 0; }
void lib_heap_reset() {}
#else
long lib_heap_calls() { return ostrel::test_heap_alloc_calls(); }
long lib_heap_outstanding() { return ostrel::test_heap_outstanding(); }
void lib_heap_reset() { ostrel::test_fail_alloc_at(-1); }
#endif

// Everything the rows keep between calls: static, as a pipeline would.
struct State {
    dis_context_t dis;
    eis_context_t eis;
    gyro_sample_t run[GYROBUF_MAX_FETCH];
    gyro_data_t data;
    gyro_interval_t interval;
    int32_t angle[2], motion[2], offset[2], valid;
    uint64_t t_us;
    // The caller library's records.
    ostrel_proj_layout_t layout;
    std::vector<uint8_t> scratch, luma;
    int32_t proj[DIS_PROJ_BUF_LEN];
    ostrel_planner_t planner;
    ostrel_planner_out_t planned;
    ostrel_calib_t calib;
    std::vector<unsigned char> motion_block;
    ostrel_motion_t *image_motion;
    ostrel_motion_result_t motion_result;
    ostrel_stab_t *session;
    ostrel_stab_window_t windows[OSTREL_STAB_MAX_READY];
    uint32_t ready;
    int64_t gyro_t_us;
};
State g_state;

struct Case {
    const char *name;
    void (*setup)(State &);
    void (*inputs)(State &, int k);  // not watched
    int (*call)(State &, int k);  // watched; returns the status (0 expected)
    void (*teardown)(State &);
};

void no_teardown(State &) {}
void no_inputs(State &, int) {}

// A gyro stream at 200 Hz with a 3 Hz swing, poked ahead of the frames.
int32_t rate_at(uint64_t t_us) {
    return static_cast<int32_t>(lround(0.13 * cos(6.2831853 * 3.0 * double(t_us) / 1e6) * 65536));
}
void gyro_setup(State &s) {
    // The service keeps the last accepted timestamp across a restart: each
    // row's stream starts after the previous row's.
    sns_eis2_init();
    s.t_us += 1000000;
    set_sns_apps_offset(s.t_us - 1);
    for (int i = 0; i < 40; ++i, s.t_us += 5000) poke_gyro_sample(s.t_us, 1, rate_at(s.t_us), -1);
    s.data.count = 0;
    s.data.samples = s.run;
}
// The run of the frame ending 40 ms before the newest sample.
void frame_interval(State &s, int) {
    s.interval.end = s.t_us - 40000;
    s.interval.start = s.interval.end - 33333;
}
int fetch(State &s) {
    get_gyro_samples(&s.interval, &s.data);
    return s.data.count >= 2 ? 0 : -100;
}
// A stream and one frame's run, fetched: the input of the motion functions.
void gyro_run_setup(State &s) {
    gyro_setup(s);
    frame_interval(s, 0);
    ASSERT_EQ(fetch(s), 0);
}

const Case kCases[] = {
    {"dis_stabilize_frame_with_1d_proj",
     [](State &s) {
         memset(&s.dis, 0, sizeof s.dis);
         s.dis.enable_x = 1;
         s.dis.enable_y = 1;
         const dis_config_t cfg = {704, 396, 32, 18, 32, 18, 16, 396, 704};
         ASSERT_EQ(dis_init(&cfg, &s.dis), 0);
     },
     [](State &s, int k) {
         int32_t *p = s.dis.proj->cur;
         for (int i = 0; i < 396; ++i) p[i] = (i * 7919 + k * 31) % 4099;
         for (int j = 0; j < 704; ++j) p[DIS_COL_OFFSET + j] = ((j + k % 5) * 104729) % 8191;
     },
     [](State &s, int) { return static_cast<int>(dis_stabilize_frame_with_1d_proj(&s.dis, s.offset)); },
     [](State &s) { dis_exit(&s.dis); }},
    {"eis_stabilize_frame",
     [](State &s) {
         const eis_config_t cfg = {32, 18, 640, 360};
         ASSERT_EQ(eis_init(&cfg, &s.eis), 0);
     },
     [](State &s, int k) {
         s.angle[0] = (k * 37) % 2000 - 1000;
         s.angle[1] = (k * 53) % 1200 - 600;
         s.motion[0] = k % 7 - 3;
         s.motion[1] = k % 5 - 2;
     },
     [](State &s, int) {
         return static_cast<int>(eis_stabilize_frame(&s.eis, s.angle, s.motion, s.offset, &s.valid));
     },
     [](State &s) { eis_exit(&s.eis); }},
    {"poke_gyro_sample", gyro_setup, no_inputs,
     [](State &s, int) {
         poke_gyro_sample(s.t_us, 2, rate_at(s.t_us), -2);
         s.t_us += 5000;
         return 0;
     },
     no_teardown},
    {"get_gyro_samples", gyro_setup, frame_interval, [](State &s, int) { return fetch(s); }, no_teardown},
    {"set_bias", gyro_setup, no_inputs,
     [](State &, int k) {
         const int32_t bias[2] = {k, -k};
         return static_cast<int>(set_bias(bias));
     },
     no_teardown},
    {"get_integrated_gyro_data", gyro_run_setup, no_inputs,
     [](State &s, int) {
         gyro_vec3_t a;
         return static_cast<int>(get_integrated_gyro_data(&s.data, &s.interval, &a));
     },
     no_teardown},
    {"get_quaternion_rotation",
     [](State &s) {
         gyro_run_setup(s);
         set_alpha(0.01);
     },
     no_inputs,
     [](State &s, int) {
         gyro_quaternion_t q;
         gyro_vec3_t pan;
         const int rc = get_quaternion_rotation(&s.data, &s.interval, &q);
         return rc != 0 ? rc : static_cast<int>(get_last_pan(0, &pan));
     },
     no_teardown},
    {"get_gyro_stdev", gyro_run_setup, no_inputs,
     [](State &s, int) {
         gyro_vec3_t sd;
         return static_cast<int>(get_gyro_stdev(&s.data, &sd));
     },
     no_teardown},
    // The caller library: every per-frame function of ostrel_pipeline gets
    // a row here.
    {"ostrel_pipeline_status_text", [](State &) {}, no_inputs,
     [](State &, int k) { return ostrel_pipeline_status_text(k % 6)[0] != '\0' ? 0 : -100; }, no_teardown},
    {"ostrel_proj_compute",
     [](State &s) {
         ASSERT_EQ(ostrel_proj_plan(640, 360, 0, &s.layout), OSTREL_PIPELINE_OK);
         s.scratch.assign(ostrel_proj_scratch_bytes(&s.layout), 0);
         s.luma.assign(640 * 360, 0);
     },
     [](State &s, int k) {
         for (size_t i = 0; i < s.luma.size(); i += 97) s.luma[i] = static_cast<uint8_t>(i + k);
     },
     [](State &s, int) {
         return ostrel_proj_compute(&s.layout, s.luma.data(), 640, s.scratch.data(), s.scratch.size(),
                                    s.proj);
     },
     no_teardown},
    {"ostrel_planner_push",
     [](State &s) {
         const ostrel_planner_config_t cfg = {33333, 64, 36, 8};
         ASSERT_EQ(ostrel_planner_init(&s.planner, &cfg), OSTREL_PIPELINE_OK);
     },
     [](State &s, int k) {
         s.motion[0] = (k % 9 - 4) * 65536;
         s.motion[1] = (k % 5 - 2) * 32768;
     },
     [](State &s, int k) {
         return ostrel_planner_push(&s.planner, s.motion, k % 7 == 0 ? OSTREL_PLANNER_UNMEASURED : 0,
                                    &s.planned);
     },
     no_teardown},
    {"ostrel_motion_push",
     [](State &s) {
         ostrel_motion_config_t cfg{};
         cfg.width = 640;
         cfg.height = 360;
         s.motion_block.assign(ostrel_motion_bytes(&cfg), 0);
         ASSERT_EQ(ostrel_motion_init(&s.image_motion, &cfg, s.motion_block.data(), s.motion_block.size()),
                   OSTREL_PIPELINE_OK);
         s.luma.assign(640 * 360, 0);
     },
     [](State &s, int k) {
         // Random blocks of 5 x 4 pixels moving by (3, 1) a frame: every tile
         // searches and matches, and the fit runs in full.
         for (int y = 0; y < 360; ++y)
             for (int x = 0; x < 640; ++x) {
                 uint32_t h = uint32_t((x + 3 * k) / 5) * 2654435761u + uint32_t((y + k) / 4) * 2246822519u;
                 h ^= h >> 13;
                 s.luma[size_t(y) * 640 + x] = static_cast<uint8_t>((h * 0x5BD1E995u) >> 24);
             }
     },
     [](State &s, int k) {
         const int rc = ostrel_motion_push(s.image_motion, s.luma.data(), 640, &s.motion_result);
         return rc != 0 || k == 0 || s.motion_result.status == OSTREL_MOTION_MEASURED ? rc : -100;
     },
     no_teardown},
    {"ostrel_calib_add_sample, ostrel_calib_add_frame",
     [](State &s) {
         const ostrel_calib_config_t cfg = {1000, 10000, 0, 1280};
         ASSERT_EQ(ostrel_calib_init(&s.calib, &cfg), OSTREL_PIPELINE_OK);
     },
     no_inputs,
     [](State &s, int k) {
         // Seven samples at 200 Hz, then the frame at 30 fps.
         for (int i = 0; i < 7; ++i) {
             const double rate[3] = {0.1 * i, -0.05 * k, 0.01};
             const int rc = ostrel_calib_add_sample(&s.calib, int64_t{k} * 35000 + i * 5000, rate);
             if (rc != OSTREL_PIPELINE_OK) return rc;
         }
         const double motion[2] = {0.5 * (k % 3), -0.25};
         return ostrel_calib_add_frame(&s.calib, int64_t{k} * 33333, motion, k % 4 != 0);
     },
     [](State &s) { ostrel_calib_exit(&s.calib); }},
    {"ostrel_stab_push_gyro, ostrel_stab_push_frame (both roads, look-ahead 8, calibrating)",
     [](State &s) {
         ostrel_stab_config_t c{};
         c.width = 640;
         c.height = 360;
         c.margin_x = 64;
         c.margin_y = 36;
         c.frame_period_us = 33333;
         c.mode = OSTREL_STAB_MODE_BOTH;
         c.lookahead = 8;
         c.gyro_period_us = 5000;
         c.calibrate_frames = 1000;  // collecting throughout the watch
         s.luma.assign(640 * 360, 0);
         s.gyro_t_us = 0;
         ASSERT_EQ(ostrel_stab_init(&s.session, &c), OSTREL_PIPELINE_OK);
     },
     [](State &s, int k) {
         for (size_t i = 0; i < s.luma.size(); i += 97) s.luma[i] = static_cast<uint8_t>(i + 3 * k);
     },
     [](State &s, int k) {
         // The sensor's samples up to past the frame, then the frame.
         const int64_t t = int64_t{k + 1} * 33333;
         for (; s.gyro_t_us <= t + 5000; s.gyro_t_us += 5000) {
             const double rate[3] = {0.01, rate_at(static_cast<uint64_t>(s.gyro_t_us)) / 65536.0, 0};
             const int rc = ostrel_stab_push_gyro(s.session, s.gyro_t_us, rate);
             if (rc != OSTREL_PIPELINE_OK) return rc;
         }
         return ostrel_stab_push_frame(s.session, s.luma.data(), 640, t, s.windows, OSTREL_STAB_MAX_READY,
                                       &s.ready);
     },
     [](State &s) { ostrel_stab_exit(s.session); }},
    {"ostrel_stab_push_frame (gyro road, through the fit)",
     [](State &s) {
         ostrel_stab_config_t c{};
         c.width = 320;
         c.height = 180;
         c.margin_x = 32;
         c.margin_y = 18;
         c.frame_period_us = 33333;
         c.mode = OSTREL_STAB_MODE_GYRO;
         c.gyro_period_us = 5000;
         c.gyro_axis[0] = 1;
         c.gyro_sign[0] = 1;
         c.gyro_sign[1] = -1;
         s.gyro_t_us = 0;
         ASSERT_EQ(ostrel_stab_init(&s.session, &c), OSTREL_PIPELINE_OK);
     },
     no_inputs,
     [](State &s, int k) {
         const int64_t t = int64_t{k + 1} * 33333;
         for (; s.gyro_t_us <= t + 5000; s.gyro_t_us += 5000) {
             const double rate[3] = {0.02, rate_at(static_cast<uint64_t>(s.gyro_t_us)) / 65536.0, 0};
             ostrel_stab_push_gyro(s.session, s.gyro_t_us, rate);
         }
         const int rc =
             ostrel_stab_push_frame(s.session, nullptr, 0, t, s.windows, OSTREL_STAB_MAX_READY, &s.ready);
         return rc == OSTREL_PIPELINE_OK && s.ready == 1 && s.windows[0].gyro_samples > 0 ? 0 : -100;
     },
     [](State &s) { ostrel_stab_exit(s.session); }},
};

TEST(NoAllocationPerFrame, HeapCountersStayStillAcrossFrameCalls) {
    const int kFrames = 120;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        State &s = g_state;
        c.setup(s);
        if (testing::Test::HasFatalFailure()) return;
        lib_heap_reset();
        const long held = lib_heap_outstanding();
        long c_calls = 0;
        for (int k = 0; k < kFrames; ++k) {
            c.inputs(s, k);
            g_c_heap_calls = 0;
            g_watching = true;
            const int rc = c.call(s, k);
            g_watching = false;
            c_calls += g_c_heap_calls;
            ASSERT_EQ(rc, 0) << "frame " << k;
        }
        EXPECT_EQ(lib_heap_calls(), 0) << "heap_alloc calls during " << kFrames << " frames";
        EXPECT_EQ(lib_heap_outstanding(), held);
        EXPECT_EQ(c_calls, 0) << "C heap calls during " << kFrames << " frames";
        c.teardown(s);
    }
}

#if OSTREL_HEAP_INTERPOSER
// The watch itself: an allocation between the counters is seen by both the
// interposer and, through the platform layer, the library's counter.
TEST(NoAllocationPerFrame, TheWatchSeesAnAllocation) {
    lib_heap_reset();
    g_c_heap_calls = 0;
    g_watching = true;
    void *p = ostrel::heap_alloc(24);
    ostrel::heap_free(p);
    void *q = malloc(8);
    free(q);
    g_watching = false;
    EXPECT_EQ(g_c_heap_calls, 4);
#if defined(OSTREL_FAULT_INJECTION)
    EXPECT_EQ(lib_heap_calls(), 1);
#endif
}
#endif

}  // namespace
