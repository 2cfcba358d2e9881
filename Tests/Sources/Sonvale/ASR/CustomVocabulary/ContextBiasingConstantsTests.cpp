/*
 * Checks that the rescorer's minimum similarity and cbw change between 10 and 11 terms, from 0.5
 * and 3.0 to 0.6 and 2.5, with zero and negative sizes treated as small.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace {

using sonvale::ContextBiasingConstants;

TEST(ContextBiasingConstants, RescorerConfigurationDependsOnVocabularySize) {
    struct Case {
        std::int64_t size;
        float minSimilarity;
        float cbw;
    };
    const Case cases[] = {{-3, 0.5F, 3.0F}, {0, 0.5F, 3.0F}, {10, 0.5F, 3.0F}, {11, 0.6F, 2.5F}, {5000, 0.6F, 2.5F}};
    for (const auto& c : cases) {
        const auto config = ContextBiasingConstants::rescorerConfig(c.size);
        EXPECT_EQ(config.minSimilarity, c.minSimilarity) << c.size;
        EXPECT_EQ(config.cbw, c.cbw) << c.size;
    }
}

}  // namespace
