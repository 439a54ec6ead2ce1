// The session's second shift search: the best whole shift between two
// frames' projection differences, over the library's own shift-search
// kernel forms (lib/dis/sad_*.cpp, compiled into this library a second time
// under its own namespace, like the CPU detector).
#pragma once

#include <stdint.h>

namespace ostrel_pipeline {

// Widest search the session asks for: the DIS's own limit.
constexpr int kMaxShiftRange = 128;

// Best shift of one axis between the previous frame's projection
// differences and the current frame's, over a fixed window that every shift
// in [-range, range] keeps inside the arrays: the shift s with
// cur[j] = prev[j + s] is the camera's motion in entries (the library's
// sign). False when no shift matches clearly better than none (at most
// three quarters of the mismatch at no shift), which is what a still axis,
// or a frame whose content does not move as one, gives. `sums` holds
// 2 * kMaxShiftRange + 1 words of scratch.
bool best_shift(const int32_t *prev, const int32_t *cur, int n, int range, uint32_t *sums, int *shift);

// The fraction of an entry, in [-0.5, 0.5], that the matching cost around
// a whole shift s (of one axis, as best_shift finds it) puts the true shift
// at: the vertex of the equiangular fit (two lines of opposite slope
// through the cost at s - 1, s and s + 1), which models a sum of absolute
// differences better than a parabola does. 0 when s lies at the edge of
// the range, or the cost at s is not the lowest of the three. `sums` holds
// 3 words of scratch.
double subpixel_fraction(const int32_t *prev, const int32_t *cur, int n, int range, int s, uint32_t *sums);

// Name of the kernel form in use ("scalar", "sse2", "avx2", "neon").
const char *shift_search_form_name();

}  // namespace ostrel_pipeline
