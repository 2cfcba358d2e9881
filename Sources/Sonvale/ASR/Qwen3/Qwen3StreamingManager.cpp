#include "Sonvale/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/DSP/Vector.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

constexpr double kSampleRate = static_cast<double>(Qwen3AsrConfig::sampleRate);
// Durations beyond this many seconds have no sample count a buffer could reach.
constexpr double kLongestDuration = 1e12;

const oslog::Logger& streamingLogger() {
    static const oslog::Logger shared("Sonvale", "Qwen3StreamingManager");
    return shared;
}

double seconds(std::size_t samples) { return static_cast<double>(samples) / kSampleRate; }

std::size_t sampleCount(double durationSeconds) { return static_cast<std::size_t>(durationSeconds * kSampleRate); }

/// The first `count` characters of a text, as a reader counts them: an accented letter or an
/// emoji with its modifier is one character, never cut in two.
std::string prefixOf(const std::string& text, std::size_t count) {
    const std::vector<std::string> characters = text::Graphemes::split(text);
    std::string prefix;
    for (std::size_t i = 0; i < characters.size() && i < count; ++i) prefix += characters[i];
    return prefix;
}

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3Transcriber> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(config) {
    if (!asrManager_) throw std::invalid_argument("Qwen3StreamingManager needs a recogniser");
    limits_ = check(config_);
}

Qwen3Transcriber::AudioLimits Qwen3StreamingManager::check(const Qwen3StreamingConfig& config) const {
    const std::pair<const char*, double> durations[] = {{"minAudioSeconds", config.minAudioSeconds},
                                                        {"chunkSeconds", config.chunkSeconds},
                                                        {"maxAudioSeconds", config.maxAudioSeconds}};
    for (const auto& [name, value] : durations) {
        if (!std::isfinite(value) || value < 0 || value > kLongestDuration) {
            throw std::invalid_argument(std::string("Qwen3StreamingConfig.") + name +
                                        " must be a finite number of seconds from 0 to 1e12, got " +
                                        shortestString(value));
        }
    }

    const Qwen3Transcriber::AudioLimits limits = asrManager_->audioLimits(config.language);
    const std::string language = config.language
                                     ? "the language " + std::string(config.language->englishName())
                                     : std::string("automatic language detection");
    // Every transcription of addAudio takes the last maxAudioSeconds of the buffer: a window
    // the recogniser cannot take makes each of them fail.
    const std::size_t window = sampleCount(config.maxAudioSeconds);
    if (window > limits.longest) {
        throw std::invalid_argument(
            "Qwen3StreamingConfig.maxAudioSeconds must be at most " + shortestString(seconds(limits.longest)) +
            " seconds with " + language + " (the prompt of longer audio leaves no room in the decoder's cache of " +
            std::to_string(Qwen3AsrConfig::maxCacheSeqLen) + " positions), got " +
            shortestString(config.maxAudioSeconds));
    }
    if (window < limits.shortest) {
        throw std::invalid_argument("Qwen3StreamingConfig.maxAudioSeconds must be at least " +
                                    shortestString(seconds(limits.shortest)) +
                                    " seconds (shorter audio holds nothing to transcribe), got " +
                                    shortestString(config.maxAudioSeconds));
    }
    // A buffer of minAudioSeconds may be transcribed, by finish() too: below the shortest audio
    // that fails, and a finish() that fails resets nothing, so the stream could never end.
    if (sampleCount(config.minAudioSeconds) < limits.shortest) {
        throw std::invalid_argument("Qwen3StreamingConfig.minAudioSeconds must be at least " +
                                    shortestString(seconds(limits.shortest)) +
                                    " seconds (shorter audio holds nothing to transcribe), got " +
                                    shortestString(config.minAudioSeconds));
    }
    return limits;
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
    const Qwen3Transcriber::AudioLimits limits = check(config);
    std::lock_guard lock(mutex_);
    config_ = config;
    limits_ = limits;
}

std::uint64_t Qwen3StreamingManager::beginTranscription() { return ++startedTranscriptions_; }

std::size_t Qwen3StreamingManager::unheardSamples() const { return static_cast<std::size_t>(streamEnd_ - heardUpTo_); }

