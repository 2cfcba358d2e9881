#pragma once
// What the streaming-diarizer tests share: embeddings that carry a frame id in every
// dimension (so that where a frame went can be read back), and prediction tables.

#include <cstdint>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"

namespace sortformertest {

constexpr std::int64_t n = sonvale::SortformerConfig::numSpeakers;
constexpr std::int64_t D = sonvale::SortformerConfig::preEncoderDims;

/// preEncoderDims copies of each id, frame after frame.
inline std::vector<float> embeddingsOf(const std::vector<float>& ids) {
    std::vector<float> values;
    values.reserve(ids.size() * D);
    for (float id : ids) values.insert(values.end(), D, id);
    return values;
}

inline std::vector<float> idsFrom(float first, std::int64_t count) {
    std::vector<float> ids;
    for (std::int64_t i = 0; i < count; ++i) ids.push_back(first + static_cast<float>(i));
    return ids;
}

/// The id of each frame of a frame-major embedding array (its first dimension).
inline std::vector<float> idsOf(const std::vector<float>& embeddings) {
    std::vector<float> ids;
    for (std::size_t i = 0; i + D <= embeddings.size(); i += D) ids.push_back(embeddings[i]);
    return ids;
}

/// A prediction row per frame whose values encode the frame: speaker s of frame f is
/// (f + 1) / 1000 + s / 10000, tiny enough never to count as speech.
inline std::vector<float> taggedPredictions(std::int64_t firstFrame, std::int64_t frames) {
    std::vector<float> values;
    for (std::int64_t f = firstFrame; f < firstFrame + frames; ++f) {
        for (std::int64_t s = 0; s < n; ++s) {
            values.push_back(static_cast<float>(f + 1) / 1000.0f + static_cast<float>(s) / 10000.0f);
        }
    }
    return values;
}

}  // namespace sortformertest
