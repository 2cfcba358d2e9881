#pragma once
// Hands existing feature values to a model without copying them; chain() passes one
// model's output value itself on as the next model's input.

#include <map>
#include <optional>
#include <string>

#include "Platform/ML/FeatureProvider.hpp"

namespace sonvale {

class ZeroCopyFeatureProvider : public ml::FeatureProvider {
public:
    using Features = std::map<std::string, ml::FeatureValue, std::less<>>;

    explicit ZeroCopyFeatureProvider(Features features);

    /// The feature names, sorted.
    std::vector<std::string> featureNames() const override;
    std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;
    const Features& features() const { return features_; }

    /// The provider's feature `outputName` as the only feature of a new provider, named
    /// `to`; nothing when the provider has no such feature.
    static std::optional<ZeroCopyFeatureProvider> chain(const ml::FeatureProvider& from, std::string_view outputName,
                                                        std::string to);

private:
    Features features_;
};

}  // namespace sonvale
