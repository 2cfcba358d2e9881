// The road from 16 kHz samples to an ASRResult inside AsrManager: the batch checks, padding
// to the models' fixed input, the one inference pass every caller shares (preprocessor,
// encoder, token-and-duration search), result assembly, and the hand-over of long audio to
// chunked transcription.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrManagerRecognizer.hpp"
#include "Sonvale/ASR/ChunkProcessor.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/ResultConfidence.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderV3.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"

namespace sonvale {

namespace {

// Samples held by the caller, read in place: chunked transcription of a buffer needs no
// second copy of it.
class SpanSampleSource final : public StreamingAudioSampleSource {
public:
    explicit SpanSampleSource(std::span<const float> samples) : samples_(samples) {}

    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }

    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        const detail::SampleCopyRange range = detail::sampleCopyRange(sampleCount(), offset, count);
        if (range.length == 0) return;
        std::copy_n(samples_.begin() + range.first, range.length, destination + range.skip);
    }

private:
    std::span<const float> samples_;
};

}  // namespace

void AsrManager::validateBatchSamples(const ModelSet& models, std::span<const float> samples) {
    if (!models.isAvailable()) throw ASRError::notInitialized();
    if (samples.size() < static_cast<std::size_t>(minimumSamples)) throw ASRError::invalidAudioData();
    // A NaN or infinite sample would reach every mel frame it touches and yield nonsense
    // text without any error; it is refused as invalid audio instead.
    if (!dsp::allFinite(samples)) throw ASRError::invalidAudioData();
}

bool AsrManager::allSamplesFinite(const StreamingAudioSampleSource& source) {
    constexpr int64_t blockSize = 65536;
    std::vector<float> block(blockSize);
    for (int64_t offset = 0; offset < source.sampleCount(); offset += blockSize) {
        const int64_t count = std::min(blockSize, source.sampleCount() - offset);
        source.copySamples(block.data(), offset, count);
        if (!dsp::allFinite(std::span<const float>(block).first(static_cast<std::size_t>(count)))) return false;
    }
    return true;
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          const std::stop_token& stopToken) {
    return transcribeWithModels(models(), samples, decoderState, stopToken);
}

ASRResult AsrManager::transcribeWithModels(const ModelSet& models, const std::vector<float>& samples,
                                           TdtDecoderState& decoderState, const std::stop_token& stopToken) {
    validateBatchSamples(models, samples);
    const std::size_t sampleCount = samples.size();
    const auto startTime = std::chrono::steady_clock::now();

    ASRResult result;
    if (sampleCount > static_cast<std::size_t>(ASRConstants::maxModelSamples)) {
        // Each chunk decodes with a state of its own; the given state takes no part.
        const SpanSampleSource source(samples);
        result = transcribeChunked(models, source, static_cast<std::int64_t>(sampleCount), startTime, stopToken);
    } else {
        const auto audioLength = static_cast<std::size_t>(
            ASRConstants::audioLengthPaddedToWholeFrames(static_cast<std::int64_t>(sampleCount)));
        std::vector<float> padded(std::max<std::size_t>(audioLength, ASRConstants::maxModelSamples), 0.0f);
        std::copy(samples.begin(), samples.end(), padded.begin());

        // Nothing follows a single pass: it is decoded as a last chunk, so a word found on the
        // final frames whose duration runs past the end is flushed into the text, not dropped
        // as if a next piece of audio would pick it up.
        const InferenceResult inference =
            runInference(models, padded, decoderState,
                         {.originalLength = static_cast<int>(audioLength), .isLastChunk = true}, stopToken);
        const double processingTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
        result = assembleResult(models, inference.hypothesis, sampleCount, processingTime);
    }
    return applyVocabularyRescoring(result, samples);
}

ASRResult AsrManager::assembleResult(const ModelSet& models, const TdtHypothesis& hypothesis,
                                     std::size_t sampleCount, double processingTime) const {
    ASRResult result;
    const Vocabulary* vocabulary = models.vocabulary.get();
    result.text = convertTokens(vocabulary, hypothesis.ySequence, {}).first;
    result.tokenTimings = makeTokenTimings(vocabulary, hypothesis.ySequence, hypothesis.timestamps,
                                           hypothesis.tokenConfidences, hypothesis.tokenDurations);

    result.confidence =
        resultConfidence(result.text, hypothesis.tokenConfidences, hypothesis.ySequence.size(), logger_);

    result.duration = static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribeChunked(const ModelSet& models, const StreamingAudioSampleSource& source,
                                        std::int64_t totalSamples, std::chrono::steady_clock::time_point startTime,
                                        const std::stop_token& stopToken) {
    const ChunkProcessor processor(source, totalSamples);
    AsrManagerRecognizer recognizer(*this, models);
    ProgressEmitter& emitter = progressEmitter_;
    return processor.process(
        recognizer, startTime, [&emitter](double progress) { emitter.report(progress); }, stopToken);
}

InferenceResult AsrManager::executeMLInferenceWithTimings(std::span<const float> samples,
                                                          TdtDecoderState& decoderState, const DecodingWindow& window,
                                                          const std::stop_token& stopToken) {
    return runInference(models(), samples, decoderState, window, stopToken);
}

InferenceResult AsrManager::runInference(const ModelSet& set, std::span<const float> samples,
                                         TdtDecoderState& decoderState, const DecodingWindow& window,
                                         const std::stop_token& stopToken) const {
    TdtNetworks networks(set.preprocessor, set.encoder, set.decoder, set.joint);
    const TdtNetworks::EncoderOutput encoded =
        networks.runPreprocessorAndEncoder(samples, window.originalLength, stopToken);

    DecodingWindow decoding = window;
    if (!decoding.actualAudioFrames) {
        decoding.actualAudioFrames =
            ASRConstants::calculateEncoderFrames(window.originalLength.value_or(static_cast<int>(samples.size())));
    }

    if (!set.version || !set.decoder || !set.joint) throw ASRError::notInitialized();
    TdtDecoderV3 decoder(decoderConfig(set.version));
    TdtHypothesis hypothesis =
        decoder.decodeWithTimings(encoded.encoder, encoded.length, networks, decoderState, decoding, stopToken);
    return InferenceResult{std::move(hypothesis), encoded.length};
}

ASRConfig AsrManager::decoderConfig(std::optional<AsrModelVersion> version) const {
    constexpr int v2BlankId = 1024;
    if (version != AsrModelVersion::v2 || config_.tdtConfig.blankId == v2BlankId) return config_;
    ASRConfig adjusted;  // streamingEnabled and streamingThreshold at their defaults; the decoder reads neither
    adjusted.sampleRate = config_.sampleRate;
    adjusted.tdtConfig = config_.tdtConfig;
    adjusted.tdtConfig.blankId = v2BlankId;
    return adjusted;
}

}  // namespace sonvale
