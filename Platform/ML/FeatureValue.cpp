#include "Platform/ML/FeatureValue.hpp"

namespace ml {

const char* name(FeatureType type) {
    switch (type) {
        case FeatureType::invalid: return "invalid";
        case FeatureType::int64: return "int64";
        case FeatureType::double_: return "double";
        case FeatureType::string: return "string";
        case FeatureType::multiArray: return "multiArray";
    }
    return "invalid";
}

std::optional<FeatureType> featureTypeFromName(std::string_view text) {
    for (auto type : {FeatureType::int64, FeatureType::double_, FeatureType::string, FeatureType::multiArray}) {
        if (text == name(type)) return type;
    }
    return std::nullopt;
}

std::optional<MultiArray> FeatureValue::multiArrayValue() const {
    if (const auto* array = std::get_if<MultiArray>(&value_)) return *array;
    return std::nullopt;
}

std::optional<std::string> FeatureValue::stringValue() const {
    if (const auto* text = std::get_if<std::string>(&value_)) return *text;
    return std::nullopt;
}

}  // namespace ml
