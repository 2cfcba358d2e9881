#pragma once
// Fixed values of the Kokoro back end. The order of `availableVoices` is part of the
// interface: speaker ids index it.

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"

namespace sonvale {

struct TtsConstants {
    static constexpr std::string_view recommendedVoice = "af_heart";
    /// The 54 catalogue voices in their fixed order.
    static const std::vector<std::string>& availableVoices();

    static constexpr int audioSampleRate = 24000;
    static constexpr int kokoroFrameSamples = 600;
    /// The 5-second model's output guard: an output longer than
    /// `shortVariantGuardFrameCount` frames and shorter than this many seconds loses its
    /// last `shortVariantGuardFrameCount` frames.
    static constexpr double shortVariantGuardThresholdSeconds = 4.5;
    static constexpr int shortVariantGuardFrameCount = 4;
    /// Cap of the token budget up to which short sentences are merged before chunking.
    static constexpr int shortSentenceMergeTokenThreshold = 242;

    /// "(", ")", "[", "]", "{", "}" as UTF-8 characters; deleted from input text.
    static const std::unordered_set<std::string>& delimiterCharacters();
    /// "\s+": each match is replaced by one space when input text is sanitised.
    static const text::RegularExpression& whitespacePattern();

    static constexpr std::string_view defaultRepository = "Veyrant/kokoro-82m-coreml";
    static constexpr std::string_view defaultModelsSubdirectory = "Models";

    /// Sample bounds of the output guard: 2400 and 108000.
    static constexpr int shortVariantGuardMinimumSamples = shortVariantGuardFrameCount * kokoroFrameSamples;
    static constexpr int shortVariantGuardMaximumSamples =
        static_cast<int>(shortVariantGuardThresholdSeconds * audioSampleRate);
};

}  // namespace sonvale
