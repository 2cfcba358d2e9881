#pragma once
// model.json's form of a model description. Included by the runtime's own .cpp files only
// (it pulls in the JSON library).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelDescription.hpp"

namespace ml {

/// Parses a bundle's JSON file (model.json, metadata.json) with the engine's bound on nesting
/// (Platform/Json/BoundedJson.hpp): every reader of a bundle's JSON goes through it. Nothing (and
/// `error` set) when the text is not JSON or nests deeper than the bound.
std::optional<nlohmann::json> parseBundleJson(std::string_view text, std::string* error = nullptr);

nlohmann::json descriptionToJson(const ModelDescription& description);
/// Throws ModelError (invalidBundle) naming the model for anything malformed.
ModelDescription descriptionFromJson(const nlohmann::json& json, const std::string& modelName);

}  // namespace ml
