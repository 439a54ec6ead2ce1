// Fuzzer of the tool's frame-time readers (the phone recording's rows of
// exposure start and duration, a list with a unit header): the bytes are the
// list. Either an Error naming the list, or times strictly rising with every
// dropped row counted; under the sanitizers any overflow while turning
// nanoseconds into mid-exposure microseconds is a finding too.
#include <stddef.h>
#include <stdint.h>

#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "ostrel_companion/error.h"
#include "ostrel_companion/gyro_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace ostrel_companion;
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    FrameTimes ft;
    try {
        ft = parse_frame_times(in, "fuzz.txt");
    } catch (const Error &e) {
        FUZZ_CHECK(std::string(e.what()).rfind("fuzz.txt", 0) == 0, "error without the list's name: %s",
                   e.what());
        return 0;
    }
    FUZZ_CHECK(ft.format == "phone" || ft.format == "list", "format \"%s\"", ft.format.c_str());
    FUZZ_CHECK(!ft.t_us.empty(), "a list without frame times was accepted");
    for (size_t i = 1; i < ft.t_us.size(); ++i)
        FUZZ_CHECK(ft.t_us[i] > ft.t_us[i - 1], "frame %zu does not follow the previous", i);
    FUZZ_CHECK((ft.dropped.count == 0) == ft.dropped.first.empty(), "%zu dropped rows, first \"%s\"",
               ft.dropped.count, ft.dropped.first.c_str());
    if (ft.dropped.count)
        FUZZ_CHECK(ft.dropped.first.rfind("fuzz.txt:", 0) == 0, "dropped row message \"%s\"",
                   ft.dropped.first.c_str());
    return 0;
}
