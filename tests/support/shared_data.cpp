/*
 * Takes the root from the environment, or the compiled-in one when that is unset or empty, and
 * returns only readable paths.
 */
#include "shared_data.h"

#include <stdlib.h>
#include <unistd.h>

namespace ostrel_test {

std::string shared_data_path(const std::string &relative) {
    const char *env = getenv("OSTREL_SHARED_DATA");
    std::string root = (env && *env) ? env : OSTREL_SHARED_DATA;
    std::string path = root + "/" + relative;
    return access(path.c_str(), R_OK) == 0 ? path : std::string();
}

}  // namespace ostrel_test
