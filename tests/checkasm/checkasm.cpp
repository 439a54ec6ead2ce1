// ostrel_checkasm: every compiled form of every kernel of the project against
// its scalar reference, and with --bench the time of each form.
//
//   ostrel_checkasm [--mask=LIST] [--seed=N] [--bench]
//
// Kernels: the DIS shift search's sums of absolute differences (lib/dis),
// the projections' columns, pairs, flush and read kernels plus their whole
// wrapper (pipeline/projections), and the image motion's tile search
// (pipeline/motion). Each form the processor runs is fed random
// inputs of odd and tiny sizes from unaligned starts, inside guard bands: the
// bytes around every input hold values that would change the result if a
// kernel read them, and the words around every output hold canaries that a
// kernel must leave alone. The reference is the form the table lists first,
// the plain scalar loop.
//
// --mask=LIST hides CPU features (names from sse2, avx2, neon, or all) from
// both libraries' detectors before anything runs, so the dispatch and the
// checks go as they would on an older CPU; the forms that need a hidden
// feature are skipped and the dispatchers must fall back to what remains.
// --bench times each form (best of several runs, in the same process) and
// prints a Markdown table; scripts/bench.sh keeps it in out/bench/.
//
// The last line reads "checkasm: N passed, M failed"; the exit status is 0
// only when nothing failed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "dis/dis_internal.h"
#include "ostrel/dis.h"
#include "ostrel_pipeline.h"
#include "motion_internal.h"
#include "proj_kernels.h"
#include "tile_sad_kernels.h"

// Both libraries carry their own copy of the detector (see cpu_features.h);
// the harness masks both, so it declares both.
#include "cpu_features.h"
#undef OSTREL_CPU_FEATURES_H
#undef OSTREL_CPU_NAMESPACE
#define OSTREL_CPU_NAMESPACE ostrel_pipeline
#include "cpu_features.h"

namespace op = ostrel_pipeline;

namespace {

int g_passed = 0, g_failed = 0;
std::mt19937 g_rng(1);

// One named check: counts, and prints the failures with their context.
bool check(bool ok, const std::string &what) {
    if (ok) {
        ++g_passed;
    } else {
        ++g_failed;
        fprintf(stderr, "FAIL %s\n", what.c_str());
    }
    return ok;
}

uint32_t rnd() { return static_cast<uint32_t>(g_rng()); }

// A buffer with guard bands of kGuard elements on both sides of `n` elements
// that start `offset` elements after an aligned position.
template <class T>
struct Guarded {
    static constexpr size_t kGuard = 64;
    std::vector<T> mem;
    size_t offset;
    T guard;
    Guarded(size_t n, size_t off, T g) : mem(n + 2 * kGuard + off, g), offset(off), guard(g) {}
    T *data() { return mem.data() + kGuard + offset; }
    // Whether every element outside [0, n) still holds the guard value.
    bool intact(size_t n) const {
        for (size_t i = 0; i < mem.size(); ++i) {
            const bool inside = i >= kGuard + offset && i < kGuard + offset + n;
            if (!inside && mem[i] != guard) return false;
        }
        return true;
    }
};

std::string tag(const char *kernel, const char *form, const std::string &detail) {
    return std::string(kernel) + " [" + form + "] " + detail;
}

// ---- DIS sums of absolute differences ----

// Random words with the extremes mixed in, so that the wrapping of the
// difference and of |INT32_MIN| is exercised.
int32_t sad_value() {
    switch (rnd() % 8) {
    case 0:
        return INT32_MIN;
    case 1:
        return INT32_MAX;
    default:
        return static_cast<int32_t>(rnd());
    }
}

void check_dis_sad(const ostrel::DisSadForm *ref, const ostrel::DisSadForm *f) {
    const uint32_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 336};
    const uint32_t noffs_list[] = {1, 2, 3, 9, 257};
    for (uint32_t count : counts) {
        for (uint32_t noffs : noffs_list) {
            const size_t off = rnd() % 4;  // unaligned starts
            Guarded<int32_t> a(count, off, INT32_MIN), b(count + noffs - 1, (off + 1) % 4, INT32_MIN);
            for (uint32_t j = 0; j < count; ++j) a.data()[j] = sad_value();
            for (uint32_t j = 0; j + 1 < count + noffs; ++j) b.data()[j] = sad_value();
            Guarded<uint32_t> want(noffs, 0, 0xDEADBEEFu), got(noffs, 1, 0xDEADBEEFu);
            for (uint32_t o = 0; o < noffs; ++o) want.data()[o] = got.data()[o] = rnd();
            const std::string d = "count " + std::to_string(count) + " offsets " + std::to_string(noffs);
            // The wrapper (whole vectors plus the shared tail), any count.
            ostrel::dis_sad_sums(ref, a.data(), b.data(), count, noffs, want.data());
            ostrel::dis_sad_sums(f, a.data(), b.data(), count, noffs, got.data());
            check(memcmp(want.data(), got.data(), noffs * sizeof(uint32_t)) == 0,
                  tag("dis_sad_sums", f->name, d));
            check(got.intact(noffs), tag("dis_sad_sums", f->name, d + ": wrote outside the sums"));
            // The bare kernel on whole vectors only.
            const uint32_t body = count - count % f->width;
            for (uint32_t o = 0; o < noffs; ++o) want.data()[o] = got.data()[o] = 0;
            ref->kernel(a.data(), b.data(), body, noffs, want.data());
            f->kernel(a.data(), b.data(), body, noffs, got.data());
            check(memcmp(want.data(), got.data(), noffs * sizeof(uint32_t)) == 0,
                  tag("dis_sad_kernel", f->name, "count " + std::to_string(body)));
        }
    }
}

