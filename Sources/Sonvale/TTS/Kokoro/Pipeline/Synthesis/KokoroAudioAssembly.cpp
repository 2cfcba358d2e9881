/*
 * Joins chunk audio and shapes its level, tone and speed, working on plain float vectors and
 * keeping no state between calls. The joined track and the separate chunk copies go through the
 * same level and tone steps, so that the details still match what is heard. Joining must follow
 * text order, because the crossfade rewrites the end of what is already there.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroAudioAssembly.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"
#include "Sonvale/Shared/Audio/AudioConverter.hpp"
#include "Sonvale/Shared/Signal/AudioPostProcessor.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale::KokoroSynthesizer {

void appendChunkAudio(std::vector<float>& joined, const std::vector<float>& chunk, int pauseAfterPreviousMs) {
    if (joined.empty() && pauseAfterPreviousMs < 1) {
        joined.insert(joined.end(), chunk.begin(), chunk.end());
        return;
    }
    if (pauseAfterPreviousMs >= 1) {
        joined.insert(joined.end(), static_cast<std::size_t>(pauseAfterPreviousMs) * samplesPerMillisecond, 0.0f);
        joined.insert(joined.end(), chunk.begin(), chunk.end());
        return;
    }
    // A join shortens the total by the overlap: 1,000 samples joined with 500 share 192 and give
    // 1,308. Either side being empty gives 0 and a plain append.
    const std::size_t overlap =
        std::min({static_cast<std::size_t>(maximumCrossfadeSamples), joined.size(), chunk.size()});
    if (overlap == 0) {
        joined.insert(joined.end(), chunk.begin(), chunk.end());
        return;
    }
    float* tail = joined.data() + (joined.size() - overlap);
    // Dividing by overlap - 1 makes the weights run from 0 to 1 inclusive: for 5 samples 0, 0.25,
    // 0.5, 0.75, 1. A single shared sample would divide by zero, so it takes weight 1 and the new
    // chunk's value wins.
    const float step = overlap > 1 ? 1.0f / static_cast<float>(overlap - 1) : 0.0f;
    for (std::size_t i = 0; i < overlap; ++i) {
        const float fadeIn = overlap > 1 ? static_cast<float>(i) * step : 1.0f;
        tail[i] = tail[i] * (1.0f - fadeIn) + chunk[i] * fadeIn;
    }
    joined.insert(joined.end(), chunk.begin() + static_cast<std::ptrdiff_t>(overlap), chunk.end());
}

void normalizePeak(std::vector<float>& joined, std::vector<std::vector<float>>& chunkSamples) {
    float peak = 0;
    for (float sample : joined) peak = std::max(peak, std::fabs(sample));
    // Silent or empty audio stops here, before the division by zero.
    if (!(peak > 0)) return;
    const float scale = 1.0f / peak;
    for (float& sample : joined) sample *= scale;
    // The chunks share the joined scale, not one of their own, which keeps their loudness relative
    // to each other.
    for (auto& samples : chunkSamples) {
        for (float& sample : samples) sample *= scale;
    }
}

void deEss(std::vector<float>& joined, std::vector<std::vector<float>>& chunkSamples) {
    const auto rate = static_cast<float>(TtsConstants::audioSampleRate);
    AudioPostProcessor::applyTtsPostProcessing(joined, rate, deEssGainDb, false);
    for (auto& samples : chunkSamples) AudioPostProcessor::applyTtsPostProcessing(samples, rate, deEssGainDb, false);
}

namespace {

// The factor actually applied. NaN stays NaN, which changes nothing.
float appliedSpeed(float factor) { return std::clamp(factor, minimumSpeed, maximumSpeed); }

}  // namespace

// Clamping comes before the comparison, so 0 counts as 0.1 and 20 as 10. A factor of 1.005 changes
// nothing; 1.02 does.
bool changesSpeed(float voiceSpeed) { return std::fabs(appliedSpeed(voiceSpeed) - 1.0f) >= speedTolerance; }

std::vector<float> adjustSamples(const std::vector<float>& samples, float factor) {
    if (!changesSpeed(factor) || samples.empty()) return samples;
    const double speed = appliedSpeed(factor);
    // At speed 2 the source claims twice the output rate, so 48,000 samples come back as about
    // 24,000. Pitch moves with the speed.
    const double rate = TtsConstants::audioSampleRate;
    // Read as if recorded `speed` times faster, then brought back to the output rate.
    auto source = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, rate * speed, 1, false);
    auto target = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, rate, 1, false);
    if (!source || !target) throw TTSError::processingFailed("Speed change is not possible at factor " + std::to_string(speed));
    auto buffer = avf::PCMBuffer::make(*source, static_cast<std::uint32_t>(samples.size()));
    if (!buffer) throw TTSError::processingFailed("Speed change needs too large a buffer");
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return AudioConverter(*target).resampleBuffer(*buffer);
}

}  // namespace sonvale::KokoroSynthesizer
