#pragma once
// Rotary position rows for the stateful decoder: a cosine and a sine row of headDim values per
// position, the second half of each row repeating the first. The positions the decoder's
// cache can hold come from tables built once; later positions are computed on demand with the
// same single-precision arithmetic, so both paths give identical rows.

#include <cstdint>
#include <utility>
#include <vector>

namespace sonvale {

class Qwen3RoPE {
public:
    Qwen3RoPE();

    std::int64_t headDim() const { return headDim_; }
    /// Positions below this come from the tables.
    std::int64_t maxPosition() const { return maxPosition_; }
    const std::vector<float>& invFreq() const { return invFreq_; }

    /// count x headDim values each, position-major, the row of startPosition first. Positions
    /// are 0 or more: a negative start or count, or a range past the largest 64-bit position,
    /// throws std::out_of_range (as do compute and fill for a negative position).
    std::pair<std::vector<float>, std::vector<float>> computeRange(std::int64_t startPosition,
                                                                   std::int64_t count) const;
    /// One row each.
    std::pair<std::vector<float>, std::vector<float>> compute(std::int64_t position) const;
    /// Writes the position's rows into caller buffers of at least headDim floats; allocates nothing.
    void fill(std::int64_t position, float* cosPtr, float* sinPtr) const;

private:
    void computeRow(std::int64_t position, float* cosRow, float* sinRow) const;

    std::vector<float> invFreq_;
    std::int64_t headDim_;
    std::vector<float> cosTable_;  // maxPosition x headDim
    std::vector<float> sinTable_;
    std::int64_t maxPosition_;
};

}  // namespace sonvale