void Qwen3StreamingManager::applyResult(std::uint64_t sequence, std::string text, std::uint64_t coveredUpTo) {
    // A result older than the one stored, or one of a stream that has ended since, changes
    // nothing: its audio may belong to the next stream. Audio that arrived while the
    // recogniser ran lies past coveredUpTo and stays new.
    if (sequence <= appliedTranscription_) return;
    appliedTranscription_ = sequence;
    lastTranscript_ = std::move(text);
    heardUpTo_ = std::max(heardUpTo_, coveredUpTo);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
    // Refused before it is buffered: a NaN or infinite sample would make every transcription
    // fail for as long as it stays in the buffer.
    if (!dsp::allFinite(samples)) {
        throw Qwen3AsrError::generationFailed("Audio holds a sample that is not a finite number");
    }
    std::vector<float> snapshot;
    std::optional<Qwen3AsrConfig::Language> language;
    std::uint64_t sequence = 0;
    std::uint64_t coveredUpTo = 0;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        streamEnd_ += samples.size();
        if (seconds(audioBuffer_.size()) < config_.minAudioSeconds || seconds(unheardSamples()) < config_.chunkSeconds) {
            return std::nullopt;
        }
        const std::size_t cap = sampleCount(config_.maxAudioSeconds);
        if (audioBuffer_.size() > cap) {
            const std::size_t dropped = audioBuffer_.size() - cap;
            audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(dropped));
            streamingLogger().log(oslog::LogType::debug, formatString("Trimmed %ld samples to stay under %fs limit",
                                                             static_cast<long>(dropped), config_.maxAudioSeconds));
        }
        snapshot = audioBuffer_;
        language = config_.language;
        sequence = beginTranscription();
        coveredUpTo = streamEnd_;
    }

    std::string text = asrManager_->transcribe(snapshot, language, maxNewTokens);

    std::lock_guard lock(mutex_);
    applyResult(sequence, std::move(text), coveredUpTo);
    const double duration = seconds(audioBuffer_.size());
    streamingLogger().log(oslog::LogType::debug, formatString("Streaming update: %.1fs audio -> \"%s...\"", duration,
                                                     prefixOf(lastTranscript_, 50).c_str()));
    return Qwen3StreamingResult{lastTranscript_, duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::size_t heard = 0;
    std::uint64_t endOfStream = 0;  // samples up to here belong to the stream that ends
    {
        std::vector<float> snapshot;
        std::optional<Qwen3AsrConfig::Language> language;
        std::uint64_t sequence = 0;
        {
            std::lock_guard lock(mutex_);
            heard = audioBuffer_.size();
            endOfStream = streamEnd_;
            if (unheardSamples() > 0 && heard >= sampleCount(config_.minAudioSeconds)) {
                // The buffer is transcribed whole, up to maxAudioSeconds plus the audio that came
                // since the last update; past what the recogniser takes, only its most recent part.
                const std::size_t dropped = heard > limits_.longest ? heard - limits_.longest : 0;
                snapshot.assign(audioBuffer_.begin() + static_cast<std::ptrdiff_t>(dropped), audioBuffer_.end());
                if (dropped > 0) {
                    streamingLogger().log(oslog::LogType::debug,
                                          formatString("Trimmed %ld samples to stay under the recogniser's %fs limit",
                                                       static_cast<long>(dropped), seconds(limits_.longest)));
                }
                language = config_.language;
                sequence = beginTranscription();
            }
        }
        if (sequence != 0) {
            std::string text = asrManager_->transcribe(snapshot, language, maxNewTokens);
            std::lock_guard lock(mutex_);
            applyResult(sequence, std::move(text), endOfStream);
        }
    }

    std::lock_guard lock(mutex_);
    streamingLogger().log(oslog::LogType::info, formatString("Streaming finished: %.1fs audio", seconds(heard)));
    Qwen3StreamingResult result{lastTranscript_, seconds(heard), true};
    // The stream ends with the audio it covered; samples pushed meanwhile start the next one,
    // unheard. A push meanwhile may have trimmed the buffer's oldest samples, so they are
    // counted from its end, never from its start.
    const std::size_t later = std::min(static_cast<std::size_t>(streamEnd_ - endOfStream), audioBuffer_.size());
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.end() - static_cast<std::ptrdiff_t>(later));
    heardUpTo_ = streamEnd_ - later;
    lastTranscript_.clear();
    appliedTranscription_ = startedTranscriptions_;  // results of the ended stream no longer apply
    return result;
}

void Qwen3StreamingManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    lastTranscript_.clear();
    heardUpTo_ = streamEnd_;
    appliedTranscription_ = startedTranscriptions_;
}

std::string Qwen3StreamingManager::currentTranscript() const {
    std::lock_guard lock(mutex_);
    return lastTranscript_;
}

double Qwen3StreamingManager::currentAudioDuration() const {
    std::lock_guard lock(mutex_);
    return seconds(audioBuffer_.size());
}

}  // namespace sonvale
