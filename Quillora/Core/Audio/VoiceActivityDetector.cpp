/*
 * Measures a buffer's loudness and times the silence after speech. Nothing here compares the level
 * with silenceThresholdDb: that verdict comes from the caller, and lastSpeechTime carries the
 * timing from one call to the next.
 */
#include "Quillora/Core/Audio/VoiceActivityDetector.hpp"

#include <cmath>
#include <limits>

namespace quillora {

VoiceActivityDetector::VoiceActivityDetector(Clock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

float VoiceActivityDetector::audioLevel(const avf::PCMBuffer& buffer) {
    const float* const* channels = buffer.floatChannelData();
    uint32_t frames = buffer.frameLength();
    if (channels == nullptr || frames == 0) return -std::numeric_limits<float>::infinity();
    const float* samples = channels[0];
    uint32_t stride = buffer.stride();
    double sumOfSquares = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        double sample = samples[static_cast<size_t>(i) * stride];
        sumOfSquares += sample * sample;
    }
    double rms = std::sqrt(sumOfSquares / frames);
    // Negated so that a NaN from a bad sample also ends as minus infinity, not as a NaN level.
    if (!(rms > 0)) return -std::numeric_limits<float>::infinity();
    // An RMS of 0.01 gives -40 dB, exactly the default threshold, and so not yet speech.
    return static_cast<float>(20.0 * std::log10(rms));
}

bool VoiceActivityDetector::updateSilenceTracking(bool isSpeech) {
    TimePoint now = clock_();
    if (isSpeech) {
        lastSpeechTime = now;
        return false;
    }
    // Silence before the first word never ends a dictation.
    if (!lastSpeechTime) return false;
    return std::chrono::duration<double>(now - *lastSpeechTime).count() >= silenceTimeout;
}

}  // namespace quillora
