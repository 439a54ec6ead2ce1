// Row and column projections of an 8-bit luma plane, in the layout of the
// DIS projection buffer: row projection from entry 0, column projection from
// entry DIS_COL_OFFSET (1024).
//
// The frame is binned by one whole factor b on both axes: row entry i is the
// sum of image rows i*b .. i*b+b-1 and column entry j the sum of image columns
// j*b .. j*b+b-1, both over the binned area (cols*b by rows*b pixels, the
// remainder at the right and bottom edges is left out). The factor is the
// smallest that brings the frame to at most 960 x 540 entries (540 x 960 for a
// portrait frame): 720p gives 640x360 (b=2), 1080p 960x540 (b=2), 4K 960x540
// (b=4). That keeps well inside the DIS limits (1344 columns, 1024 rows) and
// its search cost low. A window sum of the DIS's shift search is roughly a
// fixed share of the whole frame's sum, whatever b is; so for frames large
// enough to bring a window near 2^32 the sums are shifted right by a few bits
// (`shift`), which keeps every window of the search below 2^29.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel_companion {

struct ProjectionLayout {
    int width = 0;       // frame width, pixels
    int height = 0;      // frame height, pixels
    int bin = 1;         // whole binning factor, both axes
    uint32_t rows = 0;   // row projection entries: height / bin
    uint32_t cols = 0;   // column projection entries: width / bin
    int shift = 0;       // right shift applied to every sum
};

// The layout for a frame; bin 0 picks the factor as described above. Throws
// Error when the frame (or a forced bin) gives lengths outside the DIS limits.
ProjectionLayout plan_projections(int width, int height, int bin = 0);

enum class Simd { Scalar, Sse2, Avx2, Neon };
// The widest kernel this processor runs (chosen at run time on x86-64).
Simd best_simd();
const char *simd_name(Simd s);
// Whether this build and processor can run kernel s.
bool simd_available(Simd s);

// Computes projections of frames of one layout; keeps its scratch between
// frames, so nothing is allocated per frame.
class Projector {
public:
    explicit Projector(const ProjectionLayout &layout, Simd simd = best_simd());
    const ProjectionLayout &layout() const { return layout_; }
    Simd simd() const { return simd_; }
    // Writes rows entries from buf[0] and cols entries from buf[1024]; the
    // other entries of buf are left alone. stride may exceed the width or be
    // negative (bottom-up planes).
    void compute(const uint8_t *luma, ptrdiff_t stride, int32_t *buf);

private:
    ProjectionLayout layout_;
    Simd simd_;
    std::vector<uint32_t> col_acc_;  // per pixel column, binned at the end
    std::vector<uint16_t> col_acc16_;
    std::vector<uint32_t> row_acc_;  // per pixel row
};

// The plain loop every kernel must agree with (tests and benchmarks).
void compute_projections_reference(const uint8_t *luma, ptrdiff_t stride,
                                   const ProjectionLayout &layout, int32_t *buf);

// Reads every byte of the layout's binned area with the kernel's vector width
// and nothing else: the memory-read baseline of the benchmark. Returns a value
// derived from the bytes so the reads cannot be dropped.
uint64_t read_plane(const uint8_t *luma, ptrdiff_t stride, const ProjectionLayout &layout,
                    Simd simd);

}  // namespace ostrel_companion
