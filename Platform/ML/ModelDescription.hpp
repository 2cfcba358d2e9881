#pragma once
// What a model takes and returns: feature names, types and the shapes a multi-array may
// have (one fixed shape, a list of enumerated shapes, or a size range per dimension).

#include <cstdint>
#include <map>
#include <optional>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureValue.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace ml {

/// Allowed sizes of one dimension; an upper bound below 0 means unbounded.
struct SizeRange {
    std::int64_t lowerBound = 1;
    std::int64_t upperBound = -1;
    friend bool operator==(const SizeRange&, const SizeRange&) = default;
};

enum class ShapeConstraintType : int {
    unspecified = 1,  // only the declared shape (dimensions below 1 accept any size)
    enumerated = 2,   // one of enumeratedShapes
    range = 3,        // rank = number of ranges, each dimension inside its range
};

struct MultiArrayShapeConstraint {
    ShapeConstraintType type = ShapeConstraintType::unspecified;
    std::vector<Shape> enumeratedShapes;
    std::vector<SizeRange> sizeRangeForDimension;
    friend bool operator==(const MultiArrayShapeConstraint&, const MultiArrayShapeConstraint&) = default;
};

struct MultiArrayConstraint {
    /// The declared (default) shape.
    Shape shape;
    MultiArrayDataType dataType = MultiArrayDataType::float32;
    MultiArrayShapeConstraint shapeConstraint;

    /// Whether an array of this shape satisfies the constraint.
    bool allows(const Shape& candidate) const;
    /// Readable form of what is allowed: "[1, 80, 15]", "one of [1, 5], [1, 10]",
    /// "[1...1, 1...]".
    std::string allowedShapesText() const;
    friend bool operator==(const MultiArrayConstraint&, const MultiArrayConstraint&) = default;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    /// An optional input may be left out of a prediction's inputs.
    bool isOptional = false;
    /// Present for multi-array features (and for state buffers).
    std::optional<MultiArrayConstraint> multiArrayConstraint;
    /// Present for dictionary features: the type of their keys (string or int64).
    std::optional<FeatureType> dictionaryKeyType;

    static FeatureDescription multiArray(std::string name, Shape shape,
                                         MultiArrayDataType dataType = MultiArrayDataType::float32);
    static FeatureDescription enumeratedMultiArray(std::string name, std::vector<Shape> shapes,
                                                   MultiArrayDataType dataType = MultiArrayDataType::float32);
    /// The declared shape is the ranges' lower bounds.
    static FeatureDescription rangedMultiArray(std::string name, std::vector<SizeRange> ranges,
                                               MultiArrayDataType dataType = MultiArrayDataType::float32);
    static FeatureDescription int64(std::string name);
    static FeatureDescription doubleValue(std::string name);
    static FeatureDescription string(std::string name);
    /// A dictionary whose keys are strings or int64 (FeatureType::string / int64).
    static FeatureDescription dictionary(std::string name, FeatureType keyType);

    friend bool operator==(const FeatureDescription&, const FeatureDescription&) = default;
};

struct ModelDescription {
    std::map<std::string, FeatureDescription, std::less<>> inputDescriptionsByName;
    std::map<std::string, FeatureDescription, std::less<>> outputDescriptionsByName;
    /// State buffers of a stateful model (multi-array constraint: shape and element type).
    std::map<std::string, FeatureDescription, std::less<>> stateDescriptionsByName;
    std::map<std::string, std::string, std::less<>> metadata;

    /// The slot of an input or output: its index in the description's order (by name), as
    /// a prediction hands features to a program. Nothing for a name the description lacks.
    std::optional<std::size_t> inputSlot(std::string_view name) const;
    std::optional<std::size_t> outputSlot(std::string_view name) const;

    /// Builds a description from lists (later duplicates replace earlier ones).
    static ModelDescription make(std::vector<FeatureDescription> inputs, std::vector<FeatureDescription> outputs,
                                 std::vector<FeatureDescription> states = {});

    friend bool operator==(const ModelDescription&, const ModelDescription&) = default;
};

}  // namespace ml
