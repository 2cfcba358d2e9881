#pragma once
// A sequence of feature providers, for batch predictions.

#include <cstddef>

#include "Platform/ML/FeatureProvider.hpp"

namespace ml {

class BatchProvider {
public:
    virtual ~BatchProvider() = default;
    virtual std::size_t count() const = 0;
    /// The provider at this index; index < count().
    virtual const FeatureProvider& features(std::size_t index) const = 0;
};

}  // namespace ml
