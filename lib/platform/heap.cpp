#include <stdlib.h>

#include "platform.h"

namespace ostrel {

#if defined(OSTREL_FAULT_INJECTION)
// Process-wide state of the test archive only: start-up allocations only, so
// plain counters suffice (no per-frame cost in any build, and none of this
// exists in a build without fault injection). One test thread at a time.
static int g_fail_at = -1;
static long g_calls = 0;
static long g_outstanding = 0;

void test_fail_alloc_at(int n) {
    g_fail_at = n;
    g_calls = 0;
}
long test_heap_outstanding() { return g_outstanding; }
long test_heap_alloc_calls() { return g_calls; }
#endif

void *heap_alloc(size_t bytes) {
#if defined(OSTREL_FAULT_INJECTION)
    const long call = g_calls++;
    if (g_fail_at >= 0 && call == g_fail_at) return nullptr;
#endif
    void *p = malloc(bytes == 0 ? 1 : bytes);
#if defined(OSTREL_FAULT_INJECTION)
    if (p) ++g_outstanding;
#endif
    return p;
}

void heap_free(void *p) {
#if defined(OSTREL_FAULT_INJECTION)
    if (p) --g_outstanding;
#endif
    free(p);
}

}  // namespace ostrel
