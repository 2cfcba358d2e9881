#pragma once
// The diarizers' zero-copy provider: like ZeroCopyFeatureProvider, plus chaining with extra
// features and the waveform/mask batches of the embedding stage.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"

namespace sonvale {

class ZeroCopyDiarizerFeatureProvider : public ml::FeatureProvider {
public:
    using Features = std::map<std::string, ml::FeatureValue, std::less<>>;

    explicit ZeroCopyDiarizerFeatureProvider(Features features);

    /// The feature names, sorted.
    std::vector<std::string> featureNames() const override;
    std::optional<ml::FeatureValue> featureValue(std::string_view name) const override;
    const Features& features() const { return features_; }

    /// The additional features plus the provider's feature `outputName` under the name
    /// `to` (replacing an additional feature of that name); nothing when the provider has no
    /// feature `outputName`.
    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(const ml::FeatureProvider& from,
                                                                std::string_view outputName, std::string to,
                                                                Features additionalFeatures = {});
    /// One provider per (waveform, mask) pair, as far as the shorter list reaches, each
    /// with exactly the features "waveform" and "mask".
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<ml::MultiArray>& waveforms,
                                                                      const std::vector<ml::MultiArray>& masks);

private:
    Features features_;
};

}  // namespace sonvale
