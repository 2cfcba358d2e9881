#pragma once
// A set of named feature values: what a model takes and what it returns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/ML/FeatureValue.hpp"

namespace ml {

class FeatureProvider {
public:
    virtual ~FeatureProvider() = default;
    /// The names of the features, in a stable order (the same on every call).
    virtual std::vector<std::string> featureNames() const = 0;
    /// The value under this name, or nothing.
    virtual std::optional<FeatureValue> featureValue(std::string_view name) const = 0;

    /// True for a provider that holds its values, so find() can lend them without a copy;
    /// false (the default) for one that makes them on demand.
    virtual bool holdsValues() const { return false; }
    /// The value under the name without copying it; null when absent. Meaningful only when
    /// holdsValues(); the default finds nothing.
    virtual const FeatureValue* find(std::string_view name) const {
        (void)name;
        return nullptr;
    }
};

}  // namespace ml
