/*
 * Turns the per-frame record of a finished run into three charts and saves them as PNG files.
 * write_plots builds one chart per view from the same list of frames; each goes through
 * per_axis_chart, which calls the chart's own lambda once for x and once for y. Nothing is
 * measured here: the curves are read from the frames or are sums and differences of their fields.
 * The planner's offsets must therefore be in the frames before write_plots is called, or its curve
 * would not show the planned path.
 */
#include "demo_charts.h"

#include "ostrel_analysis/plot.h"

namespace ostrel_demo {

namespace oa = ostrel_analysis;

namespace {

const oa::Rgb kBlack{0.1, 0.1, 0.1}, kBlue{0.12, 0.38, 0.78}, kRed{0.85, 0.2, 0.15}, kOrange{0.95, 0.6, 0.1},
    kGreen{0.15, 0.6, 0.25}, kGrey{0.78, 0.8, 0.86};

const char *const kAxisName[2] = {"horizontal (x)", "vertical (y)"};

// A chart over the frames with one panel per axis, which fill(panel, axis)
// draws.
template <class Fill>
oa::Chart per_axis_chart(const std::string &title, Fill fill) {
    oa::Chart c;
    c.title = title;
    c.x_label = "frame";
    for (int a = 0; a < 2; ++a) {
        oa::Panel p;
        fill(p, a);
        c.panels.push_back(p);
    }
    return c;
}

// Camera path: truth, the DIS's measurements summed, the gyro's
// predictions summed before and after the bias filter.
oa::Chart camera_path_chart(const DemoResult &r, const std::vector<double> &x) {
    return per_axis_chart("Camera path: truth, measured from the image (DIS), predicted from the gyro",
                          [&](oa::Panel &p, int a) {
                              p.title = std::string("camera position, ") + kAxisName[a];
                              p.y_label = "position (px)";
                              oa::Series t{"true camera position", x, {}, kBlack, 2.5, false};
                              oa::Series d{"DIS: sum of measured motion", x, {}, kBlue, 1.6, false};
                              oa::Series g{
                                  "gyro: sum of gain x angle (raw, with bias)", x, {}, kOrange, 1.6, true};
                              oa::Series c{"gyro after the EIS bias filter", x, {}, kRed, 1.6, false};
                              // The measurements are displacements per frame, so running sums turn
                              // them into positions that can be laid over the true path. Errors
                              // add up as well: a constant error of 0.5 px a frame puts the curve
                              // 15 px off after 30 frames.
                              double sd = 0, sg = 0, sc = 0;
                              for (const DemoFrame &f : r.frames) {
                                  sd += f.dis_motion[a];
                                  sg += f.gyro_raw[a];
                                  sc += f.gyro_used[a];
                                  t.y.push_back(f.cam[a]);
                                  d.y.push_back(sd);
                                  g.y.push_back(sg);
                                  c.y.push_back(sc);
                              }
                              p.series = {t, d, g, c};
                          });
}

// Stabilised path against the margins: where the output window looks
// into the scene, inside the band that the margins allow around the
// camera.
oa::Chart stabilised_path_chart(const DemoResult &r, const std::vector<double> &x) {
    return per_axis_chart("Stabilised path against the margins", [&](oa::Panel &p, int a) {
        p.title = std::string("view position, ") + kAxisName[a] + " (margin " + std::to_string(r.margin[a]) +
                  " px)";
        p.y_label = "scene position (px)";
        oa::Band b{"reachable: camera +/- margin", x, {}, {}, kGrey};
        oa::Series in{"input (camera)", x, {}, kBlack, 1.2, true};
        oa::Series d{"DIS output", x, {}, kBlue, 2.0, false};
        oa::Series e{"EIS output", x, {}, kRed, 2.0, false};
        oa::Series pl{"DIS + planner output", x, {}, kGreen, 2.0, false};
        for (const DemoFrame &f : r.frames) {
            b.lo.push_back(f.cam[a] - r.margin[a]);
            b.hi.push_back(f.cam[a] + r.margin[a]);
            in.y.push_back(f.cam[a]);
            // A crop origin counts from the frame's corner, so the margin is taken off to get the
            // shift from the centred window. With the camera at 100, a margin of 24 and a crop of
            // 30 the point is 106; a crop of 0 lies on the band's lower edge and 48 on its upper.
            d.y.push_back(f.cam[a] + f.dis_crop[a] - r.margin[a]);
            e.y.push_back(f.cam[a] + f.eis_crop[a] - r.margin[a]);
            // The planner's offsets stay inside the margins: the window
            // looks at the camera's position plus the offset.
            pl.y.push_back(f.cam[a] + f.planner_offset[0][a]);
        }
        p.bands = {b};
        p.series = {in, d, e, pl};
    });
}

// Residual shake per frame.
oa::Chart shake_chart(const DemoResult &r) {
    const auto &fr = r.frames;
    return per_axis_chart("Frame-to-frame motion of the content: input and both outputs",
                          [&](oa::Panel &p, int a) {
                              p.title = std::string("content motion, ") + kAxisName[a];
                              p.y_label = "motion (px per frame)";
                              oa::Series in{"input", {}, {}, kGrey, 1.5, false};
                              in.colour = {0.55, 0.55, 0.6};
                              oa::Series d{"DIS output", {}, {}, kBlue, 1.6, false};
                              oa::Series e{"EIS output", {}, {}, kRed, 1.6, false};
                              // Motion needs a predecessor, so the curves start at frame 1 and
                              // fill their own x instead of sharing the list that write_plots
                              // makes.
                              for (size_t k = 1; k < fr.size(); ++k) {
                                  const DemoFrame &f = fr[k], &q = fr[k - 1];
                                  for (oa::Series *s : {&in, &d, &e}) s->x.push_back(static_cast<double>(k));
                                  // Content moves opposite to the camera window.
                                  in.y.push_back(-f.truth[a]);
                                  // The window moves by the camera's step plus the change of the
                                  // crop origin. A camera step of 5 with the crop going from 24 to
                                  // 20 leaves 1 px, drawn as -1.
                                  d.y.push_back(-(f.truth[a] + f.dis_crop[a] - q.dis_crop[a]));
                                  e.y.push_back(-(f.truth[a] + f.eis_crop[a] - q.eis_crop[a]));
                              }
                              p.series = {in, d, e};
                          });
}

}  // namespace

// files may point into r itself, as it does in DemoRun::run, because the charts do not read that
// list.
void write_plots(const DemoResult &r, const std::string &dir, std::vector<std::string> *files) {
    std::vector<double> x;
    for (size_t k = 0; k < r.frames.size(); ++k) x.push_back(static_cast<double>(k));
    const struct {
        oa::Chart chart;
        const char *file;
    } charts[] = {{camera_path_chart(r, x), "camera_path.png"},
                  {stabilised_path_chart(r, x), "stabilised_path.png"},
                  {shake_chart(r), "shake.png"}};
    for (const auto &c : charts) {
        // The name goes in without dir, since the report links the plots relative to its own
        // folder, and only after the write has returned.
        oa::write_png(c.chart, dir + "/" + c.file);
        files->push_back(c.file);
    }
}

}  // namespace ostrel_demo
