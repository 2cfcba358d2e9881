/*
 * Turns positions into cosine and sine rows for rotary embedding. The constructor derives the
 * inverse frequencies and then fills both tables through computeRow, the one place where angles
 * are calculated. Afterwards the const methods only read these members: computeRange and fill copy
 * from the tables or fall back to computeRow, and compute goes through fill.
 */
#include "Sonvale/ASR/Qwen3/Qwen3RoPE.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonvale {

Qwen3RoPE::Qwen3RoPE() : headDim_(Qwen3AsrConfig::headDim), maxPosition_(Qwen3AsrConfig::maxCacheSeqLen) {
    const std::int64_t half = headDim_ / 2;
    invFreq_.resize(static_cast<std::size_t>(half));
    const float base = static_cast<float>(Qwen3AsrConfig::ropeTheta);
    for (std::int64_t i = 0; i < half; ++i) {
        // The exponent climbs from 0 in steps of 2 / headDim_; with a headDim_ of 8 it would be 0,
        // 0.25, 0.5, 0.75. Entry 0 is therefore exactly 1, and its angle equals the position.
        const float exponent = static_cast<float>(2 * i) / static_cast<float>(headDim_);
        invFreq_[static_cast<std::size_t>(i)] = 1.0f / std::pow(base, exponent);
    }
    cosTable_.resize(static_cast<std::size_t>(maxPosition_ * headDim_));
    sinTable_.resize(cosTable_.size());
    // Must follow the loop above, since computeRow reads invFreq_.
    for (std::int64_t p = 0; p < maxPosition_; ++p) {
        computeRow(p, cosTable_.data() + p * headDim_, sinTable_.data() + p * headDim_);
    }
}

// Both pointers need room for headDim_ floats. Each angle lands in two slots half a row apart:
// with a headDim_ of 8, j = 1 fills slots 1 and 5.
void Qwen3RoPE::computeRow(std::int64_t position, float* cosRow, float* sinRow) const {
    const std::int64_t half = headDim_ / 2;
    const float p = static_cast<float>(position);
    for (std::int64_t j = 0; j < half; ++j) {
        const float angle = invFreq_[static_cast<std::size_t>(j)] * p;
        cosRow[j] = cosRow[j + half] = std::cos(angle);
        sinRow[j] = sinRow[j + half] = std::sin(angle);
    }
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::computeRange(std::int64_t startPosition,
                                                                          std::int64_t count) const {
    // Subtracting from the maximum avoids the signed overflow that startPosition + count could
    // cause; the last test does the same for count * headDim_.
    if (startPosition < 0 || count < 0 || count > std::numeric_limits<std::int64_t>::max() - startPosition ||
        count > std::numeric_limits<std::int64_t>::max() / headDim_) {
        throw std::out_of_range("Qwen3RoPE: the range " + std::to_string(startPosition) + " + " +
                                std::to_string(count) + " names positions no row has");
    }
    const std::size_t size = static_cast<std::size_t>(count * headDim_);
    std::pair<std::vector<float>, std::vector<float>> rows{std::vector<float>(size), std::vector<float>(size)};
    if (count == 0) return rows;
    // The end is exclusive, so a sum equal to maxPosition_ still copies. A range that crosses the
    // boundary is computed whole, including rows the tables hold.
    if (startPosition + count <= maxPosition_) {
        const auto from = static_cast<std::ptrdiff_t>(startPosition * headDim_);
        std::copy_n(cosTable_.begin() + from, size, rows.first.begin());
        std::copy_n(sinTable_.begin() + from, size, rows.second.begin());
        return rows;
    }
    for (std::int64_t i = 0; i < count; ++i) {
        computeRow(startPosition + i, rows.first.data() + i * headDim_, rows.second.data() + i * headDim_);
    }
    return rows;
}

std::pair<std::vector<float>, std::vector<float>> Qwen3RoPE::compute(std::int64_t position) const {
    std::pair<std::vector<float>, std::vector<float>> rows{std::vector<float>(static_cast<std::size_t>(headDim_)),
                                                           std::vector<float>(static_cast<std::size_t>(headDim_))};
    fill(position, rows.first.data(), rows.second.data());
    return rows;
}

void Qwen3RoPE::fill(std::int64_t position, float* cosPtr, float* sinPtr) const {
    // Thrown before anything is written, so the caller's buffers stay unchanged; a negative
    // position would otherwise pass the next test and index ahead of the tables.
    if (position < 0) throw std::out_of_range("Qwen3RoPE: no row for position " + std::to_string(position));
    if (position < maxPosition_) {
        std::copy_n(cosTable_.data() + position * headDim_, headDim_, cosPtr);
        std::copy_n(sinTable_.data() + position * headDim_, headDim_, sinPtr);
        return;
    }
    computeRow(position, cosPtr, sinPtr);
}

}  // namespace sonvale
