#pragma once
// What the streaming face needs of a recogniser: one pass over a stretch of audio, and how
// long that stretch may be. The recogniser implements it; the streaming face knows nothing
// else of it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonvale {

class Qwen3Transcriber {
public:
    /// The sample counts one pass takes, both included.
    struct AudioLimits {
        std::size_t shortest = 0;
        std::size_t longest = 0;
    };

    virtual ~Qwen3Transcriber() = default;
    /// The transcript of 16 kHz mono samples; an absent language means automatic detection.
    virtual std::string transcribe(std::span<const float> audioSamples,
                                   std::optional<Qwen3AsrConfig::Language> language,
                                   std::int64_t maxNewTokens) = 0;
    /// The shortest and the longest audio a pass with this language takes; every other
    /// length fails whatever the audio holds.
    virtual AudioLimits audioLimits(std::optional<Qwen3AsrConfig::Language> language) const = 0;
};

}  // namespace sonvale
