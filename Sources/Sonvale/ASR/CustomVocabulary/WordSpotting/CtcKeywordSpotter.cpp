#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "Platform/ML/PredictionOptions.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

namespace sonvale {

namespace {

// Every prediction gets options of its own with no output backings: the outputs are new
// arrays the spotter reads once.
ml::DictionaryFeatureProvider predict(const ml::Model& model, const ml::FeatureProvider& inputs) {
    const ml::PredictionOptions options{};
    return model.prediction(inputs, options);
}

ml::MultiArray int32Scalar(std::int64_t value) {
    ml::MultiArray array({1}, ml::MultiArrayDataType::int32);
    array.data<std::int32_t>()[0] = static_cast<std::int32_t>(value);
    return array;
}

}  // namespace

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels models, std::int64_t blankId)
    : models_(std::move(models)), blankId_(blankId) {}

SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(std::span<const float> audioSamples,
                                                               const CustomVocabularyContext& customVocabulary,
                                                               std::optional<float> minScore) const {
    if (audioSamples.empty()) return {};
    CtcLogProbResult pass = static_cast<std::int64_t>(audioSamples.size()) > maxModelSamples
                                ? computeLogProbsChunked(audioSamples)
                                : computeWithStagedModels(audioSamples);
    if (pass.logProbs.empty()) return {};

    SpotKeywordsResult result;
    result.frameDuration = pass.frameDuration;
    result.totalFrames = static_cast<std::int64_t>(pass.logProbs.size());
    for (const CustomVocabularyTerm& term : customVocabulary.terms) {
        if (static_cast<std::int64_t>(text::Graphemes::count(term.text())) < customVocabulary.minTermLength) continue;
        const auto& ids = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
        if (!ids || ids->empty()) continue;  // aliases are not spotted
        // A caller's floor is relaxed for long terms, whose mean per token is harder to keep
        // high; the default floor is already loose enough for every length.
        float threshold = ContextBiasingConstants::defaultMinSpotterScore;
        if (minScore) {
            const auto extraTokens = std::max<std::int64_t>(
                0, static_cast<std::int64_t>(ids->size()) - ContextBiasingConstants::baselineTokenCountForThreshold);
            threshold = *minScore - static_cast<float>(extraTokens) * ContextBiasingConstants::thresholdRelaxationPerToken;
        }
        for (const auto& match : CtcDPAlgorithm::ctcWordSpotMultiple(pass.logProbs, *ids, threshold, true)) {
            result.detections.push_back({term, match.score, result.totalFrames, match.startFrame, match.endFrame,
                                         static_cast<double>(match.startFrame) * result.frameDuration,
                                         static_cast<double>(match.endFrame) * result.frameDuration});
        }
    }
    result.logProbs = std::move(pass.logProbs);
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeWithStagedModels(
    std::span<const float> audioSamples) const {
    const ml::MultiArray audio = prepareAudioArray(audioSamples);
    const std::int64_t used = std::min<std::int64_t>(static_cast<std::int64_t>(audioSamples.size()), maxModelSamples);
    const auto mel = predict(models_.melSpectrogram, makeAudioFeatureProvider(audio, used));

    const std::optional<ml::MultiArray> features = mel.multiArray("melspectrogram_features");
    if (!features) throw ASRError::processingFailed("Missing melspectrogram_features from CTC MelSpectrogram model");
    const ml::Shape& featureShape = features->shape();
    std::optional<std::int64_t> melLength;
    if (const auto length = mel.multiArray("mel_length")) {
        // A model's number may be anything (NaN, beyond every integer): converted saturating,
        // an unusable one is refused below instead of being cast undefined.
        melLength = ml::saturatingCast<std::int64_t>(length->value(0));
    } else if (!featureShape.empty()) {
        melLength = featureShape.back();
    }
    // A rank-4 front end lays its frames out along dimension 2; its own count is not used.
    if (featureShape.size() == 4) melLength = featureShape[2];

    const auto encoded = predict(models_.encoder, makeEncoderInput(*features, melLength));
    bool isProbability = false;
    std::optional<ml::MultiArray> head = encoded.multiArray("ctc_head_raw_output");
    if (!head) {
        head = encoded.multiArray("ctc_head_output");
        isProbability = true;
    }
    if (!head) {
        throw ASRError::processingFailed(
            "Missing CTC head output from encoder model (expected ctc_head_raw_output or ctc_head_output)");
    }

    CtcLogProbResult result;
    result.logProbs = trimLogProbs(makeLogProbs(*head, isProbability), used);
    result.totalFrames = static_cast<std::int64_t>(result.logProbs.size());
    result.frameDuration = result.totalFrames == 0 ? 0.0
                                                   : static_cast<double>(used) / static_cast<double>(result.totalFrames) /
                                                         static_cast<double>(sampleRate);
    result.audioSamplesUsed = used;
    return result;
}

CtcKeywordSpotter::CtcLogProbResult CtcKeywordSpotter::computeLogProbsChunked(
    std::span<const float> audioSamples) const {
    const auto total = static_cast<std::int64_t>(audioSamples.size());
    constexpr std::int64_t stride = maxModelSamples - chunkOverlapSamples;
    std::vector<CtcLogProbResult> passes;
    for (std::int64_t start = 0;; start += stride) {
        const std::int64_t end = std::min(total, start + maxModelSamples);
        passes.push_back(computeWithStagedModels(
            audioSamples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))));
        if (end >= total) break;
    }

    CtcLogProbResult joined;
    const double frameDuration = passes.empty() ? 0.0 : passes.front().frameDuration;
    if (!(frameDuration > 0)) return joined;
    const auto overlapFrames = static_cast<std::size_t>(
        std::floor(static_cast<double>(chunkOverlapSamples) / static_cast<double>(sampleRate) / frameDuration));
    for (CtcLogProbResult& pass : passes) {
        std::vector<std::vector<float>>& rows = pass.logProbs;
        if (rows.empty()) continue;
        if (joined.logProbs.empty()) {
            joined.logProbs = std::move(rows);
            continue;
        }
        // The passes overlap by about two seconds: the rows both saw are averaged, as
        // log-probabilities, and the new pass continues after them.
        const std::size_t overlap = std::min(joined.logProbs.size(), overlapFrames);
        const std::size_t averaged = std::min(overlap, rows.size());
        const std::size_t first = joined.logProbs.size() - averaged;
        for (std::size_t j = 0; j < averaged; ++j) {
            std::vector<float>& old = joined.logProbs[first + j];
            const std::vector<float>& fresh = rows[j];
            const std::size_t width = std::min(old.size(), fresh.size());
            for (std::size_t v = 0; v < width; ++v) old[v] = (old[v] + fresh[v]) * 0.5F;
        }
        for (std::size_t row = overlap; row < rows.size(); ++row) joined.logProbs.push_back(std::move(rows[row]));
    }
    joined.frameDuration = frameDuration;
    joined.totalFrames = static_cast<std::int64_t>(joined.logProbs.size());
    joined.audioSamplesUsed = total;
    return joined;
}

