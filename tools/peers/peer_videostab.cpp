// OpenCV stabilisers for the side-by-side comparison of stabilised outputs,
// on raw grey frames (the luma plane), writing the output window that our
// margins leave (MX, MY, WW x WH) as raw grey frames:
//
//   peer_videostab videostab CLIP W H MX MY WW WH OUT
//     OpenCV's videostab TwoPassStabilizer with its defaults (keypoint-based
//     affine motion, RANSAC, Gaussian motion filter of radius 15), nothing
//     trimmed and borders replicated; the centred window is cut from its
//     output.
//   peer_videostab track CLIP W H MX MY WW WH OUT
//     Feature tracking with a centred average: corners tracked from frame to
//     frame (goodFeaturesToTrack + pyramidal Lucas-Kanade), the median of
//     their shifts as the frame's translation, the path averaged over +-15
//     frames, the window moved by the path less its average, clamped to the
//     margins.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videostab.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "raw_frames.h"

namespace vs = cv::videostab;

namespace {

struct Window {
    int mx, my, ww, wh;
};

class RawSource : public vs::IFrameSource {
public:
    explicit RawSource(const peers::RawClip &c) : clip_(c) {}
    void reset() override { next_ = 0; }
    cv::Mat nextFrame() override {
        if (next_ >= clip_.frames) return cv::Mat();
        cv::Mat grey(clip_.height, clip_.width, CV_8UC1, const_cast<uint8_t *>(clip_.frame(next_++)));
        cv::Mat bgr;
        cv::cvtColor(grey, bgr, cv::COLOR_GRAY2BGR);
        return bgr;
    }

private:
    const peers::RawClip &clip_;
    int next_ = 0;
};

void write_window(FILE *f, const cv::Mat &grey, int x0, int y0, const Window &w) {
    for (int r = 0; r < w.wh; ++r)
        std::fwrite(grey.ptr<uint8_t>(y0 + r) + x0, 1, static_cast<size_t>(w.ww), f);
}

int videostab(const peers::RawClip &clip, const Window &win, FILE *out) {
    cv::Ptr<RawSource> src = cv::makePtr<RawSource>(clip);
    vs::TwoPassStabilizer st;
    st.setFrameSource(src);
    st.setTrimRatio(0.f);
    st.setCorrectionForInclusion(false);
    st.setBorderMode(cv::BORDER_REPLICATE);
    int n = 0;
    for (cv::Mat f = st.nextFrame(); !f.empty(); f = st.nextFrame(), ++n) {
        cv::Mat grey;
        cv::cvtColor(f, grey, cv::COLOR_BGR2GRAY);
        write_window(out, grey, win.mx, win.my, win);
    }
    return n;
}

int track(const peers::RawClip &clip, const Window &win, FILE *out) {
    const int n = clip.frames;
    std::vector<double> px(static_cast<size_t>(n), 0.0), py(static_cast<size_t>(n), 0.0);
    cv::Mat prev(clip.height, clip.width, CV_8UC1, const_cast<uint8_t *>(clip.frame(0)));
    for (int i = 1; i < n; ++i) {
        cv::Mat cur(clip.height, clip.width, CV_8UC1, const_cast<uint8_t *>(clip.frame(i)));
        std::vector<cv::Point2f> a, b;
        cv::goodFeaturesToTrack(prev, a, 400, 0.01, 8);
        double dx = 0, dy = 0;
        if (!a.empty()) {
            std::vector<uchar> ok;
            std::vector<float> err;
            cv::calcOpticalFlowPyrLK(prev, cur, a, b, ok, err);
            std::vector<double> sx, sy;
            for (size_t k = 0; k < a.size(); ++k)
                if (ok[k]) {
                    sx.push_back(b[k].x - a[k].x);
                    sy.push_back(b[k].y - a[k].y);
                }
            if (!sx.empty()) {
                std::nth_element(sx.begin(), sx.begin() + sx.size() / 2, sx.end());
                std::nth_element(sy.begin(), sy.begin() + sy.size() / 2, sy.end());
                dx = sx[sx.size() / 2];
                dy = sy[sy.size() / 2];
            }
        }
        px[static_cast<size_t>(i)] = px[static_cast<size_t>(i) - 1] + dx;
        py[static_cast<size_t>(i)] = py[static_cast<size_t>(i) - 1] + dy;
        prev = cur;
    }
    const int radius = 15;
    for (int i = 0; i < n; ++i) {
        double ax = 0, ay = 0;
        int c = 0;
        for (int k = std::max(0, i - radius); k <= std::min(n - 1, i + radius); ++k, ++c) {
            ax += px[static_cast<size_t>(k)];
            ay += py[static_cast<size_t>(k)];
        }
        // The content moved by the path; the window follows its jitter.
        const int x0 = std::clamp(static_cast<int>(std::lround(win.mx + px[static_cast<size_t>(i)] - ax / c)),
                                  0, 2 * win.mx);
        const int y0 = std::clamp(static_cast<int>(std::lround(win.my + py[static_cast<size_t>(i)] - ay / c)),
                                  0, 2 * win.my);
        cv::Mat grey(clip.height, clip.width, CV_8UC1, const_cast<uint8_t *>(clip.frame(i)));
        write_window(out, grey, x0, y0, win);
    }
    return n;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 10) {
        std::fprintf(stderr, "usage: peer_videostab videostab|track CLIP W H MX MY WW WH OUT\n");
        return 2;
    }
    const std::string mode = argv[1];
    const int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    const Window win{std::atoi(argv[5]), std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8])};
    if (win.mx < 0 || win.my < 0 || win.mx + win.ww > w || win.my + win.wh > h || 2 * win.mx + win.ww > w ||
        2 * win.my + win.wh > h) {
        std::fprintf(stderr, "window does not fit the frame\n");
        return 1;
    }
    const peers::RawClip clip = peers::load_raw(argv[2], w, h);
    cv::setNumThreads(1);
    FILE *out = std::fopen(argv[9], "wb");
    if (!out) {
        std::fprintf(stderr, "%s: cannot write\n", argv[9]);
        return 1;
    }
    const int n = mode == "videostab" ? videostab(clip, win, out)
                  : mode == "track"   ? track(clip, win, out)
                                      : -1;
    std::fclose(out);
    if (n < 0) {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    std::printf("{\"frames\": %d}\n", n);
    return 0;
}
