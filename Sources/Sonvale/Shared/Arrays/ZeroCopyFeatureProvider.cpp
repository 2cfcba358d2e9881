/*
 * Answers lookups by name from an ordered map of feature values, and builds a one-entry map when
 * an output of one provider is to become the input of the next model.
 */
#include "Sonvale/Shared/Arrays/ZeroCopyFeatureProvider.hpp"

namespace sonvale {

ZeroCopyFeatureProvider::ZeroCopyFeatureProvider(Features features) : features_(std::move(features)) {}

std::vector<std::string> ZeroCopyFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& entry : features_) names.push_back(entry.first);
    return names;
}

std::optional<ml::FeatureValue> ZeroCopyFeatureProvider::featureValue(std::string_view name) const {
    // The map's transparent comparator, std::less<>, lets the string_view be compared with the
    // keys directly, so no temporary std::string is built.
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyFeatureProvider> ZeroCopyFeatureProvider::chain(const ml::FeatureProvider& from,
                                                                      std::string_view outputName, std::string to) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    Features features;
    // `value` is this function's own result, so moving out of it leaves `from` unchanged.
    features.emplace(std::move(to), std::move(*value));
    return ZeroCopyFeatureProvider(std::move(features));
}

}  // namespace sonvale
