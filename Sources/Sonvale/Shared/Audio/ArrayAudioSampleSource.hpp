#pragma once
// A sample source over samples held in memory.

#include <vector>

#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

struct ArrayAudioSampleSource final : StreamingAudioSampleSource {
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

    int64_t sampleCount() const override { return int64_t(samples.size()); }
    void copySamples(float* destination, int64_t offset, int64_t count) const override;

    std::vector<float> samples;
};

}  // namespace sonvale
