/*
 * Serves model inputs from a sorted map of named feature values, so one stage's output can be
 * handed to the next by name. chain and batchProvider are the two ways to build a provider besides
 * passing the map directly; both end in the same constructor.
 */
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"

#include <algorithm>

namespace sonvale {

ZeroCopyDiarizerFeatureProvider::ZeroCopyDiarizerFeatureProvider(Features features) : features_(std::move(features)) {}

std::vector<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    names.reserve(features_.size());
    for (const auto& entry : features_) names.push_back(entry.first);
    return names;
}

std::optional<ml::FeatureValue> ZeroCopyDiarizerFeatureProvider::featureValue(std::string_view name) const {
    // The map's transparent comparator allows the lookup by string_view without building a
    // std::string.
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::FeatureProvider& from, std::string_view outputName, std::string to, Features additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    // Assigning matters when the name is already taken: a plain insert would keep the additional
    // feature and lose the chained output.
    additionalFeatures.insert_or_assign(std::move(to), std::move(*value));
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::batchProvider(
    const std::vector<ml::MultiArray>& waveforms, const std::vector<ml::MultiArray>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    // Three waveforms with two masks give two providers; the third waveform is ignored without an
    // error.
    const std::size_t pairs = std::min(waveforms.size(), masks.size());
    providers.reserve(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        providers.emplace_back(Features{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    }
    return providers;
}

}  // namespace sonvale
