/*
 * Converts model descriptions to and from their JSON form, and reads and parses the bundle text
 * that form is stored in. Reading goes from descriptionFromJson through readFeatures to
 * featureFromJson, and the first fault ends it with an exception from malformed. Writing goes from
 * descriptionToJson to featureToJson. The two directions share key names and type names, so a
 * change to one needs the matching change in the other.
 */
#include "Platform/ML/ModelDescriptionJson.hpp"

#include <fstream>

#include "Platform/Files/FileBytes.hpp"
#include "Platform/Json/BoundedJson.hpp"

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace ml {

namespace {

using nlohmann::json;

// Writes optional facts only when they differ from what featureFromJson assumes in their absence;
// a missing "optional", for instance, reads back as false.
json featureToJson(const FeatureDescription& feature) {
    json out = {{"name", feature.name}, {"type", name(feature.type)}};
    if (feature.isOptional) out["optional"] = true;
    if (feature.dictionaryKeyType) out["keyType"] = name(*feature.dictionaryKeyType);
    if (const auto& constraint = feature.multiArrayConstraint) {
        out["dataType"] = name(constraint->dataType);
        out["shape"] = constraint->shape;
        const auto& shapeConstraint = constraint->shapeConstraint;
        // An unspecified constraint is written as no "shapeConstraint" at all: featureFromJson
        // takes that as unspecified and refuses any type but "enumerated" and "range".
        if (shapeConstraint.type == ShapeConstraintType::enumerated) {
            out["shapeConstraint"] = {{"type", "enumerated"}, {"shapes", shapeConstraint.enumeratedShapes}};
        } else if (shapeConstraint.type == ShapeConstraintType::range) {
            json ranges = json::array();
            for (const auto& range : shapeConstraint.sizeRangeForDimension) {
                // Each range becomes a two-element list, so {1, -1} is written as [1, -1] and the
                // negative, unbounded upper bound survives the round trip.
                ranges.push_back({range.lowerBound, range.upperBound});
            }
            out["shapeConstraint"] = {{"type", "range"}, {"ranges", ranges}};
        }
    }
    return out;
}

// Must not return: callers go on to dereference an optional or index a list straight after the
// check that calls it.
[[noreturn]] void malformed(const std::string& modelName, const std::string& what) {
    throw ModelError(ModelError::Code::invalidBundle, "Model \"" + modelName + "\": model.json " + what, modelName);
}

// Checks only that the value is a list of integers, so 1.0 is refused but 0 and -1 pass. Negative
// numbers have to pass, since a declared shape uses them for any size and a size range for no
// upper limit.
Shape shapeFrom(const json& value, const std::string& modelName, const std::string& feature) {
    if (!value.is_array()) malformed(modelName, "gives feature \"" + feature + "\" a shape that is not a list");
    Shape shape;
    for (const auto& dimension : value) {
        if (!dimension.is_number_integer()) {
            malformed(modelName, "gives feature \"" + feature + "\" a dimension that is not an integer");
        }
        shape.push_back(dimension.get<std::int64_t>());
    }
    return shape;
}

// A text field that may be left out (then `fallback`); given, it must be text.
std::string textField(const json& object, const char* key, std::string fallback, const std::string& modelName,
                      const std::string& feature) {
    if (!object.contains(key)) return fallback;
    const auto& field = object[key];
    if (!field.is_string()) malformed(modelName, "gives feature \"" + feature + "\" a \"" + key + "\" that is not text");
    return field.get<std::string>();
}

// Reads the name first because the later error messages quote it. The type comes next, as it
// decides which other fields are read.
FeatureDescription featureFromJson(const json& value, const std::string& modelName, bool isState) {
    if (!value.is_object() || !value.contains("name") || !value["name"].is_string()) {
        malformed(modelName, "holds a feature without a name");
    }
    FeatureDescription feature;
    feature.name = value["name"].get<std::string>();
    std::string typeName = textField(value, "type", "multiArray", modelName, feature.name);
    auto type = featureTypeFromName(typeName);
    if (!type) malformed(modelName, "gives feature \"" + feature.name + "\" the unknown type \"" + typeName + "\"");
    if (isState && *type != FeatureType::multiArray) {
        malformed(modelName, "declares state \"" + feature.name + "\" that is no multiArray");
    }
    feature.type = *type;
    if (value.contains("optional")) {
        if (!value["optional"].is_boolean()) malformed(modelName, "gives feature \"" + feature.name + "\" a non-Boolean \"optional\"");
        feature.isOptional = value["optional"].get<bool>();
    }
    if (feature.type == FeatureType::dictionary) {
        const std::string keyName = value.contains("keyType") && value["keyType"].is_string() ? value["keyType"].get<std::string>() : "string";
        const auto keyType = featureTypeFromName(keyName);
        // An unknown type name gives an empty optional, which equals neither value, so it is
        // refused here together with known types that cannot be keys.
        if (keyType != FeatureType::string && keyType != FeatureType::int64) {
            malformed(modelName, "gives dictionary \"" + feature.name + "\" keys of type \"" + keyName + "\" (string or int64)");
        }
        feature.dictionaryKeyType = keyType;
    }
    // Only multi-arrays go further: a "shape" or "dataType" on an int64 feature is never looked
    // at.
    if (feature.type != FeatureType::multiArray) return feature;

    MultiArrayConstraint constraint;
    std::string dataTypeName = textField(value, "dataType", "float32", modelName, feature.name);
    auto dataType = dataTypeFromName(dataTypeName);
    if (!dataType) {
        malformed(modelName, "gives feature \"" + feature.name + "\" the unknown data type \"" + dataTypeName + "\"");
    }
    constraint.dataType = *dataType;
    // A feature without "shape" keeps an empty one, which allows accepts as any shape when there
    // is no further constraint.
    if (value.contains("shape")) constraint.shape = shapeFrom(value["shape"], modelName, feature.name);
    if (value.contains("shapeConstraint")) {
        const auto& shapeConstraint = value["shapeConstraint"];
        // A constraint that is not an object, or has no "type", gets an empty kind and ends in the
        // last branch as unknown.
        std::string kind = shapeConstraint.is_object() ? textField(shapeConstraint, "type", "", modelName, feature.name) : std::string();
        if (kind == "enumerated") {
            constraint.shapeConstraint.type = ShapeConstraintType::enumerated;
            // The key is tested first because indexing a constant JSON object with a missing key
            // is undefined. The null used instead fails the list test below.
            const auto& shapes = shapeConstraint.contains("shapes") ? shapeConstraint["shapes"] : json();
            if (!shapes.is_array() || shapes.empty()) {
                malformed(modelName, "gives feature \"" + feature.name + "\" no enumerated shapes");
            }
            for (const auto& shape : shapes) {
                constraint.shapeConstraint.enumeratedShapes.push_back(shapeFrom(shape, modelName, feature.name));
            }
        } else if (kind == "range") {
            constraint.shapeConstraint.type = ShapeConstraintType::range;
            const auto& ranges = shapeConstraint.contains("ranges") ? shapeConstraint["ranges"] : json();
            if (!ranges.is_array()) malformed(modelName, "gives feature \"" + feature.name + "\" no size ranges");
            for (const auto& range : ranges) {
                // Reuses the shape reader for a pair of bounds: [1, 240000] becomes lower bound 1
                // and upper bound 240000. The size is checked before the two elements are indexed.
                auto bounds = shapeFrom(range, modelName, feature.name);
                if (bounds.size() != 2) {
                    malformed(modelName, "gives feature \"" + feature.name + "\" a size range that is not a pair");
                }
                constraint.shapeConstraint.sizeRangeForDimension.push_back(SizeRange{bounds[0], bounds[1]});
            }
        } else {
            malformed(modelName, "gives feature \"" + feature.name + "\" the unknown shape constraint \"" + kind + "\"");
        }
    }
    if (isState) {
        // Sizes below 1, which mean any size for an input, are refused for a state: its buffer is
        // made before there is an array to take the size from.
        for (auto dimension : constraint.shape) {
            if (dimension < 1) malformed(modelName, "gives state \"" + feature.name + "\" a shape without a fixed size");
        }
    }
    // A state buffer (and any fixed-shape array) is allocated from this shape: its element
    // count and byte size must be representable, or the allocation would be sized by an
    // overflowed product.
    auto count = checkedElementCount(constraint.shape);
    // Two steps, since the element count may fit where the byte size does not. A float16 state of
    // [28, 1, 512, 128] has 1835008 elements and needs 3670016 bytes.
    if (!count || !checkedProduct(*count, static_cast<std::int64_t>(elementSize(constraint.dataType)))) {
        malformed(modelName, "gives feature \"" + feature.name + "\" the shape " +
                                 MultiArray::shapeText(constraint.shape) + ", too large to hold");
    }
    feature.multiArrayConstraint = std::move(constraint);
    return feature;
}

void readFeatures(const json& json, const char* key, const std::string& modelName, bool isState,
                  std::map<std::string, FeatureDescription, std::less<>>& into) {
    // A missing list is no error and leaves the map as it was.
    if (!json.contains(key)) return;
    const auto& list = json[key];
    if (!list.is_array()) malformed(modelName, std::string("has \"") + key + "\" that is not a list");
    for (const auto& value : list) {
        auto feature = featureFromJson(value, modelName, isState);
        // Copies the name for use as the key before the feature is moved. A second feature of the
        // same name replaces the first, as in ModelDescription::make.
        std::string featureName = feature.name;
        into[featureName] = std::move(feature);
    }
}

}  // namespace

// Failure is reported through the empty result, which the caller has to test before using the
// value.
std::optional<nlohmann::json> parseBundleJson(std::string_view text, std::string* error) {
    return boundedjson::tryParse(text, error);
}

std::optional<std::string> readBundleText(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as stored, without line-end translation.
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    auto text = files::readStreamBytesUpTo(file, largestBundleText);
    // Only a real read error sets this state; reaching the end of the file does not, so a short
    // file still counts as read.
    if (file.bad()) return std::nullopt;
    return text;
}

nlohmann::json descriptionToJson(const ModelDescription& description) {
    json out = json::object();
    auto list = [](const auto& features) {
        json array = json::array();
        // Map order puts the features in the list by name, so equal descriptions give the same
        // text whatever order they were built in.
        for (const auto& entry : features) array.push_back(featureToJson(entry.second));
        return array;
    };
    out["inputs"] = list(description.inputDescriptionsByName);
    out["outputs"] = list(description.outputDescriptionsByName);
    // States and metadata are left out when empty. descriptionFromJson treats the missing keys as
    // empty, so the description reads back the same.
    if (!description.stateDescriptionsByName.empty()) out["states"] = list(description.stateDescriptionsByName);
    if (!description.metadata.empty()) {
        json metadata = json::object();
        for (const auto& [key, value] : description.metadata) metadata[key] = value;
        out["metadata"] = metadata;
    }
    return out;
}

// The result is local until the end, so a fault in any section throws without handing the caller a
// half-filled description.
ModelDescription descriptionFromJson(const nlohmann::json& json, const std::string& modelName) {
    if (!json.is_object()) malformed(modelName, "has a \"description\" that is not an object");
    ModelDescription description;
    readFeatures(json, "inputs", modelName, false, description.inputDescriptionsByName);
    readFeatures(json, "outputs", modelName, false, description.outputDescriptionsByName);
    readFeatures(json, "states", modelName, true, description.stateDescriptionsByName);
    if (json.contains("metadata")) {
        if (!json["metadata"].is_object()) malformed(modelName, "has \"metadata\" that is not an object");
        for (const auto& [key, value] : json["metadata"].items()) {
            // Text is taken as it is, because dumping it would add quotes. Other values keep their
            // JSON text: 3 becomes "3" and true becomes "true".
            description.metadata[key] = value.is_string() ? value.get<std::string>() : value.dump();
        }
    }
    return description;
}

}  // namespace ml
