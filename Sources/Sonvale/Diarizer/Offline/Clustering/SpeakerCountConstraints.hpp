#pragma once
// The caller's exact speaker count or bounds, made consistent for the embeddings at hand.

#include <cstdint>
#include <optional>

namespace sonvale {

struct SpeakerCountConstraints {
    /// Present exactly when minSpeakers equals maxSpeakers.
    std::optional<std::int64_t> numSpeakers;
    /// At least 1.
    std::int64_t minSpeakers = 1;
    /// At least minSpeakers, at most the number of embeddings (never below 1).
    std::int64_t maxSpeakers = 1;

    /// An exact count wins over the bounds; every value is clipped into 1 ... numEmbeddings; a
    /// minimum above the maximum is lowered to it (with a warning). Never fails.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    friend bool operator==(const SpeakerCountConstraints&, const SpeakerCountConstraints&) = default;
};

}  // namespace sonvale
