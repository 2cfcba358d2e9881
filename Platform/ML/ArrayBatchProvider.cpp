/*
 * Holds a batch as shared pointers and lends out the provider at a given index. Null entries are
 * accepted when the batch is built or appended to, and are reported only when they are asked for.
 */
#include "Platform/ML/ArrayBatchProvider.hpp"

#include <stdexcept>
#include <string>

namespace ml {

ArrayBatchProvider::ArrayBatchProvider(std::vector<std::shared_ptr<const FeatureProvider>> providers)
    : providers_(std::move(providers)) {}

const FeatureProvider& ArrayBatchProvider::features(std::size_t index) const {
    // In a batch of 3 the last valid index is 2; index 3 throws.
    if (index >= providers_.size()) {
        throw std::out_of_range("batch index " + std::to_string(index) + " outside a batch of " +
                                std::to_string(providers_.size()));
    }
    if (!providers_[index]) throw std::invalid_argument("batch entry " + std::to_string(index) + " is empty");
    // The reference is to the provider itself, not to the vector's slot, so a later append does
    // not invalidate it.
    return *providers_[index];
}

void ArrayBatchProvider::append(std::shared_ptr<const FeatureProvider> provider) {
    providers_.push_back(std::move(provider));
}

}  // namespace ml
