#include <gtest/gtest.h>

#include <type_traits>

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

TEST(ContextBiasingConstants, ValuesKeepTheirWidths) {
    static_assert(std::is_same_v<decltype(ContextBiasingConstants::defaultMarginSeconds), const double>);
    EXPECT_EQ(ContextBiasingConstants::defaultMarginSeconds, 0.5);
    static_assert(std::is_same_v<decltype(ContextBiasingConstants::defaultMinSimilarity), const float>);
    EXPECT_EQ(ContextBiasingConstants::defaultMinSimilarity, static_cast<float>(0.52));
    EXPECT_EQ(ContextBiasingConstants::defaultMinCombinedConfidence, static_cast<float>(0.54));
    EXPECT_EQ(ContextBiasingConstants::stopwordSpanSimilarity, static_cast<float>(0.85));
    EXPECT_EQ(ContextBiasingConstants::wildcardTokenId, -1);
    EXPECT_EQ(ContextBiasingConstants::defaultBlankId, 1024);
    EXPECT_EQ(ContextBiasingConstants::defaultMinSpotterScore, -15.0F);
    EXPECT_EQ(ContextBiasingConstants::largeVocabThreshold, 10);
    EXPECT_FALSE(ContextBiasingConstants::useBkTree);
    EXPECT_EQ(ContextBiasingConstants::bkTreeMaxDistance, 3);
}

}  // namespace
