#pragma once
// A streaming face for the one-pass recogniser: audio is pushed as it arrives into a buffer of
// the most recent audio, and whenever enough new audio has come in the whole buffer is
// transcribed again; each result replaces the previous transcript. finish() transcribes what
// is left and ends the stream. Logs to the unified log under "Sonvale" / "Qwen3StreamingManager".
//
// Operations run one at a time, but the recogniser is called without holding the object, so
// audio may be pushed while a transcription runs. Two transcriptions may then be in flight;
// a result is applied only when it is newer than the one applied last, so an older buffer's
// transcript never replaces a newer one. Audio pushed while finish() runs stays buffered for
// the next stream.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3Transcriber.hpp"

namespace sonvale {

struct Qwen3StreamingConfig {
    double minAudioSeconds = 1.0;   // no transcription while the buffer is shorter
    double chunkSeconds = 2.0;      // new audio needed since the last transcription
    double maxAudioSeconds = 30.0;  // the buffer is cut to its most recent part of this length before a transcription
    std::optional<Qwen3AsrConfig::Language> language{};  // forced on every transcription; none detects

    static Qwen3StreamingConfig defaultConfig() { return {}; }
};

struct Qwen3StreamingResult {
    std::string transcript;
    double audioDuration = 0;  // seconds of audio in the buffer at the time of the result
    bool isFinal = false;      // only the result of finish()
};

class Qwen3StreamingManager {
public:
    /// The token limit of every transcription.
    static constexpr std::int64_t maxNewTokens = 512;

    /// Throws std::invalid_argument for a configuration whose durations are negative, not
    /// finite or too long to count in samples, whose maxAudioSeconds keeps audio the
    /// recogniser cannot take with the configured language (shorter than one mel frame, or
    /// longer than the decoder's cache holds: the message names the bounds), or whose
    /// minAudioSeconds lets a transcription of less than one mel frame start.
    explicit Qwen3StreamingManager(std::shared_ptr<Qwen3Transcriber> asrManager,
                                   Qwen3StreamingConfig config = Qwen3StreamingConfig::defaultConfig());

    /// Replaces the configuration (checked as by the constructor); buffer and transcript stay.
    void configure(const Qwen3StreamingConfig& config);
    /// Appends samples; returns a result when a transcription was due. Samples holding a NaN
    /// or an infinity are refused whole, before they are buffered (Qwen3AsrError
    /// generationFailed). The recogniser's errors pass through; the audio stays buffered and
    /// counts as new.
    std::optional<Qwen3StreamingResult> addAudio(std::span<const float> samples);
    /// Transcribes the buffer when new audio is there (and enough of it), returns the final
    /// result and empties the stream. The buffer is not cut to maxAudioSeconds here, only to
    /// the most recent audio the recogniser takes when it holds more. The recogniser's errors
    /// pass through and nothing is reset.
    Qwen3StreamingResult finish();
    /// Empties the buffer and the transcript.
    void reset();
    std::string currentTranscript() const;
    /// Buffer length in seconds.
    double currentAudioDuration() const;

private:
    /// Refuses a configuration (see the constructor); returns the recogniser's limits for its
    /// language.
    Qwen3Transcriber::AudioLimits check(const Qwen3StreamingConfig& config) const;
    /// Marks a transcription of the current buffer as started; returns its number.
    std::uint64_t beginTranscription();
    /// Stores a transcript, and the audio it covered as heard, when no later-started
    /// transcription's result was stored yet and its stream has not ended since.
    void applyResult(std::uint64_t sequence, std::string text, std::uint64_t coveredUpTo);
    /// Samples appended since the audio of the newest stored result (or the stream's start).
    std::size_t unheardSamples() const;

    const std::shared_ptr<Qwen3Transcriber> asrManager_;
    mutable std::mutex mutex_;  // guards everything below; never held while the recogniser runs
    Qwen3StreamingConfig config_;
    Qwen3Transcriber::AudioLimits limits_;  // the recogniser's, for config_'s language
    std::vector<float> audioBuffer_;
    std::string lastTranscript_;
    // Samples are numbered from the object's construction: the buffer holds the numbers
    // streamEnd_ - size ... streamEnd_ - 1, trims and resets notwithstanding.
    std::uint64_t streamEnd_ = 0;   // samples ever appended
    std::uint64_t heardUpTo_ = 0;   // samples before this number count as transcribed
    std::uint64_t startedTranscriptions_ = 0;
    std::uint64_t appliedTranscription_ = 0;
};

}  // namespace sonvale
