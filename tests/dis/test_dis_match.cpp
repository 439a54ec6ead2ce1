// Shift search and edge search: search order and tie rules, and every
// compiled kernel form against the plain scalar one, to the bit.
#include <gtest/gtest.h>
#include <stdint.h>

#include <random>
#include <string>
#include <vector>

#include "dis/dis_internal.h"

using namespace ostrel;

namespace {

// Every form this build compiled and this CPU can run.
std::vector<const DisSadForm *> runnable_forms() {
    int n = 0;
    const DisSadForm *forms = dis_sad_forms(&n);
    std::vector<const DisSadForm *> out;
    for (int i = 0; i < n; ++i) {
        if (dis_sad_form_supported(&forms[i])) out.push_back(&forms[i]);
    }
    return out;
}

// The search written out candidate by candidate, as an independent oracle.
int32_t oracle_shift(const int32_t *a, const int32_t *b, int32_t n, int32_t start, int32_t count,
                     int32_t init) {
    auto sad = [&](int32_t s) {
        uint32_t sum = 0;
        for (int32_t j = 0; j < count; ++j) {
            const uint32_t d = uint32_t(a[n + start + j]) - uint32_t(b[n + start + j - s]);
            sum += (d & 0x80000000u) ? 0u - d : d;
        }
        return sum;
    };
    uint32_t best = 0xFFFFFFFFu;
    int32_t shift = init;
    auto tr = [&](int32_t s) {
        const uint32_t v = sad(s);
        if (v < best) {
            best = v;
            shift = s;
        }
    };
    for (int32_t k = 0; k < n; ++k) {
        tr(n - k);
        tr(-(n - k));
    }
    tr(0);
    return shift;
}

struct SearchCase {
    const char *name;
    std::vector<int32_t> a, b;
    int32_t range, start, count;
    int32_t expect;  // 77 = left as the caller set it
};

std::vector<int32_t> ramp_noise(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int32_t> v(n);
    for (auto &x : v) x = int32_t(rng() % 100000u);
    return v;
}

std::vector<int32_t> moved(const std::vector<int32_t> &a, int t) {
    // b[i] = a[i - t]; entries without a source stay 0.
    std::vector<int32_t> b(a.size(), 0);
    for (int i = 0; i < int(a.size()); ++i) {
        if (i - t >= 0 && i - t < int(a.size())) b[i] = a[i - t];
    }
    return b;
}

TEST(DisSadShift, SearchOrderAndTies) {
    const auto scene = ramp_noise(40, 1);
    const SearchCase cases[] = {
        {"picture moved +3 gives -3", scene, moved(scene, 3), 5, 0, 20, -3},
        {"picture moved -2 gives +2", scene, moved(scene, -2), 5, 3, 20, 2},
        {"constant arrays: first candidate +range", std::vector<int32_t>(30, 7), std::vector<int32_t>(30, 7),
         4, 0, 10, 4},
        {"range 0: only 0", scene, moved(scene, 3), 0, 0, 20, 0},
        // a window = a[2]; s = +2 reads b[0], s = -2 reads b[4], s = 0 b[2].
        {"+2 ties -2: positive wins", {0, 0, 5}, {5, 9, 9, 9, 5}, 2, 0, 1, 2},
        {"+1 ties 0: the shift wins", {0, 0, 5}, {9, 5, 5, 9, 9}, 2, 0, 1, 1},
        {"later strictly smaller replaces", {0, 0, 5}, {9, 6, 5, 9, 9}, 2, 0, 1, 0},
        // |INT32_MIN - 0| + |INT32_MAX - 0| = 0xFFFFFFFF never beats the start.
        {"sum of all ones never wins", {INT32_MIN, INT32_MAX}, {0, 0}, 0, 0, 2, 77},
        {"empty window: every sum 0", {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}, 2, 0, 0, 2},
    };
    for (const DisSadForm *form : runnable_forms()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(form->name) + ": " + c.name);
            int32_t shift = 77;
            dis_sad_shift_with(form, c.a.data(), c.b.data(), c.range, c.start, c.count, &shift);
            EXPECT_EQ(shift, c.expect);
        }
    }
}

TEST(DisSadShift, DispatcherPicksTheBestRunnableForm) {
    const auto forms = runnable_forms();
    ASSERT_FALSE(forms.empty());
    EXPECT_STREQ(forms.front()->name, "scalar");
    EXPECT_EQ(dis_sad_active_form(), forms.back());
#if defined(OSTREL_FORCE_SCALAR)
    EXPECT_EQ(forms.size(), 1u);
#endif
}

