#pragma once
// Small multi-array helpers the decoder's state and messages need.

#include <string>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

/// Copies the source's elements into the destination by logical index, 0 to the
/// destination's element count - 1 (element types converted). The source must hold at
/// least as many elements; throws std::out_of_range when it holds fewer.
void copyData(const ml::MultiArray& destination, const ml::MultiArray& source);

/// The shape's sizes joined by "x": "1x640x1".
std::string shapeString(const ml::MultiArray& array);

}  // namespace sonvale
