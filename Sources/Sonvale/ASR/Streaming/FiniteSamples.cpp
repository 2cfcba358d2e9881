/*
 * Refuses a buffer at the first channel holding a NaN or infinite sample.
 */
#include "Sonvale/ASR/Streaming/FiniteSamples.hpp"

#include <vector>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"

namespace sonvale {

void requireFiniteSamples(const avf::PCMBuffer& buffer) {
    const avf::CommonFormat format = buffer.format().commonFormat();
    // Other formats return before any channel is read out.
    if (format != avf::CommonFormat::pcmFormatFloat32 && format != avf::CommonFormat::pcmFormatFloat64) return;
    for (std::uint32_t channel = 0; channel < buffer.format().channelCount(); ++channel) {
        // Doubles are judged after narrowing to float, so one beyond float range counts as
        // infinite.
        const std::vector<float> samples = buffer.channelSamples(channel);
        if (!dsp::allFinite(samples)) throw ASRError::invalidAudioData();
    }
}

}  // namespace sonvale
