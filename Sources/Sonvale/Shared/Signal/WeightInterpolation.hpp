#pragma once
// Linear resampling of weight vectors (segmentation frames to embedding frames).

#include <cstddef>
#include <span>
#include <vector>

namespace sonvale {

struct WeightInterpolation {
    /// Per output index: the two source indices around it and their weights.
    struct InterpolationCoefficients {
        std::vector<std::size_t> lowerIndices;
        std::vector<std::size_t> upperIndices;
        std::vector<float> lowerWeights;
        std::vector<float> upperWeights;
        std::size_t maxUpperIndex = 0;
        std::size_t outputLength = 0;

        /// Both lengths must be at least 1 (std::invalid_argument otherwise).
        InterpolationCoefficients(std::size_t inputLength, std::size_t outputLength);

        /// outputLength values; an empty vector gives an empty result. A non-empty vector
        /// must reach the largest upper index (std::invalid_argument otherwise).
        std::vector<float> interpolate(std::span<const float> vector) const;
    };
};

}  // namespace sonvale
