#pragma once
// The capture's own small silence watch: the level of each buffer in dB, and the rule that
// ends a dictation once speech has been heard and then 1.5 s have passed without it.

#include <chrono>
#include <functional>
#include <optional>

#include "Platform/Audio/PCMBuffer.hpp"

namespace quillora {

class VoiceActivityDetector {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Clock = std::function<TimePoint()>;

    /// `clock` gives "now" (the steady clock when empty; tests move a clock by hand).
    explicit VoiceActivityDetector(Clock clock = {});

    float silenceThresholdDb = -40.0f;  // a buffer above this level is speech
    double silenceTimeout = 1.5;        // seconds without speech that end the dictation
    std::optional<TimePoint> lastSpeechTime;  // absent until speech has been heard

    /// 20 log10 of the RMS of the first channel's valid samples; minus infinity for digital
    /// silence, a buffer without float samples or without frames.
    static float audioLevel(const avf::PCMBuffer& buffer);

    /// Feeds one buffer's verdict. True when the silence timeout is reached: speech was heard
    /// and at least `silenceTimeout` seconds have passed since; every later quiet buffer
    /// answers true as well until speech is heard again.
    bool updateSilenceTracking(bool isSpeech);

private:
    Clock clock_;
};

}  // namespace quillora
