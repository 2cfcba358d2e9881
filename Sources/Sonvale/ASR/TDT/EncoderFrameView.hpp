#pragma once
// Reads one encoder frame at a time out of the encoder's output, whichever of the two
// layouts it has ([1, 1024, T] or [1, T, 1024]), without copying or transposing the whole
// array.

#include <cstdint>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

class EncoderFrameView {
public:
    /// Checks the array: rank 3, batch 1, 1024 on axis 1 (time on axis 2) or else on axis
    /// 2 (time on axis 1), at least one frame within validLength, float32. Throws
    /// ASRError.processingFailed naming the failed check.
    EncoderFrameView(const ml::MultiArray& encoderOutput, std::int64_t validLength);

    /// Copies the hiddenSize values of the frame to destination, every destinationStride-th
    /// element. Throws ASRError.processingFailed for a frame outside [0, count) and for
    /// strides the copy cannot take.
    void copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const;

    /// The encoder width (1024).
    const std::int64_t hiddenSize;
    /// Frames readable: min(length of the time axis, validLength).
    const std::int64_t count;
    /// The encoder output, kept alive for the view's lifetime.
    const ml::MultiArray array;
    /// 2 for [1, 1024, T], 1 for [1, T, 1024].
    const int timeAxis;
    const int hiddenAxis;
    /// Element stride between frames and between the values of one frame.
    const std::int64_t timeStride;
    const std::int64_t hiddenStride;
    /// Added to every frame's source offset; 0 for the non-negative strides arrays have here.
    const std::int64_t timeBaseOffset;
    const float* const basePointer;

private:
    struct Layout;
    EncoderFrameView(const ml::MultiArray& encoderOutput, const Layout& layout);
    static Layout validate(const ml::MultiArray& encoderOutput, std::int64_t validLength);
};

}  // namespace sonvale
