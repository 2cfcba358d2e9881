#pragma once
// model.json's form of a model description. Included by the runtime's own .cpp files only
// (it pulls in the JSON library).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelDescription.hpp"

namespace ml {

/// Deepest nesting of arrays and objects the runtime accepts in a bundle's JSON files. Copying,
/// printing and comparing JSON values recurse once per level, so an unbounded file could
/// exhaust the stack; real files nest a handful of levels.
constexpr int maximumJsonNesting = 256;

/// Parses a bundle's JSON file. Nothing (and `error` set) when the text is not JSON or nests
/// deeper than maximumJsonNesting.
std::optional<nlohmann::json> parseBundleJson(std::string_view text, std::string* error = nullptr);

nlohmann::json descriptionToJson(const ModelDescription& description);
/// Throws ModelError (invalidBundle) naming the model for anything malformed.
ModelDescription descriptionFromJson(const nlohmann::json& json, const std::string& modelName);

}  // namespace ml
