// The demo end to end at a small size: its numbers must hold the truth, the
// truth-free grading must agree with the truth, and every plot must be a real
// picture.
#include <cairo.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ostrel_analysis/evaluate.h"
#include "ostrel_companion/gyro_log.h"
#include "ostrel_demo/demo.h"
#include "ostrel_companion/session.h"
#include "ostrel_demo/motion.h"
#include "ostrel_demo/scene.h"

namespace {

using ostrel_demo::DemoResult;

double norm(const double v[2]) { return std::hypot(v[0], v[1]); }

class DemoRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ostrel_demo::DemoOptions o;
        o.width = 320;
        o.height = 180;
        o.frames = 40;
        o.seed = 2;
        // One folder per process: ctest runs the tests of this suite in
        // parallel processes, each with its own run.
        o.out_dir = std::string(OSTREL_DEMO_TEST_DIR) + "/run-" + std::to_string(getpid());
        result_ = new DemoResult(ostrel_demo::run_demo(o));
    }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(result_->options.out_dir);
        delete result_;
        result_ = nullptr;
    }
    static const DemoResult &r() { return *result_; }
    static std::string file(const std::string &name) { return r().options.out_dir + "/" + name; }
    static DemoResult *result_;
};
DemoResult *DemoRun::result_ = nullptr;

TEST_F(DemoRun, DisMeasuresTheIntegerJitterOfAcceptedFramesExactly) {
    int measured = 0;
    for (size_t k = 1; k < r().frames.size(); ++k) {
        const auto &f = r().frames[k];
        if (f.dis_motion[0] == 0 && f.dis_motion[1] == 0) continue;  // rejected or still
        ++measured;
        EXPECT_EQ(f.dis_motion[0], f.truth[0]) << "frame " << k;
        EXPECT_EQ(f.dis_motion[1], f.truth[1]) << "frame " << k;
    }
    // Most frames are accepted: the measurement is not vacuous.
    EXPECT_GT(measured, static_cast<int>(r().frames.size()) * 2 / 3);
    EXPECT_DOUBLE_EQ(r().dis.exact_of_measured, 1.0);
}

TEST_F(DemoRun, GyroPredictsTheTrueMotionInSignAndSize) {
    // A swapped or flipped axis gives errors as large as the motion itself.
    for (int a = 0; a < 2; ++a) {
        EXPECT_LT(r().eis.raw_mae[a], 0.5) << "axis " << a;
        EXPECT_LT(r().eis.mae[a], 0.5) << "axis " << a;
    }
    for (size_t k = 1; k < r().frames.size(); ++k) EXPECT_GT(r().frames[k].gyro_samples, 2u) << "frame " << k;
}

TEST_F(DemoRun, BothOutputsShakeWellBelowTheInput) {
    const double input = norm(r().input.shake);
    ASSERT_GT(input, 1.0);
    EXPECT_LT(norm(r().dis.shake), 0.75 * input);
    EXPECT_LT(norm(r().eis.shake), 0.75 * input);
    EXPECT_GT(r().dis.itf_db, r().input.itf_db);
    EXPECT_GT(r().eis.itf_db, r().input.itf_db);
    // Offsets never leave the margins (the crop stays inside the frame).
    for (const auto &f : r().frames)
        for (int a = 0; a < 2; ++a) {
            EXPECT_GE(f.dis_crop[a], 0);
            EXPECT_LE(f.dis_crop[a], 2 * r().margin[a]);
            EXPECT_GE(f.eis_crop[a], 0);
            EXPECT_LE(f.eis_crop[a], 2 * r().margin[a]);
        }
}

