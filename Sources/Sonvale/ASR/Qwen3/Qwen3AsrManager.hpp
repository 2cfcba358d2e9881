#pragma once
// The second recogniser: one pass from 16 kHz mono audio to text. It computes the log-mel
// spectrogram, runs the audio encoder over windows of 100 mel frames, builds a chat prompt
// with one placeholder per encoder frame, puts the encoder frames in the placeholders'
// embedding rows, runs the stateful decoder once over the prompt and once per generated token
// with greedy choice, and decodes the ids. The decoder's cache of 512 positions bounds prompt
// plus generated tokens (30 s of audio leave about a hundred tokens).
//
// Operations run one at a time: a transcription holds the recogniser for its whole length.
// Loading models is the exception: the files are read without holding it, so transcriptions
// meanwhile use the previous set. Logs to the unified log under "Sonvale" / "Qwen3AsrManager".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/ML/ComputeUnits.hpp"
#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrModels.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3RoPE.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3Transcriber.hpp"
#include "Sonvale/ASR/Qwen3/WhisperMelSpectrogram.hpp"

namespace sonvale {

class Qwen3AsrManager final : public Qwen3Transcriber {
public:
    /// 128 rows (one per mel bin) of one value per frame, as WhisperMelSpectrogram gives them.
    using MelSpectrogram = std::vector<std::vector<float>>;
    /// The most tokens a call generates unless told otherwise: the whole cache.
    static constexpr std::int64_t defaultMaxNewTokens = Qwen3AsrConfig::maxCacheSeqLen;

    Qwen3AsrManager();
    ~Qwen3AsrManager() override;

    /// Loads a model set (Qwen3AsrModels::load) and replaces the current one; on failure the
    /// current one stays.
    void loadModels(const std::filesystem::path& from, ml::ComputeUnits computeUnits = ml::ComputeUnits::all,
                    EmbeddingWeights::Dimensions embeddingDimensions = {});
    bool isLoaded() const;

    /// The language is a code or an English name in any case ("fr", "French"); one that names
    /// no language is logged and transcribed with automatic detection. Throws Qwen3AsrError:
    /// generationFailed for fewer than 160 samples, no models, a token limit below 1, a
    /// prompt that would fill the cache (refused before the spectrogram is computed), a
    /// sample or mel value that is NaN or infinite, or an empty prompt; encoderFailed /
    /// decoderFailed for a model without its output, an encoder output holding fewer values
    /// than the frames read from it, or logits without a number; runtime
    /// errors pass through. A failure changes nothing here.
    std::string transcribe(std::span<const float> audioSamples, const std::optional<std::string>& language = std::nullopt,
                           std::int64_t maxNewTokens = defaultMaxNewTokens);
    /// The same with the language as a case (its English name is passed on).
    std::string transcribe(std::span<const float> audioSamples, std::optional<Qwen3AsrConfig::Language> language,
                           std::int64_t maxNewTokens) override;
    /// From a spectrogram; no rows is not an error (a prompt without audio frames).
    std::string transcribe(const MelSpectrogram& melSpectrogram, const std::optional<std::string>& language = std::nullopt,
                           std::int64_t maxNewTokens = defaultMaxNewTokens);

    /// The fewest samples (one mel frame) and the most samples whose prompt still leaves the
    /// decoder's cache a position to generate in, with this language: about 38 s without a
    /// language, 37.5 s with most, a little less with the two languages of nine task tokens.
    static AudioLimits audioLimitsOf(std::optional<Qwen3AsrConfig::Language> language);
    AudioLimits audioLimits(std::optional<Qwen3AsrConfig::Language> language) const override;

    /// Per language (indexed by its case), the ids that force it: 3246, 56541, 279, 7461, 311,
    /// the language's own ids, 1467, 13.
    static const std::array<std::vector<std::int32_t>, Qwen3AsrConfig::Language::caseCount>& taskTokens();
    /// The three-turn chat prompt: system turn (with the task tokens of a forced language),
    /// user turn holding audio start, numAudioFrames placeholders and audio end, and the open
    /// assistant turn. 15 + F ids without a language.
    static std::vector<std::int32_t> buildPromptTokens(std::int64_t numAudioFrames,
                                                       std::optional<Qwen3AsrConfig::Language> language);

private:
    /// Refuses what can be refused before any work, from the spectrogram's frame count: no
    /// models, a limit below 1, a prompt that would fill the cache. Returns the language
    /// (an unknown one is logged and gives none).
    std::optional<Qwen3AsrConfig::Language> checkRequest(std::size_t melFrames, const std::optional<std::string>& language,
                                                         std::int64_t maxNewTokens) const;
    /// Encoder, prompt, generation and decoding of a checked request; the lock is held.
    std::string run(const MelSpectrogram& melSpectrogram, std::optional<Qwen3AsrConfig::Language> forced,
                    std::int64_t maxNewTokens);

    mutable std::mutex mutex_;  // one operation at a time: guards models_ and the mel extractor's buffers
    std::shared_ptr<const Qwen3AsrModels> models_;
    Qwen3RoPE rope_;
    WhisperMelSpectrogram melExtractor_;
};

}  // namespace sonvale