// ---- Projection kernels ----

// A plane of n rows of `width` bytes (values below 0x80) inside guard bytes
// 0x80: a kernel that reads past the width or the rows adds or ORs them in.
struct Plane {
    int width, n, stride;
    Guarded<uint8_t> bytes;
    Plane(int w, int rows, int pad, size_t off)
        : width(w), n(rows), stride(w + pad), bytes(size_t(w + pad) * rows, off, 0x80) {
        for (int r = 0; r < rows; ++r)
            for (int x = 0; x < stride; ++x)
                bytes.data()[size_t(r) * stride + x] = x < w ? uint8_t(rnd() & 0x7F) : 0x80;
    }
    const uint8_t *data() { return bytes.data(); }
};

template <class T>
bool same(const T *a, const T *b, size_t n) {
    return memcmp(a, b, n * sizeof(T)) == 0;
}

void check_proj_columns(const op::ProjForm *f, int width, int n) {
    const op::ProjForm *ref = &op::proj_forms(nullptr)[0];
    Plane plane(width, n, int(rnd() % 5), rnd() % 32);
    Guarded<uint16_t> want(width, 0, 0xBEEF), got(width, 1, 0xBEEF);
    Guarded<uint32_t> rw(n, 0, 0xDEADBEEFu), rg(n, 3, 0xDEADBEEFu);
    for (int x = 0; x < width; ++x) want.data()[x] = uint16_t(rnd() % 1024);
    for (int x = 0; x < width; ++x) got.data()[op::proj_column_slot(x, f->split, width)] = want.data()[x];
    for (int r = 0; r < n; ++r) rw.data()[r] = rg.data()[r] = rnd() % 100000;
    ref->columns(plane.data(), plane.stride, n, width, want.data(), rw.data());
    f->columns(plane.data(), plane.stride, n, width, got.data(), rg.data());
    bool ok = same(rw.data(), rg.data(), size_t(n));
    for (int x = 0; x < width && ok; ++x)
        ok = got.data()[op::proj_column_slot(x, f->split, width)] == want.data()[x];
    const std::string d = std::to_string(width) + " x " + std::to_string(n);
    check(ok, tag("proj columns", f->name, d));
    check(got.intact(size_t(width)) && rg.intact(size_t(n)),
          tag("proj columns", f->name, d + ": wrote outside its accumulators"));
}

void check_proj_pairs(const op::ProjForm *f, int width, int n) {
    const op::ProjForm *ref = &op::proj_forms(nullptr)[0];
    Plane plane(width, n, 2 * int(rnd() % 3), rnd() % 32);
    const int slots = width / 2;
    Guarded<uint16_t> want(slots, 0, 0xBEEF), got(slots, 1, 0xBEEF);
    Guarded<uint32_t> rw(n, 0, 0xDEADBEEFu), rg(n, 3, 0xDEADBEEFu);
    for (int k = 0; k < slots; ++k) want.data()[k] = got.data()[k] = uint16_t(rnd() % 1024);
    for (int r = 0; r < n; ++r) rw.data()[r] = rg.data()[r] = rnd() % 100000;
    ref->pairs(plane.data(), plane.stride, n, width, want.data(), rw.data());
    f->pairs(plane.data(), plane.stride, n, width, got.data(), rg.data());
    // Only the total of each row pair counts (both rows lie in one entry).
    bool ok = same(want.data(), got.data(), size_t(slots));
    for (int r = 0; r + 1 < n && ok; r += 2)
        ok = rw.data()[r] + rw.data()[r + 1] == rg.data()[r] + rg.data()[r + 1];
    const std::string d = std::to_string(width) + " x " + std::to_string(n);
    check(ok, tag("proj pairs", f->name, d));
    check(got.intact(size_t(slots)) && rg.intact(size_t(n)),
          tag("proj pairs", f->name, d + ": wrote outside its accumulators"));
}

