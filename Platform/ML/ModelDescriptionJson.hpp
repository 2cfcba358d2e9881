#pragma once
// model.json's form of a model description. Included by the runtime's own .cpp files only
// (it pulls in the JSON library).

#include <string>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelDescription.hpp"

namespace ml {

nlohmann::json descriptionToJson(const ModelDescription& description);
/// Throws ModelError (invalidBundle) naming the model for anything malformed.
ModelDescription descriptionFromJson(const nlohmann::json& json, const std::string& modelName);

}  // namespace ml
