#include "ostrel_companion/resample.h"

#include <zimg.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// One tile of a plane to resample: its input (pad included) starts at
// (x0, y0) of the frame, at phases (fx, fy); its output goes to dst, less
// its first own_x columns and own_y rows, which the tile before it in its
// row or column writes (the last tile of a row or a column moves back to end
// at the window's edge, and recomputes what it overlaps: the same values,
// every column of a tile having the same phase and taps). So no two tiles
// write the same byte, and they may run on different threads.
struct SubpixelCropper::Tile {
    SourcePlane src;
    int x0, y0, fx, fy;
    uint8_t *dst;
    ptrdiff_t dst_stride;
    int own_x, own_y;
};

// The graphs every plane is resampled with, tile by tile: a horizontal pass
// into a 16-bit intermediate tile, then a vertical one, each from a bank of
// graphs, one per phase. zimg fixes a graph's active region when it builds
// it, and building one allocates, so the banks are built up front and each
// frame takes its fractions from them (2-D graphs would need one per pair of
// phases, 4,096; the two 1-D banks hold 128). zimg's set-up grows with a
// graph's length, about a microsecond a pixel of it for Lanczos, so the
// graphs cover a tile of at most 768x432 and not the window: at 1080p the
// bank builds in about 55 ms instead of about 250, one bank serves luma (2x2
// tiles) and chroma (one) alike, and a frame costs the same. The integer
// part of the position never enters a graph: the horizontal pass reads its
// input through a callback, row by row, from the tile's place in the frame.
// A graph is only read while it runs, so one bank serves every thread, each
// with buffers of its own (a Workspace).
class SubpixelCropper::Bank {
public:
    // threads: how many build the graphs, each its share of the phases.
    Bank(int tile_w, int tile_h, const FilterSpec &f, int threads)
        : tw_(tile_w), th_(tile_h), pad_(f.radius + 1) {
        const int n = std::clamp(threads, 1, kPhases);
        std::vector<Needs> needs(static_cast<size_t>(n));
        struct Joined {
            std::vector<std::thread> threads;
            ~Joined() {
                for (std::thread &t : threads) t.join();
            }
        } others;  // joined however this ends: they fill needs and the banks
        for (int i = 1; i < n; ++i)
            others.threads.emplace_back([&, i] { build(f, i, n, &needs[static_cast<size_t>(i)]); });
        build(f, 0, n, &needs[0]);
        for (std::thread &t : others.threads) t.join();
        others.threads.clear();
        for (const Needs &d : needs) {
            if (d.error) std::rethrow_exception(d.error);
            src_lines_ = std::max(src_lines_, d.src_lines);
            dst_lines_ = std::max(dst_lines_, d.dst_lines);
            tmp_bytes_ = std::max(tmp_bytes_, d.tmp_bytes);
        }
    }

    // The tiles of the out_w x out_h window at (px, py) / kPhases pixels of
    // src (px, py >= 0) into dst, appended to *tiles.
    void split(const SourcePlane &src, int64_t px, int64_t py, int out_w, int out_h, uint8_t *dst,
               ptrdiff_t dst_stride, Tile *tiles, int *n) const {
        const int ix = static_cast<int>(px >> kPhaseBits), fx = static_cast<int>(px & (kPhases - 1));
        const int iy = static_cast<int>(py >> kPhaseBits), fy = static_cast<int>(py & (kPhases - 1));
        for (int ty = 0;; ty += th_) {
            const int y = std::min(ty, out_h - th_);
            for (int tx = 0;; tx += tw_) {
                const int x = std::min(tx, out_w - tw_);
                tiles[(*n)++] =
                    Tile{src,        ix + x - pad_, iy + y - pad_, fx, fy, dst + y * dst_stride + x,
                         dst_stride, tx - x,        ty - y};
                if (x + tw_ >= out_w) break;
            }
            if (y + th_ >= out_h) break;
        }
    }

    // The most tiles split() makes of a plane of w x h.
    int tiles_of(int w, int h) const { return ((w + tw_ - 1) / tw_) * ((h + th_ - 1) / th_); }

    // The buffers one thread runs tiles with.
    class Workspace {
    public:
        explicit Workspace(const Bank &b) {
            const unsigned w = static_cast<unsigned>(b.tw_), h = static_cast<unsigned>(b.th_);
            const unsigned win_w = w + 2 * static_cast<unsigned>(b.pad_),
                           rows = h + 2 * static_cast<unsigned>(b.pad_);
            src_ = ring(win_w, rows, b.src_lines_, &src_ring_);
            dst_ = ring(w, h, b.dst_lines_, &dst_ring_);
            inter_stride_ = static_cast<ptrdiff_t>(round_up(2 * static_cast<size_t>(w)));
            inter_.reset(new Buffer(static_cast<size_t>(inter_stride_) * rows));
            tmp_.reset(new Buffer(b.tmp_bytes_));
        }

