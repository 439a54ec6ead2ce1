// Every status value has its own text, and unknown values are named so.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ostrel_pipeline.h"

TEST(PipelineStatus, EveryValueHasItsOwnText) {
    std::set<std::string> seen;
    for (int s = OSTREL_PIPELINE_OK; s <= OSTREL_PIPELINE_E_BUSY; ++s) {
        const std::string text = ostrel_pipeline_status_text(s);
        EXPECT_NE(text, "unknown status") << s;
        EXPECT_TRUE(seen.insert(text).second) << "duplicate text for " << s;
    }
    EXPECT_STREQ(ostrel_pipeline_status_text(-1), "unknown status");
    EXPECT_STREQ(ostrel_pipeline_status_text(99), "unknown status");
}