// The planner's paths stand beside the library's: a file each, graded like
// the others, offsets inside the margins, and steadier than the library's
// own path of the same road (the look-ahead no worse than the causal form).
TEST_F(DemoRun, PlannerPathsBesideTheLibrarysAndSteadier) {
    ASSERT_EQ(r().planned.size(), 3u);
    const ostrel_demo::PathSummary &dis = r().planned[0], &ahead = r().planned[1], &eis = r().planned[2];
    for (const auto *p : {&dis, &ahead, &eis}) {
        ASSERT_TRUE(p->has_file) << p->label;
        for (int a = 0; a < 2; ++a)
            EXPECT_NEAR(p->file_shake[a], p->shake[a], 1.0) << p->label << " axis " << a;
        EXPECT_GT(p->itf_db, r().input.itf_db) << p->label;
    }
    EXPECT_LT(norm(dis.shake), norm(r().dis.shake));
    EXPECT_LT(norm(eis.shake), norm(r().eis.shake));
    EXPECT_LE(norm(ahead.shake), norm(dis.shake) + 0.05);
    for (const auto &f : r().frames)
        for (const auto &o : f.planner_offset)
            for (int a = 0; a < 2; ++a) EXPECT_LE(std::abs(o[a]), r().margin[a]);
}

TEST_F(DemoRun, GradingTheFilesAgreesWithTheTruth) {
    // The report's file rows come from the phase correlation of the written
    // videos; they must match the truth-based rows within a pixel.
    const ostrel_demo::PathSummary *paths[3] = {&r().input, &r().dis, &r().eis};
    for (const auto *p : paths) {
        ASSERT_TRUE(p->has_file) << p->label;
        for (int a = 0; a < 2; ++a) {
            EXPECT_NEAR(p->file_shake[a], p->shake[a], 1.0) << p->label << " axis " << a;
            EXPECT_NEAR(p->file_jitter[a], p->jitter[a], 0.1) << p->label << " axis " << a;
        }
        EXPECT_NEAR(p->file_stability, p->stability, 0.02) << p->label;
    }
    // Frame by frame too: the content moves opposite to the camera window.
    ostrel_analysis::VideoStats in = ostrel_analysis::evaluate_video(file("input.mp4"));
    ostrel_analysis::VideoStats dis = ostrel_analysis::evaluate_video(file("dis.mp4"));
    // Every frame comes back from the file, the last one included.
    ASSERT_EQ(in.dx.size(), r().frames.size() - 1);
    ASSERT_EQ(dis.dx.size(), r().frames.size() - 1);
    for (size_t k = 1; k < r().frames.size(); ++k) {
        const auto &f = r().frames[k], &q = r().frames[k - 1];
        EXPECT_NEAR(in.dx[k - 1], -f.truth[0], 0.5) << "frame " << k;
        EXPECT_NEAR(in.dy[k - 1], -f.truth[1], 0.5) << "frame " << k;
        EXPECT_NEAR(dis.dx[k - 1], -(f.truth[0] + f.dis_crop[0] - q.dis_crop[0]), 0.5) << "frame " << k;
        EXPECT_NEAR(dis.dy[k - 1], -(f.truth[1] + f.dis_crop[1] - q.dis_crop[1]), 0.5) << "frame " << k;
    }
}

