// A test of ostrel-stab with a folder of its own that holds a short moving
// clip, in.mp4 (6 frames of 128x96), and the tool run with a child setup.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tool_test_util.h"

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        tool_test::write_clip(path("in.mp4"), 128, 96, {0, 3, -2, 4, 1, -3}, {0, 2, -1, 3, -2, 1});
    }
    std::string path(const std::string &name) const { return tmp_.path + "/" + name; }
    const std::string &dir() const { return tmp_.path; }
    static tool_test::RunResult stab(const std::vector<std::string> &args,
                                     const tool_test::ChildSetup &setup = {}) {
        return tool_test::run(OSTREL_STAB_EXE, args, setup);
    }

private:
    tool_test::TempDir tmp_;
};
