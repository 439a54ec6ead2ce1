// OpenCV's phase correlation of consecutive frames, for the side-by-side
// comparison: each grey frame is converted to floating point once and
// cv::phaseCorrelate (with a Hann window, as OpenCV recommends against edge
// effects) measures its translation against the previous frame. One thread
// (cv::setNumThreads(1)), frames held in memory.
//
//   peer_phasecorr CLIP W H RUNS MOTION_CSV
//     Prints JSON with the seconds per frame of each pass; MOTION_CSV receives
//     per frame the displacement of the picture from the previous frame, in
//     pixels (x right, y down), as phaseCorrelate(previous, current) gives it.
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "raw_frames.h"

int main(int argc, char **argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: peer_phasecorr CLIP W H RUNS MOTION_CSV\n");
        return 2;
    }
    const int w = std::atoi(argv[2]), h = std::atoi(argv[3]), runs = std::atoi(argv[4]);
    const peers::RawClip clip = peers::load_raw(argv[1], w, h);
    cv::setNumThreads(1);
    cv::Mat window;
    cv::createHanningWindow(window, cv::Size(w, h), CV_32F);

    std::vector<cv::Point2d> shifts(static_cast<size_t>(clip.frames));
    std::vector<double> per_frame;
    for (int run = 0; run < runs; ++run) {
        cv::Mat prev, cur;
        const double t0 = peers::now_s();
        for (int i = 0; i < clip.frames; ++i) {
            cv::Mat grey(h, w, CV_8UC1, const_cast<uint8_t *>(clip.frame(i)));
            grey.convertTo(cur, CV_32F);
            if (i > 0) shifts[static_cast<size_t>(i)] = cv::phaseCorrelate(prev, cur, window);
            std::swap(prev, cur);
        }
        const double t1 = peers::now_s();
        per_frame.push_back((t1 - t0) / clip.frames);
    }

    FILE *f = std::fopen(argv[5], "w");
    if (!f) {
        std::fprintf(stderr, "%s: cannot write\n", argv[5]);
        return 1;
    }
    std::fprintf(f, "frame,dx,dy\n");
    for (int i = 0; i < clip.frames; ++i)
        std::fprintf(f, "%d,%.4f,%.4f\n", i, shifts[static_cast<size_t>(i)].x,
                     shifts[static_cast<size_t>(i)].y);
    std::fclose(f);
    std::printf("{\"frames\": %d, ", clip.frames);
    peers::print_runs("seconds_per_frame", per_frame);
    std::printf("}\n");
    return 0;
}