TEST_F(DemoRun, WritesTheLogTheToolReadsAndTheTables) {
    ostrel_companion::GyroLog log = ostrel_companion::read_gyro_log(file("gyro.csv"));
    EXPECT_EQ(log.dropped.count, 0u);
    EXPECT_NEAR(log.median_period_us(), 5000.0, 1.0);
    const double span_s = (log.samples.back().t_us - log.samples.front().t_us) / 1e6;
    EXPECT_GT(span_s, (r().frames.size() - 1) / 30.0);

    std::ifstream csv(file("frames.csv"));
    std::string line;
    size_t lines = 0;
    while (std::getline(csv, line)) ++lines;
    EXPECT_EQ(lines, r().frames.size() + 1);

    std::ifstream report(file("report.md"));
    std::string text((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(r().table), std::string::npos);
    for (const char *name : {"input.mp4", "dis.mp4", "eis.mp4", "side_by_side.mp4"}) {
        std::ifstream f(file(name), std::ios::binary | std::ios::ate);
        EXPECT_GT(f.tellg(), 1000) << name;
    }
}

TEST_F(DemoRun, PlotsArePicturesWithContent) {
    for (const char *name : {"camera_path.png", "stabilised_path.png", "shake.png"}) {
        cairo_surface_t *s = cairo_image_surface_create_from_png(file(name).c_str());
        ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << name;
        EXPECT_EQ(cairo_image_surface_get_width(s), 1200) << name;
        EXPECT_EQ(cairo_image_surface_get_height(s), 800) << name;
        const unsigned char *d = cairo_image_surface_get_data(s);
        const int stride = cairo_image_surface_get_stride(s);
        std::set<uint32_t> colours;
        size_t ink = 0;
        for (int y = 0; y < 800; ++y)
            for (int x = 0; x < 1200; ++x) {
                uint32_t p = reinterpret_cast<const uint32_t *>(d + y * stride)[x] & 0xFFFFFF;
                colours.insert(p);
                ink += p != 0xFFFFFF;
            }
        // Lines in several colours over a white page: not blank, not a fill.
        EXPECT_GT(colours.size(), 8u) << name;
        EXPECT_GT(ink, 1200u * 800u / 50) << name;
        EXPECT_LT(ink, 1200u * 800u * 3 / 4) << name;
        cairo_surface_destroy(s);
    }
}

TEST_F(DemoRun, EvaluateCommandPrintsTheSameRows) {
    const std::string cmd =
        std::string(OSTREL_STAB_EXE) + " evaluate -q " + file("input.mp4") + " " + file("eis.mp4") + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_NE(out.find("| residual shake: RMS frame-to-frame motion x / y (px, phase correlation) | " +
                       ostrel_analysis::fmt_pair(r().input.file_shake[0], r().input.file_shake[1], 2) +
                       " | " + ostrel_analysis::fmt_pair(r().eis.file_shake[0], r().eis.file_shake[1], 2) +
                       " |"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("| " + ostrel_analysis::jitter_row_name() + " (px, phase correlation) | " +
                       ostrel_analysis::fmt_pair(r().input.file_jitter[0], r().input.file_jitter[1], 2) +
                       " | " + ostrel_analysis::fmt_pair(r().eis.file_jitter[0], r().eis.file_jitter[1], 2) +
                       " |"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("| " + ostrel_analysis::stability_row_name() + " | " +
                       ostrel_analysis::fmt(r().input.file_stability, 3) + " | " +
                       ostrel_analysis::fmt(r().eis.file_stability, 3) + " |"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("| cropping ratio (frame area against the first) | 1.000 | " +
                       ostrel_analysis::fmt(r().eis.crop_ratio, 3) + " |"),
              std::string::npos)
        << out;
}

// The image road measures again what the DIS's coherence test rejects (an
// axis reported as 0): on the demo's camera path every such measurement is
// the true motion of the frame, and a truly still axis is left alone.
TEST(ImageRoad, RemeasuresRejectedFramesToTheTruth) {
    ostrel_demo::MotionSettings ms;
    ms.width = 640;
    ms.height = 360;
    ms.frames = 120;
    ms.seed = 4;
    const ostrel_demo::CameraPath path = ostrel_demo::make_camera_path(ms);
    ostrel_demo::Scene scene(640, 360, path.min_x, path.max_x, path.min_y, path.max_y, 4);
    ostrel_companion::SessionSettings ss;
    ss.width = 640;
    ss.height = 360;
    ss.margin_x = 64;
    ss.margin_y = 36;
    ostrel_companion::Session session(ss, nullptr);
    ostrel_companion::Picture pic;
    std::vector<ostrel_companion::Window> ready;
    int remeasured = 0, wrong = 0;
    for (size_t k = 0; k < path.frames(); ++k) {
        scene.render(path.cam_x[k], path.cam_y[k], &pic);
        ready.clear();
        session.push_frame(pic.y.data(), pic.y_stride, path.frame_time_us(k), &ready);
        const ostrel_companion::Window &d = ready.front();
        if (!(d.flags & OSTREL_STAB_REMEASURED)) continue;
        const int truth[2] = {path.dx(k), path.dy(k)};
        for (int a = 0; a < 2; ++a) {
            if (d.dis_motion[a] != 0) {
                EXPECT_EQ(d.remeasured_px[a], d.dis_motion[a])
                    << "frame " << k << ": a measured axis changed";
                continue;
            }
            ++remeasured;
            wrong += d.remeasured_px[a] != truth[a];
        }
    }
    EXPECT_GE(remeasured, 10);  // the demo's DIS rejects a few frames in ten
    EXPECT_EQ(wrong, 0);
}

}  // namespace
