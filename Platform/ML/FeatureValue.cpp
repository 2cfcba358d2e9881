/*
 * Turns feature types into text and back, and hands out typed copies of what a FeatureValue holds.
 * Each accessor asks the variant for one exact alternative and returns nothing on a mismatch, so
 * an integer is not converted to a double, nor one key type to the other.
 */
#include "Platform/ML/FeatureValue.hpp"

namespace ml {

const char* name(FeatureType type) {
    switch (type) {
        case FeatureType::invalid: return "invalid";
        case FeatureType::int64: return "int64";
        case FeatureType::double_: return "double";
        case FeatureType::string: return "string";
        case FeatureType::multiArray: return "multiArray";
        case FeatureType::dictionary: return "dictionary";
    }
    // Reached by a number outside the enumerators, such as 4 cast from an int, so the result is
    // never null.
    return "invalid";
}

std::optional<FeatureType> featureTypeFromName(std::string_view text) {
    // Leaves out invalid, so the text "invalid" gives nothing, just as an unknown name does.
    for (auto type : {FeatureType::int64, FeatureType::double_, FeatureType::string, FeatureType::multiArray,
                      FeatureType::dictionary}) {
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

std::optional<StringKeyedDictionary> FeatureValue::stringKeyedDictionaryValue() const {
    if (const auto* entries = std::get_if<StringKeyedDictionary>(&value_)) return *entries;
    return std::nullopt;
}

std::optional<Int64KeyedDictionary> FeatureValue::int64KeyedDictionaryValue() const {
    if (const auto* entries = std::get_if<Int64KeyedDictionary>(&value_)) return *entries;
    return std::nullopt;
}

}  // namespace ml
