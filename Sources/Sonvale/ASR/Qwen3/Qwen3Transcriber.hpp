#pragma once
// What the streaming face needs of a recogniser: one pass over a stretch of audio. The
// recogniser implements it; the streaming face knows nothing else of it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonvale {

class Qwen3Transcriber {
public:
    virtual ~Qwen3Transcriber() = default;
    /// The transcript of 16 kHz mono samples; an absent language means automatic detection.
    virtual std::string transcribe(std::span<const float> audioSamples,
                                   std::optional<Qwen3AsrConfig::Language> language,
                                   std::int64_t maxNewTokens) = 0;
};

}  // namespace sonvale
