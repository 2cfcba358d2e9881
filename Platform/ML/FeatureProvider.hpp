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
    /// find(name), told where the caller expects the name among the features in name order:
    /// a provider that keeps them so may look there first. A model asks for its inputs in
    /// name order, so a dictionary of exactly those inputs answers each without a search.
    virtual const FeatureValue* findNear(std::string_view name, std::size_t expectedPosition) const {
        (void)expectedPosition;
        return find(name);
    }
};

}  // namespace ml
