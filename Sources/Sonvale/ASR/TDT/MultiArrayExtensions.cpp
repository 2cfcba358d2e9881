/*
 * Copies elements between multi-arrays whose layout or element type may differ, and writes a shape
 * as text. The copy takes as many elements as the destination holds and ignores what the source
 * has beyond them.
 */
#include "Sonvale/ASR/TDT/MultiArrayExtensions.hpp"

#include <cstring>
#include <stdexcept>

namespace sonvale {

void copyData(const ml::MultiArray& destination, const ml::MultiArray& source) {
    const std::int64_t count = destination.count();
    if (source.count() < count) {
        throw std::out_of_range("cannot copy " + std::to_string(count) + " elements from a multi-array of " +
                                std::to_string(source.count()));
    }
    if (count == 0 || destination.isSameObject(source)) return;
    // Bytes may be moved as one block only if both arrays are unpadded and share an element type;
    // otherwise the loop below goes element by element through logical indices.
    if (destination.isContiguous() && source.isContiguous() && destination.dataType() == source.dataType()) {
        std::memmove(destination.dataPointer(), source.dataPointer(),
                     static_cast<std::size_t>(count) * ml::elementSize(source.dataType()));
        return;
    }
    for (std::int64_t index = 0; index < count; ++index) destination.setValue(index, source.value(index));
}

std::string shapeString(const ml::MultiArray& array) {
    std::string text;
    for (std::size_t k = 0; k < array.shape().size(); ++k) {
        if (k > 0) text += "x";
        text += std::to_string(array.shape()[k]);
    }
    return text;
}

}  // namespace sonvale
