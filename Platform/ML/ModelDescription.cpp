/*
 * Builds model descriptions and answers questions about them: whether an array's shape is allowed,
 * how to word the allowed shapes, and which slot a named feature has. The factories fill a
 * FeatureDescription whose constraint type tells allows and allowedShapesText which of the shape
 * fields to read. The array factories go through multiArray and then add their constraint, the
 * others go through scalar. ModelDescription::make files the results by name, and that sorted
 * order defines the slots.
 */
#include "Platform/ML/ModelDescription.hpp"

#include <iterator>

namespace ml {

// Only the field that belongs to the constraint type is consulted: the declared shape plays no
// part once the type is enumerated or range. An enumerated constraint with an empty list therefore
// allows nothing.
bool MultiArrayConstraint::allows(const Shape& candidate) const {
    switch (shapeConstraint.type) {
        case ShapeConstraintType::enumerated:
            for (const auto& allowed : shapeConstraint.enumeratedShapes) {
                if (allowed == candidate) return true;
            }
            return false;
        case ShapeConstraintType::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            // The rank must match before the loop indexes both lists with the same k.
            if (ranges.size() != candidate.size()) return false;
            for (std::size_t k = 0; k < ranges.size(); ++k) {
                if (candidate[k] < ranges[k].lowerBound) return false;
                // Both bounds are inclusive, and a negative upper bound skips the test. With
                // ranges {1, 1} and {1, -1}, [1, 5000] passes, while [2, 5000] fails on its first
                // dimension.
                if (ranges[k].upperBound >= 0 && candidate[k] > ranges[k].upperBound) return false;
            }
            return true;
        }
        case ShapeConstraintType::unspecified:
            // No declared shape means any rank and any size. Otherwise the rank must match and
            // sizes below 1 are wildcards: [1, -1, 80] accepts [1, 15, 80] and refuses [1, 15,
            // 81].
            if (shape.empty()) return true;
            if (shape.size() != candidate.size()) return false;
            for (std::size_t k = 0; k < shape.size(); ++k) {
                if (shape[k] >= 1 && shape[k] != candidate[k]) return false;
            }
            return true;
    }
    return false;
}

// Branches on the same types as allows, so a new constraint type has to be added to both.
std::string MultiArrayConstraint::allowedShapesText() const {
    switch (shapeConstraint.type) {
        case ShapeConstraintType::enumerated: {
            std::string text = "one of ";
            for (std::size_t k = 0; k < shapeConstraint.enumeratedShapes.size(); ++k) {
                if (k > 0) text += ", ";
                text += MultiArray::shapeText(shapeConstraint.enumeratedShapes[k]);
            }
            return text;
        }
        case ShapeConstraintType::range: {
            std::string text = "[";
            for (std::size_t k = 0; k < shapeConstraint.sizeRangeForDimension.size(); ++k) {
                const auto& range = shapeConstraint.sizeRangeForDimension[k];
                if (k > 0) text += ", ";
                text += std::to_string(range.lowerBound) + "...";
                // An unbounded dimension ends after the dots, a bounded one shows its limit: {1,
                // 240000} gives "1...240000".
                if (range.upperBound >= 0) text += std::to_string(range.upperBound);
            }
            return text + "]";
        }
        case ShapeConstraintType::unspecified:
            if (shape.empty()) return "any shape";
            return MultiArray::shapeText(shape);
    }
    return "";
}

FeatureDescription FeatureDescription::multiArray(std::string name, Shape shape, MultiArrayDataType dataType) {
    FeatureDescription description;
    description.name = std::move(name);
    description.type = FeatureType::multiArray;
    description.multiArrayConstraint = MultiArrayConstraint{std::move(shape), dataType, {}};
    return description;
}

FeatureDescription FeatureDescription::enumeratedMultiArray(std::string name, std::vector<Shape> shapes,
                                                            MultiArrayDataType dataType) {
    // Copies the first shape before the list is moved from below. An empty list leaves the
    // declared shape empty.
    Shape declared = shapes.empty() ? Shape{} : shapes.front();
    auto description = multiArray(std::move(name), std::move(declared), dataType);
    description.multiArrayConstraint->shapeConstraint.type = ShapeConstraintType::enumerated;
    description.multiArrayConstraint->shapeConstraint.enumeratedShapes = std::move(shapes);
    return description;
}

FeatureDescription FeatureDescription::rangedMultiArray(std::string name, std::vector<SizeRange> ranges,
                                                        MultiArrayDataType dataType) {
    Shape declared;
    // Ranges {1, 1} and {1, 240000} declare the shape [1, 1]. This has to run before the ranges
    // are moved into the constraint.
    for (const auto& range : ranges) declared.push_back(range.lowerBound);
    auto description = multiArray(std::move(name), std::move(declared), dataType);
    description.multiArrayConstraint->shapeConstraint.type = ShapeConstraintType::range;
    description.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return description;
}

namespace {
FeatureDescription scalar(std::string name, FeatureType type) {
    FeatureDescription description;
    description.name = std::move(name);
    description.type = type;
    return description;
}
}  // namespace

FeatureDescription FeatureDescription::int64(std::string name) { return scalar(std::move(name), FeatureType::int64); }
FeatureDescription FeatureDescription::doubleValue(std::string name) {
    return scalar(std::move(name), FeatureType::double_);
}
FeatureDescription FeatureDescription::string(std::string name) { return scalar(std::move(name), FeatureType::string); }
FeatureDescription FeatureDescription::dictionary(std::string name, FeatureType keyType) {
    FeatureDescription description = scalar(std::move(name), FeatureType::dictionary);
    description.dictionaryKeyType = keyType;
    return description;
}

namespace {

// The slot is the number of names that sort before this one: among "audio", "count" and "mask",
// "count" has slot 1. Adding a feature whose name sorts earlier shifts the later slots, so a slot
// holds only for the description it was taken from. Counting walks the map, so the cost grows with
// the position.
std::optional<std::size_t> slotOf(const std::map<std::string, FeatureDescription, std::less<>>& features,
                                  std::string_view name) {
    const auto found = features.find(name);
    if (found == features.end()) return std::nullopt;
    return static_cast<std::size_t>(std::distance(features.begin(), found));
}

}  // namespace

std::optional<std::size_t> ModelDescription::inputSlot(std::string_view name) const {
    return slotOf(inputDescriptionsByName, name);
}

std::optional<std::size_t> ModelDescription::outputSlot(std::string_view name) const {
    return slotOf(outputDescriptionsByName, name);
}

ModelDescription ModelDescription::make(std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs,
                                        std::vector<FeatureDescription> states) {
    ModelDescription description;
    // The move is only a cast until the assignment runs; by then the subscript has copied
    // input.name as the key, so the name is still intact when it is read.
    for (auto& input : inputs) description.inputDescriptionsByName[input.name] = std::move(input);
    for (auto& output : outputs) description.outputDescriptionsByName[output.name] = std::move(output);
    for (auto& state : states) description.stateDescriptionsByName[state.name] = std::move(state);
    return description;
}

}  // namespace ml
