/*
 * Resamples a vector linearly to another length. The constructor works out, for each output
 * element, two neighbouring input indices and their weights; interpolate then only applies that
 * table, so one object can serve many vectors.
 */
#include "Sonvale/Shared/Signal/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sonvale {

WeightInterpolation::InterpolationCoefficients::InterpolationCoefficients(std::size_t inputLength,
                                                                          std::size_t outputLength)
    : outputLength(outputLength) {
    if (inputLength < 1 || outputLength < 1) {
        throw std::invalid_argument("InterpolationCoefficients need lengths of at least 1, not " +
                                    std::to_string(inputLength) + " and " + std::to_string(outputLength));
    }
    lowerIndices.resize(outputLength);
    upperIndices.resize(outputLength);
    lowerWeights.resize(outputLength);
    upperWeights.resize(outputLength);
    const float ratio = static_cast<float>(outputLength) / static_cast<float>(inputLength);
    const float last = static_cast<float>(inputLength - 1);
    for (std::size_t i = 0; i < outputLength; ++i) {
        // Aligns element centres rather than end points. From 2 to 4 elements the positions are
        // -0.25, 0.25, 0.75 and 1.25, and clamping turns the outer two into 0 and 1.
        float position = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
        position = std::clamp(position, 0.0f, last);
        const auto lower = static_cast<std::size_t>(std::floor(position));
        // On the last input element both indices coincide and the upper weight is 0.
        const std::size_t upper = std::min(inputLength - 1, lower + 1);
        const float upperWeight = position - static_cast<float>(lower);
        lowerIndices[i] = lower;
        upperIndices[i] = upper;
        upperWeights[i] = upperWeight;
        lowerWeights[i] = 1.0f - upperWeight;
        maxUpperIndex = std::max(maxUpperIndex, upper);
    }
}

std::vector<float> WeightInterpolation::InterpolationCoefficients::interpolate(std::span<const float> vector) const {
    if (vector.empty()) return {};
    // Checks against the highest index used, not inputLength: a 4 to 1 table reads elements 1 and
    // 2, so 3 values are enough. Extra values are ignored.
    if (vector.size() <= maxUpperIndex) {
        throw std::invalid_argument("interpolate needs more than " + std::to_string(maxUpperIndex) +
                                    " values, not " + std::to_string(vector.size()));
    }
    std::vector<float> out(outputLength);
    for (std::size_t i = 0; i < outputLength; ++i) {
        out[i] = vector[lowerIndices[i]] * lowerWeights[i] + vector[upperIndices[i]] * upperWeights[i];
    }
    return out;
}

}  // namespace sonvale
