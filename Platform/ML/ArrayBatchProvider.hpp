#pragma once
// A batch held as a list of providers (shared, since a provider may be a model's result
// that its caller keeps too).

#include <memory>
#include <vector>

#include "Platform/ML/BatchProvider.hpp"

namespace ml {

class ArrayBatchProvider final : public BatchProvider {
public:
    ArrayBatchProvider() = default;
    explicit ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers);

    std::size_t count() const override { return providers_.size(); }
    /// Throws std::out_of_range for an index past the end.
    const FeatureProvider& features(std::size_t index) const override;

    void append(std::shared_ptr<const FeatureProvider> provider);
    const std::vector<std::shared_ptr<const FeatureProvider>>& providers() const { return providers_; }

private:
    std::vector<std::shared_ptr<const FeatureProvider>> providers_;
};

}  // namespace ml
