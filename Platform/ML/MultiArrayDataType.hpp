#pragma once
// Element types of a multi-array. The raw values are the ones stored in keys and files
// (a cache key records the raw value, not the name).

#include <cstddef>
#include <optional>
#include <string_view>

namespace ml {

enum class MultiArrayDataType : int {
    float16 = 65552,
    float32 = 65568,
    float64 = 65600,
    int8 = 131080,
    int32 = 131104,
};

/// Bytes per element: 2, 4, 8, 1, 4.
std::size_t elementSize(MultiArrayDataType dataType);
/// "float16", "float32", "float64", "int8", "int32".
const char* name(MultiArrayDataType dataType);
std::optional<MultiArrayDataType> dataTypeFromRawValue(int rawValue);
std::optional<MultiArrayDataType> dataTypeFromName(std::string_view name);

}  // namespace ml
