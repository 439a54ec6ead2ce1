// Lookup of the recordings made by others, kept beside the checkout in
// ../shared/data. Tests that need them skip with a plain message when absent.
#pragma once

#include <string>

namespace ostrel_test {

// Absolute path of a file under the shared data folder ("" if absent).
std::string shared_data_path(const std::string &relative);

}  // namespace ostrel_test

// Skips the current test, naming the missing recording.
#define OSTREL_REQUIRE_SHARED_DATA(var, relative)                      \
    const std::string var = ::ostrel_test::shared_data_path(relative); \
    if (var.empty()) GTEST_SKIP() << "shared recording absent: ../shared/data/" << relative
