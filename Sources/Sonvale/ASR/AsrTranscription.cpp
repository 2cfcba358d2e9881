// The road from 16 kHz samples to an ASRResult inside AsrManager: the batch checks, padding
// to the models' fixed input, the one inference pass every caller shares (preprocessor,
// encoder, token-and-duration search), result assembly, and the hand-over of long audio to
// chunked transcription.

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "Platform/Text/CharacterSet.hpp"
#include "Sonvale/ASR/ASRConstants.hpp"
#include "Sonvale/ASR/ASRError.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/ChunkProcessor.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderV3.hpp"
#include "Sonvale/Shared/Arrays/MLArrayCache.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace sonvale {

namespace {

constexpr int samplesPerFrame = ASRConstants::samplesPerEncoderFrame;
constexpr int modelSamples = ASRConstants::maxModelSamples;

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

// The audio array lent by the shared cache goes back to it however the pass ends.
class ReturnToCache {
public:
    explicit ReturnToCache(ml::MultiArray array) : array_(std::move(array)) {}
    ~ReturnToCache() { sharedMLArrayCache().returnArray(array_); }
    ReturnToCache(const ReturnToCache&) = delete;
    ReturnToCache& operator=(const ReturnToCache&) = delete;

private:
    ml::MultiArray array_;
};

std::string sortedNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

int encoderFramesFor(std::int64_t samples) {
    return static_cast<int>((samples + samplesPerFrame - 1) / samplesPerFrame);
}

}  // namespace

// What chunked transcription needs of the manager, forwarded to it.
void AsrManager::validateBatchSamples(std::span<const float> samples) const {
    if (!isAvailable()) throw ASRError::notInitialized();
    if (samples.size() < static_cast<std::size_t>(minimumSamples)) throw ASRError::invalidAudioData();
    // A NaN or infinite sample would reach every mel frame it touches and yield nonsense
    // text without any error; it is refused as invalid audio instead.
    if (!std::all_of(samples.begin(), samples.end(), [](float sample) { return std::isfinite(sample); })) {
        throw ASRError::invalidAudioData();
    }
}

bool AsrManager::allSamplesFinite(const StreamingAudioSampleSource& source) {
    constexpr int64_t blockSize = 65536;
    std::vector<float> block(blockSize);
    for (int64_t offset = 0; offset < source.sampleCount(); offset += blockSize) {
        const int64_t count = std::min(blockSize, source.sampleCount() - offset);
        source.copySamples(block.data(), offset, count);
        if (!std::all_of(block.begin(), block.begin() + count, [](float sample) { return std::isfinite(sample); })) {
            return false;
        }
    }
    return true;
}

ASRResult AsrManager::transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                          const std::stop_token& stopToken) {
    validateBatchSamples(samples);
    const std::size_t sampleCount = samples.size();
    const auto startTime = std::chrono::steady_clock::now();

    ASRResult result;
    if (sampleCount > static_cast<std::size_t>(modelSamples)) {
        // Each chunk decodes with a state of its own; the given state takes no part.
        const SpanSampleSource source(samples);
        result = transcribeChunked(source, static_cast<std::int64_t>(sampleCount), startTime, stopToken);
    } else {
        // Padding to whole encoder frames counts as audio for the preprocessor, so the
        // decoder stops at the last real frame; the padding up to the model's fixed input
        // does not. Where rounding up would pass the fixed input, the length stays as it is.
        const std::size_t roundedUp = static_cast<std::size_t>(encoderFramesFor(static_cast<std::int64_t>(sampleCount))) *
                                      samplesPerFrame;
        const std::size_t audioLength =
            sampleCount < roundedUp && roundedUp <= static_cast<std::size_t>(modelSamples) ? roundedUp : sampleCount;
        std::vector<float> padded(std::max<std::size_t>(audioLength, modelSamples), 0.0f);
        std::copy(samples.begin(), samples.end(), padded.begin());

        const InferenceResult inference = executeMLInferenceWithTimings(
            padded, static_cast<int>(audioLength), std::nullopt, decoderState, 0, false, 0, stopToken);
        const double processingTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
        result = assembleResult(inference.hypothesis, sampleCount, processingTime);
    }
    return applyVocabularyRescoring(result, samples);
}

