#pragma once
// The vector sums the speaker records and their utilities compare and average embeddings
// with, in 32-bit floats as the rest of the diarizer computes them.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "Platform/DSP/Vector.hpp"

namespace sonvale::embeddingmath {

inline float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    const std::size_t count = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

inline float sumOfSquares(std::span<const float> v) { return dot(v, v); }

/// The element-wise mean (not normalised) of the embeddings that have the first one's
/// length, `embeddingOf` giving each item's embedding. One holding a NaN or an infinity is
/// left out like one of another length: averaged in, it would turn the whole mean into NaN
/// for as long as it is kept. Nothing when the first is empty or no embedding counts.
template <typename Items, typename EmbeddingOf>
std::optional<std::vector<float>> meanOfFirstLength(const Items& items, EmbeddingOf embeddingOf) {
    if (items.empty()) return std::nullopt;
    const std::size_t dimension = std::span<const float>(embeddingOf(*items.begin())).size();
    if (dimension == 0) return std::nullopt;
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& item : items) {
        const std::span<const float> embedding(embeddingOf(item));
        if (embedding.size() != dimension || !dsp::allFinite(embedding)) continue;
        for (std::size_t i = 0; i < dimension; ++i) sum[i] += embedding[i];
        ++count;
    }
    if (count == 0) return std::nullopt;
    for (float& value : sum) value /= static_cast<float>(count);
    return sum;
}

}  // namespace sonvale::embeddingmath
