// Image motion from a grid of tiles: the record in the caller's block, the
// one pass over the plane that sums every tile's projections, the search of
// each tile axis, and the C interface. The robust fit over the tiles is in
// motion_fit.cpp.
//
// Layout of the sums. For every horizontal band of tiles the column
// projection over the band's rows; for every vertical band the row
// projection over its columns. Both come out of one pass: the projection
// kernels run band by band and, within a band, segment by segment (one
// segment per tile column), so that the row sums they return are the
// segment's; the column accumulators span the whole width and are read out
// at the end of each band.
//
// Signals. Each projection C is turned into its central differences
// C[e + 1] - C[e - 1] (a brightness offset between frames drops out, edges
// stand out; against the plain differences C[e] - C[e - 1] they halve the
// error on the tests' scenes and keep low-contrast tiles above the sensor's
// noise), scaled down to 16 bits, into arrays padded with zeros beyond the
// frame's edges, so that a search may look past them: what was outside the
// frame matches nothing. The coarse signal holds the differences of the
// projection binned by OSTREL_MOTION_COARSE_STEP: C[4k + 3] - C[4k - 1].
#include <math.h>
#include <string.h>

#include "cpu_features.h"
#include "motion_internal.h"
#include "ostrel/dis.h"
#include "proj_kernels.h"
#include "tile_sad_kernels.h"

