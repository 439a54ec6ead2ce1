// The demo's camera: a slow pan, hand-held tremor and a few sudden jolts,
// seen as whole-pixel displacements of the picture at each frame time, and
// the same motion as the rotation a gyroscope on the camera would report.
//
// Sign convention. cam[k] is where the camera window sits on the scene at
// frame k (pixels, relative to frame 0): frame k shows scene pixel
// (x + cam_x, y + cam_y) at (x, y). A camera that moves right moves the
// picture left, so the picture's displacement from frame k-1 to k is
// -(cam[k] - cam[k-1]); the image stabiliser's measured motion is that
// displacement negated, i.e. +(cam[k] - cam[k-1]).
//
// Rotation. Through a pinhole camera of focal length f (pixels), a window
// shifted by c pixels is a rotation by atan(c / f). Between the frame times
// the path is a cubic Hermite spline through the integer positions, so the
// gyro's integral over a frame interval is the frame's true displacement.
// The gyro axes follow a phone held in landscape: turning about the device's
// y axis moves the picture horizontally (+y rate: camera turns right), about
// its x axis vertically (+x rate: camera turns up, the window moves to
// smaller y). The plain mapping "y,-x" of the command-line tool therefore
// turns these rates into angles whose gain times angle is +(cam[k] - cam[k-1]).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ostrel_demo {

// A small deterministic generator (xoshiro256** seeded through splitmix64),
// with its distributions written out, so every platform draws the same.
class Rng {
public:
    explicit Rng(uint64_t seed);
    double uniform();  // [0, 1)
    double uniform(double a, double b);
    double normal();  // mean 0, deviation 1
    uint64_t next();

private:
    uint64_t s_[4];
};

struct MotionSettings {
    int width = 1280;  // frame size, pixels: amplitudes scale with it
    int height = 720;
    int frames = 300;
    double fps = 30.0;
    uint64_t seed = 1;
};

struct Jolt {
    int frame = 0;  // first frame that shows it
    double amplitude[2] = {0, 0};  // pixels
};

struct CameraPath {
    double fps = 30.0;
    std::vector<int> cam_x, cam_y;  // per frame, pixels, cam[0] = (0, 0)
    std::vector<Jolt> jolts;
    int min_x = 0, max_x = 0, min_y = 0, max_y = 0;  // extent of cam

    size_t frames() const { return cam_x.size(); }
    // Frame time of frame k, microseconds from the clip's start.
    int64_t frame_time_us(size_t k) const;
    // True displacement of the camera from frame k-1 to k (0 for k = 0).
    int dx(size_t k) const { return k == 0 ? 0 : cam_x[k] - cam_x[k - 1]; }
    int dy(size_t k) const { return k == 0 ? 0 : cam_y[k] - cam_y[k - 1]; }
    // The continuous path and its derivative (pixels, pixels per second) at
    // time t seconds; axis 0 is x, 1 is y.
    double position(int axis, double t) const;
    double velocity(int axis, double t) const;
};

CameraPath make_camera_path(const MotionSettings &s);

struct GyroSettings {
    double rate_hz = 200.0;
    double noise_rad_s = 0.004;  // white noise per sample, each axis
    double bias_rad_s[3] = {0.012, -0.009, 0.004};
    double lead_s = 0.1;  // the log starts this long before frame 0 ...
    double tail_s = 0.2;  // ... and ends this long after the last frame
    uint64_t seed = 1;
};

struct GyroRow {
    int64_t t_us;  // on the clip's clock (frame 0 at 0)
    double rate[3];  // rad/s about the device's x, y, z
};

// The focal length in pixels that the library's calibration assumes for an
// output width plus margins: 53 degrees across the full width.
double pinhole_focal_px(int full_width);

std::vector<GyroRow> make_gyro_log(const CameraPath &path, double focal_px, const GyroSettings &s);

// Plain CSV the tool reads with --gyro: "time_us,rate_x,rate_y,rate_z" (rad/s).
void write_gyro_csv(const std::string &path, const std::vector<GyroRow> &rows);

// ---- The camera of the layered scenes (scene.h) ----
//
// A camera in a world of flat layers at different depths: it turns (the
// picture shifts alike at every depth), travels sideways (parallax: a layer
// at depth D shifts by the travel over D, the background's depth being 1),
// travels forward (a layer at depth D grows by D / (D - forward)) and rolls
// about its optical axis. A point q of a world layer at depth D (texture
// coordinates about the layer's centre) appears at
//     p = c + R(roll) (q D - shift) / (D - forward) + pan,
// c the frame's centre, R(a) = [cos a, -sin a; sin a, cos a] in image
// coordinates (x right, y down: a positive roll turns the picture clockwise
// on the screen). Everything is continuous: the picture moves by fractions
// of a pixel.
struct CameraPose {
    double pan[2] = {0, 0};  // the picture's displacement by the camera's turn, pixels
    double shift[2] = {0, 0};  // sideways travel, pixels of parallax at the background's depth
    double forward = 0;  // travel toward the scene, share of the background's distance
    double roll = 0;  // the picture's rotation, radians
};

// The background's motion (depth 1, no motion of its own) from one pose to
// the next in the convention of the caller library's image motion
// (ostrel_motion_*): a point p of the later frame showed the background at
// c + (1 + zoom) R(roll) (p - c) + motion in the earlier one.
struct BackgroundMotion {
    double motion[2] = {0, 0};  // pixels, the camera's sign
    double roll = 0;  // radians
    double zoom = 0;  // scale - 1
};
BackgroundMotion background_motion(const CameraPose &prev, const CameraPose &cur);

struct PoseSettings {
    int width = 640;  // frame size: tremor amplitudes scale with it as in make_camera_path
    int height = 360;
    int frames = 90;
    double fps = 30.0;
    uint64_t seed = 1;
    double tremor = 1.0;  // hand-held tremor, a multiple of make_camera_path's
    double roll_tremor = 0.0;  // amplitude of the roll tremor, radians
    // Steady motions, per frame, in the camera's sign (the picture moves the
    // other way): a turn in pixels, a sideways travel in pixels of parallax
    // at the background's depth.
    double pan_per_frame[2] = {0, 0};
    double shift_per_frame[2] = {0, 0};
    double forward_per_frame = 0;  // steady forward travel per frame
    // A sideways sway (a walker's step) on top: amplitude in pixels of
    // parallax at the background's depth, period in frames (0: none).
    double sway[2] = {0, 0};
    double sway_period = 0;
    // A turn on top: the picture's whole displacement by it, in the camera's
    // sign, over turn_frames frames from turn_start, its speed rising and
    // falling as sin^2 (0 frames: none).
    double turn[2] = {0, 0};
    int turn_start = 0;
    int turn_frames = 0;
};

// A hand-held camera: tremor (a few sinusoids between 1.5 and 8 Hz plus white
// jitter, on the turn and, scaled by roll_tremor, on the roll) over the
// steady motions of the settings. Pose 0 has no tremor offset of its own
// removed: every pose is absolute.
std::vector<CameraPose> make_pose_path(const PoseSettings &s);

}  // namespace ostrel_demo
