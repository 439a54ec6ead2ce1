#include <time.h>

#include "platform.h"

namespace ostrel {

uint64_t clock_realtime_us() {
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
    // Unsigned 64-bit arithmetic: wraps instead of overflowing for any clock value.
    const uint64_t ns = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
    return ns / 1000u;
}

}  // namespace ostrel