// Several spans of both kinds in one call, with gaps between them in the
// plane and in the accumulators, against the scalar form's: every
// accumulator and row sum as the plain loops leave them (pairs' row sums by
// row pair), the gaps and guards untouched.
void check_proj_spans(const op::ProjForm *f, int n) {
    const op::ProjForm *ref = &op::proj_forms(nullptr)[0];
    const int v = f->width > 1 ? f->width : 2;
    const int blocks[] = {1, 3, 2, 7, 1};  // span widths in blocks, a block of gap after each
    constexpr int kSpans = 5;
    constexpr uint16_t kGap = 0xBEEF;
    int width = 0, slots = 0;
    for (int b : blocks) {
        width += (b + 1) * v;
        slots += b * v + 8;
    }
    Plane plane(width, n, 2 * int(rnd() % 3), rnd() % 32);
    Guarded<uint16_t> aw(size_t(slots), 0, kGap), ag(size_t(slots), 1, kGap);
    Guarded<uint32_t> rw(size_t(kSpans) * n, 0, 0xDEADBEEFu), rg(size_t(kSpans) * n, 3, 0xDEADBEEFu);
    for (int r = 0; r < kSpans * n; ++r) rw.data()[r] = rg.data()[r] = rnd() % 100000;
    op::ProjSpan want[kSpans], got[kSpans];
    for (int k = 0, x = 0, at = 0; k < kSpans; ++k) {
        const int w = blocks[k] * v, pairs = n % 2 == 0 ? k % 2 : 0, count = pairs ? w / 2 : w;
        uint16_t *a = aw.data() + at, *g = ag.data() + at;
        for (int i = 0; i < count; ++i) a[i] = uint16_t(rnd() % 1024);
        for (int i = 0; i < count; ++i) g[pairs ? i : op::proj_column_slot(i, f->split, w)] = a[i];
        want[k] = {x, w, pairs, a, rw.data() + k * n};
        got[k] = {x, w, pairs, g, rg.data() + k * n};
        x += (blocks[k] + 1) * v;
        at += w + 8;  // a gap after each span's accumulators
    }
    ref->spans(plane.data(), plane.stride, n, want, kSpans);
    f->spans(plane.data(), plane.stride, n, got, kSpans);
    bool ok = true, gaps = true;
    for (int k = 0; k < kSpans; ++k) {
        const op::ProjSpan &a = want[k], &g = got[k];
        const int count = a.pairs ? a.width / 2 : a.width;
        for (int i = 0; i < count; ++i)
            ok = ok && a.acc[i] == g.acc[a.pairs ? i : op::proj_column_slot(i, f->split, a.width)];
        for (int i = count; i < a.width + 8; ++i) gaps = gaps && g.acc[i] == kGap;
        for (int r = 0; r < n; r += a.pairs ? 2 : 1)
            ok = ok && (a.pairs ? a.rowsum[r] + a.rowsum[r + 1] == g.rowsum[r] + g.rowsum[r + 1]
                                : a.rowsum[r] == g.rowsum[r]);
    }
    const std::string d = std::to_string(kSpans) + " spans x " + std::to_string(n);
    check(ok, tag("proj spans", f->name, d));
    check(gaps && ag.intact(size_t(slots)) && rg.intact(size_t(kSpans) * n),
          tag("proj spans", f->name, d + ": wrote outside its accumulators"));
}

void check_proj_flush(const op::ProjForm *f, int count) {
    Guarded<uint16_t> a16(count, 0, 0xBEEF), b16(count, 1, 0xBEEF);
    Guarded<uint32_t> a32(count, 0, 0xDEADBEEFu), b32(count, 3, 0xDEADBEEFu);
    for (int k = 0; k < count; ++k) {
        a16.data()[k] = b16.data()[k] = uint16_t(rnd());
        a32.data()[k] = b32.data()[k] = rnd() >> 1;
    }
    op::proj_flush_scalar(a16.data(), a32.data(), count);
    f->flush(b16.data(), b32.data(), count);
    const std::string d = std::to_string(count);
    check(same(a16.data(), b16.data(), size_t(count)) && same(a32.data(), b32.data(), size_t(count)),
          tag("proj flush", f->name, d));
    check(b16.intact(size_t(count)) && b32.intact(size_t(count)),
          tag("proj flush", f->name, d + ": wrote outside its accumulators"));
}

