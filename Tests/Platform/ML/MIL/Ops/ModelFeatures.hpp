#pragma once
// Model-level inputs and outputs of the tests that run whole programs through ml::Model.

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace ml::mil::testing {

/// A float32 array of `shape` holding `values` in order.
inline MultiArray floatArray(const std::vector<float>& values, Shape shape) {
    MultiArray out(shape, MultiArrayDataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) out.setValue(static_cast<std::int64_t>(i), values[i]);
    return out;
}

/// The values of the array output `name`, in order.
inline std::vector<float> valuesOf(const DictionaryFeatureProvider& result, const std::string& name) {
    const auto array = result.find(name)->multiArrayValue();
    std::vector<float> out;
    for (std::int64_t i = 0; i < array->count(); ++i) out.push_back(static_cast<float>(array->floatValue(i)));
    return out;
}

}  // namespace ml::mil::testing
