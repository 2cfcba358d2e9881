#pragma once
// JSON conversion shared by the result types' coding (included by their .cpp files only:
// it brings in the JSON library).

#include <nlohmann/json.hpp>

#include "Sonvale/ASR/TokenTiming.hpp"

namespace sonvale::resultcoding {

using Json = nlohmann::ordered_json;

/// The value, or CodingError naming the key when it is not finite.
double finiteNumber(double value, const char* key);
/// A 32-bit value written with its own shortest digits (0.9f as 0.9).
double jsonFloat(float value, const char* key);

const Json& requiredMember(const Json& object, const char* key);
double requiredNumber(const Json& object, const char* key);
std::string requiredString(const Json& object, const char* key);
/// The parsed object, or CodingError naming what was being read.
Json parseObject(std::string_view text, const char* what);

Json toJson(const TokenTiming& timing);
TokenTiming tokenTimingFromJson(const Json& object);

}  // namespace sonvale::resultcoding
