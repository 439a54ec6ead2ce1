// Image motion against the truth of the demo's scenes: per layered scene
// (depth and movers), the new estimator (ostrel_motion_*) against the old
// road (the session's image road: the DIS's global shift over ostrel_proj_*
// projections, with the session's new measurement of the frames the DIS
// rejects, in whole pixels and refined to fractions as `stabilize` feeds the
// planner today); the sub-pixel error on the demo's own clip at 720p and
// 1080p; and, on the real recordings, agreement with the DIS wherever the
// DIS measures a frame. Each test prints its table (the figures of the
// reports).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/session.h"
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

// The old road: the session's image road alone, with the margins that
// `stabilize` uses by default (10 % a side; they bound the DIS's search),
// causal, so that every frame's window comes out with the frame.
class OldRoad {
public:
    OldRoad(int w, int h, bool subpixel) : session_(settings(w, h, subpixel), nullptr) {}
    // The frame's window: motion_q16 is what the planner gets.
    oc::Window push(const oc::Picture &p) {
        ready_.clear();
        session_.push_frame(p.y.data(), p.y_stride, t_us_, &ready_);
        t_us_ += 33333;
        EXPECT_EQ(ready_.size(), 1u);
        return ready_.empty() ? oc::Window{} : ready_.front();
    }

private:
    static oc::SessionSettings settings(int w, int h, bool subpixel) {
        const oc::CropGeometry g = oc::geometry_from_percent(w, h, 10.0);
        oc::SessionSettings s;
        s.width = w;
        s.height = h;
        s.margin_x = g.margin_x;
        s.margin_y = g.margin_y;
        s.subpixel_motion = subpixel;
        // The old road: the DIS's motion, whatever the tool's default.
        s.image_motion = OSTREL_STAB_IMAGE_MOTION_DIS;
        return s;
    }
    oc::Session session_;
    std::vector<oc::Window> ready_;
    int64_t t_us_ = 0;
};

void old_motion(const oc::Window &w, double out[2]) {
    for (int a = 0; a < 2; ++a) out[a] = w.motion_q16[a] / 65536.0;
}

bool old_measured(const oc::Window &w) {
    return w.dis_motion[0] != 0 || w.dis_motion[1] != 0 || (w.flags & OSTREL_STAB_REMEASURED) != 0;
}

void new_motion(const ostrel_motion_result_t &r, double out[2]) {
    for (int a = 0; a < 2; ++a) out[a] = r.motion_q16[a] / 65536.0;
}

struct Errors {
    double sum[2] = {0, 0};
    int frames = 0, measured = 0;
    void add(const double est[2], const double truth[2], bool ok) {
        for (int a = 0; a < 2; ++a) sum[a] += std::fabs(est[a] - truth[a]);
        ++frames;
        measured += ok;
    }
    double axis(int a) const { return frames ? sum[a] / frames : 0; }
    double mean() const { return 0.5 * (axis(0) + axis(1)); }
};

struct SceneErrors {
    Errors old_whole, old_subpixel, new_road;
    double roll = 0, zoom = 0;  // mean absolute errors of the new road
    int zoom_sign_right = 0;
};

// The roads over a layered scene, one after the other over the same frames
// (one session runs at a time). A frame a road cannot measure counts with
// motion 0: the truth error then shows what it cost. (In whole pixels the old
// road's error cannot fall below about 0.25 px an axis against sub-pixel
// truth.)
SceneErrors run_scene(od::LayeredKind kind, int w, int h, int frames) {
    const od::LayeredScene scene(kind, w, h, frames, 3);
    std::vector<oc::Picture> pics(static_cast<size_t>(frames));
    for (int k = 0; k < frames; ++k) scene.render(k, &pics[size_t(k)]);
    SceneErrors e;
    for (int road = 0; road < 2; ++road) {
        OldRoad old(w, h, road == 1);
        Errors &err = road == 1 ? e.old_subpixel : e.old_whole;
        for (int k = 0; k < frames; ++k) {
            const oc::Window win = old.push(pics[size_t(k)]);
            if (k == 0) continue;
            double o[2];
            old_motion(win, o);
            err.add(o, scene.truth(k).motion, old_measured(win));
        }
    }
    Motion motion(w, h);
    for (int k = 0; k < frames; ++k) {
        const ostrel_motion_result_t r = motion.push(pics[size_t(k)]);
        if (k == 0) continue;
        const od::BackgroundMotion t = scene.truth(k);
        double n[2];
        new_motion(r, n);
        e.new_road.add(n, t.motion, r.status == OSTREL_MOTION_MEASURED);
        e.roll += std::fabs(r.roll_q16 / 65536.0 - t.roll);
        e.zoom += std::fabs(r.zoom_q16 / 65536.0 - t.zoom);
        e.zoom_sign_right += (r.zoom_q16 < 0) == (t.zoom < 0);
    }
    e.roll /= frames - 1;
    e.zoom /= frames - 1;
    return e;
}