// The pairing flush against the scalar one: the form's accumulators are
// filled through its own column order, so that both see the same columns.
void check_proj_flush_pairs(const op::ProjForm *f, int width) {
    Guarded<uint16_t> a16(size_t(width), 0, 0xBEEF), b16(size_t(width), 1, 0xBEEF);
    Guarded<uint32_t> ac(size_t(width), 0, 0xDEADBEEFu), bc(size_t(width), 3, 0xDEADBEEFu);
    Guarded<uint32_t> ap(size_t(width / 2), 2, 0xDEADBEEFu), bp(size_t(width / 2), 1, 0xDEADBEEFu);
    for (int x = 0; x < width; ++x) {
        // Up to 65535: the most a column gathers between flushes.
        a16.data()[x] = uint16_t(rnd());
        b16.data()[op::proj_column_slot(x, f->split, width)] = a16.data()[x];
        ac.data()[x] = bc.data()[x] = rnd() >> 1;
    }
    for (int k = 0; k < width / 2; ++k) ap.data()[k] = bp.data()[k] = rnd() >> 1;
    op::proj_flush_pairs_scalar(a16.data(), ac.data(), ap.data(), width);
    f->flush_pairs(b16.data(), bc.data(), bp.data(), width);
    const std::string d = std::to_string(width);
    check(same(a16.data(), b16.data(), size_t(width)) && same(ac.data(), bc.data(), size_t(width)) &&
              same(ap.data(), bp.data(), size_t(width / 2)),
          tag("proj flush_pairs", f->name, d));
    check(b16.intact(size_t(width)) && bc.intact(size_t(width)) && bp.intact(size_t(width / 2)),
          tag("proj flush_pairs", f->name, d + ": wrote outside its accumulators"));
}

void check_proj_read(const op::ProjForm *f, int width, int n) {
    Plane plane(width, n, int(rnd() % 5), rnd() % 32);
    // Values below 0x80, guards 0x80: the OR shows any byte read outside.
    check(op::proj_fold_bytes(op::proj_read_scalar(plane.data(), plane.stride, n, width)) ==
              op::proj_fold_bytes(f->read(plane.data(), plane.stride, n, width)),
          tag("proj read", f->name, std::to_string(width) + " x " + std::to_string(n)));
}

// The whole wrapper over layouts of every kind, with one form and the
// reference form, into buffers whose other entries must stay as they were.
void check_proj_compute(const op::ProjForm *f) {
    const op::ProjForm *ref = &op::proj_forms(nullptr)[0];
    struct L {
        int w, h, x, y, ww, wh, bin;
    };
    const L layouts[] = {
        {1, 1, 0, 0, 1, 1, 1},         {7, 3, 0, 0, 7, 3, 1},         {33, 17, 0, 0, 33, 17, 2},
        {97, 300, 0, 0, 97, 300, 1},   {161, 91, 3, 5, 150, 80, 3},   {250, 130, 1, 1, 248, 128, 4},
        {640, 360, 0, 0, 640, 360, 2}, {1344, 40, 0, 0, 1344, 40, 1}, {700, 50, 5, 0, 690, 50, 5},
    };
    for (const L &c : layouts) {
        ostrel_proj_layout_t l{};
        if (!check(ostrel_proj_plan_window(c.w, c.h, c.x, c.y, c.ww, c.wh, c.bin, &l) == OSTREL_PIPELINE_OK,
                   "plan " + std::to_string(c.w) + "x" + std::to_string(c.h)))
            continue;
        const int stride = c.w + int(rnd() % 9);
        std::vector<uint8_t> plane(size_t(stride) * c.h + 64);
        const size_t off = rnd() % 32;
        for (auto &b : plane) b = uint8_t(rnd());
        std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l) + 1);
        std::vector<int32_t> want(DIS_PROJ_BUF_LEN, -7), got(DIS_PROJ_BUF_LEN, -7);
        op::proj_compute_with(ref, &l, plane.data() + off, stride, scratch.data(), scratch.size() - 1,
                              want.data());
        op::proj_compute_with(f, &l, plane.data() + off, stride, scratch.data() + 1, scratch.size() - 1,
                              got.data());
        check(want == got,
              tag("ostrel_proj_compute", f->name,
                  std::to_string(c.ww) + "x" + std::to_string(c.wh) + " at " + std::to_string(c.x) + "," +
                      std::to_string(c.y) + " bin " + std::to_string(c.bin)));
    }
}

