#include "Platform/ML/ArrayBatchProvider.hpp"

#include <stdexcept>
#include <string>

namespace ml {

ArrayBatchProvider::ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
    : providers_(std::move(providers)) {}

const FeatureProvider& ArrayBatchProvider::features(std::size_t index) const {
    if (index >= providers_.size() || !providers_[index]) {
        throw std::out_of_range("batch index " + std::to_string(index) + " outside a batch of " +
                                std::to_string(providers_.size()));
    }
    return *providers_[index];
}

void ArrayBatchProvider::append(std::shared_ptr<const FeatureProvider> provider) {
    providers_.push_back(std::move(provider));
}

}  // namespace ml
