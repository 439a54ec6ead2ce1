/*
 * dis_internal.h - internal functions of the image-based stabiliser (hidden,
 * not exported). Tests reach them through the static archive.
 */
#ifndef OSTREL_DIS_INTERNAL_H
#define OSTREL_DIS_INTERNAL_H

#include <stdint.h>

#include "ostrel/dis.h"
#include "dis/dis_sad_kernels.h"

namespace ostrel {

/* Largest search range that dis_init hands out (search_x, search_y). */
constexpr int32_t kDisMaxSearch = 128;

/* ------------------------------------------------------------------------
 * Projection matching
 * ---------------------------------------------------------------------- */

/*
 * Shift search by sums of absolute differences. The window of `a` is fixed
 * at entries range + start ... range + start + count - 1; for a candidate
 * shift s the window of `b` begins s entries earlier. Candidates are tried in
 * the order +range, -range, +(range-1), -(range-1), ..., +1, -1, 0, and a
 * candidate replaces the best only when its sum is strictly smaller (unsigned,
 * starting from 0xFFFFFFFF). `*shift` is written only when some candidate
 * wins, so the caller clears it first.
 *
 * Reads a[range + start ... range + start + count - 1] and
 * b[start ... start + 2 * range + count - 1]; the caller keeps both inside
 * its arrays. A count of 0 or less compares empty windows (every sum 0).
 * A negative range tries only s = 0, at a and b index range + start.
 *
 * The sums are computed by the fastest kernel form the CPU supports (see
 * dis_sad_active_form); every form gives the same bits.
 */
void dis_sad_shift(const int32_t *a, const int32_t *b, int32_t range, int32_t start, int32_t count,
                   int32_t *shift);

/*
 * First index of the largest |diff[i]| over i = start ... while
 * i < start + count (unsigned, wrapping comparison), `start` when none is
 * above 0, moved back by `back` and floored at 0.
 */
uint32_t dis_peak_offset(const int32_t *diff, uint32_t start, uint32_t count, uint32_t back);

/* ---- Kernel forms and their run-time choice ----
 *
 * Every form compiled into this build is listed in one constant table,
 * scalar first and then in order of preference. The active form starts as
 * the scalar one (a constant initialiser: no static constructor) and is
 * replaced by the last supported form on first use of the search.
 *
 * Forcing the scalar path is a build option (OSTREL_FORCE_SCALAR): the
 * library reads no environment, so there is deliberately no environment
 * switch. The option compiles the vector forms out altogether. Benchmarks
 * and tests pick a form through dis_sad_select_form instead.
 *
 * The CPU's features come from the project's one detector
 * (platform/cpu_features.h), and the choice follows its idiom: the last form
 * of the table whose features the CPU offers. cpu_mask_features() hides
 * features; dis_sad_select_form(null) then resolves the choice again.
 */
struct DisSadForm {
    const char *name; /* "scalar", "sse2", "avx2", "neon" */
    DisSadKernel kernel;
    uint32_t width; /* the kernel's count granularity */
    uint32_t cpu; /* CPU_* features the kernel needs (0: none) */
};

/* All compiled forms; *count receives their number (at least 1). */
const DisSadForm *dis_sad_forms(int *count);
/* Whether this CPU can run the form. */
bool dis_sad_form_supported(const DisSadForm *form);
/* The form dis_sad_shift uses (resolved on first call). */
const DisSadForm *dis_sad_active_form();
/* Makes `form` the active one; false (and nothing changed) when this CPU
 * cannot run it. Passing null goes back to the automatic choice. */
bool dis_sad_select_form(const DisSadForm *form);
/* sums[o] = sum of |a[j] - b[o + j]| over j < count (wrapping), for
 * o < noffs, with a given form: its kernel on whole vectors, one shared
 * scalar tail for the rest. */
void dis_sad_sums(const DisSadForm *form, const int32_t *a, const int32_t *b, uint32_t count, uint32_t noffs,
                  uint32_t *sums);
/* dis_sad_shift with a given form. */
void dis_sad_shift_with(const DisSadForm *form, const int32_t *a, const int32_t *b, int32_t range,
                        int32_t start, int32_t count, int32_t *shift);

/* ------------------------------------------------------------------------
 * Global-motion coherence test
 * ---------------------------------------------------------------------- */

/*
 * The process-wide coherence history shared by every context: index 0 the
 * oldest, 3 the result of the last completed coherence test. Zero at load;
 * only dis_gmv_coherence_test changes it (dis_init and dis_exit do not).
 */
struct DisCoherenceHistory {
    int32_t dis_hist_x[4];
    int32_t dis_hist_reject[4];
    int32_t dis_hist_y[4];
};
/* The one history record (for the tests, which set it up and inspect it). */
DisCoherenceHistory *dis_coherence_history();

/*
 * Measures the global motion of the current frame against the previous one
 * (six shift searches per axis, a vote over eight candidates, the corner
 * test, the history checks) and writes x and y of *gmv (reserved untouched).
 * ctx->frame_count already counts the current frame.
 *
 * The corner test rests on the magnitudes of the four corner vectors alone.
 * A direction condition was considered and left out: with the magnitudes'
 * bound of 30.0, angles in radians could never reach it, and a bound in
 * another unit would be a new, untested rejection rule; a measurement whose
 * corners agree in length but not in direction still has to win the vote of
 * six windows and pass the history.
 */
void dis_gmv_coherence_test(dis_context_t *ctx, dis_motion_t *gmv);

/* Sorts eight values ascending in place (non-recursive quicksort with two
 * 1000-entry bound stacks). Returns 1, or 0 if the stack limit was reached,
 * which eight values never do. */
int32_t dis_sort8(int32_t *values);

/* Most frequent of eight ascending values; ties go to the one nearer `ref`
 * (signed 32-bit |v - ref|), then to the larger. *count receives the
 * winner's number of occurrences. */
int32_t dis_mode_vote(const int32_t *sorted, int32_t ref, int32_t *count);

/* The axis result from eight sorted candidates: the vote's winner when it
 * occurs three times or more, else the fourth smallest (sorted[3]). */
int32_t dis_axis_pick(const int32_t *sorted);

/* Corner test on the global windows' results: true (reject) when any two of
 * the magnitudes of (g0x,g0y), (g1x,g0y), (g0x,g1y), (g1x,g1y) differ by
 * 30.0 or more. Magnitude: sqrt in double of x*x + y*y in wrapping int32. */
bool dis_corner_reject(int32_t g0x, int32_t g1x, int32_t g0y, int32_t g1y);

/*
 * The end of the coherence test: sets *gmv from the vote (or (0, 0) when
 * `reject`), applies the history vetoes for frame number `frame_count` and
 * pushes this frame's entry into the history (the motion after the
 * rejection veto, before the zero-motion veto).
 */
void dis_history_apply(int32_t frame_count, bool reject, int32_t gmv_x, int32_t gmv_y, dis_motion_t *gmv);

#if defined(OSTREL_FAULT_INJECTION)
/* Test-only: the n-th dis_sort8 call from now (0 = the next) reports the
 * stack limit; negative disables. Reaches the otherwise unreachable
 * failure path of the coherence test. */
void dis_test_fail_sort_at(int n);
#endif

/* ------------------------------------------------------------------------
 * Per-frame arithmetic
 * ---------------------------------------------------------------------- */

/* Rounded mean of the ring: ((2 * sum) / len + 1) / 2, both divisions
 * truncating, wrapping 32-bit arithmetic. */
int32_t dis_ring_mean(int32_t sum, int32_t len);

/*
 * One axis of the output offset: d = g + correction - mean (wrapping),
 * k = sign(d) * floor(7 |d| / 8) (exact, also for |INT32_MIN|), e = k rounded
 * up to even ((k + 1) with bit 0 cleared), result -e clamped to
 * [-margin, margin].
 */
int32_t dis_axis_offset(int32_t g, int32_t correction, int32_t mean, uint32_t margin);

}  // namespace ostrel

#endif /* OSTREL_DIS_INTERNAL_H */