        // One tile, with the bank's graphs.
        void run(const Bank &b, const Tile &t) {
            uint8_t *inter = inter_->data;
            // Horizontal: the tile's rows, pad included, shifted by pad + fx / kPhases.
            Unpack u{t.src, t.x0, t.y0, src_ring_->data, src_.stride, src_.mask};
            const auto h_in = buffer<zimg_image_buffer_const>(src_ring_->data, src_.stride, src_.mask);
            const auto h_out = buffer<zimg_image_buffer>(inter, inter_stride_, ZIMG_BUFFER_MAX);
            if (zimg_filter_graph_process(b.h_[t.fx].get(), &h_in, &h_out, tmp_->data, unpack, &u, nullptr,
                                          nullptr))
                zimg_failed("sub-pixel crop, horizontal pass");
            // Vertical: the intermediate shifted by pad + fy / kPhases, into dst.
            Pack k{dst_ring_->data, dst_.stride, dst_.mask, t.dst, t.dst_stride, t.own_x, t.own_y};
            const auto v_in = buffer<zimg_image_buffer_const>(inter, inter_stride_, ZIMG_BUFFER_MAX);
            const auto v_out = buffer<zimg_image_buffer>(dst_ring_->data, dst_.stride, dst_.mask);
            if (zimg_filter_graph_process(b.v_[t.fy].get(), &v_in, &v_out, tmp_->data, nullptr, nullptr, pack,
                                          &k))
                zimg_failed("sub-pixel crop, vertical pass");
        }

    private:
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
        // Moves row i of the vertical pass's output into the caller's plane,
        // less the rows and columns another tile writes.
        struct Pack {
            const uint8_t *ring;
            ptrdiff_t stride;
            unsigned mask;
            uint8_t *dst;
            ptrdiff_t dst_stride;
            int own_x, own_y;
        };
        static int pack(void *user, unsigned i, unsigned left, unsigned right) {
            const Pack &k = *static_cast<const Pack *>(user);
            const unsigned from = std::max(left, static_cast<unsigned>(k.own_x));
            if (static_cast<int>(i) < k.own_y || from >= right) return 0;
            std::memcpy(k.dst + static_cast<ptrdiff_t>(i) * k.dst_stride + from,
                        k.ring + static_cast<ptrdiff_t>(i & k.mask) * k.stride + from, right - from);
            return 0;
        }

        Ring src_{}, dst_{};
        std::unique_ptr<Buffer> src_ring_, dst_ring_, inter_, tmp_;
        ptrdiff_t inter_stride_ = 0;
    };

private:
    // What the graphs a thread built need of the buffers, or why it failed.
    struct Needs {
        unsigned src_lines = 1, dst_lines = 1;
        size_t tmp_bytes = 0;
        std::exception_ptr error;
    };
    // The graphs of the phases first, first + step, ...
    void build(const FilterSpec &f, int first, int step, Needs *d) {
        try {
            const unsigned w = static_cast<unsigned>(tw_), h = static_cast<unsigned>(th_);
            const unsigned win_w = w + 2 * static_cast<unsigned>(pad_),
                           rows = h + 2 * static_cast<unsigned>(pad_);
            for (int p = first; p < kPhases; p += step) {
                const double frac = static_cast<double>(p) / kPhases;
                h_[p] = shift_graph(win_w, rows, pad_ + frac, 0, w, rows, f, false, true);
                v_[p] = shift_graph(w, rows, 0, pad_ + frac, w, h, f, true, false);
                unsigned n = 0;
                if (zimg_filter_graph_get_input_buffering(h_[p].get(), &n)) zimg_failed("sub-pixel crop");
                d->src_lines = std::max(d->src_lines, n);
                if (zimg_filter_graph_get_output_buffering(v_[p].get(), &n)) zimg_failed("sub-pixel crop");
                d->dst_lines = std::max(d->dst_lines, n);
                for (const Graph *g : {&h_[p], &v_[p]}) {
                    size_t t = 0;
                    if (zimg_filter_graph_get_tmp_size(g->get(), &t)) zimg_failed("sub-pixel crop");
                    d->tmp_bytes = std::max(d->tmp_bytes, t);
                }
            }
        } catch (...) {
            d->error = std::current_exception();
        }
    }

