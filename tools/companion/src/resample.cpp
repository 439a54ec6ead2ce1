#include "ostrel_companion/resample.h"

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ostrel_companion/crop.h"
#include "ostrel_companion/error.h"

namespace ostrel_companion {
namespace {

// zimg wants every plane it touches aligned to its vector width (32 bytes
// with AVX2; 64 keeps AVX-512 safe too), rows included.
constexpr size_t kAlign = 64;

// The largest tile the graphs are built for.
constexpr int kTileW = 768, kTileH = 432;

// A tile length that splits n into the fewest equal parts of at most max.
int tile_length(int n, int max) {
    const int parts = (n + max - 1) / max;
    return (n + parts - 1) / parts;
}

size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

[[noreturn]] void zimg_failed(const std::string &what) {
    char msg[256] = {0};
    zimg_get_last_error(msg, sizeof msg);
    throw Error(what + ": " + (msg[0] ? msg : "zimg failed"));
}

struct FilterSpec {
    zimg_resample_filter_e kind;
    double a, b;  // zimg's parameters (NAN: its default)
    int radius;  // half the support, in input pixels
};

FilterSpec spec_of(SubpixelFilter f) {
    switch (f) {
    case SubpixelFilter::Bilinear:
        return {ZIMG_RESIZE_BILINEAR, NAN, NAN, 1};
    // Catmull-Rom (b = 0, c = 0.5): the interpolating member of the family.
    case SubpixelFilter::Bicubic:
        return {ZIMG_RESIZE_BICUBIC, 0.0, 0.5, 2};
    case SubpixelFilter::Spline16:
        return {ZIMG_RESIZE_SPLINE16, NAN, NAN, 2};
    case SubpixelFilter::Spline36:
        return {ZIMG_RESIZE_SPLINE36, NAN, NAN, 3};
    case SubpixelFilter::Spline64:
        return {ZIMG_RESIZE_SPLINE64, NAN, NAN, 4};
    case SubpixelFilter::Lanczos3:
        return {ZIMG_RESIZE_LANCZOS, 3.0, NAN, 3};
    case SubpixelFilter::Lanczos4:
        return {ZIMG_RESIZE_LANCZOS, 4.0, NAN, 4};
    }
    throw Error("unknown sub-pixel filter");
}

struct GraphFree {
    void operator()(zimg_filter_graph *g) const { zimg_filter_graph_free(g); }
};
using Graph = std::unique_ptr<zimg_filter_graph, GraphFree>;

// A grey plane of 8 bits, or of 16 for the one between the two passes (so
// that only the output is rounded to 8 bits). Limited range only for the
// depth conversion it implies, a shift by 8 bits each way; values are not
// held to 16..235.
zimg_image_format grey(unsigned w, unsigned h, bool wide) {
    zimg_image_format f;
    zimg_image_format_default(&f, ZIMG_API_VERSION);
    f.width = w;
    f.height = h;
    f.pixel_type = wide ? ZIMG_PIXEL_WORD : ZIMG_PIXEL_BYTE;
    f.color_family = ZIMG_COLOR_GREY;
    f.depth = wide ? 16 : 8;
    f.pixel_range = ZIMG_RANGE_LIMITED;
    return f;
}

// A graph from a src_w x src_h plane, its active region at (left, top) and
// dst_w x dst_h large, to a dst_w x dst_h plane: a pure translation (a
// whole-pixel one copies, every filter here being interpolating).
Graph shift_graph(unsigned src_w, unsigned src_h, double left, double top, unsigned dst_w, unsigned dst_h,
                  const FilterSpec &f, bool wide_in, bool wide_out) {
    zimg_image_format src = grey(src_w, src_h, wide_in), dst = grey(dst_w, dst_h, wide_out);
    src.active_region.left = left;
    src.active_region.top = top;
    src.active_region.width = dst_w;
    src.active_region.height = dst_h;
    zimg_graph_builder_params p;
    zimg_graph_builder_params_default(&p, ZIMG_API_VERSION);
    p.resample_filter = f.kind;
    p.filter_param_a = f.a;
    p.filter_param_b = f.b;
    p.cpu_type = ZIMG_CPU_AUTO;
    Graph g(zimg_filter_graph_build(&src, &dst, &p));
    if (!g)
        zimg_failed("sub-pixel crop of " + std::to_string(dst_w) + "x" + std::to_string(dst_h) + " from " +
                    std::to_string(src_w) + "x" + std::to_string(src_h));
    return g;
}

// Copies n pixels of a row of width w from column c0 on, repeating the edge
// pixel for the columns outside [0, w).
void copy_clamped(const uint8_t *row, int w, int c0, int n, uint8_t *d) {
    if (c0 >= 0 && c0 + n <= w) {
        std::memcpy(d, row + c0, static_cast<size_t>(n));
        return;
    }
    for (int k = 0; k < n; ++k) d[k] = row[std::clamp(c0 + k, 0, w - 1)];
}

// A plane as crop() reads it: its rows, clamped into the frame.
struct SourcePlane {
    const uint8_t *data;
    ptrdiff_t stride;
    int w, h;
    const uint8_t *row(int r) const {
        return data + static_cast<ptrdiff_t>(std::clamp(r, 0, h - 1)) * stride;
    }
};

}  // namespace

struct SubpixelCropper::Buffer {
    explicit Buffer(size_t bytes) : size(round_up(std::max<size_t>(bytes, 1))) {
        data = static_cast<uint8_t *>(std::aligned_alloc(kAlign, size));
        if (!data) throw Error("sub-pixel crop: out of memory for " + std::to_string(size) + " bytes");
    }
    ~Buffer() { std::free(data); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    uint8_t *data;
    size_t size;
};

// The graphs and buffers the planes are resampled with, tile by tile: a
// horizontal pass into a 16-bit intermediate tile, then a vertical one, each
// from a bank of graphs, one per phase. zimg fixes a graph's active region
// when it builds it, and building one allocates, so the banks are built up
// front and each frame takes its fractions from them (2-D graphs would need
// one per pair of phases, 4,096; the two 1-D banks hold 128). zimg's set-up
// grows with a graph's length, about a microsecond a pixel of it for
// Lanczos, so the graphs cover a tile of at most 768x432 and not the window:
// at 1080p the bank builds in about 55 ms instead of about 250, one bank
// serves luma (2x2 tiles) and chroma (one) alike, and a frame costs the same.
// The integer part of the position never enters a graph: the horizontal pass
// reads its input through a callback, row by row, from the tile's place in
// the frame.
class SubpixelCropper::Bank {
public:
    Bank(int tile_w, int tile_h, const FilterSpec &f) : tw_(tile_w), th_(tile_h), pad_(f.radius + 1) {
        const unsigned w = static_cast<unsigned>(tile_w), h = static_cast<unsigned>(tile_h);
        const unsigned win_w = w + 2 * static_cast<unsigned>(pad_),
                       rows = h + 2 * static_cast<unsigned>(pad_);
        unsigned src_lines = 1, dst_lines = 1;
        for (int p = 0; p < kPhases; ++p) {
            const double frac = static_cast<double>(p) / kPhases;
            h_[p] = shift_graph(win_w, rows, pad_ + frac, 0, w, rows, f, false, true);
            v_[p] = shift_graph(w, rows, 0, pad_ + frac, w, h, f, true, false);
            unsigned n = 0;
            if (zimg_filter_graph_get_input_buffering(h_[p].get(), &n)) zimg_failed("sub-pixel crop");
            src_lines = std::max(src_lines, n);
            if (zimg_filter_graph_get_output_buffering(v_[p].get(), &n)) zimg_failed("sub-pixel crop");
            dst_lines = std::max(dst_lines, n);
            for (const Graph *g : {&h_[p], &v_[p]}) {
                size_t t = 0;
                if (zimg_filter_graph_get_tmp_size(g->get(), &t)) zimg_failed("sub-pixel crop");
                tmp_bytes_ = std::max(tmp_bytes_, t);
            }
        }
        src_ = ring(win_w, rows, src_lines, &src_ring_);
        dst_ = ring(w, h, dst_lines, &dst_ring_);
        inter_stride_ = static_cast<ptrdiff_t>(round_up(2 * static_cast<size_t>(w)));
        inter_.reset(new Buffer(static_cast<size_t>(inter_stride_) * rows));
    }

