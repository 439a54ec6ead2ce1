// The Android log entry points, defined in the fuzzer executable: the
// library's log lines land here instead of on standard error, and the
// fuzzers check them (which tag, which message, how many).
#include <android/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "fuzz_support.h"

namespace {
int g_lines = 0;
char g_tag[64];
char g_message[256];
}  // namespace

namespace fuzz {
namespace log {
void reset() {
    g_lines = 0;
    g_tag[0] = '\0';
    g_message[0] = '\0';
}
int lines() { return g_lines; }
const char *last_tag() { return g_tag; }
const char *last_message() { return g_message; }
}  // namespace log
}  // namespace fuzz

extern "C" int __android_log_vprint(int prio, const char *tag, const char *fmt, va_list ap) {
    FUZZ_CHECK(prio == ANDROID_LOG_ERROR, "log priority %d", prio);
    ++g_lines;
    snprintf(g_tag, sizeof g_tag, "%s", tag ? tag : "(null)");
    vsnprintf(g_message, sizeof g_message, fmt, ap);
    return 1;
}

extern "C" int __android_log_print(int prio, const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}