void check_projections(const op::ProjForm *f) {
    const int blocks[] = {1, 2, 3, 5, 8, 60, 120};
    const int rows_list[] = {1, 2, 3, 4, 5, 8, 17, op::kPairRows};
    for (int nb : blocks) {
        const int width = nb * f->width;
        for (int n : rows_list) {
            check_proj_columns(f, width, n);
            check_proj_read(f, width, n);
            if (n % 2 == 0 && width % 2 == 0) check_proj_pairs(f, width, n);
        }
    }
    check_proj_columns(f, 2 * f->width, op::kColumnRows);  // the most rows per call
    for (int n : {1, 2, 3, 4, 6, 9, 17, op::kPairRows}) check_proj_spans(f, n);
    for (int nb : {1, 2, 7, 120}) check_proj_flush(f, nb * f->lanes);
    for (int nb : {1, 2, 3, 42}) check_proj_flush_pairs(f, nb * (f->width > 1 ? f->width : 2));
    check_proj_compute(f);
}

// ---- Image motion: the tile search ----

// 16-bit signals within the kernels' range, the extremes mixed in; the guard
// value is an extreme too, so that a lane past `count` that reached the sums
// would change them.
int16_t tile_value() {
    switch (rnd() % 8) {
    case 0:
        return int16_t(op::kTileSadMaxValue);
    case 1:
        return int16_t(-op::kTileSadMaxValue);
    default:
        return int16_t(int(rnd() % (2 * op::kTileSadMaxValue + 1)) - op::kTileSadMaxValue);
    }
}

void check_tile_sad(const op::TileSadForm *ref, const op::TileSadForm *f) {
    const int counts[] = {0, 1, 2, 3, 7, 8, 9, 15, 16, 17, 30, 31, 33, 64, 100, 120, 257};
    const int noffs_list[] = {1, 2, 3, 4, 5, 11, 13, 35, 129};
    for (int count : counts) {
        for (int noffs : noffs_list) {
            const size_t off = rnd() % 8;  // unaligned starts
            Guarded<int16_t> a(size_t(count), off, int16_t(op::kTileSadMaxValue));
            Guarded<int16_t> b(size_t(count + noffs - 1), (off + 3) % 8, int16_t(-op::kTileSadMaxValue));
            for (int j = 0; j < count; ++j) a.data()[j] = tile_value();
            for (int j = 0; j + 1 < count + noffs; ++j) b.data()[j] = tile_value();
            Guarded<uint32_t> want(size_t(noffs), 0, 0xDEADBEEFu), got(size_t(noffs), 1, 0xDEADBEEFu);
            ref->kernel(a.data(), b.data(), count, noffs, want.data());
            f->kernel(a.data(), b.data(), count, noffs, got.data());
            const std::string d = "count " + std::to_string(count) + " offsets " + std::to_string(noffs);
            check(memcmp(want.data(), got.data(), size_t(noffs) * sizeof(uint32_t)) == 0,
                  tag("tile_sad", f->name, d));
            check(got.intact(size_t(noffs)), tag("tile_sad", f->name, d + ": wrote outside the sums"));
        }
    }
}

// Projections of up to 2^30 - 1 and the largest shift that keeps their
// differences within the kernels' range, against the scalar form.
void check_tile_signal(const op::TileSadForm *ref, const op::TileSadForm *f) {
    for (int count : {0, 1, 7, 8, 9, 15, 16, 17, 33, 118, 538, 958}) {
        for (int shift : {0, 4, 15, 16}) {
            // Entries whose differences 2 apart stay within +-16383 << shift.
            const uint32_t span = (uint32_t(op::kTileSadMaxValue) << shift) / 2;
            Guarded<uint32_t> c(size_t(count) + 2, rnd() % 8, 0u);
            const int64_t top = (int64_t(1) << 30) - 1;
            int64_t v = (int64_t(1) << 29) + rnd() % 1000;
            for (int i = 0; i < count + 2; ++i) {
                c.data()[i] = uint32_t(v);
                v += int64_t(rnd() % (span + 1)) - int64_t(rnd() % (span + 1));
                v = v < 0 ? 0 : v > top ? top : v;
            }
            Guarded<int16_t> want(size_t(count), 0, 0x7777), got(size_t(count), 1 + rnd() % 7, 0x7777);
            ref->signal(c.data(), count, shift, want.data());
            f->signal(c.data(), count, shift, got.data());
            const std::string d = "count " + std::to_string(count) + " shift " + std::to_string(shift);
            check(same(want.data(), got.data(), size_t(count)), tag("tile_signal", f->name, d));
            check(got.intact(size_t(count)), tag("tile_signal", f->name, d + ": wrote outside the signal"));
        }
    }
}

