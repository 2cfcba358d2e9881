// The confidence of a whole result from its tokens' confidences: one rule for every way to a result.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/ResultConfidence.hpp"

namespace {

// Each row checks the value and the logging together. The mean of 0.9 and 0.7 is 0.8, and means
// outside 0.1 to 1 are clamped. Empty or blank text gives 0.1 silently, while missing or too few
// confidences give 0.5 and one error record.
TEST(ResultConfidence, MeanOfTheTokensClampedWithTheLowestForNoText) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<float> confidences;
        std::size_t tokens;
        float confidence;
        bool warns;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Row> rows{
        {"mean", "a b", {0.9f, 0.7f}, 2, 0.8f, false},
        {"raised to 0.1", "a", {0.05f}, 1, 0.1f, false},
        {"limited to 1", "a b", {1.5f, 1.5f}, 2, 1.0f, false},
        {"NaN mean", "a b", {nan, 0.5f}, 2, 0.1f, false},
        {"no text", "", {0.9f}, 1, 0.1f, false},
        {"only white space", " \t\n", {0.9f}, 1, 0.1f, false},
        {"no confidences", "a", {}, 1, 0.5f, true},
        {"fewer confidences than tokens", "a b", {0.9f}, 2, 0.5f, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh sink for each row keeps the records of earlier rows out of its count.
        auto sink = std::make_shared<oslog::CapturingSink>();
        oslog::setSink(sink);
        const sonvale::AppLogger logger("ResultConfidenceTest");
        EXPECT_FLOAT_EQ(sonvale::resultConfidence(row.text, row.confidences, row.tokens, logger), row.confidence);
        const auto records = sink->records();
        // The sink is reset before the checks because a failing ASSERT leaves the test at once and
        // would otherwise keep the capturing sink installed for later tests.
        oslog::setSink(nullptr);
        if (row.warns) {
            // This must stop the test on failure, since the next lines read the first record.
            ASSERT_EQ(records.size(), 1u);
            EXPECT_NE(records[0].message.find("Expected token confidences but got none - this should not happen"),
                      std::string::npos)
                << records[0].message;
            EXPECT_EQ(records[0].type, oslog::LogType::error);
            EXPECT_EQ(records[0].category, "ResultConfidenceTest");
        } else {
            EXPECT_TRUE(records.empty());
        }
    }
}

}  // namespace
