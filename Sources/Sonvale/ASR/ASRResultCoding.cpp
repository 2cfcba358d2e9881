/*
 * Holds the checked JSON readers and number writers that the result types share. requiredNumber()
 * and requiredString() build on requiredMember(), so a missing key and a wrong type give different
 * messages, both naming the key.
 */
#include "Sonvale/ASR/ASRResultCoding.hpp"

#include <charconv>
#include <cmath>

#include "Sonvale/Shared/NumberFormat.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale::resultcoding {

double finiteNumber(double value, const char* key) {
    if (!std::isfinite(value)) {
        throw TokenTiming::CodingError("Cannot encode the non-finite value " + shortestString(value) + " of \"" +
                                       key + "\" in JSON");
    }
    return value;
}

double jsonFloat(float value, const char* key) {
    // Called for its exception: a non-finite value must not reach the digit conversion.
    finiteNumber(value, key);
    const std::string digits = shortestString(value);
    double widened = value;
    // Reads the float's shortest digits as a double: 0.9f gives "0.9" and then 0.9, where a plain
    // cast would give 0.89999998.
    std::from_chars(digits.data(), digits.data() + digits.size(), widened);  // locale-independent
    return widened;
}

// The reference points into the given object, which must outlive it.
const Json& requiredMember(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw TokenTiming::CodingError(std::string("Missing key \"") + key + "\"");
    return *it;
}

double requiredNumber(const Json& object, const char* key) {
    const Json& value = requiredMember(object, key);
    // Integers pass too, so 3 reads as 3.0; null and quoted numbers do not.
    if (!value.is_number()) throw TokenTiming::CodingError(std::string("\"") + key + "\" is not a number");
    return value.get<double>();
}

std::string requiredString(const Json& object, const char* key) {
    const Json& value = requiredMember(object, key);
    if (!value.is_string()) throw TokenTiming::CodingError(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

Json parseObject(std::string_view text, const char* what) {
    auto parsed = boundedjson::tryParse(text);
    if (!parsed) throw TokenTiming::CodingError(std::string("The ") + what + " is not valid JSON");
    Json object = std::move(*parsed);
    if (!object.is_object()) throw TokenTiming::CodingError(std::string("The ") + what + " is not a JSON object");
    return object;
}

}  // namespace sonvale::resultcoding
