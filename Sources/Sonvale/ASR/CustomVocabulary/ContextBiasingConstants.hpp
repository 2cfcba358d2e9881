#pragma once
// The fixed numbers of vocabulary boosting: score floors of the keyword spotter, similarity
// thresholds and length rules of the rescorer, the boost weight, the time margin, the
// defaults a loaded vocabulary gets, and the switch between the two rescoring strategies.

#include <cstdint>

namespace sonvale {

struct ContextBiasingConstants {
    ContextBiasingConstants() = delete;

    /// Matches any frame in word spotting; not counted when a score is normalised by tokens.
    static constexpr std::int64_t wildcardTokenId = -1;
    static constexpr std::int64_t defaultBlankId = 1024;
    static constexpr float defaultMinSpotterScore = -15.0F;
    static constexpr float defaultMinVocabCtcScore = -12.0F;
    static constexpr float ctcTemperature = 1.0F;
    static constexpr float blankBias = 0.0F;
    static constexpr float minSimilarityFloor = 0.5F;
    static constexpr float defaultMinSimilarity = 0.52F;
    static constexpr float defaultMinCombinedConfidence = 0.54F;
    static constexpr float lengthRatioThreshold = 0.75F;
    static constexpr float shortWordSimilarity = 0.8F;
    static constexpr float stopwordSpanSimilarity = 0.85F;
    static constexpr float defaultCbw = 3.0F;
    static constexpr float defaultAlpha = 0.5F;
    static constexpr double defaultMarginSeconds = 0.5;
    static constexpr std::int64_t largeVocabThreshold = 10;
    static constexpr std::int64_t baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0F;
    static constexpr std::int64_t defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr std::int64_t shortWordMaxLength = 4;
    /// Word-centric rescoring over a BK-tree when true; term-centric rescoring otherwise.
    static constexpr bool useBkTree = false;
    static constexpr std::int64_t bkTreeMaxDistance = 3;

    struct VocabSizeConfig {
        float minSimilarity;
        float cbw;
        bool operator==(const VocabSizeConfig&) const = default;
    };

    /// Larger vocabularies ask for closer matches and get a smaller boost: more than
    /// `largeVocabThreshold` terms give 0.6 and 2.5, any other size 0.5 and 3.0.
    static constexpr VocabSizeConfig rescorerConfig(std::int64_t vocabSize) {
        if (vocabSize > largeVocabThreshold) return VocabSizeConfig{0.6F, 2.5F};
        return VocabSizeConfig{0.5F, 3.0F};
    }
};

}  // namespace sonvale