    size_t tmp_bytes() const { return tmp_bytes_; }

    // The out_w x out_h window at (px, py) / kPhases pixels of src (px, py
    // >= 0) into dst, tile by tile; the last tile of a row or a column moves
    // back to end at the window's edge, recomputing what it overlaps (the
    // same values: every column of a tile has the same phase and taps).
    void run(const SourcePlane &src, int64_t px, int64_t py, int out_w, int out_h, uint8_t *dst,
             ptrdiff_t dst_stride, void *tmp) {
        const int ix = static_cast<int>(px >> kPhaseBits), fx = static_cast<int>(px & (kPhases - 1));
        const int iy = static_cast<int>(py >> kPhaseBits), fy = static_cast<int>(py & (kPhases - 1));
        for (int ty = 0;; ty += th_) {
            const int y = std::min(ty, out_h - th_);
            for (int tx = 0;; tx += tw_) {
                const int x = std::min(tx, out_w - tw_);
                tile(src, ix + x - pad_, iy + y - pad_, fx, fy, dst + y * dst_stride + x, dst_stride, tmp);
                if (x + tw_ >= out_w) break;
            }
            if (y + th_ >= out_h) break;
        }
    }

private:
    // One tile whose input (pad included) starts at (x0, y0) of the frame.
    void tile(const SourcePlane &src, int x0, int y0, int fx, int fy, uint8_t *dst, ptrdiff_t dst_stride,
              void *tmp) {
        uint8_t *inter = inter_->data;
        // Horizontal: the tile's rows, pad included, shifted by pad + fx / kPhases.
        Unpack u{src, x0, y0, src_ring_->data, src_.stride, src_.mask};
        const auto h_in = buffer<zimg_image_buffer_const>(src_ring_->data, src_.stride, src_.mask);
        const auto h_out = buffer<zimg_image_buffer>(inter, inter_stride_, ZIMG_BUFFER_MAX);
        if (zimg_filter_graph_process(h_[fx].get(), &h_in, &h_out, tmp, unpack, &u, nullptr, nullptr))
            zimg_failed("sub-pixel crop, horizontal pass");
        // Vertical: the intermediate shifted by pad + fy / kPhases, into dst.
        Pack k{dst_ring_->data, dst_.stride, dst_.mask, dst, dst_stride};
        const auto v_in = buffer<zimg_image_buffer_const>(inter, inter_stride_, ZIMG_BUFFER_MAX);
        const auto v_out = buffer<zimg_image_buffer>(dst_ring_->data, dst_.stride, dst_.mask);
        if (zimg_filter_graph_process(v_[fy].get(), &v_in, &v_out, tmp, nullptr, nullptr, pack, &k))
            zimg_failed("sub-pixel crop, vertical pass");
    }

