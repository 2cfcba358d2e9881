#include "Sonvale/ASR/Qwen3/Qwen3StreamingManager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "Platform/Log/OsLog.hpp"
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

/// The first `count` characters (whole UTF-8 sequences) of a text.
std::string prefixOf(const std::string& text, std::size_t count) {
    std::size_t end = 0;
    for (std::size_t characters = 0; end < text.size() && characters < count; ++characters) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return text.substr(0, end);
}

}  // namespace

Qwen3StreamingManager::Qwen3StreamingManager(std::shared_ptr<Qwen3Transcriber> asrManager, Qwen3StreamingConfig config)
    : asrManager_(std::move(asrManager)), config_(config) {
    if (!asrManager_) throw std::invalid_argument("Qwen3StreamingManager needs a recogniser");
    check(config_);
}

void Qwen3StreamingManager::check(const Qwen3StreamingConfig& config) {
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
}

void Qwen3StreamingManager::configure(const Qwen3StreamingConfig& config) {
    check(config);
    std::lock_guard lock(mutex_);
    config_ = config;
}

std::uint64_t Qwen3StreamingManager::beginTranscription() { return ++startedTranscriptions_; }

void Qwen3StreamingManager::applyResult(std::uint64_t sequence, std::string text, std::size_t pendingAtStart) {
    if (sequence > appliedTranscription_) {
        appliedTranscription_ = sequence;
        lastTranscript_ = std::move(text);
    }
    // Audio that arrived while the recogniser ran has not been heard yet: it stays new.
    samplesSinceLastTranscribe_ -= std::min(samplesSinceLastTranscribe_, pendingAtStart);
}

std::optional<Qwen3StreamingResult> Qwen3StreamingManager::addAudio(std::span<const float> samples) {
    std::vector<float> snapshot;
    std::optional<Qwen3AsrConfig::Language> language;
    std::uint64_t sequence = 0;
    std::size_t pending = 0;
    {
        std::lock_guard lock(mutex_);
        audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
        samplesSinceLastTranscribe_ += samples.size();
        if (seconds(audioBuffer_.size()) < config_.minAudioSeconds ||
            seconds(samplesSinceLastTranscribe_) < config_.chunkSeconds) {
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
        pending = samplesSinceLastTranscribe_;
    }

    std::string text = asrManager_->transcribe(snapshot, language, maxNewTokens);

    std::lock_guard lock(mutex_);
    applyResult(sequence, std::move(text), pending);
    const double duration = seconds(audioBuffer_.size());
    streamingLogger().log(oslog::LogType::debug, formatString("Streaming update: %.1fs audio -> \"%s...\"", duration,
                                                     prefixOf(lastTranscript_, 50).c_str()));
    return Qwen3StreamingResult{lastTranscript_, duration, false};
}

Qwen3StreamingResult Qwen3StreamingManager::finish() {
    std::size_t heard = 0;
    {
        std::vector<float> snapshot;
        std::optional<Qwen3AsrConfig::Language> language;
        std::uint64_t sequence = 0;
        std::size_t pending = 0;
        {
            std::lock_guard lock(mutex_);
            heard = audioBuffer_.size();
            if (samplesSinceLastTranscribe_ > 0 && heard >= sampleCount(config_.minAudioSeconds)) {
                snapshot = audioBuffer_;
                language = config_.language;
                sequence = beginTranscription();
                pending = samplesSinceLastTranscribe_;
            }
        }
        if (sequence != 0) {
            std::string text = asrManager_->transcribe(snapshot, language, maxNewTokens);
            std::lock_guard lock(mutex_);
            applyResult(sequence, std::move(text), pending);
        }
    }

    std::lock_guard lock(mutex_);
    streamingLogger().log(oslog::LogType::info, formatString("Streaming finished: %.1fs audio", seconds(heard)));
    Qwen3StreamingResult result{lastTranscript_, seconds(heard), true};
    // The stream ends with the audio it covered; samples pushed meanwhile start the next one.
    audioBuffer_.erase(audioBuffer_.begin(),
                       audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(heard, audioBuffer_.size())));
    samplesSinceLastTranscribe_ = audioBuffer_.size();
    lastTranscript_.clear();
    appliedTranscription_ = startedTranscriptions_;  // results of the ended stream no longer apply
    return result;
}

void Qwen3StreamingManager::reset() {
    std::lock_guard lock(mutex_);
    audioBuffer_.clear();
    lastTranscript_.clear();
    samplesSinceLastTranscribe_ = 0;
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