ml::MultiArray CtcKeywordSpotter::prepareAudioArray(std::span<const float> audioSamples) const {
    std::size_t rank = 1;
    auto dataType = ml::MultiArrayDataType::float32;
    const auto& inputs = models_.melSpectrogram.modelDescription().inputDescriptionsByName;
    if (const auto input = inputs.find("audio"); input != inputs.end() && input->second.multiArrayConstraint) {
        rank = input->second.multiArrayConstraint->shape.size();
        if (input->second.multiArrayConstraint->dataType == ml::MultiArrayDataType::float16) {
            dataType = ml::MultiArrayDataType::float16;
        }
    }
    // A new array is zero-filled: the positions past the valid samples of a short pass read
    // as silence, never as whatever memory held before.
    ml::MultiArray array(rank == 2 ? ml::Shape{1, maxModelSamples} : ml::Shape{maxModelSamples}, dataType);
    const std::size_t count = std::min(audioSamples.size(), static_cast<std::size_t>(maxModelSamples));
    if (dataType == ml::MultiArrayDataType::float32) {
        std::copy_n(audioSamples.begin(), count, array.data<float>());
    } else {
        for (std::size_t index = 0; index < count; ++index) {
            array.setValue(static_cast<std::int64_t>(index), audioSamples[index]);
        }
    }
    return array;
}

ml::DictionaryFeatureProvider CtcKeywordSpotter::makeAudioFeatureProvider(const ml::MultiArray& array,
                                                                           std::int64_t length) const {
    return ml::DictionaryFeatureProvider{{"audio", array}, {"audio_length", int32Scalar(length)}};
}

