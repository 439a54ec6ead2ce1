// Fuzzer of the tool's gyro log readers (plain CSV with a unit header, .gcsv,
// the phone recording's rows): the bytes are the log. Whatever the input,
// the reader either refuses it with an Error or returns samples the rest of
// the tool can trust: a known format, times strictly rising, rates finite,
// every dropped row counted with a message naming the log, and a median
// period that is positive and finite. Under the sanitizers any overflow on
// the way (times in a unit, scales, orientation) is a finding too.
#include <stddef.h>
#include <stdint.h>

#include <cmath>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ostrel_companion;
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    GyroLog log;
    try {
        log = parse_gyro_log(in, "fuzz.log");
    } catch (const Error &e) {
        FUZZ_CHECK(std::string(e.what()).rfind("fuzz.log", 0) == 0, "error without the log's name: %s",
                   e.what());
        return 0;
    }
    FUZZ_CHECK(log.format == "gcsv" || log.format == "phone" || log.format == "csv", "format \"%s\"",
               log.format.c_str());
    FUZZ_CHECK(!log.samples.empty(), "a log without samples was accepted");
    for (size_t i = 0; i < log.samples.size(); ++i) {
        const GyroSample &s = log.samples[i];
        for (double r : s.rate) {
            FUZZ_CHECK(std::isfinite(r), "sample %zu has a rate that is not finite", i);
            const int32_t q = rate_to_q16(r);
            FUZZ_CHECK(std::fabs(static_cast<double>(q) - r * 65536.0) <= 0.5 || q == INT32_MAX ||
                           q == INT32_MIN,
                       "rate %g to Q16 gave %d", r, q);
        }
        if (i > 0) FUZZ_CHECK(s.t_us > log.samples[i - 1].t_us, "sample %zu does not follow the previous", i);
    }
    FUZZ_CHECK((log.dropped.count == 0) == log.dropped.first.empty(), "%zu dropped rows, first \"%s\"",
               log.dropped.count, log.dropped.first.c_str());
    if (log.dropped.count)
        FUZZ_CHECK(log.dropped.first.rfind("fuzz.log:", 0) == 0, "dropped row message \"%s\"",
                   log.dropped.first.c_str());
    const double period = log.median_period_us();
    if (log.samples.size() >= 2) FUZZ_CHECK(std::isfinite(period) && period > 0, "median period %g", period);
    return 0;
}