    struct Ring {
        ptrdiff_t stride;
        unsigned mask;
    };
    // A circular buffer of rows for a graph's input or output, as deep as
    // the graph asks (the whole tile when it asks for that).
    static Ring ring(unsigned w, unsigned h, unsigned lines, std::unique_ptr<Buffer> *buf) {
        Ring r;
        r.stride = static_cast<ptrdiff_t>(round_up(w));
        r.mask = zimg_select_buffer_mask(lines);
        const size_t n = r.mask == ZIMG_BUFFER_MAX ? h : static_cast<size_t>(r.mask) + 1;
        buf->reset(new Buffer(static_cast<size_t>(r.stride) * n));
        return r;
    }

    // zimg's buffer records for one plane (writable, or read only).
    template <class Record, class Data>
    static Record buffer(Data data, ptrdiff_t stride, unsigned mask) {
        Record b;
        std::memset(&b, 0, sizeof b);
        b.version = ZIMG_API_VERSION;
        b.plane[0].data = data;
        b.plane[0].stride = stride;
        b.plane[0].mask = mask;
        return b;
    }

    // Fills row i of the horizontal pass's input (row y0 + i of the frame,
    // columns x0 + left ..) from the frame, edges repeated.
    struct Unpack {
        SourcePlane src;
        int x0, y0;
        uint8_t *ring;
        ptrdiff_t stride;
        unsigned mask;
    };
    static int unpack(void *user, unsigned i, unsigned left, unsigned right) {
        const Unpack &u = *static_cast<const Unpack *>(user);
        uint8_t *d = u.ring + static_cast<ptrdiff_t>(i & u.mask) * u.stride;
        copy_clamped(u.src.row(u.y0 + static_cast<int>(i)), u.src.w, u.x0 + static_cast<int>(left),
                     static_cast<int>(right - left), d + left);
        return 0;
    }
    // Moves row i of the vertical pass's output into the caller's plane.
    struct Pack {
        const uint8_t *ring;
        ptrdiff_t stride;
        unsigned mask;
        uint8_t *dst;
        ptrdiff_t dst_stride;
    };
    static int pack(void *user, unsigned i, unsigned left, unsigned right) {
        const Pack &k = *static_cast<const Pack *>(user);
        std::memcpy(k.dst + static_cast<ptrdiff_t>(i) * k.dst_stride + left,
                    k.ring + static_cast<ptrdiff_t>(i & k.mask) * k.stride + left, right - left);
        return 0;
    }

