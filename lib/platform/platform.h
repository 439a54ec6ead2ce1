/*
 * platform.h - the only layer of the library that touches the platform:
 * the Android log, the real-time clock and the heap.
 *
 * Families call these instead of liblog/libc directly, so a port changes
 * this folder only. All symbols are hidden (internal to the shared object).
 */
#ifndef OSTREL_PLATFORM_H
#define OSTREL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

namespace ostrel {

/* Log priority of every line the library writes (ANDROID_LOG_ERROR). */
constexpr int kLogError = 6;

/* Writes one error-level line through __android_log_print. */
void log_error(const char *tag, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* CLOCK_REALTIME as (seconds * 1e9 + nanoseconds) / 1000, 64-bit, truncated. */
uint64_t clock_realtime_us();

/* The heap, for start-up allocations only. */
void *heap_alloc(size_t bytes);
void heap_free(void *p);

#if defined(OSTREL_FAULT_INJECTION)
/* Test-only fault injection, compiled in only when the build enables it and
 * never exported: the n-th heap_alloc from now (0 = the next one) fails;
 * a negative n disables injection. */
void test_fail_alloc_at(int n);
/* Blocks currently held through heap_alloc (allocations minus releases). */
long test_heap_outstanding();
/* heap_alloc calls since the last test_fail_alloc_at. */
long test_heap_alloc_calls();
#endif

}  // namespace ostrel

#endif /* OSTREL_PLATFORM_H */