// The minima masks of sums with plateaus, runs and extremes (the ends set
// as the caller sets them), against the scalar form's, every word.
void check_tile_minima(const op::TileSadForm *ref, const op::TileSadForm *f) {
    for (int n : {1, 2, 3, 4, 7, 8, 9, 31, 47, 63, 64, 65, 100, 2051}) {
        std::vector<uint32_t> buf(size_t(n) + 2);
        uint32_t *sums = buf.data() + 1;
        for (int o = 0; o < n; ++o) {
            switch (rnd() % 4) {
            case 0:  // a plateau
                sums[o] = o > 0 ? sums[o - 1] : 0;
                break;
            case 1:
                sums[o] = 0x7FFFFFFFu - rnd() % 3;
                break;
            default:
                sums[o] = rnd() % 64;
            }
        }
        sums[-1] = sums[0];
        sums[n] = sums[n - 1];
        const size_t words = size_t(n + 63) / 64;
        Guarded<uint64_t> want(words, 0, ~uint64_t(0) / 3), got(words, 1, ~uint64_t(0) / 3);
        ref->minima(sums, n, want.data());
        f->minima(sums, n, got.data());
        const std::string d = std::to_string(n) + " sums";
        check(same(want.data(), got.data(), words), tag("tile_minima", f->name, d));
        check(got.intact(words), tag("tile_minima", f->name, d + ": wrote outside the masks"));
    }
}

// Scores of models near and far from observations of a grid's tiles, bit
// for bit against the scalar form (the sums of equal terms in the same order
// are the same doubles).
void check_fit_score(const op::TileSadForm *ref, const op::TileSadForm *f) {
    auto uniform = [](double lo, double hi) { return lo + (hi - lo) * (rnd() % 1000001) / 1000000.0; };
    for (int n : {0, 1, 5, 96, 128}) {
        std::vector<double> value(size_t(n) + 1), vote(size_t(n) + 1), ex(size_t(n) + 1), ey(size_t(n) + 1);
        std::vector<double> inv_tol2(size_t(n) + 1);
        std::vector<int32_t> axis(size_t(n) + 1);
        for (int k = 0; k < n; ++k) {
            axis[size_t(k)] = int32_t(rnd() % 2);
            value[size_t(k)] = uniform(-3, 3);
            vote[size_t(k)] = uniform(1.0 / 64, 1.5);
            // Agreement distances from the base half pixel to a few pixels.
            const double tol = uniform(0.5, 4.0);
            inv_tol2[size_t(k)] = 1.0 / (tol * tol);
            ex[size_t(k)] = uniform(-960, 960);
            ey[size_t(k)] = uniform(-540, 540);
        }
        op::FitColumns obs{n, value.data(), vote.data(), ex.data(), ey.data(), inv_tol2.data(), axis.data()};
        for (int nh : {0, 1, 2, 3, 4, 5, 7, 9, 240}) {
            std::vector<op::MotionModel> models(size_t(nh) + 1);
            for (auto &m : models) {
                m.t[0] = uniform(-3, 3);
                m.t[1] = uniform(-3, 3);
                m.a = uniform(-0.002, 0.002);
                m.b = uniform(-0.002, 0.002);
            }
            for (int step : {1, 3}) {
                Guarded<double> want(size_t(nh), 0, -1.0), got(size_t(nh), 1, -1.0);
                ref->score(models.data(), nh, obs, step, want.data());
                f->score(models.data(), nh, obs, step, got.data());
                const std::string d = std::to_string(nh) + " models, " + std::to_string(n) +
                                      " observations, step " + std::to_string(step);
                check(same(want.data(), got.data(), size_t(nh)), tag("fit_score", f->name, d));
                check(got.intact(size_t(nh)), tag("fit_score", f->name, d + ": wrote outside the scores"));
            }
        }
    }
}

// ---- Dispatch ----