TEST(MotionScenes, TheNewRoadHoldsTheBackgroundWhereTheOldOneSlips) {
    // Bounds about 1.5 times what the estimator measures today, so that a
    // fault shows and a small change of rounding does not.
    const struct {
        od::LayeredKind kind;
        double max_error;  // mean of both axes, px
    } cases[] = {
        {od::LayeredKind::kParallax, 0.12}, {od::LayeredKind::kForward, 0.07},
        {od::LayeredKind::kCrossing, 0.03}, {od::LayeredKind::kFace, 0.07},
        {od::LayeredKind::kPan, 0.03},      {od::LayeredKind::kLowTexture, 0.07},
        {od::LayeredKind::kTurn, 0.3},
    };
    const int w = 640, h = 360, frames = 60;
    printf(
        "| scene | old road, whole pixels: error x / y (px), frames measured | old road, refined: error x / "
        "y (px) "
        "| new: error x / y (px), frames measured | new: roll (mrad), zoom (1e-3) errors |\n"
        "|---|---|---|---|---|\n");
    for (const auto &c : cases) {
        SCOPED_TRACE(od::layered_kind_name(c.kind));
        const SceneErrors e = run_scene(c.kind, w, h, frames);
        printf("| %s | %.3f / %.3f, %d/%d | %.3f / %.3f | %.3f / %.3f, %d/%d | %.3f, %.3f |\n",
               od::layered_kind_name(c.kind), e.old_whole.axis(0), e.old_whole.axis(1), e.old_whole.measured,
               e.old_whole.frames, e.old_subpixel.axis(0), e.old_subpixel.axis(1), e.new_road.axis(0),
               e.new_road.axis(1), e.new_road.measured, e.new_road.frames, 1000 * e.roll, 1000 * e.zoom);
        EXPECT_EQ(e.new_road.measured, e.new_road.frames);
        EXPECT_LE(e.new_road.mean(), c.max_error);
        EXPECT_LT(e.new_road.mean(), 0.5 * e.old_whole.mean());
        EXPECT_LT(e.new_road.mean(), e.old_subpixel.mean());
        // No scene but the forward one rolls or zooms beyond the tremor's roll.
        EXPECT_LT(e.roll, 1e-3);
        EXPECT_LT(e.zoom, 0.5e-3);
        if (c.kind == od::LayeredKind::kForward) {
            EXPECT_EQ(e.zoom_sign_right, frames - 1) << "the picture grows";
        }
    }
}

// The demo's own clip (whole-pixel camera positions, sharp edges): the error
// of the sub-pixel measurement against the truth, over every frame and over
// the frames the DIS accepts, beside the old road's in whole pixels and
// refined (today's `stabilize`).
TEST(MotionDemoClip, SubPixelErrorAt720pAnd1080p) {
    const int sizes[][2] = {{1280, 720}, {1920, 1080}};
    printf(
        "| demo clip | frames | old road, whole pixels: error x / y (px) | old road, refined | new: error x "
        "/ y (px), "
        "measured | new, frames the DIS accepts | old, refined, frames the DIS accepts |\n"
        "|---|---|---|---|---|---|---|\n");
    for (const auto &sz : sizes) {
        const int w = sz[0], h = sz[1], frames = 150;
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        od::MotionSettings ms;
        ms.width = w;
        ms.height = h;
        ms.frames = frames;
        const od::CameraPath path = od::make_camera_path(ms);
        const od::Scene scene(w, h, path.min_x, path.max_x, path.min_y, path.max_y, 1);
        oc::Picture pic;
        Errors whole, refined, refined_accepted, all_new, accepted_new;
        std::vector<bool> accepted(size_t(frames), false);
        for (int road = 0; road < 2; ++road) {
            OldRoad old(w, h, road == 1);
            for (int k = 0; k < frames; ++k) {
                scene.render(path.cam_x[size_t(k)], path.cam_y[size_t(k)], &pic);
                const oc::Window d = old.push(pic);
                if (k == 0) continue;
                const double truth[2] = {double(path.dx(size_t(k))), double(path.dy(size_t(k)))};
                double o[2];
                old_motion(d, o);
                (road == 1 ? refined : whole).add(o, truth, true);
                if (road == 0) accepted[size_t(k)] = d.dis_motion[0] != 0 || d.dis_motion[1] != 0;
                if (road == 1 && accepted[size_t(k)]) refined_accepted.add(o, truth, true);
            }
        }
        Motion motion(w, h);
        for (int k = 0; k < frames; ++k) {
            scene.render(path.cam_x[size_t(k)], path.cam_y[size_t(k)], &pic);
            const ostrel_motion_result_t r = motion.push(pic);
            if (k == 0) continue;
            const double truth[2] = {double(path.dx(size_t(k))), double(path.dy(size_t(k)))};
            double n[2];
            new_motion(r, n);
            const bool ok = r.status == OSTREL_MOTION_MEASURED;
            all_new.add(n, truth, ok);
            if (accepted[size_t(k)]) accepted_new.add(n, truth, ok);
        }
        printf(
            "| %dx%d | %d | %.3f / %.3f | %.3f / %.3f | %.3f / %.3f, %d/%d | %.3f / %.3f (%d frames) | %.3f "
            "/ %.3f |\n",
            w, h, frames, whole.axis(0), whole.axis(1), refined.axis(0), refined.axis(1), all_new.axis(0),
            all_new.axis(1), all_new.measured, all_new.frames, accepted_new.axis(0), accepted_new.axis(1),
            accepted_new.frames, refined_accepted.axis(0), refined_accepted.axis(1));
        EXPECT_EQ(all_new.measured, all_new.frames);
        EXPECT_LT(all_new.axis(0), 0.02);
        EXPECT_LT(all_new.axis(1), 0.02);
    }
}