namespace ostrel_pipeline {
namespace {

constexpr uint32_t kMagic = 0x6D6F7431u;
constexpr size_t kAlign = 64;
constexpr int32_t kStep = OSTREL_MOTION_COARSE_STEP;
// The fine search around a coarse candidate: one step either way and one
// entry more, so that the minimum has a neighbour on both sides for the fit.
constexpr int32_t kFineReach = kStep + 1;
constexpr int32_t kFineCount = 2 * kFineReach + 1;
constexpr int32_t kMinTileEntries = 16;
// Entries at either end of a projection that no tile compares (make_signals).
constexpr int32_t kEdgeEntries = 2;
// A coarse search needs this many coarse entries in a tile; shorter tiles (or
// small ranges) are searched entry by entry over the whole range.
constexpr int32_t kMinCoarseEntries = 6;
constexpr int32_t kMaxRange = 1024;
// A tile axis that agreed with the last measured frame weighs this much more:
// where a mover grows to the size of the background, the background stays
// the background rather than the choice flipping from frame to frame (on
// the parallax and face scenes of the tests, a tenth less error).
constexpr double kStickiness = OSTREL_MOTION_STICKINESS_PERCENT / 100.0;
// The lens: a frame tells it when its motion would move the frame's edges
// by at least this many agreement distances more than its centre through a
// lens as wide as the frame is (a focal length of the width); the lens is
// taken as a flat picture below a focal length of kLensFlat widths and as
// no wider than a focal length of kLensWidest widths.
constexpr double kLensMinEffect = 4.0;
constexpr double kLensFlat = 2.0, kLensWidest = 0.4;
// A tile axis counts for the lens within this share of the motion.
constexpr double kLensWindow = 0.35;
// A rival candidate this close in mismatch makes the match ambiguous.
constexpr uint32_t kRivalNum = 5, kRivalDen = 4;

int32_t ceil_div(int32_t a, int32_t b) { return (a + b - 1) / b; }
size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

// Everything init derives from the settings; the block's size follows.
struct MotionPlan {
    ostrel_motion_layout_t layout;
    int32_t coarse_range;  // coarse entries each way (0: no coarse level)
    int32_t pad, cpad;  // zeros before and after each fine and coarse signal
    int32_t col_len, row_len, ccol_len, crow_len;  // padded signal lengths
    int32_t col_shift, row_shift;  // right shifts that bring fine differences to 16 bits
    int32_t longest;  // entries of the longest tile stretch, either axis
};

namespace {
using Plan = MotionPlan;

// The smallest shift that brings differences of values up to `max_value`
// (any two entries of a projection, fine or coarse) to kTileSadMaxValue.
int32_t diff_shift(uint64_t max_value) {
    int32_t s = 0;
    // With a margin for the rounding of either sign (see scale_down).
    while (((max_value + (uint64_t(1) << s)) >> s) >= static_cast<uint64_t>(kTileSadMaxValue)) ++s;
    return s;
}

// Tile boundaries: even shares of n entries, inner ones on multiples of
// `align` entries so that the kernels see whole vectors where they can.
void boundaries(int32_t n, int32_t tiles, int32_t align, int32_t *out) {
    out[0] = 0;
    for (int32_t i = 1; i < tiles; ++i) {
        const int32_t e = static_cast<int32_t>(int64_t(n) * i / tiles);
        const int32_t aligned = e / align * align;
        out[i] = aligned > out[i - 1] ? aligned : e;
    }
    out[tiles] = n;
}

bool make_plan(const ostrel_motion_config_t &c, Plan *plan) {
    if (c.width < 32 || c.height < 32 || c.width > 65535 || c.height > 65535) return false;
    if (c.bin < 0 || c.bin > 16 || c.max_motion < 0) return false;
    if (c.tiles_x != 0 && (c.tiles_x < 2 || c.tiles_x > OSTREL_MOTION_MAX_TILES_X)) return false;
    if (c.tiles_y != 0 && (c.tiles_y < 2 || c.tiles_y > OSTREL_MOTION_MAX_TILES_Y)) return false;
    Plan p;
    memset(&p, 0, sizeof p);
    ostrel_motion_layout_t &l = p.layout;
    l.width = c.width;
    l.height = c.height;
    l.bin = c.bin;
    if (l.bin == 0) {
        // The projections' default factor (at most 960 x 540 entries).
        const int32_t lo = c.width < c.height ? c.width : c.height;
        const int32_t hi = c.width < c.height ? c.height : c.width;
        const int32_t a = ceil_div(hi, 960), b = ceil_div(lo, 540);
        l.bin = a > b ? a : b;
        if (l.bin < 1) l.bin = 1;
    }
    l.cols = c.width / l.bin;
    l.rows = c.height / l.bin;
    // Defaults: 8 x 6 tiles on a landscape frame (6 x 8 on a portrait one),
    // fewer where a tile would be shorter than 40 entries.
    const bool portrait = c.height > c.width;
    l.tiles_x = c.tiles_x ? c.tiles_x : (portrait ? 6 : 8);
    l.tiles_y = c.tiles_y ? c.tiles_y : (portrait ? 8 : 6);
    if (!c.tiles_x)
        while (l.tiles_x > 2 && l.cols / l.tiles_x < 40) --l.tiles_x;
    if (!c.tiles_y)
        while (l.tiles_y > 2 && l.rows / l.tiles_y < 40) --l.tiles_y;
    if (l.cols / l.tiles_x < kMinTileEntries || l.rows / l.tiles_y < kMinTileEntries) return false;
    const int32_t motion = c.max_motion ? c.max_motion : (c.width < c.height ? c.width : c.height) / 6;
    l.range = ceil_div(motion, l.bin);
    if (l.range < 1) l.range = 1;
    if (l.range > kMaxRange || l.range >= (l.cols < l.rows ? l.cols : l.rows)) return false;
    // Inner boundaries on whole vectors of the widest kernel form (32
    // pixels) where tiles are wide enough for the shares to stay within a
    // sixth of each other, else on 16 pixels: segments the kernels cover
    // whole, with no scalar leftovers, at 1080p and beyond.
    const int32_t align_px = l.cols * l.bin / l.tiles_x >= 192 ? 32 : 16;
    const int32_t align = l.bin >= align_px ? 1 : align_px / l.bin;
    boundaries(l.cols, l.tiles_x, align, l.x);
    boundaries(l.rows, l.tiles_y, 1, l.y);
    // Even binning factors sum pixel pairs: every band starts on an even row
    // and column, which whole entries of an even factor always do.
    p.coarse_range = l.range >= 2 * kStep ? ceil_div(l.range, kStep) : 0;
    const int32_t reach = p.coarse_range ? kStep * p.coarse_range + kFineReach : l.range + 1;
    p.pad = reach + kTileSadOverread + 1;
    p.cpad = p.coarse_range + kTileSadOverread + 1;
    p.col_len = l.cols + 2 * p.pad;
    p.row_len = l.rows + 2 * p.pad;
    p.ccol_len = l.cols / kStep + 2 * p.cpad;
    p.crow_len = l.rows / kStep + 2 * p.cpad;
    int32_t band_h = 0, band_w = 0;
    for (int32_t i = 0; i < l.tiles_y; ++i)
        if (l.y[i + 1] - l.y[i] > band_h) band_h = l.y[i + 1] - l.y[i];
    for (int32_t j = 0; j < l.tiles_x; ++j)
        if (l.x[j + 1] - l.x[j] > band_w) band_w = l.x[j + 1] - l.x[j];
    const uint64_t b2 = uint64_t(l.bin) * uint64_t(l.bin) * 255u;
    p.longest = band_h > band_w ? band_h : band_w;
    p.col_shift = diff_shift(b2 * uint64_t(band_h));
    p.row_shift = diff_shift(b2 * uint64_t(band_w));
    *plan = p;
    return true;
}

}  // namespace
}  // namespace ostrel_pipeline

// The record, at the start of the caller's block.
struct ostrel_motion {
    uint32_t magic;
    ostrel_pipeline::MotionPlan plan;
    uint32_t *col32;  // column sums of the band being read, per pixel column (pair)
    uint16_t *col16;  // their 16-bit accumulators between flushes
    uint32_t *row32;  // row sums per segment (see make_segments): runs of binned-height words
    uint32_t *proj;  // one projection in entries
    int16_t *col_sig[2], *row_sig[2], *col_csig[2], *row_csig[2];
    const int16_t *zeros;  // the longest tile stretch of zeros, and the kernels' overread
    int32_t cur;  // which of the two holds the frame being measured
    uint32_t frames;  // frames since init or reset
    double tile_shift[OSTREL_MOTION_MAX_TILES][2];  // last frame, pixels
    double tile_weight[OSTREL_MOTION_MAX_TILES][2];  // 0: no clear match
    uint64_t last_inlier[2];  // the tiles that agreed with the last measured frame
    // The lens's perspective, learnt from the turns (see lens_update): the
    // estimates of the last frames that could tell it, and what is used.
    double lens_seen[OSTREL_MOTION_LENS_FRAMES];
    uint32_t lens_count;  // estimates in lens_seen, at most OSTREL_MOTION_LENS_FRAMES
    uint32_t lens_next;  // where the next goes
    double lens_k;  // 1 / focal length^2 (pixels^-2); 0 until the turns show it
};

namespace ostrel_pipeline {
namespace {

// The pieces of the block, in order after the record.
struct Carve {
    size_t col32, col16, row32, proj, col_sig, row_sig, col_csig, row_csig, zeros, total;
};

Carve carve_sizes(const Plan &p) {
    const ostrel_motion_layout_t &l = p.layout;
    const size_t w = size_t(l.cols) * size_t(l.bin), h = size_t(l.rows) * size_t(l.bin);
    Carve c;
    size_t at = 0;
    auto take = [&](size_t bytes) {
        const size_t here = at;
        at += round_up(bytes);
        return here;
    };
    take(sizeof(ostrel_motion));
    c.col32 = take(w * sizeof(uint32_t));
    c.col16 = take(w * sizeof(uint16_t));
    c.row32 = take(size_t(l.tiles_x + 2) * h * sizeof(uint32_t));  // kMaxSegments at most
    c.proj = take(size_t(l.cols > l.rows ? l.cols : l.rows) * sizeof(uint32_t));
    // Two frames of each signal: current and previous.
    c.col_sig = take(2 * size_t(l.tiles_y) * size_t(p.col_len) * sizeof(int16_t));
    c.row_sig = take(2 * size_t(l.tiles_x) * size_t(p.row_len) * sizeof(int16_t));
    c.col_csig = take(2 * size_t(l.tiles_y) * size_t(p.ccol_len) * sizeof(int16_t));
    c.row_csig = take(2 * size_t(l.tiles_x) * size_t(p.crow_len) * sizeof(int16_t));
    c.zeros = take((size_t(p.longest) + kTileSadOverread + 1) * sizeof(int16_t));
    c.total = at + kAlign;  // the caller's block may start anywhere
    return c;
}

// floor(d / 2^s + 1/2) for |d| < 2^30 (every difference of two projection
// entries: an entry sums at most 65535 x 16 x 255 pixels), in unsigned
// arithmetic so that no negative value is shifted. With the shift of
// diff_shift the result lies within +-kTileSadMaxValue.
inline int16_t scale_down(int32_t d, int32_t s) {
    const uint32_t bias = uint32_t(1) << 30;
    const uint32_t u = static_cast<uint32_t>(d) + bias + ((uint32_t(1) << s) >> 1);
    return static_cast<int16_t>(static_cast<int32_t>(u >> s) - static_cast<int32_t>(bias >> s));
}

// A projection of n >= 2 entries into its fine and coarse signals (zeros
// before entry 0 and past the end are the caller's padding).
void make_signals(const TileSadForm &form, const uint32_t *proj, int32_t n, int32_t shift, int16_t *fine,
                  int16_t *coarse) {
    const int32_t *c = reinterpret_cast<const int32_t *>(proj);  // entries are below 2^30
    fine[0] = scale_down(c[1] - c[0], shift);
    form.signal(proj, n - 2, shift, fine + 1);
    fine[n - 1] = scale_down(c[n - 1] - c[n - 2], shift);
    const int32_t nc = n / kStep;
    if (nc > 0) coarse[0] = 0;
    for (int32_t k = 1; k < nc; ++k)
        coarse[k] = scale_down(c[kStep * k + kStep - 1] - c[kStep * k - 1], shift);
    // The differences that reach the frame's first or last entry are left
    // out (zero here, as beyond the frame, and outside every compared
    // stretch: see measure): a scaler or a codec often leaves the outermost
    // row or column darker or brighter than the picture (on the walking
    // selfie by 30 to 50 levels), a line across the whole band that stands
    // still whatever the camera does. On a fast turn, when the band's
    // content has slid away, that line alone matched at 0 and held the tile
    // there.
    for (int32_t e = 0; e < kEdgeEntries; ++e) fine[e] = fine[n - 1 - e] = 0;
    if (nc > 0 && kStep * nc >= n) coarse[nc - 1] = 0;
}

// Most column stretches of a pass: every tile's, two of them cut once more
// by the window's edges.
constexpr int32_t kMaxSegments = OSTREL_MOTION_MAX_TILES_X + 2;

// A stretch of columns that the kernels take in one call per row group: a
// tile's columns, or the part of them on one side of a window's edge.
struct Segment {
    int32_t x0, w;  // pixels
    int32_t covered;  // of w, the whole blocks of the kernels' form (the rest is the scalar form's)
    int32_t tile;
    bool in_window;  // between the window's edges
};

// The projections of a window that the pass sums beside the tiles' (the
// DIS's), in a projection layout's scratch: the binned area in pixels, its
// factor and shift, and where the sums go.
struct PassWindow {
    int32_t x0, y0, w, h, bin, cols, rows, shift;
    uint16_t *acc16;  // per pixel column: the columns kernel's accumulators, its order per segment
    uint32_t *cols32;  // per pixel column: the sum over the window's rows, natural order
    int32_t *buf;  // the projections, as ostrel_proj_compute writes them
};

// The tiles' columns, cut at the window's edges, for a form of blocks of v
// bytes.
int32_t make_segments(const ostrel_motion_layout_t &l, const PassWindow *win, int32_t v, Segment *seg) {
    int32_t n = 0;
    const int32_t e0 = win ? win->x0 : 0, e1 = win ? win->x0 + win->w : 0;
    auto add = [&](int32_t a, int32_t e, int32_t j) {
        seg[n].x0 = a;
        seg[n].w = e - a;
        seg[n].covered = (e - a) - (e - a) % v;
        seg[n].tile = j;
        seg[n].in_window = win && a >= e0 && a < e1;
        ++n;
    };
    for (int32_t j = 0; j < l.tiles_x; ++j) {
        int32_t a = l.x[j] * l.bin;
        const int32_t e = l.x[j + 1] * l.bin;
        const int32_t cuts[2] = {e0, e1};
        for (int32_t cut : cuts)
            if (win && cut > a && cut < e) {
                add(a, cut, j);
                a = cut;
            }
        add(a, e, j);
    }
    return n;
}

// The window's accumulators into its column sums and into the band's pair
// sums at once.
void flush_window(const PassWindow &win, const ProjForm &form, const Segment *seg, int32_t ns,
                  uint32_t *pairs32) {
    for (int32_t k = 0; k < ns; ++k) {
        const Segment &g = seg[k];
        if (!g.in_window) continue;
        const int32_t at = g.x0 - win.x0, covered = g.covered;
        if (covered > 0) form.flush_pairs(win.acc16 + at, win.cols32 + at, pairs32 + g.x0 / 2, covered);
        if (covered < g.w)
            proj_flush_pairs_scalar(win.acc16 + at + covered, win.cols32 + at + covered,
                                    pairs32 + (g.x0 + covered) / 2, g.w - covered);
    }
}

// The window's projections from its sums, shifted as ostrel_proj_compute
// shifts them: its rows from the row sums of the segments between its edges.
void finish_window(const PassWindow &win, const uint32_t *row32, size_t height, const Segment *seg,
                   int32_t ns) {
    const uint32_t *in[kMaxSegments];
    int32_t nin = 0;
    for (int32_t k = 0; k < ns; ++k)
        if (seg[k].in_window) in[nin++] = row32 + size_t(k) * height + win.y0;
    // Locals for the loops, so that the compiler may vectorise them (stores
    // into the buffer could change the record for all it knows).
    const int32_t rows = win.rows, cols = win.cols, bin = win.bin, shift = win.shift;
    int32_t *buf = win.buf;
    const uint32_t *cols32 = win.cols32;
    if (bin == 1) {
        // The segments' row sums added up in the buffer's words, then shifted.
        uint32_t *sums = reinterpret_cast<uint32_t *>(buf);
        for (int32_t i = 0; i < rows; ++i) sums[i] = in[0][i];
        for (int32_t q = 1; q < nin; ++q)
            for (int32_t i = 0; i < rows; ++i) sums[i] += in[q][i];
        for (int32_t i = 0; i < rows; ++i) sums[i] >>= shift;
        int32_t *out = buf + DIS_COL_OFFSET;
        for (int32_t j = 0; j < cols; ++j) out[j] = static_cast<int32_t>(cols32[j] >> shift);
        return;
    }
    for (int32_t i = 0, y = 0; i < rows; ++i) {
        uint32_t sum = 0;
        for (int32_t k = 0; k < bin; ++k, ++y)
            for (int32_t q = 0; q < nin; ++q) sum += in[q][y];
        buf[i] = static_cast<int32_t>(sum >> shift);
    }
    for (int32_t j = 0; j < cols; ++j) {
        uint32_t sum = 0;
        for (int32_t k = 0; k < bin; ++k) sum += cols32[j * bin + k];
        buf[DIS_COL_OFFSET + j] = static_cast<int32_t>(sum >> shift);
    }
}

// The pass: every band's column projection and every vertical band's row
// projection into the current signals, and with a window (even factors
// only, see window_fits) the window's projections from the same reads:
// within the window's rows its columns go to the columns kernel, whose
// accumulators give both the window's column sums and the band's pairs.
void project(ostrel_motion *m, const ProjForm &form, const uint8_t *frame, ptrdiff_t stride,
             const PassWindow *win) {
    const Plan &p = m->plan;
    const ostrel_motion_layout_t &l = p.layout;
    const int32_t b = l.bin;
    const int32_t width = l.cols * b, height = l.rows * b;
    const bool pairs = b % 2 == 0;
    const int32_t v = form.width;
    const int32_t flush_rows = pairs ? kPairRows : kColumnRows;
    const int32_t slots = pairs ? width / 2 : width;
    const int32_t whole = slots - slots % form.lanes;
    const int32_t cur = m->cur;
    const TileSadForm &tform = *tile_sad_active_form();
    Segment seg[kMaxSegments];
    const int32_t ns = make_segments(l, win, v, seg);

    memset(m->row32, 0, size_t(ns) * size_t(height) * sizeof(uint32_t));
    if (win) {
        memset(win->acc16, 0, size_t(win->w) * sizeof(uint16_t));
        memset(win->cols32, 0, size_t(win->w) * sizeof(uint32_t));
    }
    for (int32_t i = 0; i < l.tiles_y; ++i) {
        memset(m->col32, 0, size_t(slots) * sizeof(uint32_t));
        memset(m->col16, 0, size_t(slots) * sizeof(uint16_t));
        const int32_t y1 = l.y[i + 1] * b;
        // The band's rows in stripes: above, within and below the window's.
        for (int32_t s0 = l.y[i] * b, s1; s0 < y1; s0 = s1) {
            s1 = y1;
            bool inside = false;
            if (win && s0 < win->y0) {
                s1 = win->y0 < y1 ? win->y0 : y1;
            } else if (win && s0 < win->y0 + win->h) {
                inside = true;
                s1 = win->y0 + win->h < y1 ? win->y0 + win->h : y1;
            }
            // The stripe's spans: each segment's whole blocks for the form,
            // the columns past them for the scalar form. Within the window's
            // rows its columns go to the columns kernel and its accumulators.
            // One call takes every span four rows at a time, so that the
            // plane is read four rows at a time across its whole width, as
            // the whole-frame projections read it (a call per segment and
            // eight rows, the segments of two such groups in turn, was half
            // as fast from main memory; a call per segment and four rows
            // spent more on the calls than on the sums).
            ProjSpan body[kMaxSegments], rest[kMaxSegments];
            int32_t nb = 0, nr = 0;
            for (int32_t k = 0; k < ns; ++k) {
                const Segment &g = seg[k];
                const bool columns = inside && g.in_window;
                const bool pr = pairs && !columns;
                uint16_t *acc =
                    columns ? win->acc16 + (g.x0 - win->x0) : m->col16 + (pairs ? g.x0 / 2 : g.x0);
                uint32_t *rs = m->row32 + size_t(k) * size_t(height) + s0;
                if (g.covered > 0) body[nb++] = {g.x0, g.covered, pr, acc, rs};
                if (g.covered < g.w)
                    rest[nr++] = {g.x0 + g.covered, g.w - g.covered, pr,
                                  acc + (pr ? g.covered / 2 : g.covered), rs};
            }
            int32_t held = 0;  // rows in the window's 16-bit accumulators
            for (int32_t r0 = s0; r0 < s1; r0 += flush_rows) {
                const int32_t r1 = s1 - r0 < flush_rows ? s1 : r0 + flush_rows;
                const uint8_t *row = frame + static_cast<ptrdiff_t>(r0) * stride;
                if (nb > 0) form.spans(row, stride, r1 - r0, body, nb);
                if (nr > 0) proj_spans_scalar(row, stride, r1 - r0, rest, nr);
                for (int32_t k = 0; k < nb; ++k) body[k].rowsum += r1 - r0;
                for (int32_t k = 0; k < nr; ++k) rest[k].rowsum += r1 - r0;
                if (whole > 0) form.flush(m->col16, m->col32, whole);
                if (whole < slots) proj_flush_scalar(m->col16 + whole, m->col32 + whole, slots - whole);
                if (inside) {
                    held += r1 - r0;
                    if (r1 == s1 || held + flush_rows > kColumnRows) {
                        flush_window(*win, form, seg, ns, m->col32);
                        held = 0;
                    }
                }
            }
        }
        // The band's column projection, in entries.
        if (b == 2) {
            memcpy(m->proj, m->col32, size_t(l.cols) * sizeof(uint32_t));
        } else if (pairs) {
            for (int32_t e = 0; e < l.cols; ++e) {
                const uint32_t *q = m->col32 + e * (b / 2);
                uint32_t sum = 0;
                for (int32_t k = 0; k < b / 2; ++k) sum += q[k];
                m->proj[e] = sum;
            }
        } else {
            // Odd factors take no window: the segments are the tiles.
            for (int32_t j = 0; j < l.tiles_x; ++j) {
                const int32_t x0 = l.x[j] * b, w = (l.x[j + 1] - l.x[j]) * b;
                const int32_t covered = w - w % v;
                for (int32_t e = l.x[j]; e < l.x[j + 1]; ++e) {
                    uint32_t sum = 0;
                    for (int32_t k = 0; k < b; ++k)
                        sum += m->col32[size_t(x0) + proj_column_slot(e * b + k - x0, form.split, covered)];
                    m->proj[e] = sum;
                }
            }
        }
        int16_t *fine = m->col_sig[cur] + size_t(i) * size_t(p.col_len) + p.pad;
        int16_t *coarse = m->col_csig[cur] + size_t(i) * size_t(p.ccol_len) + p.cpad;
        make_signals(tform, m->proj, l.cols, p.col_shift, fine, coarse);
    }
    if (win) finish_window(*win, m->row32, size_t(height), seg, ns);
    // Each tile's row sums: its segments' added into its first one's.
    for (int32_t k = 0, first = 0; k < ns; ++k) {
        if (k > 0 && seg[k].tile == seg[k - 1].tile) {
            uint32_t *to = m->row32 + size_t(first) * size_t(height);
            const uint32_t *from = m->row32 + size_t(k) * size_t(height);
            for (int32_t y = 0; y < height; ++y) to[y] += from[y];
        } else {
            first = k;
        }
    }
    // (The projection through a local pointer and length: stores through
    // the record's own pointer could change the record for all the compiler
    // knows, which keeps it from vectorising the sums.)
    uint32_t *proj = m->proj;
    const int32_t rows = l.rows;
    for (int32_t k = 0; k < ns; ++k) {
        if (k > 0 && seg[k].tile == seg[k - 1].tile) continue;
        const int32_t j = seg[k].tile;
        const uint32_t *rs = m->row32 + size_t(k) * size_t(height);
        if (b == 1) {
            memcpy(proj, rs, size_t(rows) * sizeof(uint32_t));
        } else if (b == 2) {
            for (int32_t e = 0; e < rows; ++e) proj[e] = rs[2 * e] + rs[2 * e + 1];
        } else {
            for (int32_t e = 0; e < rows; ++e) {
                uint32_t sum = 0;
                for (int32_t k2 = 0; k2 < b; ++k2) sum += rs[e * b + k2];
                proj[e] = sum;
            }
        }
        int16_t *fine = m->row_sig[cur] + size_t(j) * size_t(p.row_len) + p.pad;
        int16_t *coarse = m->row_csig[cur] + size_t(j) * size_t(p.crow_len) + p.cpad;
        make_signals(tform, proj, rows, p.row_shift, fine, coarse);
    }
}

// a where c holds, else b, through a mask rather than a branch.
inline uint32_t pick(bool c, uint32_t a, uint32_t b) {
    const uint32_t m = uint32_t(0) - uint32_t(c);
    return (a & m) | (b & ~m);
}

// The two lowest local minima of sums[0 .. n) at least `sep` apart (a minimum
// is no higher than its neighbours; the first of equal values wins), with
// sums[-1] and sums[n] free for the minima kernel's copies of the ends. The
// minima come from the kernel's masks, without a branch per entry (whether
// an entry of a search's sums is one is as good as a coin toss for the
// branch predictor), and are taken in order.
void two_minima(const TileSadForm &form, uint32_t *sums, int32_t n, int32_t sep, int32_t *first,
                int32_t *second) {
    uint64_t masks[(2 * kMaxRange + 3 + 63) / 64];
    sums[-1] = sums[0];
    sums[n] = sums[n - 1];
    form.minima(sums, n, masks);
    int32_t f = -1, g = -1;
    for (int32_t w = 0; w * 64 < n; ++w) {
        for (uint64_t mask = masks[w]; mask != 0; mask &= mask - 1) {
            const int32_t o = w * 64 + __builtin_ctzll(mask);
            const uint32_t s = sums[o];
            if (f < 0 || s < sums[f]) {
                if (f >= 0 && (o - f >= sep || f - o >= sep)) g = f;
                f = o;
            } else if ((o - f >= sep || f - o >= sep) && (g < 0 || s < sums[g])) {
                g = o;
            }
        }
    }
    // A second minimum kept before a nearer first one replaced it may now sit
    // too close to it.
    if (g >= 0 && g - f < sep && f - g < sep) g = -1;
    *first = f;
    *second = g;
}

struct Match {
    bool found;
    int32_t shift;  // entries
    uint32_t sad;
    uint32_t around[3];  // sums at shift - 1, shift, shift + 1
};

// The match at index o of sums[0 .. n) over shifts from lo: found when it
// has a neighbour on either side for the sub-pixel fit.
Match at_index(const uint32_t *sums, int32_t n, int32_t lo, int32_t o) {
    Match m;
    m.found = o > 0 && o + 1 < n;
    m.shift = lo + o;
    m.sad = m.found ? sums[o] : 0;
    if (m.found) {
        m.around[0] = sums[o - 1];
        m.around[1] = sums[o];
        m.around[2] = sums[o + 1];
    }
    return m;
}

// Entry-by-entry search over shifts [lo, lo + count) of cur[0 .. len) against
// prev[s .. s + len): the best shift, if it has a neighbour on either side.
Match fine_search(const TileSadForm &f, const int16_t *cur, const int16_t *prev, int32_t len, int32_t lo,
                  int32_t count, uint32_t *sums) {
    f.kernel(cur, prev + lo, len, count, sums);
    uint32_t best = 0, low = sums[0];
    for (int32_t o = 1; o < count; ++o) {
        const bool lt = sums[o] < low;
        best = pick(lt, static_cast<uint32_t>(o), best);
        low = pick(lt, sums[o], low);
    }
    return at_index(sums, count, lo, static_cast<int32_t>(best));
}

struct AxisResult {
    double shift;  // entries, with the sub-pixel fraction
    double weight;  // 0: no clear match
    double texture;  // mean magnitude of the two stretches compared, per entry
};

// One tile axis: entries [lo, hi) of the current signal against the previous
// frame's signal of the same band (both padded), coarse to fine.
AxisResult search_axis(const Plan &p, const TileSadForm &f, const int16_t *cur, const int16_t *prev,
                       const int16_t *ccur, const int16_t *cprev, const int16_t *zeros, int32_t lo,
                       int32_t hi) {
    AxisResult r = {0.0, 0.0, 0.0};
    const int32_t len = hi - lo;
    // The sums, with a word free on either side for two_minima.
    uint32_t buffer[2 * kMaxRange + 5];
    uint32_t *sums = buffer + 1;
    Match best, rival;
    best.found = rival.found = false;
    const int32_t klo = ceil_div(lo, kStep), khi = hi / kStep;
    if (p.coarse_range > 0 && khi - klo >= kMinCoarseEntries) {
        const int32_t cr = p.coarse_range, n = 2 * cr + 1;
        f.kernel(ccur + klo, cprev + klo - cr, khi - klo, n, sums);
        int32_t c1, c2;
        two_minima(f, sums, n, 2, &c1, &c2);
        const int32_t cand[2] = {c1, c2};
        Match fm[2];
        for (int k = 0; k < 2; ++k) {
            fm[k].found = false;
            if (cand[k] < 0) continue;
            const int32_t centre = kStep * (cand[k] - cr);
            fm[k] = fine_search(f, cur + lo, prev + lo, len, centre - kFineReach, kFineCount, sums);
        }
        if (fm[0].found && (!fm[1].found || fm[0].sad <= fm[1].sad)) {
            best = fm[0];
            rival = fm[1];
        } else if (fm[1].found) {
            best = fm[1];
            rival = fm[0];
        }
        // Two coarse candidates that refine to the same place are one.
        if (rival.found && rival.shift - best.shift < 3 && best.shift - rival.shift < 3) rival.found = false;
    } else {
        const int32_t range = p.layout.range, n = 2 * range + 3, lo_shift = -range - 1;
        f.kernel(cur + lo, prev + lo + lo_shift, len, n, sums);
        int32_t c1, c2;
        two_minima(f, sums, n, 3, &c1, &c2);
        best = at_index(sums, n, lo_shift, c1);
        rival = at_index(sums, n, lo_shift, c2);
    }
    if (!best.found) return r;
    // How well the match explains the two stretches it compares: the sum of
    // their magnitudes, each a search against zeros at one shift. At most 2 x
    // 16383 per entry: a tile of up to 65535 entries sums in 32 bits.
    uint32_t mag[2];
    f.kernel(cur + lo, zeros, len, 1, &mag[0]);
    f.kernel(prev + best.shift + lo, zeros, len, 1, &mag[1]);
    const uint32_t energy = mag[0] + mag[1];
    if (energy == 0) return r;
    if (uint64_t(best.sad) * 1000u > energy * uint64_t(OSTREL_MOTION_MAX_MISMATCH_PERMILLE)) return r;
    if (rival.found && uint64_t(rival.sad) * kRivalDen < uint64_t(best.sad) * kRivalNum) return r;
    const double q = double(best.sad) * 1000.0 / (double(energy) * OSTREL_MOTION_MAX_MISMATCH_PERMILLE);
    r.shift = best.shift +
              subpixel_offset(SubpixelFit::kEquiangular, best.around[0], best.around[1], best.around[2]);
    r.weight = 1.0 - q;
    if (r.weight < 1.0 / 64) r.weight = 1.0 / 64;
    r.texture = double(energy) / (2.0 * len);
    return r;
}

int32_t to_q16(double v) {
    const double s = v * 65536.0;
    if (s >= 2147483647.0) return INT32_MAX;
    if (s <= -2147483648.0) return INT32_MIN;
    // Halves away from zero, as the calibration rounds.
    const double r = s < 0 ? -s + 0.5 : s + 0.5;
    const int64_t k = static_cast<int64_t>(r);
    return static_cast<int32_t>(s < 0 ? -k : k);
}

// atan(t) for |t| <= 0.2 from its series (error below 3e-9), and from
// atan(t) = 2 atan(t / (1 + sqrt(1 + t^2))) beyond: + - * / and sqrt only.
double small_atan(double t) {
    int halvings = 0;
    while ((t > 0.2 || t < -0.2) && halvings < 8) {
        t = t / (1.0 + sqrt(1.0 + t * t));
        ++halvings;
    }
    const double t2 = t * t;
    double r = t * (1.0 - t2 * (1.0 / 3 - t2 * (1.0 / 5 - t2 * (1.0 / 7 - t2 * (1.0 / 9 - t2 / 11)))));
    for (int i = 0; i < halvings; ++i) r = 2.0 * r;
    return r;
}

void clear_result(ostrel_motion_result_t *r, int32_t status) {
    memset(r, 0, sizeof *r);
    r->status = status;
}

// Tile axes with less texture than the frame's median on their axis weigh
// in proportion: a nearly flat tile (a clear sky, a wall) that matches
// perfectly because nothing in it changes (a codec that skips its blocks,
// a gradient) says little about the camera, however well it matches.
void weigh_by_texture(MotionObs *obs, const double *texture, int32_t n) {
    for (int32_t axis = 0; axis < 2; ++axis) {
        double v[2 * OSTREL_MOTION_MAX_TILES];
        int32_t m = 0;
        for (int32_t k = 0; k < n; ++k) {
            if (obs[k].axis != axis) continue;
            int32_t i = m++;
            while (i > 0 && v[i - 1] > texture[k]) {
                v[i] = v[i - 1];
                --i;
            }
            v[i] = texture[k];
        }
        if (m == 0) continue;
        const double median = m % 2 ? v[m / 2] : 0.5 * (v[m / 2 - 1] + v[m / 2]);
        if (!(median > 0)) continue;
        for (int32_t k = 0; k < n; ++k)
            if (obs[k].axis == axis && texture[k] < median) {
                obs[k].weight = obs[k].weight * (texture[k] / median);
                obs[k].vote = obs[k].vote * (texture[k] / median);
            }
    }
}

// Through a pinhole of focal length f a turn that moves the picture's
// centre by t moves the point p (pixels from the centre) by
// (I + k [px^2, px py; px py, py^2]) t with k = 1 / f^2: a wide lens's edges
// move by up to a third more than its centre, so that the tiles of one
// background spread by several pixels on a fast turn, more than any
// agreement distance that still tells a face from it. With the lens known,
// each tile's shift is brought back to the centre's. A tile with one axis
// measured is divided by its own axis's gain (its cross term, k px py times
// the other axis's motion, is the smaller by far on a turn along its axis).
// Roll and zoom, a few tenths of a pixel at the edges, are scaled alike.
void undo_perspective(MotionObs *obs, int32_t n, double k) {
    for (int32_t i = 0; i < n; ++i) {
        MotionObs &o = obs[i];
        if (o.axis == 0 && i + 1 < n && obs[i + 1].tile == o.tile) {
            // The tile's x and y, one after the other.
            MotionObs &q = obs[i + 1];
            const double m00 = 1.0 + k * o.px * o.px, m01 = k * o.px * o.py, m11 = 1.0 + k * o.py * o.py;
            const double det = m00 * m11 - m01 * m01;
            const double vx = o.value, vy = q.value;
            o.value = (m11 * vx - m01 * vy) / det;
            q.value = (m00 * vy - m01 * vx) / det;
            ++i;
        } else {
            o.value = o.value / (1.0 + k * (o.axis == 0 ? o.px * o.px : o.py * o.py));
        }
    }
}

// The lens from a measured frame: the k above that best explains what the
// tiles' own shifts (raw) leave over the similarity of the fit, by weighted
// least squares with an intercept per axis, over the tile axes within
// kLensWindow of the motion. Only a fast enough frame tells it (a slow one
// moves the edges by less than the tiles can see); the lens in use is the
// median of the last OSTREL_MOTION_LENS_FRAMES such estimates once there are
// five, so that a frame whose tiles mix layers does not sway it, and 0 (a
// flat picture) until then or while that median stays below a focal length
// of kLensFlat widths.
void lens_update(ostrel_motion *m, const MotionObs *obs, const double *raw, int32_t n, const MotionModel &fit,
                 double inlier_px) {
    const double w = m->plan.layout.width;
    const double t = sqrt(fit.t[0] * fit.t[0] + fit.t[1] * fit.t[1]);
    // Through a focal length of the width the edges move by t / 4 more.
    if (0.25 * t < kLensMinEffect * inlier_px) return;
    const double window = kLensWindow * t + inlier_px;
    double sw[2] = {0, 0}, sg[2] = {0, 0}, sr[2] = {0, 0}, sgg[2] = {0, 0}, sgr[2] = {0, 0};
    int32_t used = 0;
    for (int32_t i = 0; i < n; ++i) {
        const MotionObs &o = obs[i];
        const int32_t a = o.axis;
        const double ex = a == 0 ? o.px : o.py, ey = a == 0 ? -o.py : o.px;
        const double g = a == 0 ? fit.t[0] * o.px * o.px + fit.t[1] * o.px * o.py
                                : fit.t[1] * o.py * o.py + fit.t[0] * o.px * o.py;
        const double r = raw[i] - (fit.t[a] + fit.a * ex + fit.b * ey);
        const double e = r - m->lens_k * g;
        if (!(e < window && e > -window)) continue;
        const double u = o.weight;
        sw[a] += u;
        sg[a] += u * g;
        sr[a] += u * r;
        sgg[a] += u * g * g;
        sgr[a] += u * g * r;
        ++used;
    }
    double var = 0, cov = 0;
    for (int a = 0; a < 2; ++a) {
        if (!(sw[a] > 0)) continue;
        var += sgg[a] - sg[a] * sg[a] / sw[a];
        cov += sgr[a] - sg[a] * sr[a] / sw[a];
    }
    if (used < 6 || !(var > 0)) return;
    const double widest = 1.0 / (kLensWidest * kLensWidest * w * w);
    double k = cov / var;
    if (k > widest) k = widest;
    if (k < -widest) k = -widest;
    m->lens_seen[m->lens_next] = k;
    m->lens_next = (m->lens_next + 1) % OSTREL_MOTION_LENS_FRAMES;
    if (m->lens_count < OSTREL_MOTION_LENS_FRAMES) ++m->lens_count;
    if (m->lens_count < 5) return;
    double v[OSTREL_MOTION_LENS_FRAMES];
    const int32_t c = static_cast<int32_t>(m->lens_count);
    for (int32_t i = 0; i < c; ++i) {
        int32_t j = i;
        while (j > 0 && v[j - 1] > m->lens_seen[i]) {
            v[j] = v[j - 1];
            --j;
        }
        v[j] = m->lens_seen[i];
    }
    const double median = c % 2 ? v[c / 2] : 0.5 * (v[c / 2 - 1] + v[c / 2]);
    m->lens_k = median >= 1.0 / (kLensFlat * kLensFlat * w * w) ? median : 0.0;
}

void measure(ostrel_motion *m, ostrel_motion_result_t *result) {
    const Plan &p = m->plan;
    const ostrel_motion_layout_t &l = p.layout;
    const TileSadForm &f = *tile_sad_active_form();
    const int32_t cur = m->cur, prev = 1 - cur;
    MotionObs obs[2 * OSTREL_MOTION_MAX_TILES];
    double texture[2 * OSTREL_MOTION_MAX_TILES];
    int32_t n = 0;
    uint64_t valid[2] = {0, 0};
    const double cx = 0.5 * l.width, cy = 0.5 * l.height;
    const double area_norm = double(l.tiles_x) * double(l.tiles_y) / (double(l.cols) * double(l.rows));
    for (int32_t i = 0; i < l.tiles_y; ++i) {
        for (int32_t j = 0; j < l.tiles_x; ++j) {
            const int32_t t = i * l.tiles_x + j;
            const double px = 0.5 * (l.x[j] + l.x[j + 1]) * l.bin - cx;
            const double py = 0.5 * (l.y[i] + l.y[i + 1]) * l.bin - cy;
            const size_t cb = size_t(i) * size_t(p.col_len) + size_t(p.pad);
            const size_t ccb = size_t(i) * size_t(p.ccol_len) + size_t(p.cpad);
            const size_t rb = size_t(j) * size_t(p.row_len) + size_t(p.pad);
            const size_t crb = size_t(j) * size_t(p.crow_len) + size_t(p.cpad);
            // The outer tiles' stretches stop short of the frame's edge
            // entries, which make_signals leaves out.
            const int32_t x0 = l.x[j] < kEdgeEntries ? kEdgeEntries : l.x[j];
            const int32_t x1 = l.x[j + 1] > l.cols - kEdgeEntries ? l.cols - kEdgeEntries : l.x[j + 1];
            const int32_t y0 = l.y[i] < kEdgeEntries ? kEdgeEntries : l.y[i];
            const int32_t y1 = l.y[i + 1] > l.rows - kEdgeEntries ? l.rows - kEdgeEntries : l.y[i + 1];
            const AxisResult ax =
                search_axis(p, f, m->col_sig[cur] + cb, m->col_sig[prev] + cb, m->col_csig[cur] + ccb,
                            m->col_csig[prev] + ccb, m->zeros, x0, x1);
            const AxisResult ay =
                search_axis(p, f, m->row_sig[cur] + rb, m->row_sig[prev] + rb, m->row_csig[cur] + crb,
                            m->row_csig[prev] + crb, m->zeros, y0, y1);
            const AxisResult *a[2] = {&ax, &ay};
            for (int k = 0; k < 2; ++k) {
                m->tile_shift[t][k] = a[k]->weight > 0 ? a[k]->shift * l.bin : 0.0;
                m->tile_weight[t][k] = a[k]->weight;
                if (a[k]->weight <= 0) continue;
                valid[k] |= uint64_t(1) << t;
                MotionObs &o = obs[n++];
                o.value = a[k]->shift * l.bin;
                // Tiles of unequal size count by their area. Which group is
                // the background is a question of area: the match quality
                // only says how far to trust a tile's value (the refine's
                // weight), not how much picture it stands for. Weighting the
                // choice by it too favoured whatever moves slowly: a face
                // held in front matches sharply while the background it
                // turns past is blurred and seen askew (on the walking
                // selfie's turns the background's matches weigh about half
                // the face's).
                o.vote = double(l.x[j + 1] - l.x[j]) * double(l.y[i + 1] - l.y[i]) * area_norm;
                if ((m->last_inlier[k] >> t) & 1) o.vote *= kStickiness;
                o.weight = a[k]->weight * o.vote;
                o.px = px;
                o.py = py;
                o.axis = k;
                o.tile = t;
                texture[n - 1] = a[k]->texture;
            }
        }
    }
    double raw[2 * OSTREL_MOTION_MAX_TILES];
    for (int32_t k = 0; k < n; ++k) raw[k] = obs[k].value;
    if (m->lens_k > 0) undo_perspective(obs, n, m->lens_k);
    weigh_by_texture(obs, texture, n);
    // A tile is one area of the picture, whether one or both of its axes
    // matched: a tile with both shares its area between them. A fast motion
    // along one axis costs a tile its other axis (the band's content slides
    // out sideways), so counting axes rather than tiles gave the slowly
    // moving group twice the say of a background that turns.
    for (int32_t k = 0; k < n; ++k)
        if (((valid[0] & valid[1]) >> obs[k].tile) & 1) {
            obs[k].weight *= 0.5;
            obs[k].vote *= 0.5;
        }
    MotionFitSettings s;
    s.inlier_px = OSTREL_MOTION_INLIER_MILLIPX / 1000.0 * (l.bin > 2 ? l.bin / 2.0 : 1.0);
    const int32_t short_side = l.width < l.height ? l.width : l.height;
    s.min_spread_px = 0.2 * short_side;
    s.inlier_share = OSTREL_MOTION_INLIER_SHARE_PERMILLE / 1000.0;
    s.grid_x = l.tiles_x;
    s.grid_y = l.tiles_y;
    MotionFitResult fit;
    motion_fit(obs, n, s, &fit);
    clear_result(result, fit.status);
    result->observations = static_cast<uint32_t>(n);
    result->valid_x = valid[0];
    result->valid_y = valid[1];
    if (fit.status != OSTREL_MOTION_MEASURED) return;
    lens_update(m, obs, raw, n, fit.model, s.inlier_px);
    m->last_inlier[0] = fit.inlier_mask[0];
    m->last_inlier[1] = fit.inlier_mask[1];
    const double a1 = 1.0 + fit.model.a, b = fit.model.b;
    result->motion_q16[0] = to_q16(fit.model.t[0]);
    result->motion_q16[1] = to_q16(fit.model.t[1]);
    result->roll_q16 = to_q16(small_atan(b / a1));
    result->zoom_q16 = to_q16(sqrt(a1 * a1 + b * b) - 1.0);
    result->confidence_q16 = to_q16(fit.confidence);
    result->residual_q16 = to_q16(fit.residual_px);
    result->inliers = fit.inliers;
    result->inlier_x = fit.inlier_mask[0];
    result->inlier_y = fit.inlier_mask[1];
}

ostrel_motion *aligned_record(void *memory) {
    uintptr_t a = reinterpret_cast<uintptr_t>(memory);
    a = (a + kAlign - 1) / kAlign * kAlign;
    return reinterpret_cast<ostrel_motion *>(a);
}

bool record_ok(const ostrel_motion *m) { return m && m->magic == kMagic; }

// A frame after its pass: measured against the previous one, then kept as
// the previous one.
void finish_frame(ostrel_motion *m, ostrel_motion_result_t *result) {
    if (m->frames == 0) {
        clear_result(result, OSTREL_MOTION_FIRST_FRAME);
        memset(m->tile_shift, 0, sizeof m->tile_shift);
        memset(m->tile_weight, 0, sizeof m->tile_weight);
        m->last_inlier[0] = m->last_inlier[1] = 0;
    } else {
        measure(m, result);
    }
    if (m->frames < UINT32_MAX) ++m->frames;
    m->cur = 1 - m->cur;
}

// Whether the pass can sum a projection layout beside the tiles: pixel
// pairs (an even factor), and a window of the same frame inside the tiles'
// binned area whose edges lie on even rows and columns, so that no pair of
// columns or rows straddles them.
bool window_fits(const Plan &p, const ostrel_proj_layout_t &w) {
    const ostrel_motion_layout_t &l = p.layout;
    if (l.bin % 2 != 0 || w.width != l.width || w.height != l.height || w.bin < 1) return false;
    const int64_t x1 = int64_t(w.x) + int64_t(w.cols) * w.bin, y1 = int64_t(w.y) + int64_t(w.rows) * w.bin;
    if (w.cols == 0 || w.rows == 0 || w.x < 0 || w.y < 0) return false;
    if ((w.x | w.y) % 2 != 0 || x1 % 2 != 0 || y1 % 2 != 0) return false;
    return x1 <= int64_t(l.cols) * l.bin && y1 <= int64_t(l.rows) * l.bin;
}

}  // namespace

bool motion_window_fits(const ostrel_motion_t *m, const ostrel_proj_layout_t *window) {
    return record_ok(m) && window && window_fits(m->plan, *window);
}

int motion_project_with_window(ostrel_motion_t *m, const uint8_t *luma, ptrdiff_t stride,
                               const ostrel_proj_layout_t *window, void *scratch, size_t scratch_bytes,
                               int32_t *buf) {
    if (!record_ok(m) || !luma || !window || !scratch || !buf) return OSTREL_PIPELINE_E_NULL;
    ProjScratch ps;
    if (!window_fits(m->plan, *window) || !proj_scratch_carve(window, scratch, scratch_bytes, &ps))
        return OSTREL_PIPELINE_E_INVALID;
    PassWindow w;
    w.x0 = window->x;
    w.y0 = window->y;
    w.bin = window->bin;
    w.cols = static_cast<int32_t>(window->cols);
    w.rows = static_cast<int32_t>(window->rows);
    w.w = w.cols * w.bin;
    w.h = w.rows * w.bin;
    w.shift = window->shift;
    w.acc16 = ps.col16;
    w.cols32 = ps.col32;
    w.buf = buf;
    project(m, *proj_active_form(), luma, stride, &w);
    return OSTREL_PIPELINE_OK;
}

int motion_measure(ostrel_motion_t *m, ostrel_motion_result_t *result) {
    if (!record_ok(m) || !result) return OSTREL_PIPELINE_E_NULL;
    finish_frame(m, result);
    return OSTREL_PIPELINE_OK;
}

double subpixel_offset(SubpixelFit fit, uint32_t s_minus, uint32_t s_mid, uint32_t s_plus) {
    const double lo = s_minus, mid = s_mid, hi = s_plus;
    double d = 0.0;
    if (fit == SubpixelFit::kParabola) {
        const double den = lo - 2.0 * mid + hi;
        if (den > 0) d = 0.5 * (lo - hi) / den;
    } else if (fit == SubpixelFit::kEquiangular) {
        // Two lines of equal and opposite slope through the three points:
        // the steeper side gives the slope.
        const double den = lo >= hi ? lo - mid : hi - mid;
        if (den > 0) d = 0.5 * (lo - hi) / den;
    }
    if (d > 0.5) d = 0.5;
    if (d < -0.5) d = -0.5;
    return d;
}

}  // namespace ostrel_pipeline

using namespace ostrel_pipeline;

extern "C" {

size_t ostrel_motion_bytes(const ostrel_motion_config_t *config) {
    Plan p;
    if (!config || !make_plan(*config, &p)) return 0;
    return carve_sizes(p).total;
}

int ostrel_motion_init(ostrel_motion_t **motion, const ostrel_motion_config_t *config, void *memory,
                       size_t bytes) {
    if (motion) *motion = nullptr;
    if (!motion || !config || !memory) return OSTREL_PIPELINE_E_NULL;
    Plan p;
    if (!make_plan(*config, &p)) return OSTREL_PIPELINE_E_INVALID;
    const Carve c = carve_sizes(p);
    if (bytes < c.total) return OSTREL_PIPELINE_E_NO_MEMORY;
    ostrel_motion *m = aligned_record(memory);
    memset(m, 0, c.total - kAlign);
    m->plan = p;
    const ostrel_motion_layout_t &l = p.layout;
    // Every piece starts on a kAlign boundary of the block (integer
    // arithmetic on the address, as the projections carve their scratch).
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    m->col32 = reinterpret_cast<uint32_t *>(base + c.col32);
    m->col16 = reinterpret_cast<uint16_t *>(base + c.col16);
    m->row32 = reinterpret_cast<uint32_t *>(base + c.row32);
    m->proj = reinterpret_cast<uint32_t *>(base + c.proj);
    const size_t col = size_t(l.tiles_y) * size_t(p.col_len), row = size_t(l.tiles_x) * size_t(p.row_len);
    const size_t ccol = size_t(l.tiles_y) * size_t(p.ccol_len), crow = size_t(l.tiles_x) * size_t(p.crow_len);
    for (int k = 0; k < 2; ++k) {
        m->col_sig[k] = reinterpret_cast<int16_t *>(base + c.col_sig) + k * col;
        m->row_sig[k] = reinterpret_cast<int16_t *>(base + c.row_sig) + k * row;
        m->col_csig[k] = reinterpret_cast<int16_t *>(base + c.col_csig) + k * ccol;
        m->row_csig[k] = reinterpret_cast<int16_t *>(base + c.row_csig) + k * crow;
    }
    // Zero from the memset above, and never written.
    m->zeros = reinterpret_cast<const int16_t *>(base + c.zeros);
    m->cur = 0;
    m->frames = 0;
    m->magic = kMagic;
    *motion = m;
    return OSTREL_PIPELINE_OK;
}

int ostrel_motion_push(ostrel_motion_t *motion, const uint8_t *luma, ptrdiff_t stride,
                       ostrel_motion_result_t *result) {
    if (!record_ok(motion) || !luma || !result) return OSTREL_PIPELINE_E_NULL;
    project(motion, *proj_active_form(), luma, stride, nullptr);
    finish_frame(motion, result);
    return OSTREL_PIPELINE_OK;
}

int ostrel_motion_reset(ostrel_motion_t *motion) {
    if (!record_ok(motion)) return OSTREL_PIPELINE_E_NULL;
    motion->frames = 0;
    motion->last_inlier[0] = motion->last_inlier[1] = 0;
    motion->lens_count = motion->lens_next = 0;
    motion->lens_k = 0;
    return OSTREL_PIPELINE_OK;
}

int ostrel_motion_get_layout(const ostrel_motion_t *motion, ostrel_motion_layout_t *layout) {
    if (!record_ok(motion) || !layout) return OSTREL_PIPELINE_E_NULL;
    *layout = motion->plan.layout;
    return OSTREL_PIPELINE_OK;
}

int ostrel_motion_tile(const ostrel_motion_t *motion, uint32_t index, int32_t shift_q16[2],
                       int32_t weight_q16[2]) {
    if (!record_ok(motion) || !shift_q16 || !weight_q16) return OSTREL_PIPELINE_E_NULL;
    const ostrel_motion_layout_t &l = motion->plan.layout;
    if (index >= uint32_t(l.tiles_x * l.tiles_y)) return OSTREL_PIPELINE_E_INVALID;
    for (int k = 0; k < 2; ++k) {
        shift_q16[k] = to_q16(motion->tile_shift[index][k]);
        weight_q16[k] = to_q16(motion->tile_weight[index][k]);
    }
    return OSTREL_PIPELINE_OK;
}

const char *ostrel_motion_status_text(int32_t status) {
    switch (status) {
    case OSTREL_MOTION_MEASURED:
        return "measured";
    case OSTREL_MOTION_FIRST_FRAME:
        return "no previous frame";
    case OSTREL_MOTION_NO_TEXTURE:
        return "too few tiles with a pattern to match";
    case OSTREL_MOTION_NO_CONSENSUS:
        return "no large group of tiles moves as one picture";
    default:
        return "unknown status";
    }
}

}  // extern "C"
