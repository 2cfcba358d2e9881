#pragma once
// One named value handed to or returned from a model: a multi-array, an integer, a
// double, a string or a dictionary (a classifier's probability per class). Multi-arrays are
// held by handle (no copy of the data).

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "Platform/ML/MultiArray.hpp"

namespace ml {

enum class FeatureType : int {
    invalid = 0,
    int64 = 1,
    double_ = 2,
    string = 3,
    multiArray = 5,
    dictionary = 6,
};

/// A dictionary feature: numbers by string key or by integer key (a classifier's
/// probabilities by class label).
using StringKeyedDictionary = std::map<std::string, double, std::less<>>;
using Int64KeyedDictionary = std::map<std::int64_t, double>;

/// "invalid", "int64", "double", "string", "multiArray", "dictionary".
const char* name(FeatureType type);
std::optional<FeatureType> featureTypeFromName(std::string_view name);

class FeatureValue {
public:
    FeatureValue() = default;
    FeatureValue(MultiArray array) : value_(std::move(array)) {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    FeatureValue(T value) : value_(static_cast<std::int64_t>(value)) {}
    template <std::floating_point T>
    FeatureValue(T value) : value_(static_cast<double>(value)) {}
    FeatureValue(std::string value) : value_(std::move(value)) {}
    FeatureValue(const char* value) : value_(std::string(value)) {}
    FeatureValue(StringKeyedDictionary value) : value_(std::move(value)) {}
    FeatureValue(Int64KeyedDictionary value) : value_(std::move(value)) {}

    static FeatureValue makeMultiArray(MultiArray array) { return FeatureValue(std::move(array)); }
    static FeatureValue makeInt64(std::int64_t value) { return FeatureValue(value); }
    static FeatureValue makeDouble(double value) { return FeatureValue(value); }
    static FeatureValue makeString(std::string value) { return FeatureValue(std::move(value)); }
    static FeatureValue makeDictionary(StringKeyedDictionary value) { return FeatureValue(std::move(value)); }
    static FeatureValue makeDictionary(Int64KeyedDictionary value) { return FeatureValue(std::move(value)); }

    FeatureType type() const {
        // Asked for every input of every prediction: kept inline.
        switch (value_.index()) {
            case 1: return FeatureType::int64;
            case 2: return FeatureType::double_;
            case 3: return FeatureType::string;
            case 4: return FeatureType::multiArray;
            case 5:
            case 6: return FeatureType::dictionary;
            default: return FeatureType::invalid;
        }
    }
    bool isUndefined() const { return type() == FeatureType::invalid; }

    /// The value when it has that type, else nothing.
    std::optional<MultiArray> multiArrayValue() const;
    std::optional<std::int64_t> int64Value() const {
        if (const auto* number = std::get_if<std::int64_t>(&value_)) return *number;
        return std::nullopt;
    }
    std::optional<double> doubleValue() const {
        if (const auto* number = std::get_if<double>(&value_)) return *number;
        return std::nullopt;
    }
    std::optional<std::string> stringValue() const;
    /// A dictionary's entries, by the kind of its keys.
    std::optional<StringKeyedDictionary> stringKeyedDictionaryValue() const;
    std::optional<Int64KeyedDictionary> int64KeyedDictionaryValue() const;

    /// The held array without a copy of the handle; null when the value is no array.
    const MultiArray* multiArrayPointer() const { return std::get_if<MultiArray>(&value_); }

private:
    std::variant<std::monostate, std::int64_t, double, std::string, MultiArray, StringKeyedDictionary, Int64KeyedDictionary>
        value_;
};

}  // namespace ml