ml::DictionaryFeatureProvider CtcKeywordSpotter::makeEncoderInput(const ml::MultiArray& melFeatures,
                                                                   std::optional<std::int64_t> melLength) const {
    if (!melLength && !melFeatures.shape().empty()) melLength = melFeatures.shape().back();
    // The encoder takes the length as an int32: a larger one would reach it wrapped around.
    if (!melLength || *melLength < 1 || *melLength > std::numeric_limits<std::int32_t>::max())
        throw ASRError::processingFailed("Invalid mel_length for CTC encoder input");
    ml::DictionaryFeatureProvider inputs{{"melspectrogram_features", melFeatures},
                                         {"mel_length", int32Scalar(*melLength)}};
    try {
        ml::MultiArray flag({1, 1, 1, 1}, ml::MultiArrayDataType::float16);
        flag.setValue(0, 1.0);
        inputs.set("input_1", flag);
    } catch (const std::exception&) {
        // The encoders that read this flag are given it; one that cannot be made is left out.
    }
    return inputs;
}

std::vector<std::vector<float>> CtcKeywordSpotter::makeLogProbs(const ml::MultiArray& output,
                                                                bool isProbability) const {
    const ml::Shape& shape = output.shape();
    std::int64_t frames = 0;
    std::int64_t entries = 0;
    bool entriesFirst = false;  // [1, V, 1, T]: a frame's entries are T apart
    if (shape.size() == 3) {
        frames = shape[1];
        entries = shape[2];
    } else if (shape.size() == 4) {
        entries = shape[1];
        frames = shape[3];
        entriesFirst = true;
    } else {
        throw ASRError::processingFailed("Unexpected CTC output rank: " + ml::MultiArray::shapeText(shape));
    }
    // A batch (or, in rank 4, a channel) dimension of 0 leaves no element to read at all.
    if (frames < 1 || entries < 1 || output.count() == 0) return {};
    const std::vector<float> values = output.toFloatVector();
    // Element [0, v, 0, t] of a rank-4 output lies shape[2] x T elements after [0, v - 1, 0, t].
    const std::int64_t entryStride = entriesFirst ? shape[2] * frames : 1;
    std::vector<std::vector<float>> rows(static_cast<std::size_t>(frames));
    std::vector<float> frame(static_cast<std::size_t>(entries));
    for (std::int64_t t = 0; t < frames; ++t) {
        for (std::int64_t v = 0; v < entries; ++v) {
            frame[static_cast<std::size_t>(v)] =
                values[static_cast<std::size_t>(entriesFirst ? v * entryStride + t : t * entries + v)];
        }
        std::vector<float>& row = rows[static_cast<std::size_t>(t)];
        if (isProbability) {
            // Already a distribution: its logarithm is the log-probability. A second
            // log-softmax would flatten it into near-uniform values.
            row.resize(frame.size());
            for (std::size_t v = 0; v < frame.size(); ++v) row[v] = std::log(std::max(frame[v], probabilityFloor));
        } else {
            row = logSoftmax(frame, temperature);
        }
        if (blankBias != 0.0F && blankId_ >= 0 && blankId_ < entries) row[static_cast<std::size_t>(blankId_)] -= blankBias;
    }
    return rows;
}

std::vector<float> CtcKeywordSpotter::logSoftmax(std::span<const float> values, float temperature) {
    if (values.empty()) return {};
    std::vector<float> scaled(values.begin(), values.end());
    if (temperature != 1.0F) {
        for (float& value : scaled) value /= temperature;
    }
    const float largest = *std::max_element(scaled.begin(), scaled.end());
    float total = 0.0F;
    for (float value : scaled) total += std::exp(value - largest);
    const float shift = largest + std::log(total);
    for (float& value : scaled) value -= shift;
    return scaled;
}

std::vector<std::vector<float>> CtcKeywordSpotter::trimLogProbs(std::vector<std::vector<float>> logProbs,
                                                                std::int64_t audioSampleCount) const {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    if (frames > 0 && audioSampleCount < maxModelSamples) {
        // A short pass fills only the first part of the model's fixed input: keep the rows
        // that cover real samples.
        const double samplesPerFrame = static_cast<double>(maxModelSamples) / static_cast<double>(frames);
        const auto valid = static_cast<std::int64_t>(std::ceil(static_cast<double>(audioSampleCount) / samplesPerFrame));
        logProbs.resize(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(frames, valid))));
    }
    return logProbs;
}

}  // namespace sonvale
