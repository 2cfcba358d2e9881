#pragma once
// What one update of the streaming state yields: the chunk's core predictions, now final,
// and its right-context predictions, still tentative (frame-major, numSpeakers per frame).

#include <cstdint>
#include <vector>

namespace sonvale {

struct StreamingUpdateResult {
    std::vector<float> confirmed;  // the chunk's core predictions
    std::vector<float> tentative;  // its right-context predictions
    std::int64_t numSpeakers = 4;

    StreamingUpdateResult(std::vector<float> confirmed, std::vector<float> tentative, std::int64_t numSpeakers)
        : confirmed(std::move(confirmed)), tentative(std::move(tentative)), numSpeakers(numSpeakers) {}

    std::int64_t confirmedFrameCount() const { return static_cast<std::int64_t>(confirmed.size()) / numSpeakers; }
    std::int64_t tentativeFrameCount() const { return static_cast<std::int64_t>(tentative.size()) / numSpeakers; }
};

}  // namespace sonvale