void check_dispatch() {
    int nd = 0, np = 0;
    const ostrel::DisSadForm *df = ostrel::dis_sad_forms(&nd);
    const op::ProjForm *pf = op::proj_forms(&np);
    ostrel::dis_sad_select_form(nullptr);  // resolve again under the mask
    const ostrel::DisSadForm *dbest = &df[0];
    for (int i = 0; i < nd; ++i)
        if (ostrel::dis_sad_form_supported(&df[i])) dbest = &df[i];
    const op::ProjForm *pbest = &pf[0];
    for (int i = 0; i < np; ++i)
        if (op::proj_form_supported(&pf[i])) pbest = &pf[i];
    check(ostrel::dis_sad_active_form() == dbest,
          std::string("DIS dispatch takes the last supported form (") + dbest->name + ")");
    check(op::proj_active_form() == pbest && strcmp(ostrel_proj_form_name(), pbest->name) == 0,
          std::string("projection dispatch takes the last supported form (") + pbest->name + ")");
    int nt = 0;
    const op::TileSadForm *tf = op::tile_sad_forms(&nt);
    const op::TileSadForm *tbest = &tf[0];
    for (int i = 0; i < nt; ++i)
        if (op::tile_sad_form_supported(&tf[i])) tbest = &tf[i];
    check(op::tile_sad_active_form() == tbest,
          std::string("tile search dispatch takes the last supported form (") + tbest->name + ")");
    check((dbest->cpu & ~ostrel::cpu_features()) == 0 && (pbest->cpu & ~op::cpu_features()) == 0 &&
              (tbest->cpu & ~op::cpu_features()) == 0,
          "no chosen form needs a hidden feature");
}

// ---- Benchmarks ----

// Best of `runs` timings of `reps` calls, in nanoseconds per call.
template <class F>
double time_ns(F &&fn, int reps, int runs = 7) {
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) fn();
        const auto t1 = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / reps;
        if (ns < best) best = ns;
    }
    return best;
}

volatile uint64_t g_sink;

void bench(const std::vector<const ostrel::DisSadForm *> &dis, const std::vector<const op::ProjForm *> &proj,
           const std::vector<const op::TileSadForm *> &tile) {
    printf("| kernel | size | form | ns/call | vs scalar | vs read |\n|---|---|---|---|---|---|\n");
    {
        // The largest window of the shift search: 336 entries at 257 shifts.
        const uint32_t count = 336, noffs = 257;
        std::vector<int32_t> a(count), b(count + noffs);
        for (auto &v : a) v = int32_t(rnd() >> 8);
        for (auto &v : b) v = int32_t(rnd() >> 8);
        std::vector<uint32_t> sums(noffs);
        double scalar = 0;
        for (const ostrel::DisSadForm *f : dis) {
            const double ns =
                time_ns([&] { ostrel::dis_sad_sums(f, a.data(), b.data(), count, noffs, sums.data()); }, 20);
            if (f == dis.front()) scalar = ns;
            printf("| dis_sad_sums | 336 x 257 shifts | %s | %.0f | %.1fx | - |\n", f->name, ns, scalar / ns);
        }
    }
    {
        // The image motion's two searches of one tile axis at 1080p (tiles of
        // 120 entries): coarse, 30 entries at 47 shifts; fine, 120 at 11.
        const struct {
            const char *name;
            int count, noffs;
        } calls[] = {{"30 x 47 shifts (coarse)", 30, 47}, {"120 x 11 shifts (fine)", 120, 11}};
        for (const auto &c : calls) {
            std::vector<int16_t> a(size_t(c.count) + 16), b(size_t(c.count + c.noffs) + 16);
            for (auto &v : a) v = tile_value();
            for (auto &v : b) v = tile_value();
            std::vector<uint32_t> sums(size_t(c.noffs));
            double scalar = 0;
            for (const op::TileSadForm *f : tile) {
                const double ns =
                    time_ns([&] { f->kernel(a.data(), b.data(), c.count, c.noffs, sums.data()); }, 200);
                if (f == tile.front()) scalar = ns;
                printf("| tile_sad | %s | %s | %.0f | %.1fx | - |\n", c.name, f->name, ns, scalar / ns);
            }
        }
    }
    struct Size {
        const char *name;
        int w, h, x, y, ww, wh, bin;
    };
    const Size sizes[] = {
        {"720p bin 2", 1280, 720, 0, 0, 1280, 720, 2},
        {"1080p bin 2", 1920, 1080, 0, 0, 1920, 1080, 2},
        {"1080p window 1344x1024 bin 1", 1920, 1080, 288, 28, 1344, 1024, 1},
        {"4K bin 4", 3840, 2160, 0, 0, 3840, 2160, 4},
    };
    for (const Size &s : sizes) {
        ostrel_proj_layout_t l{};
        ostrel_proj_plan_window(s.w, s.h, s.x, s.y, s.ww, s.wh, s.bin, &l);
        std::vector<uint8_t> plane(size_t(s.w) * s.h);
        for (auto &v : plane) v = uint8_t(rnd());
        std::vector<unsigned char> scratch(ostrel_proj_scratch_bytes(&l));
        std::vector<int32_t> buf(DIS_PROJ_BUF_LEN);
        const int reps = s.w > 2000 ? 10 : 30;
        double scalar = 0;
        for (const op::ProjForm *f : proj) {
            // Read and projections alternate, so that both see the same cache.
            double read = 1e300, ns = 1e300;
            for (int round = 0; round < 5; ++round) {
                const double r =
                    time_ns([&] { g_sink = g_sink + op::proj_read_with(f, &l, plane.data(), s.w); }, reps, 1);
                const double p = time_ns(
                    [&] {
                        op::proj_compute_with(f, &l, plane.data(), s.w, scratch.data(), scratch.size(),
                                              buf.data());
                    },
                    reps, 1);
                if (r < read) read = r;
                if (p < ns) ns = p;
            }
            if (f == proj.front()) scalar = ns;
            printf("| projections | %s | %s | %.0f | %.1fx | %.0f%% |\n", s.name, f->name, ns, scalar / ns,
                   100.0 * read / ns);
        }
    }
    printf(
        "\nvs read: the form's plain read of the same bytes over its time (100%% = the pace of memory).\n\n");
}

