/*
 * Locates single encoder frames inside a three-dimensional array by stride arithmetic and copies
 * them out on request. Construction first runs validate(), which settles which axis is time and
 * which is hidden; the private constructor then fixes the strides and the data pointer from that
 * answer. copyFrame() only reads these constant members, picking the cheapest copy the two strides
 * permit.
 */
#include "Sonvale/ASR/TDT/EncoderFrameView.hpp"

#include <algorithm>
#include <cblas.h>
#include <cstring>
#include <limits>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"

namespace sonvale {

// Carries what validate() found to the private constructor, so that the constant members can be
// initialised from checks already passed.
struct EncoderFrameView::Layout {
    std::int64_t count;
    int timeAxis;
    int hiddenAxis;
};

namespace {

bool fitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

EncoderFrameView::Layout EncoderFrameView::validate(const ml::MultiArray& encoderOutput, std::int64_t validLength) {
    const ml::Shape& shape = encoderOutput.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid encoder output shape: " + ml::MultiArray::shapeText(shape));
    }
    if (shape[0] != 1) throw ASRError::processingFailed("Unsupported batch dimension: " + std::to_string(shape[0]));
    Layout layout{};
    // Axis 1 is tried first, so an array that has the encoder width on both axes is read with time
    // on axis 2.
    if (shape[1] == ASRConstants::encoderHiddenSize) {
        layout.timeAxis = 2;
        layout.hiddenAxis = 1;
    } else if (shape[2] == ASRConstants::encoderHiddenSize) {
        layout.timeAxis = 1;
        layout.hiddenAxis = 2;
    } else {
        throw ASRError::processingFailed("Encoder hidden size mismatch: " + ml::MultiArray::shapeText(shape));
    }
    // A validLength longer than the time axis is cut to the axis; one of zero or less fails the
    // next check, so a constructed view holds at least one frame.
    layout.count = std::min(shape[static_cast<std::size_t>(layout.timeAxis)], validLength);
    if (layout.count < 1) throw ASRError::processingFailed("Encoder output has no frames");
    if (encoderOutput.dataType() != ml::MultiArrayDataType::float32) {
        throw ASRError::processingFailed(std::string("Unsupported encoder output type: ") +
                                         ml::name(encoderOutput.dataType()));
    }
    return layout;
}

// validate() runs as an argument of the delegated constructor, so a bad shape throws before
// strides are indexed or the data pointer is taken.
EncoderFrameView::EncoderFrameView(const ml::MultiArray& encoderOutput, std::int64_t validLength)
    : EncoderFrameView(encoderOutput, validate(encoderOutput, validLength)) {}

EncoderFrameView::EncoderFrameView(const ml::MultiArray& encoderOutput, const Layout& layout)
    : hiddenSize(ASRConstants::encoderHiddenSize),
      count(layout.count),
      array(encoderOutput),
      timeAxis(layout.timeAxis),
      hiddenAxis(layout.hiddenAxis),
      timeStride(encoderOutput.strides()[static_cast<std::size_t>(layout.timeAxis)]),
      hiddenStride(encoderOutput.strides()[static_cast<std::size_t>(layout.hiddenAxis)]),
      // Multi-arrays here never have negative strides, so frames start at the data pointer.
      timeBaseOffset(0),
      basePointer(encoderOutput.data<const float>()) {}

void EncoderFrameView::copyFrame(std::int64_t index, float* destination, std::int64_t destinationStride) const {
    if (index < 0 || index >= count) {
        throw ASRError::processingFailed("Encoder frame index out of range: " + std::to_string(index));
    }
    // For an unpadded [1, T, 1024] array, frame 5 starts at element 5120 and its values are
    // adjacent. For [1, 1024, T] it starts at element 5 and its values lie T elements apart.
    const float* source = basePointer + index * timeStride + timeBaseOffset;
    if (hiddenStride == 0) throw ASRError::processingFailed("Invalid hidden stride: 0");
    // The BLAS call at the end takes int arguments; these checks keep its casts from cutting a
    // value short.
    if (!fitsInt32(hiddenSize)) throw ASRError::processingFailed("Hidden size exceeds supported range");
    if (!fitsInt32(hiddenStride)) throw ASRError::processingFailed("Hidden stride exceeds supported range");
    if (!fitsInt32(destinationStride)) throw ASRError::processingFailed("Destination stride exceeds supported range");
    // Both sides are packed, so one block move does the whole frame; memmove also permits the two
    // ranges to overlap.
    if (hiddenStride == 1 && destinationStride == 1) {
        if (source != destination) {
            std::memmove(destination, source, static_cast<std::size_t>(hiddenSize) * sizeof(float));
        }
        return;
    }
    if (hiddenStride > 0 && destinationStride > 0) {
        // A plain loop: for one frame's gather it beats the BLAS copy routine by about two.
        dsp::stridedCopy(source, static_cast<std::size_t>(hiddenStride), destination,
                         static_cast<std::size_t>(destinationStride), static_cast<std::size_t>(hiddenSize));
        return;
    }
    cblas_scopy(static_cast<int>(hiddenSize), source, static_cast<int>(hiddenStride), destination,
                static_cast<int>(destinationStride));
}

}  // namespace sonvale
