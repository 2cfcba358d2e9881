/*
 * Copies float32 values out of and into ml::MultiArray objects, whose elements may be spread out
 * in memory. Both directions check the element type and the size before touching the data, then
 * use one block copy when the array is contiguous. Otherwise reading leaves the gathering to the
 * array, while writing goes row by row through its strides.
 */
#include "Sonvale/Diarizer/Offline/Core/OfflineModelOutput.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"

namespace sonvale {

std::vector<float> readFloatOutput(const ml::MultiArray& array, std::int64_t expectedCount, std::string_view what) {
    // This check comes first because the later ones query the array itself; `what` names the
    // output in each message.
    if (!array) throw OfflineDiarizationError::processingFailed(std::string(what) + " is empty");
    if (array.dataType() != ml::MultiArrayDataType::float32) {
        throw OfflineDiarizationError::processingFailed(std::string(what) + " has element type " +
                                                        ml::name(array.dataType()) + ", expected float32");
    }
    if (array.count() != expectedCount) {
        throw OfflineDiarizationError::processingFailed(std::string(what) + " holds " + std::to_string(array.count()) +
                                                        " values, expected " + std::to_string(expectedCount));
    }
    if (!array.isContiguous()) return array.toFloatVector();
    std::vector<float> values(static_cast<std::size_t>(expectedCount));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (expectedCount > 0) std::memcpy(values.data(), array.data<float>(), values.size() * sizeof(float));
    return values;
}

void writeFloats(const ml::MultiArray& destination, std::int64_t offset, const float* values, std::int64_t count) {
    // Nothing to write returns before the checks, so the type and offset are not examined in that
    // case.
    if (count <= 0) return;
    if (destination.dataType() != ml::MultiArrayDataType::float32 || offset < 0 ||
        offset + count > destination.count()) {
        throw std::invalid_argument("writeFloats: destination cannot hold the values");
    }
    const auto& shape = destination.shape();
    const auto& strides = destination.strides();
    float* base = destination.data<float>();
    if (destination.isContiguous()) {
        std::memcpy(base + offset, values, static_cast<std::size_t>(count) * sizeof(float));
        return;
    }
    // Innermost rows are contiguous in every array made here; walk them one by one.
    const std::int64_t rowLength = shape.empty() ? 1 : shape.back();
    const std::int64_t innerStride = strides.empty() ? 1 : strides.back();
    std::int64_t index = offset;
    std::int64_t written = 0;
    while (written < count) {
        // The first row may be entered midway: with rows of 5, offset 3 and count 7, the first
        // pass takes 2 values and the second takes 5.
        const std::int64_t inRow = rowLength - index % rowLength;
        const std::int64_t take = std::min(inRow, count - written);
        // Recomputed for each row, since padding can make the next row start beyond the end of
        // this one.
        const std::int64_t start = destination.storageOffset(index);
        if (innerStride == 1) {
            std::memcpy(base + start, values + written, static_cast<std::size_t>(take) * sizeof(float));
        } else {
            // Elements of the row lie innerStride floats apart, so each is placed singly.
            for (std::int64_t k = 0; k < take; ++k) base[start + k * innerStride] = values[written + k];
        }
        written += take;
        index += take;
    }
}

}  // namespace sonvale