uint32_t parse_mask(const char *list) {
    uint32_t mask = 0;
    std::string s(list);
    size_t pos = 0;
    while (pos <= s.size()) {
        const size_t end = s.find(',', pos) == std::string::npos ? s.size() : s.find(',', pos);
        const std::string name = s.substr(pos, end - pos);
        if (name == "all")
            mask |= ostrel::CPU_ALL;
        else if (name == "sse2")
            mask |= ostrel::CPU_SSE2;
        else if (name == "avx2")
            mask |= ostrel::CPU_AVX2;
        else if (name == "neon")
            mask |= ostrel::CPU_NEON;
        else if (!name.empty()) {
            fprintf(stderr, "ostrel_checkasm: unknown feature '%s' (sse2, avx2, neon, all)\n", name.c_str());
            exit(2);
        }
        pos = end + 1;
    }
    return mask;
}

}  // namespace

int main(int argc, char **argv) {
    bool do_bench = false;
    uint32_t mask = 0;
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--mask=", 7) == 0) {
            mask = parse_mask(argv[i] + 7);
        } else if (strncmp(argv[i], "--seed=", 7) == 0) {
            g_rng.seed(static_cast<uint32_t>(strtoul(argv[i] + 7, nullptr, 10)));
        } else if (strcmp(argv[i], "--bench") == 0) {
            do_bench = true;
        } else {
            fprintf(stderr, "usage: ostrel_checkasm [--mask=sse2,avx2,neon|all] [--seed=N] [--bench]\n");
            return 2;
        }
    }
    ostrel::cpu_mask_features(mask);
    op::cpu_mask_features(mask);

    int nd = 0, np = 0;
    const ostrel::DisSadForm *df = ostrel::dis_sad_forms(&nd);
    const op::ProjForm *pf = op::proj_forms(&np);
    std::vector<const ostrel::DisSadForm *> dis;
    std::vector<const op::ProjForm *> proj;
    for (int i = 0; i < nd; ++i) {
        if (ostrel::dis_sad_form_supported(&df[i]))
            dis.push_back(&df[i]);
        else
            printf("skipped dis_sad [%s]: this CPU (or the mask) lacks it\n", df[i].name);
    }
    for (int i = 0; i < np; ++i) {
        if (op::proj_form_supported(&pf[i]))
            proj.push_back(&pf[i]);
        else
            printf("skipped projections [%s]: this CPU (or the mask) lacks it\n", pf[i].name);
    }
    int nt = 0;
    const op::TileSadForm *tf = op::tile_sad_forms(&nt);
    std::vector<const op::TileSadForm *> tile;
    for (int i = 0; i < nt; ++i) {
        if (op::tile_sad_form_supported(&tf[i]))
            tile.push_back(&tf[i]);
        else
            printf("skipped tile_sad [%s]: this CPU (or the mask) lacks it\n", tf[i].name);
    }

    for (const ostrel::DisSadForm *f : dis) check_dis_sad(&df[0], f);
    for (const op::ProjForm *f : proj) check_projections(f);
    for (const op::TileSadForm *f : tile) check_tile_sad(&tf[0], f);
    for (const op::TileSadForm *f : tile) check_tile_signal(&tf[0], f);
    for (const op::TileSadForm *f : tile) check_tile_minima(&tf[0], f);
    for (const op::TileSadForm *f : tile) check_fit_score(&tf[0], f);
    check_dispatch();
    if (do_bench) bench(dis, proj, tile);

    printf("checkasm: %d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
