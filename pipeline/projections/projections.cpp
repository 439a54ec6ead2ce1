// Projections of a luma plane: layouts, the form table and the one wrapper
// around the kernels (leftover columns, 16-bit flushes, binning, shift).
//
// One pass over the layout's binned area. Column sums build up in 16-bit
// accumulators, one per pixel column (per column pair for even factors: only
// pair sums are ever needed then), and are flushed into 32-bit ones every
// kColumnRows (kPairRows) rows; row sums go to one 32-bit word per pixel row.
// The vector kernels cover the whole blocks of each row, the scalar form the
// columns past the last whole block. The bins are summed at the end.
#include <string.h>

#include "cpu_features.h"
#include "ostrel/dis.h"
#include "ostrel_pipeline.h"
#include "proj_kernels.h"

// The build defines OSTREL_PROJ_X86 or OSTREL_PROJ_NEON for this file when it
// compiled the matching kernels.

namespace ostrel_pipeline {
namespace {

// The size the default factor aims at, long side and short side.
constexpr int32_t kTargetLong = 960;
constexpr int32_t kTargetShort = 540;
// Every window sum of the stabiliser's shift search stays below this.
constexpr uint64_t kWindowBound = uint64_t(1) << 29;
// Scratch blocks start on this boundary (the caller's pointer may not).
constexpr size_t kAlign = 64;

// Scalar first, then in order of preference (see cpu_features.h).
const ProjForm kForms[] = {
    {"scalar", 0, 1, 1, 1, proj_columns_scalar, proj_pairs_scalar, proj_spans_scalar, proj_flush_scalar,
     proj_flush_pairs_scalar, proj_read_scalar},
#if defined(OSTREL_PROJ_X86)
    {"sse2", CPU_SSE2, 16, 8, 16, proj_columns_sse2, proj_pairs_sse2, proj_spans_sse2, proj_flush_sse2,
     proj_flush_pairs_sse2, proj_read_sse2},
    {"avx2", CPU_AVX2, 32, 16, 32, proj_columns_avx2, proj_pairs_avx2, proj_spans_avx2, proj_flush_avx2,
     proj_flush_pairs_avx2, proj_read_avx2},
#elif defined(OSTREL_PROJ_NEON)
    {"neon", CPU_NEON, 16, 8, 1, proj_columns_neon, proj_pairs_neon, proj_spans_neon, proj_flush_neon,
     proj_flush_pairs_neon, proj_read_neon},
#endif
};
constexpr int kFormCount = static_cast<int>(sizeof(kForms) / sizeof(kForms[0]));

// For a >= 1 and b >= 1; a + b - 1 would overflow for a near INT32_MAX.
int32_t ceil_div(int32_t a, int32_t b) { return (a - 1) / b + 1; }
int32_t max3(int32_t a, int32_t b, int32_t c) { return a > b ? (a > c ? a : c) : (b > c ? b : c); }
size_t round_up(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

// The binned area of a layout, pixels.
int32_t binned_width(const ostrel_proj_layout_t &l) { return static_cast<int32_t>(l.cols) * l.bin; }
int32_t binned_height(const ostrel_proj_layout_t &l) { return static_cast<int32_t>(l.rows) * l.bin; }

// Whether one entry's sum, at most bin x bin x 255 x the longer length, fits
// the 32-bit words the kernels sum in: a coarser factor would wrap them.
// Formed in 64 bits with the last factor by division, as bin may be near 2^31.
bool entries_fit(const ostrel_proj_layout_t &l) {
    const uint64_t b = static_cast<uint64_t>(l.bin);
    const uint64_t longest = l.cols > l.rows ? l.cols : l.rows;  // both <= DIS_MAX_COLS here
    return b * longest * 255 <= UINT32_MAX / b;
}

// Whether the planning functions could give a layout of this shape: lengths
// within the stabiliser's limits, the binned area inside the frame, every
// entry's sum within 32 bits. The shift is not looked at.
bool shape_ok(const ostrel_proj_layout_t &l) {
    if (l.bin < 1 || l.x < 0 || l.y < 0) return false;
    if (!dis_projection_fits(l.rows, l.cols)) return false;
    return int64_t(l.x) + int64_t(l.cols) * l.bin <= l.width &&
           int64_t(l.y) + int64_t(l.rows) * l.bin <= l.height && entries_fit(l);
}

// The smallest shift that keeps every window sum of the stabiliser's shift
// search below kWindowBound. The search compares windows of up to N/D
// entries, D being the stabiliser's split divisor. Only for a shape that
// shape_ok accepts: its products then stay far below 2^64, and the shift
// is at most 11.
int32_t window_shift(int32_t bin, uint32_t cols, uint32_t rows) {
    const uint32_t d = dis_split_divisor(rows, cols);
    const uint64_t b = static_cast<uint64_t>(bin);
    const uint64_t row_max = b * cols * b * 255;  // one row entry at most
    const uint64_t col_max = b * rows * b * 255;
    const uint64_t row_need = row_max * (rows / d > 1 ? rows / d : 1);
    const uint64_t col_need = col_max * (cols / d > 1 ? cols / d : 1);
    const uint64_t need = row_need > col_need ? row_need : col_need;
    int32_t shift = 0;
    while ((need >> shift) >= kWindowBound) ++shift;
    return shift;
}

// Whether a layout is one that compute takes: a shape the planning
// functions could give, and a shift no smaller than theirs (a smaller one
// lets the stabiliser's window sums near 2^32; a larger one only drops low
// bits), at most 31.
bool layout_ok(const ostrel_proj_layout_t &l) {
    return shape_ok(l) && l.shift >= window_shift(l.bin, l.cols, l.rows) && l.shift <= 31;
}

// Scratch: 32-bit column sums, 16-bit column accumulators, 32-bit row sums.
size_t scratch_bytes(const ostrel_proj_layout_t &l) {
    const size_t w = static_cast<size_t>(binned_width(l)), h = static_cast<size_t>(binned_height(l));
    return round_up(w * sizeof(uint32_t)) + round_up(w * sizeof(uint16_t)) + round_up(h * sizeof(uint32_t)) +
           kAlign;
}

ProjScratch carve(const ostrel_proj_layout_t &l, void *scratch) {
    const size_t w = static_cast<size_t>(binned_width(l));
    uintptr_t p = reinterpret_cast<uintptr_t>(scratch);
    p = (p + kAlign - 1) / kAlign * kAlign;
    ProjScratch s;
    s.col32 = reinterpret_cast<uint32_t *>(p);
    p += round_up(w * sizeof(uint32_t));
    s.col16 = reinterpret_cast<uint16_t *>(p);
    p += round_up(w * sizeof(uint16_t));
    s.row32 = reinterpret_cast<uint32_t *>(p);
    return s;
}

void compute(const ProjForm &form, const ostrel_proj_layout_t &l, const uint8_t *frame, ptrdiff_t stride,
             const ProjScratch &s, int32_t *buf) {
    const int32_t b = l.bin;
    const int32_t width = binned_width(l), height = binned_height(l);
    const uint8_t *origin = frame + static_cast<ptrdiff_t>(l.y) * stride + l.x;
    const bool pairs = b % 2 == 0;
    const int32_t v = form.width;
    const int32_t covered = width - width % v;
    const int32_t flush_rows = pairs ? kPairRows : kColumnRows;
    const int32_t slots = pairs ? width / 2 : width;
    const ProjKernel body = pairs ? form.pairs : form.columns;
    const ProjKernel tail = pairs ? proj_pairs_scalar : proj_columns_scalar;
    const size_t tail_slot = static_cast<size_t>(pairs ? covered / 2 : covered);

    memset(s.col32, 0, static_cast<size_t>(slots) * sizeof(uint32_t));
    memset(s.col16, 0, static_cast<size_t>(slots) * sizeof(uint16_t));
    memset(s.row32, 0, static_cast<size_t>(height) * sizeof(uint32_t));
    for (int32_t r0 = 0; r0 < height; r0 += flush_rows) {
        const int32_t n = height - r0 < flush_rows ? height - r0 : flush_rows;
        const uint8_t *p = origin + static_cast<ptrdiff_t>(r0) * stride;
        uint32_t *rs = s.row32 + r0;
        if (covered > 0) body(p, stride, n, covered, s.col16, rs);
        if (covered < width) tail(p + covered, stride, n, width - covered, s.col16 + tail_slot, rs);
        const int32_t whole = slots - slots % form.lanes;
        if (whole > 0) form.flush(s.col16, s.col32, whole);
        if (whole < slots) proj_flush_scalar(s.col16 + whole, s.col32 + whole, slots - whole);
    }

    const int32_t shift = l.shift;
    for (uint32_t i = 0; i < l.rows; ++i) {
        uint32_t sum = 0;
        for (int32_t k = 0; k < b; ++k) sum += s.row32[static_cast<int32_t>(i) * b + k];
        buf[i] = static_cast<int32_t>(sum >> shift);
    }
    for (uint32_t j = 0; j < l.cols; ++j) {
        uint32_t sum = 0;
        if (pairs) {
            for (int32_t k = 0; k < b / 2; ++k) sum += s.col32[static_cast<int32_t>(j) * (b / 2) + k];
        } else {
            for (int32_t k = 0; k < b; ++k)
                sum += s.col32[proj_column_slot(static_cast<int32_t>(j) * b + k, form.split, covered)];
        }
        buf[DIS_COL_OFFSET + j] = static_cast<int32_t>(sum >> shift);
    }
}

}  // namespace

// The vector forms keep each block of v bytes as its even bytes, then its odd
// ones; columns past the last whole block (and the scalar form) keep natural
// order.
size_t proj_column_slot(int32_t x, int32_t v, int32_t covered) {
    if (v <= 1 || x >= covered) return static_cast<size_t>(x);
    const int32_t k = x % v;
    return static_cast<size_t>(x - k + ((k & 1) ? v / 2 + k / 2 : k / 2));
}

uint64_t proj_fold_bytes(uint64_t v) {
    v |= v >> 32;
    v |= v >> 16;
    v |= v >> 8;
    return v & 0xFF;
}

const ProjForm *proj_forms(int *count) {
    if (count) *count = kFormCount;
    return kForms;
}

bool proj_form_supported(const ProjForm *form) {
    for (int i = 0; i < kFormCount; ++i) {
        if (form == &kForms[i]) return (form->cpu & ~cpu_features()) == 0;
    }
    return false;
}

const ProjForm *proj_active_form() { return pick_form(kForms, kFormCount, cpu_features()); }

int proj_compute_with(const ProjForm *form, const ostrel_proj_layout_t *layout, const uint8_t *frame,
                      ptrdiff_t stride, void *scratch, size_t scratch_size, int32_t *buf) {
    if (!form || !layout || !frame || !scratch || !buf) return OSTREL_PIPELINE_E_NULL;
    if (!layout_ok(*layout) || !proj_form_supported(form)) return OSTREL_PIPELINE_E_INVALID;
    if (scratch_size < scratch_bytes(*layout)) return OSTREL_PIPELINE_E_NO_MEMORY;
    compute(*form, *layout, frame, stride, carve(*layout, scratch), buf);
    return OSTREL_PIPELINE_OK;
}

bool proj_scratch_carve(const ostrel_proj_layout_t *layout, void *scratch, size_t scratch_size,
                        ProjScratch *out) {
    if (!layout || !scratch || !out || !layout_ok(*layout) || scratch_size < scratch_bytes(*layout))
        return false;
    *out = carve(*layout, scratch);
    return true;
}

uint64_t proj_read_with(const ProjForm *form, const ostrel_proj_layout_t *layout, const uint8_t *frame,
                        ptrdiff_t stride) {
    const int32_t width = binned_width(*layout), height = binned_height(*layout);
    const uint8_t *origin = frame + static_cast<ptrdiff_t>(layout->y) * stride + layout->x;
    const int32_t covered = width - width % form->width;
    uint64_t v = covered > 0 ? form->read(origin, stride, height, covered) : 0;
    if (covered < width) v |= proj_read_scalar(origin + covered, stride, height, width - covered);
    return proj_fold_bytes(v);
}

}  // namespace ostrel_pipeline

using namespace ostrel_pipeline;

extern "C" {

int ostrel_proj_plan_window(int32_t width, int32_t height, int32_t x, int32_t y, int32_t window_width,
                            int32_t window_height, int32_t bin, ostrel_proj_layout_t *layout) {
    if (!layout) return OSTREL_PIPELINE_E_NULL;
    if (width <= 0 || height <= 0 || window_width <= 0 || window_height <= 0 || bin < 1 || x < 0 || y < 0 ||
        int64_t(x) + window_width > width || int64_t(y) + window_height > height)
        return OSTREL_PIPELINE_E_INVALID;
    ostrel_proj_layout_t l;
    l.width = width;
    l.height = height;
    l.x = x;
    l.y = y;
    l.bin = bin;
    l.cols = static_cast<uint32_t>(window_width / bin);
    l.rows = static_cast<uint32_t>(window_height / bin);
    l.shift = 0;
    if (!shape_ok(l)) return OSTREL_PIPELINE_E_INVALID;
    l.shift = window_shift(bin, l.cols, l.rows);
    *layout = l;
    return OSTREL_PIPELINE_OK;
}

int ostrel_proj_plan(int32_t width, int32_t height, int32_t bin, ostrel_proj_layout_t *layout) {
    if (!layout) return OSTREL_PIPELINE_E_NULL;
    if (width <= 0 || height <= 0 || bin < 0) return OSTREL_PIPELINE_E_INVALID;
    if (bin == 0) {
        const int32_t lo = width < height ? width : height, hi = width < height ? height : width;
        bin = max3(1, ceil_div(hi, kTargetLong), ceil_div(lo, kTargetShort));
    }
    return ostrel_proj_plan_window(width, height, 0, 0, width, height, bin, layout);
}

int ostrel_proj_plan_fine(int32_t width, int32_t height, ostrel_proj_layout_t *layout) {
    if (!layout) return OSTREL_PIPELINE_E_NULL;
    if (width <= 0 || height <= 0) return OSTREL_PIPELINE_E_INVALID;
    // The smallest factor at which a window within the limits spans at least
    // two thirds of the frame each way; 64-bit products, so that no frame
    // size overflows them.
    const int64_t max_cols = DIS_MAX_COLS, max_rows = DIS_MAX_ROWS;
    int64_t b = 1;
    while (3 * max_cols * b < 2 * int64_t(width) || 3 * max_rows * b < 2 * int64_t(height)) ++b;
    const int64_t ww = (width / b < max_cols ? width / b : max_cols) * b;
    const int64_t wh = (height / b < max_rows ? height / b : max_rows) * b;
    const int32_t b32 = static_cast<int32_t>(b);
    if (ww == width && wh == height) return ostrel_proj_plan(width, height, b32, layout);
    return ostrel_proj_plan_window(width, height, static_cast<int32_t>(((width - ww) / 2) & ~int64_t(1)),
                                   static_cast<int32_t>(((height - wh) / 2) & ~int64_t(1)),
                                   static_cast<int32_t>(ww), static_cast<int32_t>(wh), b32, layout);
}

size_t ostrel_proj_scratch_bytes(const ostrel_proj_layout_t *layout) {
    if (!layout || !layout_ok(*layout)) return 0;
    return scratch_bytes(*layout);
}

int ostrel_proj_compute(const ostrel_proj_layout_t *layout, const uint8_t *frame, ptrdiff_t stride,
                        void *scratch, size_t scratch_size, int32_t *buf) {
    return proj_compute_with(proj_active_form(), layout, frame, stride, scratch, scratch_size, buf);
}

const char *ostrel_proj_form_name(void) { return proj_active_form()->name; }

}  // extern "C"
