/*
 * Gives the byte size and the name of each element type, and turns raw numbers or names back into
 * types. Both reverse lookups compare against a fixed list and return nothing when no entry
 * matches, so an unknown number is never cast to the enum. A new enum member has to be added to
 * both switches and both lists.
 */
#include "Platform/ML/MultiArrayDataType.hpp"

namespace ml {

std::size_t elementSize(MultiArrayDataType dataType) {
    switch (dataType) {
        case MultiArrayDataType::float16: return 2;
        case MultiArrayDataType::float32: return 4;
        case MultiArrayDataType::float64: return 8;
        case MultiArrayDataType::int8: return 1;
        case MultiArrayDataType::int32: return 4;
    }
    // Reached only by a value that is not one of the enum's members.
    return 4;
}

const char* name(MultiArrayDataType dataType) {
    switch (dataType) {
        case MultiArrayDataType::float16: return "float16";
        case MultiArrayDataType::float32: return "float32";
        case MultiArrayDataType::float64: return "float64";
        case MultiArrayDataType::int8: return "int8";
        case MultiArrayDataType::int32: return "int32";
    }
    return "unknown";
}

std::optional<MultiArrayDataType> dataTypeFromRawValue(int rawValue) {
    for (auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64,
                      MultiArrayDataType::int8, MultiArrayDataType::int32}) {
        if (static_cast<int>(type) == rawValue) return type;
    }
    return std::nullopt;
}

std::optional<MultiArrayDataType> dataTypeFromName(std::string_view text) {
    for (auto type : {MultiArrayDataType::float16, MultiArrayDataType::float32, MultiArrayDataType::float64,
                      MultiArrayDataType::int8, MultiArrayDataType::int32}) {
        if (text == name(type)) return type;
    }
    // An extra spelling that works one way only: name() gives "float64" back for it.
    if (text == "double") return MultiArrayDataType::float64;
    return std::nullopt;
}

}  // namespace ml
