/*
 * Reads a bundle's metadata.json and uses it to refine an existing ModelDescription. readMetadata
 * loads the JSON and unwraps it from an outer array; applyMetadata passes the input and output
 * schemas to applySchema, which sets optional flags and shape constraints, and then copies the
 * user-defined entries. An unreadable or malformed file throws from readMetadata.
 * operationsInHistogram reads the same file independently and answers such a ModelError with an
 * empty list.
 */
#include "Platform/ML/MIL/BundleMetadata.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include "Platform/ML/MIL/OperationNames.hpp"
#include "Platform/ML/ModelDescriptionJson.hpp"
#include "Platform/ML/ModelError.hpp"

namespace ml::mil {

namespace fs = std::filesystem;

namespace {

// Brings scalars to text so that a flag compares equal however it is written: true, 1 and "1" all
// give "1". Null, arrays and objects give an empty string.
std::string textOf(const nlohmann::json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number()) return value.dump();
    return {};
}

// "[1, 80, 15]" or "1 × 80 × 15" -> dims; "a...b" -> a range.
std::optional<std::vector<SizeRange>> parseShapeText(std::string text) {
    // Separators turn into spaces so that the stream below can split the sizes. The first one is
    // the multiplication sign in UTF-8, two bytes long, hence strlen.
    for (const char* separator : {"\xC3\x97", "x", ","}) {
        std::size_t at = 0;
        while ((at = text.find(separator, at)) != std::string::npos) text.replace(at, std::strlen(separator), " ");
    }
    for (char& c : text) {
        if (c == '[' || c == ']' || c == '(' || c == ')') c = ' ';
    }
    std::istringstream words(text);
    std::vector<SizeRange> ranges;
    std::string word;
    while (words >> word) {
        auto dots = word.find("...");
        try {
            if (dots == std::string::npos) {
                std::int64_t size = std::stoll(word);
                ranges.push_back({size, size});
            } else {
                std::string low = word.substr(0, dots);
                std::string high = word.substr(dots + 3);
                // A missing lower end means 1, and a missing or "inf" upper end is stored as -1:
                // "2..." gives {2, -1} and "...512" gives {1, 512}.
                std::int64_t lower = low.empty() ? 1 : std::stoll(low);
                std::int64_t upper = high.empty() || high == "inf" ? -1 : std::stoll(high);
                ranges.push_back({lower, upper});
            }
        } catch (const std::exception&) {
            // stoll throws on a word that does not start with a number or is out of range; one
            // such word rejects the whole shape.
            return std::nullopt;
        }
    }
    if (ranges.empty()) return std::nullopt;
    return ranges;
}

void applySchema(const nlohmann::json& schema, std::map<std::string, FeatureDescription, std::less<>>& features) {
    if (!schema.is_array()) return;
    for (const auto& entry : schema) {
        if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
        auto found = features.find(entry["name"].get<std::string>());
        // The schema only refines features the description already has; an unknown name adds
        // nothing.
        if (found == features.end()) continue;
        FeatureDescription& feature = found->second;
        if (entry.contains("isOptional")) feature.isOptional = textOf(entry["isOptional"]) == "1" || textOf(entry["isOptional"]) == "true";
        if (!feature.multiArrayConstraint) continue;
        auto& constraint = *feature.multiArrayConstraint;
        const std::string flexible = entry.contains("hasShapeFlexibility") ? textOf(entry["hasShapeFlexibility"]) : "0";
        if (flexible != "1" && flexible != "true") continue;
        std::string flexibility = entry.contains("shapeFlexibility") ? textOf(entry["shapeFlexibility"]) : std::string();
        std::vector<std::vector<SizeRange>> alternatives;
        std::size_t start = 0;
        // Splits at the bars: "1 x 80 | 1 x 160" gives two alternatives. A part that does not
        // parse is dropped. After a trailing bar start equals the size, which substr still
        // accepts, and the empty part is dropped too.
        while (start <= flexibility.size() && !flexibility.empty()) {
            std::size_t bar = flexibility.find('|', start);
            std::string part = flexibility.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            if (auto ranges = parseShapeText(part)) alternatives.push_back(*ranges);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (alternatives.empty()) continue;
        bool anyRange = false;
        for (const auto& alternative : alternatives) {
            if (alternative.size() != constraint.shape.size()) return;  // disagrees with the program: keep its shape
            // An open range counts as well, since its upper bound of -1 differs from the lower
            // one.
            for (const auto& range : alternative) anyRange = anyRange || range.lowerBound != range.upperBound;
        }
        // "1 x 1...512" comes here with the ranges {1, 1} and {1, 512}. Negative sizes in the
        // shape are then filled from the lower bounds, so {1, -1} becomes {1, 1}, while sizes
        // already fixed stay.
        if (alternatives.size() == 1 && anyRange) {
            constraint.shapeConstraint.type = ShapeConstraintType::range;
            constraint.shapeConstraint.sizeRangeForDimension = alternatives[0];
            for (std::size_t d = 0; d < constraint.shape.size(); ++d) {
                if (constraint.shape[d] < 0) constraint.shape[d] = alternatives[0][d].lowerBound;
            }
        } else if (!anyRange) {
            // Every size is fixed here, so the lower bound is the size itself. A single fixed
            // alternative becomes a list of one. Several alternatives with a range among them
            // match neither branch and leave the constraint as it was.
            constraint.shapeConstraint.type = ShapeConstraintType::enumerated;
            constraint.shapeConstraint.enumeratedShapes.clear();
            for (const auto& alternative : alternatives) {
                Shape shape;
                for (const auto& range : alternative) shape.push_back(range.lowerBound);
                constraint.shapeConstraint.enumeratedShapes.push_back(shape);
            }
            // A single negative size replaces the whole shape, not just that dimension, so the
            // result is one of the listed shapes and not a mix.
            if (std::any_of(constraint.shape.begin(), constraint.shape.end(), [](std::int64_t d) { return d < 0; })) {
                constraint.shape = constraint.shapeConstraint.enumeratedShapes[0];
            }
        }
    }
}

}  // namespace

// Returns nothing when the file is absent or its array is empty. The result can be any kind of
// JSON value, so callers test is_object before looking up keys.
std::optional<nlohmann::json> readMetadata(const fs::path& bundlePath, const std::string& modelName) {
    const fs::path path = bundlePath / "metadata.json";
    std::error_code error;
    // The error-code overload does not throw; a lookup that fails counts as a missing file.
    if (!fs::exists(path, error)) return std::nullopt;
    auto text = readBundleText(path);
    if (!text) {
        throw ModelError(ModelError::Code::invalidBundle, "Model \"" + modelName + "\": metadata.json cannot be read or holds more than " +
                                                     std::to_string(largestBundleText) + " bytes", modelName);
    }
    std::string why;
    auto json = parseBundleJson(*text, &why);
    if (!json) throw ModelError(ModelError::Code::invalidBundle, "Model \"" + modelName + "\": metadata.json " + why, modelName);
    if (json->is_array()) {
        if (json->empty()) return std::nullopt;
        return (*json)[0];
    }
    return json;
}

void applyMetadata(const nlohmann::json& metadata, ModelDescription& description) {
    if (!metadata.is_object()) return;
    if (metadata.contains("inputSchema")) applySchema(metadata["inputSchema"], description.inputDescriptionsByName);
    if (metadata.contains("outputSchema")) applySchema(metadata["outputSchema"], description.outputDescriptionsByName);
    if (metadata.contains("userDefinedMetadata") && metadata["userDefinedMetadata"].is_object()) {
        // A key already in the description is overwritten, and a nested value becomes empty text
        // through textOf.
        for (const auto& [key, value] : metadata["userDefinedMetadata"].items()) description.metadata[key] = textOf(value);
    }
}

std::vector<std::string> operationsInHistogram(const fs::path& bundlePath) {
    std::vector<std::string> names;
    std::optional<nlohmann::json> metadata;
    try {
        // The name only goes into error messages, which are dropped here, so the folder's stem
        // will do.
        metadata = readMetadata(bundlePath, bundlePath.stem().string());
    } catch (const ModelError&) {
        return names;  // reported when the loader reads it for the interface
    }
    if (!metadata || !metadata->is_object() || !metadata->contains("mlProgramOperationTypeHistogram")) return names;
    const auto& histogram = (*metadata)["mlProgramOperationTypeHistogram"];
    if (!histogram.is_object()) return names;
    // Two histogram keys can map to one operation name; the set keeps it once and gives the result
    // in sorted order.
    std::set<std::string> unique;
    for (const auto& entry : histogram.items()) unique.insert(operationNameOfHistogramKey(entry.key()));
    return {unique.begin(), unique.end()};
}

}  // namespace ml::mil