    int tw_, th_, pad_;
    Graph h_[kPhases], v_[kPhases];
    unsigned src_lines_ = 1, dst_lines_ = 1;
    size_t tmp_bytes_ = 0;
};

// The threads beside the caller's that run a frame's tiles with it: each
// takes the next tile left until none is, with buffers of its own; the
// caller waits for the last one, and throws the first error any of them
// met.
class SubpixelCropper::Helpers {
public:
    Helpers(const Bank &bank, int helpers) : bank_(bank) {
        for (int i = 0; i <= helpers; ++i) spaces_.emplace_back(new Bank::Workspace(bank));
        try {
            for (int i = 1; i <= helpers; ++i) threads_.emplace_back([this, i] { serve(i); });
        } catch (...) {
            stop();  // the threads started so far
            throw;
        }
    }
    ~Helpers() { stop(); }

    void run(const Tile *tiles, int n) {
        if (threads_.empty()) {
            for (int i = 0; i < n; ++i) spaces_[0]->run(bank_, tiles[i]);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            tiles_ = tiles;
            count_ = n;
            next_ = done_ = 0;
            error_ = nullptr;
            ++round_;
        }
        start_.notify_all();
        work(0);
        std::unique_lock<std::mutex> lock(mutex_);
        finished_.wait(lock, [this] { return done_ == count_; });
        if (error_) std::rethrow_exception(error_);
    }

private:
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        start_.notify_all();
        for (std::thread &t : threads_) t.join();
    }
    void serve(int space) {
        uint64_t seen = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                start_.wait(lock, [&] { return stop_ || round_ != seen; });
                if (stop_) return;
                seen = round_;
            }
            work(space);
        }
    }
    void work(int space) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (next_ < count_) {
            const Tile &t = tiles_[next_++];
            lock.unlock();
            std::exception_ptr error;
            try {
                spaces_[static_cast<size_t>(space)]->run(bank_, t);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            if (error && !error_) error_ = error;
            if (++done_ == count_) finished_.notify_one();
        }
    }

    const Bank &bank_;
    std::vector<std::unique_ptr<Bank::Workspace>> spaces_;  // [0]: the caller's
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, finished_;
    const Tile *tiles_ = nullptr;
    int count_ = 0, next_ = 0, done_ = 0;
    uint64_t round_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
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
                                 SubpixelFilter filter, int threads)
    : in_w_(in_width), in_h_(in_height), out_w_(out_width), out_h_(out_height), filter_(filter) {
    if (out_width < 1 || out_height < 1 || out_width > in_width || out_height > in_height)
        throw Error("sub-pixel crop: a window of " + std::to_string(out_width) + "x" +
                    std::to_string(out_height) + " does not fit a frame of " + std::to_string(in_width) +
                    "x" + std::to_string(in_height));
    // One tile size for every plane: the chroma window split evenly, which
    // splits the luma window (twice its size) evenly too.
    const int cw = (out_width + 1) / 2, ch = (out_height + 1) / 2;
    bank_.reset(new Bank(tile_length(cw, kTileW), tile_length(ch, kTileH), spec_of(filter), threads));
    tiles_.resize(static_cast<size_t>(bank_->tiles_of(out_width, out_height) + 2 * bank_->tiles_of(cw, ch)));
    helpers_.reset(new Helpers(*bank_, std::max(threads, 1) - 1));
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
    int n = 0;
    bank_->split(SourcePlane{in.y.data(), in.y_stride, in_w_, in_h_}, px, py, out_w_, out_h_, out->y.data(),
                 out->y_stride, tiles_.data(), &n);
    // Half the luma position, rounded to the chroma plane's own phase grid.
    const int64_t cx = (px + 1) >> 1, cy = (py + 1) >> 1;
    const int icw = static_cast<int>(cw), ich = static_cast<int>(ch);
    const int ocw = out->chroma_width(), och = out->chroma_height();
    bank_->split(SourcePlane{in.u.data(), in.c_stride, icw, ich}, cx, cy, ocw, och, out->u.data(),
                 out->c_stride, tiles_.data(), &n);
    bank_->split(SourcePlane{in.v.data(), in.c_stride, icw, ich}, cx, cy, ocw, och, out->v.data(),
                 out->c_stride, tiles_.data(), &n);
    helpers_->run(tiles_.data(), n);
}

}  // namespace ostrel_companion
