#pragma once
// model.json's form of a model description. Included by the runtime's own .cpp files only
// (it pulls in the JSON library).

#include <cstdint>
#include <filesystem>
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

/// The most a text file of a bundle (model.json, metadata.json, model.mil) may hold: the program
/// of a large published network is a few megabytes of text, its weights live in weight.bin.
inline constexpr std::uintmax_t largestBundleText = std::uintmax_t(64) << 20;

/// A text file of a bundle, whole; nothing when it cannot be opened or read, or when it holds
/// more than largestBundleText (it is then never read whole: a hub's damaged file, or a device
/// in its place, must not take the memory). Every reader of a bundle's text goes through it.
std::optional<std::string> readBundleText(const std::filesystem::path& path);

nlohmann::json descriptionToJson(const ModelDescription& description);
/// Throws ModelError (invalidBundle) naming the model for anything malformed.
ModelDescription descriptionFromJson(const nlohmann::json& json, const std::string& modelName);

}  // namespace ml
