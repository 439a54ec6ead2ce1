// Image motion against the truth of the demo's scenes: per layered scene
// (depth and movers), the new estimator (ostrel_motion_*) against the old
// road (the DIS's global shift over ostrel_proj_* projections, with the
// companion's new measurement of the frames the DIS rejects, exactly as
// `stabilize` feeds the planner), and the sub-pixel error on the demo's own
// clip at 720p and 1080p.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "ostrel_companion/dis_driver.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/motion.h"
#include "ostrel_demo/scene.h"
#include "ostrel_pipeline.h"
#include "shared_data.h"

namespace od = ostrel_demo;
namespace oc = ostrel_companion;

namespace {

// One estimator over a clip, caller-owned block and all.
class Motion {
public:
    Motion(int w, int h) {
        ostrel_motion_config_t c{};
        c.width = w;
        c.height = h;
        block_.resize(ostrel_motion_bytes(&c));
        EXPECT_EQ(ostrel_motion_init(&m_, &c, block_.data(), block_.size()), OSTREL_PIPELINE_OK);
    }
    ostrel_motion_result_t push(const oc::Picture &p) {
        ostrel_motion_result_t r{};
        EXPECT_EQ(ostrel_motion_push(m_, p.y.data(), p.y_stride, &r), OSTREL_PIPELINE_OK);
        return r;
    }

private:
    std::vector<unsigned char> block_;
    ostrel_motion_t *m_ = nullptr;
};

struct Errors {
    double sum[2] = {0, 0};
    int frames = 0, measured = 0;
    double roll_sum = 0, zoom_sum = 0;
    void add(const double est[2], const double truth[2], bool ok) {
        for (int a = 0; a < 2; ++a) sum[a] += std::fabs(est[a] - truth[a]);
        ++frames;
        measured += ok;
    }
    double mean() const { return frames ? 0.5 * (sum[0] + sum[1]) / frames : 0; }
    double mean_axis(int a) const { return frames ? sum[a] / frames : 0; }
};

struct SceneErrors {
    Errors old_road, new_road;
};

// Runs both roads over a layered scene; a frame either road cannot measure
// counts with motion 0, as the planner would otherwise extrapolate.
SceneErrors run_scene(od::LayeredKind kind, int w, int h, int frames) {
    const od::LayeredScene scene(kind, w, h, frames, 3);
    oc::DisDriver dis(oc::measuring_dis_settings(w, h));
    Motion motion(w, h);
    SceneErrors e;
    oc::Picture pic;
    for (int k = 0; k < frames; ++k) {
        scene.render(k, &pic);
        const oc::DisResult d = dis.step(pic.y.data(), pic.y_stride);
        const ostrel_motion_result_t r = motion.push(pic);
        if (k == 0) continue;
        const od::BackgroundMotion t = scene.truth(k);
        const double old_est[2] = {double(d.remeasured ? d.remeasured_px[0] : d.motion_px[0]),
                                   double(d.remeasured ? d.remeasured_px[1] : d.motion_px[1])};
        const double new_est[2] = {r.motion_q16[0] / 65536.0, r.motion_q16[1] / 65536.0};
        e.old_road.add(old_est, t.motion, d.motion_px[0] != 0 || d.motion_px[1] != 0 || d.remeasured);
        e.new_road.add(new_est, t.motion, r.status == OSTREL_MOTION_MEASURED);
        e.new_road.roll_sum += std::fabs(r.roll_q16 / 65536.0 - t.roll);
        e.new_road.zoom_sum += std::fabs(r.zoom_q16 / 65536.0 - t.zoom);
        if (getenv("OSTREL_MOTION_TRACE"))
            printf("%s %d truth %.2f %.2f r %.5f z %.5f | dis %d %d | new %d %.2f %.2f r %.5f z %.5f c %.2f res %.3f in %u/%u\n",
                   od::layered_kind_name(kind), k, t.motion[0], t.motion[1], t.roll, t.zoom, int(old_est[0]),
                   int(old_est[1]), r.status, new_est[0], new_est[1], r.roll_q16 / 65536.0, r.zoom_q16 / 65536.0,
                   r.confidence_q16 / 65536.0, r.residual_q16 / 65536.0, r.inliers, r.observations);
    }
    return e;
}

TEST(MotionScenes, NewRoadAgainstTheOld) {
    const int w = 640, h = 360, frames = 60;
    printf("| scene | old road: mean error x / y (px), measured | new: mean error x / y (px), measured | new: roll err (mrad), zoom err (1e-3) |\n|---|---|---|---|\n");
    for (od::LayeredKind kind : od::layered_kinds()) {
        const SceneErrors e = run_scene(kind, w, h, frames);
        printf("| %s | %.3f / %.3f, %d/%d | %.3f / %.3f, %d/%d | %.3f, %.3f |\n", od::layered_kind_name(kind),
               e.old_road.mean_axis(0), e.old_road.mean_axis(1), e.old_road.measured, e.old_road.frames,
               e.new_road.mean_axis(0), e.new_road.mean_axis(1), e.new_road.measured, e.new_road.frames,
               1000 * e.new_road.roll_sum / e.new_road.frames, 1000 * e.new_road.zoom_sum / e.new_road.frames);
    }
}


// The demo's own clip (whole-pixel camera positions, sharp edges): the error
// of the sub-pixel measurement against the truth.
void demo_clip(int w, int h, int frames) {
    od::MotionSettings ms;
    ms.width = w;
    ms.height = h;
    ms.frames = frames;
    const od::CameraPath path = od::make_camera_path(ms);
    const od::Scene scene(w, h, path.min_x, path.max_x, path.min_y, path.max_y, 1);
    oc::DisDriver dis(oc::measuring_dis_settings(w, h));
    Motion motion(w, h);
    oc::Picture pic;
    Errors all_new, all_old, acc_new, acc_old;
    for (int k = 0; k < frames; ++k) {
        scene.render(path.cam_x[k], path.cam_y[k], &pic);
        const oc::DisResult d = dis.step(pic.y.data(), pic.y_stride);
        const ostrel_motion_result_t r = motion.push(pic);
        if (k == 0) continue;
        const double truth[2] = {double(path.dx(k)), double(path.dy(k))};
        const double old_est[2] = {double(d.remeasured ? d.remeasured_px[0] : d.motion_px[0]),
                                   double(d.remeasured ? d.remeasured_px[1] : d.motion_px[1])};
        const double new_est[2] = {r.motion_q16[0] / 65536.0, r.motion_q16[1] / 65536.0};
        const bool ok = r.status == OSTREL_MOTION_MEASURED;
        all_new.add(new_est, truth, ok);
        all_old.add(old_est, truth, true);
        if (d.motion_px[0] != 0 || d.motion_px[1] != 0) {
            acc_new.add(new_est, truth, ok);
            acc_old.add(old_est, truth, true);
        }
    }
    printf("demo %dx%d: all frames old %.3f / %.3f new %.3f / %.3f (measured %d/%d); DIS-accepted (%d) old %.3f / %.3f new %.3f / %.3f\n",
           w, h, all_old.mean_axis(0), all_old.mean_axis(1), all_new.mean_axis(0), all_new.mean_axis(1),
           all_new.measured, all_new.frames, acc_new.frames, acc_old.mean_axis(0), acc_old.mean_axis(1),
           acc_new.mean_axis(0), acc_new.mean_axis(1));
}

TEST(MotionDemoClip, SubPixelError) {
    demo_clip(1280, 720, 300);
    demo_clip(1920, 1080, 300);
}

TEST(MotionRealClips, Probe) {
    const char *clips[] = {"walking-selfie/walking-selfie.mp4", "hand-enters/hand-enters.mp4",
                           "shaky-clip/small-shaky-5.avi", "steady-aerial/steady-aerial.mp4"};
    for (const char *c : clips) {
        const std::string path = ostrel_test::shared_data_path(c);
        if (path.empty()) continue;
        oc::VideoReader reader(path);
        oc::VideoFrame f;
        Motion *m = nullptr;
        int n = 0, measured = 0;
        double res = 0, conf = 0;
        oc::DisDriver *dis = nullptr;
        while (reader.read(f) == oc::VideoReader::Status::Frame) {
            const oc::Picture &p = f.picture;
            if (!m) {
                m = new Motion(p.width, p.height);
                dis = new oc::DisDriver(oc::measuring_dis_settings(p.width, p.height));
            }
            const oc::DisResult d = dis->step(p.y.data(), p.y_stride);
            const ostrel_motion_result_t r = m->push(p);
            if (n++ == 0) continue;
            measured += r.status == OSTREL_MOTION_MEASURED;
            res += r.residual_q16 / 65536.0;
            conf += r.confidence_q16 / 65536.0;
            if (getenv("OSTREL_MOTION_TRACE"))
                printf("%s %d dis %d %d%s | new %d %.2f %.2f r %.5f z %.5f c %.2f res %.3f in %u/%u\n", c, n - 1,
                       d.remeasured ? d.remeasured_px[0] : d.motion_px[0], d.remeasured ? d.remeasured_px[1] : d.motion_px[1],
                       d.remeasured ? "*" : "", r.status, r.motion_q16[0] / 65536.0, r.motion_q16[1] / 65536.0,
                       r.roll_q16 / 65536.0, r.zoom_q16 / 65536.0, r.confidence_q16 / 65536.0, r.residual_q16 / 65536.0,
                       r.inliers, r.observations);
        }
        printf("%s: %d frames, measured %d, mean residual %.3f, mean confidence %.2f\n", c, n, measured,
               res / (n - 1), conf / (n - 1));
        delete m;
        delete dis;
    }
}

}  // namespace