// Real footage has no truth; where the DIS measures a frame (not rejected),
// the background it sees should be the new road's too, within its whole
// pixel. The walking selfie is the exception the new road is for: a face
// fills much of the picture in front of a background that turns, the two
// roads see different layers and disagree on most frames (reported, not
// checked).
TEST(MotionRealClips, AgreeWithTheDisWhereTheDisMeasures) {
    const struct {
        const char *clip;
        double min_measured, min_agree;  // shares
    } clips[] = {
        {"hand-enters/hand-enters.mp4", 0.98, 0.9},
        {"shaky-clip/small-shaky-5.avi", 0.98, 0.9},
        {"steady-aerial/steady-aerial.mp4", 0.98, 0.9},
        {"walking-selfie/walking-selfie.mp4", 0.7, 0.0},
    };
    bool any = false;
    printf(
        "| clip | frames | measured | mean confidence | agree with the DIS within 1.5 px, of the frames it "
        "accepts |\n"
        "|---|---|---|---|---|\n");
    for (const auto &c : clips) {
        const std::string path = ostrel_test::shared_data_path(c.clip);
        if (path.empty()) continue;
        any = true;
        SCOPED_TRACE(c.clip);
        oc::VideoReader reader(path);
        oc::VideoFrame f;
        std::unique_ptr<Motion> m;
        std::unique_ptr<OldRoad> dis;
        int n = 0, measured = 0, accepted = 0, agree = 0;
        double conf = 0;
        while (reader.read(f) == oc::VideoReader::Status::Frame) {
            const oc::Picture &p = f.picture;
            if (!m) {
                m = std::make_unique<Motion>(p.width, p.height);
                dis = std::make_unique<OldRoad>(p.width, p.height, false);
            }
            const oc::Window d = dis->push(p);
            const ostrel_motion_result_t r = m->push(p);
            if (n++ == 0) continue;
            const bool ok = r.status == OSTREL_MOTION_MEASURED;
            measured += ok;
            conf += r.confidence_q16 / 65536.0;
            if (ok && !(d.flags & OSTREL_STAB_REMEASURED) && (d.dis_motion[0] != 0 || d.dis_motion[1] != 0)) {
                ++accepted;
                agree += std::fabs(r.motion_q16[0] / 65536.0 - d.dis_motion[0]) <= 1.5 &&
                         std::fabs(r.motion_q16[1] / 65536.0 - d.dis_motion[1]) <= 1.5;
            }
        }
        ASSERT_GT(n, 1);
        printf("| %s | %d | %d | %.2f | %d / %d |\n", c.clip, n, measured, conf / (n - 1), agree, accepted);
        EXPECT_GE(measured, c.min_measured * (n - 1));
        EXPECT_GE(agree, c.min_agree * accepted);
    }
    if (!any) GTEST_SKIP() << "shared recordings absent: ../shared/data";
}

}  // namespace
