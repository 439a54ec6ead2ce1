// Android log: the NDK's liblog on the device, Debian's android-liblog on hosts.
#include <android/log.h>
#include <stdarg.h>

#include "platform.h"

namespace ostrel {

void log_error(const char *tag, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    __android_log_vprint(kLogError, tag, fmt, ap);
    va_end(ap);
}

}  // namespace ostrel
