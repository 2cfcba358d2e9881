#pragma once
// The one way the engine parses JSON that comes from outside: files of models and voices, hub
// answers, texts that callers hand in. Included by .cpp files only (it pulls in the JSON
// library).
//
// Parsing itself keeps its own stack, but copying, printing, comparing and walking a value
// recurse once per level of nesting: a small file nested a hundred thousand deep would exhaust
// the stack far from the parser. Real files nest a handful of levels, so deeper text is refused
// before it becomes a value.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace boundedjson {

/// Deepest nesting of arrays and objects accepted (the outermost array or object is level 1).
inline constexpr int maximumNesting = 256;

/// The reason text refuses a nesting: "nests deeper than 256 levels". Nothing when the brackets
/// of the text (outside strings) never open deeper than maximumNesting.
std::optional<std::string> nestingError(std::string_view text);

/// How many values the outermost array or object of the text holds (an object's members),
/// counted on its commas outside strings without building anything: exact for valid JSON; text
/// that is not is refused by the parser whatever the count. Linear in the text, so a caller can
/// bound a listing of millions of small values before parsing it.
std::size_t outermostEntries(std::string_view text);

/// Parses the text. Throws nlohmann::json::parse_error for text that is not JSON and for text
/// nested deeper than maximumNesting (its message then ends with nestingError's reason).
nlohmann::json parse(std::string_view text);

/// The same without exceptions: nothing, with `error` (when given) set to "is not valid JSON"
/// or to the nesting reason.
std::optional<nlohmann::json> tryParse(std::string_view text, std::string* error = nullptr);

}  // namespace boundedjson
