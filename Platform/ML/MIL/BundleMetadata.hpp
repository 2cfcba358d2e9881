#pragma once
// A bundle's "metadata.json": the interface details the program text does not carry (optional
// inputs, flexible shapes, the author's metadata) and the histogram of the operations the
// program uses, read before the program is parsed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/ModelDescription.hpp"

namespace ml::mil {

/// The bundle's metadata object (the first of an array); nullopt when the bundle has none.
/// Throws ModelError invalidBundle when the file cannot be read or is not JSON.
std::optional<nlohmann::json> readMetadata(const std::filesystem::path& bundlePath, const std::string& modelName);

/// Applies the metadata's input and output schemas (optional features, flexible shapes) and its
/// user-defined metadata to the description the program gave.
void applyMetadata(const nlohmann::json& metadata, ModelDescription& description);

/// Operation names that metadata.json's histogram lists ("Ios17.layerNorm" -> "layer_norm").
std::vector<std::string> operationsInHistogram(const std::filesystem::path& bundlePath);

}  // namespace ml::mil
