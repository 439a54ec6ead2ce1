// The plain reference loops of the projections: the definition every vector
// form is checked against, and the leftover columns of every form. Compiled
// without auto-vectorisation so that it stays the baseline it is measured as.
#include "proj_kernels.h"

namespace ostrel_pipeline {

// Adds to acc and rowsum without clearing them, so one area can be split over several calls. A row
// adds at most 255 to a 16-bit slot, so 257 rows (65535) fit between flushes and one more could
// wrap.
void proj_columns_scalar(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                         uint32_t *rowsum) {
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        uint32_t s = 0;
        for (int x = 0; x < width; ++x) {
            s += row[x];
            acc[x] = static_cast<uint16_t>(acc[x] + row[x]);
        }
        rowsum[r] += s;
    }
}

// A row adds up to 510 to a slot here, so only 128 rows (65280) are sure to fit before a flush.
void proj_pairs_scalar(const uint8_t *p, ptrdiff_t stride, int n, int width, uint16_t *acc,
                       uint32_t *rowsum) {
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        uint32_t s = 0;
        // With an odd width the last column enters neither sum: width 5 reads columns 0 to 3.
        for (int x = 0; x + 1 < width; x += 2) {
            const unsigned v = static_cast<unsigned>(row[x]) + row[x + 1];
            s += v;
            acc[x / 2] = static_cast<uint16_t>(acc[x / 2] + v);
        }
        rowsum[r] += s;
    }
}

// Row by row, every span in turn.
void proj_spans_scalar(const uint8_t *p, ptrdiff_t stride, int n, const ProjSpan *spans, int count) {
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        for (int k = 0; k < count; ++k) {
            const ProjSpan &s = spans[k];
            // Kernels get one row per call, so stride has no effect inside them.
            if (s.pairs)
                proj_pairs_scalar(row + s.x, stride, 1, s.width, s.acc, s.rowsum + r);
            else
                proj_columns_scalar(row + s.x, stride, 1, s.width, s.acc, s.rowsum + r);
        }
    }
}

void proj_flush_scalar(uint16_t *acc16, uint32_t *acc32, int count) {
    for (int k = 0; k < count; ++k) {
        acc32[k] += acc16[k];
        // The next run of rows must start from zero, or these counts would be added twice.
        acc16[k] = 0;
    }
}

void proj_flush_pairs_scalar(uint16_t *acc16, uint32_t *cols32, uint32_t *pairs32, int width) {
    for (int x = 0; x + 1 < width; x += 2) {
        // Widened before adding, as a pair can reach 131070.
        const uint32_t a = acc16[x], b = acc16[x + 1];
        cols32[x] += a;
        cols32[x + 1] += b;
        pairs32[x / 2] += a + b;
        acc16[x] = 0;
        acc16[x + 1] = 0;
    }
}

uint64_t proj_read_scalar(const uint8_t *p, ptrdiff_t stride, int n, int width) {
    uint64_t acc = 0;
    for (int r = 0; r < n; ++r) {
        const uint8_t *row = p + r * stride;
        // Only the low byte fills here; the vector forms fill all eight, and proj_fold_bytes evens
        // that out.
        for (int x = 0; x < width; ++x) acc |= row[x];
    }
    return acc;
}

}  // namespace ostrel_pipeline