    int tw_, th_, pad_;
    Graph h_[kPhases], v_[kPhases];
    size_t tmp_bytes_ = 0;
    Ring src_{}, dst_{};
    std::unique_ptr<Buffer> src_ring_, dst_ring_, inter_;
    ptrdiff_t inter_stride_ = 0;
};

const char *subpixel_filter_name(SubpixelFilter f) {
    switch (f) {
    case SubpixelFilter::Bilinear:
        return "bilinear";
    case SubpixelFilter::Bicubic:
        return "bicubic";
    case SubpixelFilter::Spline16:
        return "spline16";
    case SubpixelFilter::Spline36:
        return "spline36";
    case SubpixelFilter::Spline64:
        return "spline64";
    case SubpixelFilter::Lanczos3:
        return "lanczos3";
    case SubpixelFilter::Lanczos4:
        return "lanczos4";
    }
    return "?";
}

SubpixelCropper::SubpixelCropper(int in_width, int in_height, int out_width, int out_height,
                                 SubpixelFilter filter)
    : in_w_(in_width), in_h_(in_height), out_w_(out_width), out_h_(out_height), filter_(filter) {
    if (out_width < 1 || out_height < 1 || out_width > in_width || out_height > in_height)
        throw Error("sub-pixel crop: a window of " + std::to_string(out_width) + "x" +
                    std::to_string(out_height) + " does not fit a frame of " + std::to_string(in_width) +
                    "x" + std::to_string(in_height));
    // One tile size for every plane: the chroma window split evenly, which
    // splits the luma window (twice its size) evenly too.
    const int cw = (out_width + 1) / 2, ch = (out_height + 1) / 2;
    bank_.reset(new Bank(tile_length(cw, kTileW), tile_length(ch, kTileH), spec_of(filter)));
    tmp_.reset(new Buffer(bank_->tmp_bytes()));
}

SubpixelCropper::~SubpixelCropper() = default;

namespace {

// A Q16 position clamped into [0, range] whole pixels and rounded to the
// nearest 1/kPhases pixel (halves up), in those units.
int64_t phase_position(int32_t q16, int range) {
    constexpr int shift = 16 - SubpixelCropper::kPhaseBits;
    const int64_t q = std::clamp<int64_t>(q16, 0, static_cast<int64_t>(range) << 16);
    return (q + (int64_t{1} << (shift - 1))) >> shift;
}

}  // namespace

void SubpixelCropper::position_used(int32_t x_q16, int32_t y_q16, int32_t *x_used, int32_t *y_used) const {
    constexpr int shift = 16 - kPhaseBits;
    *x_used = static_cast<int32_t>(phase_position(x_q16, in_w_ - out_w_) << shift);
    *y_used = static_cast<int32_t>(phase_position(y_q16, in_h_ - out_h_) << shift);
}

void SubpixelCropper::crop(const Picture &in, int32_t x_q16, int32_t y_q16, Picture *out) {
    if (in.width != in_w_ || in.height != in_h_)
        throw Error("sub-pixel crop: a frame of " + std::to_string(in.width) + "x" +
                    std::to_string(in.height) + " where " + std::to_string(in_w_) + "x" +
                    std::to_string(in_h_) + " was set up");
    const size_t cw = static_cast<size_t>(in.chroma_width()), ch = static_cast<size_t>(in.chroma_height());
    if (in.y_stride < in.width || in.c_stride < in.chroma_width() ||
        in.y.size() < static_cast<size_t>(in.y_stride) * (in_h_ - 1) + in_w_ ||
        in.u.size() < static_cast<size_t>(in.c_stride) * (ch - 1) + cw || in.v.size() < in.u.size())
        throw Error("sub-pixel crop: a frame whose planes are smaller than its size");
    if (out->width != out_w_ || out->height != out_h_) out->allocate(out_w_, out_h_);

    const int64_t px = phase_position(x_q16, in_w_ - out_w_);
    const int64_t py = phase_position(y_q16, in_h_ - out_h_);
    constexpr int64_t frac = kPhases - 1;
    if ((px & frac) == 0 && (py & frac) == 0) {
        crop_picture(in, static_cast<int>(px >> kPhaseBits), static_cast<int>(py >> kPhaseBits), out);
        return;
    }
    bank_->run(SourcePlane{in.y.data(), in.y_stride, in_w_, in_h_}, px, py, out_w_, out_h_, out->y.data(),
               out->y_stride, tmp_->data);
    // Half the luma position, rounded to the chroma plane's own phase grid.
    const int64_t cx = (px + 1) >> 1, cy = (py + 1) >> 1;
    const int icw = static_cast<int>(cw), ich = static_cast<int>(ch);
    const int ocw = out->chroma_width(), och = out->chroma_height();
    bank_->run(SourcePlane{in.u.data(), in.c_stride, icw, ich}, cx, cy, ocw, och, out->u.data(),
               out->c_stride, tmp_->data);
    bank_->run(SourcePlane{in.v.data(), in.c_stride, icw, ich}, cx, cy, ocw, och, out->v.data(),
               out->c_stride, tmp_->data);
}

}  // namespace ostrel_companion
