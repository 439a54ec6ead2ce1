// The gyro calibration's first pass against decoding the same clip: a
// 1920x1080 H.264 clip of the demo's scene and camera path (90 frames), with
// its 200 Hz gyro log. The pass is what calibration adds to a decode: the
// image motion of every frame (projections and DIS at the measuring layout)
// and the fit (ostrel_calib init, samples, frames, solve). Decoding and the
// pass are timed apart in each iteration, on frames the decoder has just
// delivered for the decode and on frames held in memory for the pass.
// Counters: decode_ms and pass_ms per frame, pass_share = pass / decode
// (the aim: at most 0.05).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/session.h"
#include "ostrel_companion/video.h"
#include "ostrel_demo/motion.h"
#include "ostrel_demo/scene.h"
#include "ostrel_pipeline.h"

namespace oc = ostrel_companion;
namespace od = ostrel_demo;

namespace {

constexpr int kW = 1920, kH = 1080, kFrames = 90;

struct Clip {
    std::string dir, path;
    std::vector<int64_t> t_us;
    std::vector<od::GyroRow> gyro;
    Clip() {
        char tmpl[] = "/tmp/ostrel-bench-calib-XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        path = dir + "/clip.mp4";
        od::MotionSettings ms;
        ms.width = kW;
        ms.height = kH;
        ms.frames = kFrames;
        const od::CameraPath cam = od::make_camera_path(ms);
        const od::Scene scene(kW, kH, cam.min_x, cam.max_x, cam.min_y, cam.max_y, 1);
        oc::WriterOptions wo;
        wo.width = kW;
        wo.height = kH;
        wo.fps_num = 30;
        oc::VideoWriter writer(path, wo);
        oc::Picture p;
        for (size_t k = 0; k < cam.frames(); ++k) {
            scene.render(cam.cam_x[k], cam.cam_y[k], &p);
            writer.write(p);
            t_us.push_back(cam.frame_time_us(k));
        }
        writer.finish();
        gyro = od::make_gyro_log(cam, od::pinhole_focal_px(kW), od::GyroSettings());
    }
    ~Clip() {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_CalibrationPassAgainstDecoding(benchmark::State &state) {
    static const Clip clip;
    double decode_ms = 0, pass_ms = 0;
    uint32_t used = 0;
    for (auto _ : state) {
        // Decode every frame, keeping the luma planes for the pass.
        std::vector<oc::Picture> frames;
        auto t0 = std::chrono::steady_clock::now();
        {
            oc::VideoReader reader(clip.path);
            oc::VideoFrame f;
            while (reader.read(f) == oc::VideoReader::Status::Frame) frames.push_back(f.picture);
        }
        decode_ms += ms_since(t0);

        t0 = std::chrono::steady_clock::now();
        // The calibration's first pass as `stabilize --gyro` runs it: the
        // session's image road at one entry a pixel, 10 % margins.
        const oc::CropGeometry geo = oc::geometry_from_percent(kW, kH, 10.0);
        oc::SessionSettings ss;
        ss.width = kW;
        ss.height = kH;
        ss.margin_x = geo.margin_x;
        ss.margin_y = geo.margin_y;
        ss.bin = 1;
        ss.image_motion = OSTREL_STAB_IMAGE_MOTION_DIS;
        oc::Session session(ss, nullptr);
        std::vector<oc::Window> ready;
        ostrel_calib_t c;
        const ostrel_calib_config_t cfg{kFrames, static_cast<uint32_t>(clip.gyro.size()), 0, kW};
        ostrel_calib_init(&c, &cfg);
        for (const od::GyroRow &g : clip.gyro) ostrel_calib_add_sample(&c, g.t_us, g.rate);
        for (size_t k = 0; k < frames.size(); ++k) {
            ready.clear();
            session.push_frame(frames[k].y.data(), frames[k].y_stride, clip.t_us[k], &ready);
            const oc::Window &d = ready.front();
            const double m[2] = {static_cast<double>(d.dis_motion[0]), static_cast<double>(d.dis_motion[1])};
            ostrel_calib_add_frame(&c, clip.t_us[k], m, k > 0 && (m[0] != 0 || m[1] != 0));
        }
        ostrel_calib_result_t r;
        ostrel_calib_solve(&c, &r);
        ostrel_calib_exit(&c);
        pass_ms += ms_since(t0);
        used = r.frames_used;
        benchmark::DoNotOptimize(r);
    }
    const double n = static_cast<double>(state.iterations()) * kFrames;
    state.counters["decode_ms"] = decode_ms / n;
    state.counters["pass_ms"] = pass_ms / n;
    state.counters["pass_share"] = pass_ms / decode_ms;
    state.counters["frames_used"] = used;
    state.SetLabel("1920x1080 H.264, 90 frames, 200 Hz gyro");
}
BENCHMARK(BM_CalibrationPassAgainstDecoding)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