ASRResult AsrManager::assembleResult(const TdtHypothesis& hypothesis, std::size_t sampleCount,
                                     double processingTime) const {
    ASRResult result;
    result.text = convertTokensWithExistingTimings(hypothesis.ySequence, {}).first;
    result.tokenTimings = createTokenTimings(hypothesis.ySequence, hypothesis.timestamps, hypothesis.tokenConfidences,
                                             hypothesis.tokenDurations);

    const std::vector<float>& confidences = hypothesis.tokenConfidences;
    if (text::trimming(result.text, text::CharacterSet::whitespacesAndNewlines()).empty()) {
        result.confidence = 0.1f;
    } else if (confidences.empty() || confidences.size() != hypothesis.ySequence.size()) {
        logger_.warning("Expected token confidences but got none - this should not happen");
        result.confidence = 0.5f;
    } else {
        float sum = 0;
        for (float confidence : confidences) sum += confidence;
        const float mean = sum / static_cast<float>(confidences.size());
        result.confidence = std::isnan(mean) ? 0.1f : std::max(std::min(mean, 1.0f), 0.1f);
    }

    result.duration = static_cast<double>(sampleCount) / static_cast<double>(config_.sampleRate);
    result.processingTime = processingTime;
    return result;
}

ASRResult AsrManager::transcribeChunked(const StreamingAudioSampleSource& source, std::int64_t totalSamples,
                                        std::chrono::steady_clock::time_point startTime,
                                        const std::stop_token& stopToken) {
    const ChunkProcessor processor(source, totalSamples, ASRConstants::sampleRate, 2.0, samplesPerFrame);
    ProgressEmitter& emitter = progressEmitter_;
    return processor.process(
        *this, startTime, [&emitter](double progress) { emitter.report(progress); }, stopToken);
}

AsrManager::InferenceResult AsrManager::executeMLInferenceWithTimings(
    std::span<const float> samples, std::optional<int> originalLength, std::optional<int> actualAudioFrames,
    TdtDecoderState& decoderState, int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
    const std::stop_token& stopToken) {
    const ml::DictionaryFeatureProvider preprocessorInput = preparePreprocessorInput(samples, originalLength);
    const ReturnToCache returnAudio(*preprocessorInput.multiArray("audio_signal"));

    const ModelSet set = models();
    if (!set.preprocessor || !set.encoder) throw ASRError::notInitialized();

    checkCancellation(stopToken);
    const ml::DictionaryFeatureProvider preprocessorOutput =
        set.preprocessor->prediction(preprocessorInput, predictionOptions_);
    const ml::DictionaryFeatureProvider encoderInput =
        prepareEncoderInput(*set.encoder, preprocessorOutput, preprocessorInput);
    checkCancellation(stopToken);
    const ml::DictionaryFeatureProvider encoderOutput = set.encoder->prediction(encoderInput, predictionOptions_);

    const std::optional<ml::MultiArray> encoderArray = encoderOutput.multiArray("encoder");
    if (!encoderArray || !*encoderArray) throw ASRError::processingFailed("Invalid encoder output");
    const std::optional<ml::MultiArray> lengthArray = encoderOutput.multiArray("encoder_length");
    if (!lengthArray || !*lengthArray || lengthArray->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const double lengthValue = lengthArray->value(0);
    if (!std::isfinite(lengthValue) || std::abs(lengthValue) > std::numeric_limits<int>::max()) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const int encoderSequenceLength = static_cast<int>(lengthValue);

    const int audioFrames =
        actualAudioFrames ? *actualAudioFrames
                          : encoderFramesFor(originalLength.value_or(static_cast<int>(samples.size())));

    if (!set.version || !set.decoder || !set.joint) throw ASRError::notInitialized();
    TdtDecoderV3 decoder(decoderConfig(set.version));
    TdtHypothesis hypothesis =
        decoder.decodeWithTimings(*encoderArray, encoderSequenceLength, audioFrames, *set.decoder, *set.joint,
                                  decoderState, contextFrameAdjustment, isLastChunk, globalFrameOffset, stopToken);
    return InferenceResult{std::move(hypothesis), encoderSequenceLength};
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

ml::DictionaryFeatureProvider AsrManager::prepareEncoderInput(const ml::Model& encoder,
                                                              const ml::DictionaryFeatureProvider& preprocessorOutput,
                                                              const ml::FeatureProvider& originalInput) const {
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const bool preprocessorHasAll = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
        return preprocessorOutput.find(entry.first) != nullptr;
    });
    // The usual case: the mel features go on as they are, without a copy.
    if (preprocessorHasAll) return preprocessorOutput;

    std::vector<ml::DictionaryFeatureProvider::Entry> entries;
    for (const auto& [name, description] : inputs) {
        if (const ml::FeatureValue* value = preprocessorOutput.find(name)) {
            entries.emplace_back(name, *value);
        } else if (std::optional<ml::FeatureValue> fallback = originalInput.featureValue(name)) {
            entries.emplace_back(name, *fallback);
        } else {
            throw ASRError::processingFailed("Missing required encoder input: " + name + ". Available inputs: " +
                                             sortedNames(preprocessorOutput.featureNames()) +
                                             ", fallback inputs: " + sortedNames(originalInput.featureNames()));
        }
    }
    return ml::DictionaryFeatureProvider(std::move(entries));
}

}  // namespace sonvale
