#pragma once
// The two vector sums the speaker records and their utilities compare embeddings with,
// in 32-bit floats as the rest of the diarizer computes them.

#include <cstddef>
#include <span>

namespace sonvale::embeddingmath {

inline float dot(std::span<const float> a, std::span<const float> b) {
    float sum = 0;
    const std::size_t count = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < count; ++i) sum += a[i] * b[i];
    return sum;
}

inline float sumOfSquares(std::span<const float> v) { return dot(v, v); }

}  // namespace sonvale::embeddingmath