// Random inputs for every form against the scalar one: the raw sums bit for
// bit, and the chosen shift against the oracle. Odd and tiny lengths, range
// 0 and the full 128, values that make the sums wrap, windows flush with
// both ends of their arrays; random guard entries around the arrays would
// change the sums if any form read past a window.
TEST(DisSadShift, EveryFormMatchesScalarOnRandomInputs) {
    const auto forms = runnable_forms();
    int nforms = 0;
    const DisSadForm *scalar = &dis_sad_forms(&nforms)[0];
    std::mt19937 rng(20240601);
    const int32_t counts[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 84, 336};
    const int32_t ranges[] = {0, 1, 2, 3, 4, 7, 8, 9, 31, 64, 127, 128};
    enum Values { kSmall, kFull, kExtreme };
    const int kGuard = 16;
    int iterations = 0;
    for (int32_t count : counts) {
        for (int32_t range : ranges) {
            for (int mode = kSmall; mode <= kExtreme; ++mode) {
                ++iterations;
                auto value = [&]() -> int32_t {
                    switch (mode) {
                    case kSmall:
                        return int32_t(rng() % 4u);  // many ties
                    case kFull:
                        return int32_t(rng());  // sums wrap
                    default: {
                        const int32_t ext[] = {INT32_MIN, INT32_MAX, -1, 0, 1};
                        return ext[rng() % 5u];
                    }
                    }
                };
                const int32_t start = int32_t(rng() % 3u);
                const int32_t alen = range + start + count;  // window ends at a's end
                const int32_t blen = start + 2 * range + count;  // last offset ends at b's end
                std::vector<int32_t> abuf(alen + 2 * kGuard), bbuf(blen + 2 * kGuard);
                for (auto &x : abuf) x = value();
                for (auto &x : bbuf) x = value();
                const int32_t *a = abuf.data() + kGuard;
                const int32_t *b = bbuf.data() + kGuard;
                SCOPED_TRACE("count " + std::to_string(count) + " range " + std::to_string(range) + " mode " +
                             std::to_string(mode));

                const uint32_t noffs = 2u * uint32_t(range) + 1u;
                std::vector<uint32_t> ref(noffs), got(noffs);
                dis_sad_sums(scalar, a + range + start, b + start, uint32_t(count), noffs, ref.data());
                const int32_t want = oracle_shift(a, b, range, start, count, 77);
                for (const DisSadForm *form : forms) {
                    SCOPED_TRACE(form->name);
                    dis_sad_sums(form, a + range + start, b + start, uint32_t(count), noffs, got.data());
                    ASSERT_EQ(got, ref);
                    int32_t shift = 77;
                    dis_sad_shift_with(form, a, b, range, start, count, &shift);
                    ASSERT_EQ(shift, want);
                }
            }
        }
    }
    EXPECT_GT(iterations, 600);
}

TEST(DisSadShift, RangesBeyondTheScratchKeepTheOrder) {
    // Wider than any range dis_init hands out: still the same candidates.
    std::mt19937 rng(5);
    const int32_t range = 200, count = 9;
    std::vector<int32_t> a(range + count), b(2 * range + count);
    for (auto &x : a) x = int32_t(rng() % 3u);
    for (auto &x : b) x = int32_t(rng() % 3u);
    for (const DisSadForm *form : runnable_forms()) {
        int32_t shift = 77;
        dis_sad_shift_with(form, a.data(), b.data(), range, 0, count, &shift);
        EXPECT_EQ(shift, oracle_shift(a.data(), b.data(), range, 0, count, 77)) << form->name;
    }
}

TEST(DisPeakOffset, StrongestEdgeMovedBack) {
    struct Case {
        const char *name;
        std::vector<int32_t> diff;
        uint32_t start, count, back, expect;
    };
    std::vector<int32_t> edges(16, 0);
    edges[10] = 0, edges[11] = -7, edges[12] = 7, edges[13] = 3;
    std::vector<int32_t> four(8, 0);
    four[4] = 9;
    const Case cases[] = {
        {"first of equal magnitudes, minus back", edges, 10, 4, 2, 9},
        {"back equal to the index floors at 0", four, 0, 8, 4, 0},
        {"back beyond the index floors at 0", four, 0, 8, 6, 0},
        {"all zero: start", std::vector<int32_t>(8, 0), 3, 4, 1, 2},
        {"empty span: start minus back", edges, 10, 0, 2, 8},
        {"empty span, start not above back: 0", edges, 2, 0, 2, 0},
        // |INT32_MIN| wraps but compares as unsigned 0x80000000: the largest.
        {"INT32_MIN is the strongest", {INT32_MAX, INT32_MIN, 5}, 0, 3, 0, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(dis_peak_offset(c.diff.data(), c.start, c.count, c.back), c.expect);
    }
}

}  // namespace
