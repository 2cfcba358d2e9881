/*
 * Turns one chunk's token ids and a voice vector into raw float samples. synthesizeChunk rents
 * four arrays from the process-wide pool, fills them and runs the model. It then narrows the
 * output length in two steps, first with audioLengthSamples and then with guardedSampleCount, and
 * copies the samples out. The model comes from the cache bound on the calling thread, so a binding
 * must be active there.
 */
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroChunkInference.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/Signal/AudioPostProcessor.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroSynthesizerLog.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace sonvale::KokoroSynthesizer {

namespace {

using DataType = ml::MultiArrayDataType;

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) text += (i ? separator : "") + words[i];
    return text;
}

// A whole number from a double, or nullopt when it is not finite or outside the int64 range.
std::optional<std::int64_t> wholeNumber(double value) {
    // Casting a double outside the target range is undefined behaviour, so the check has to come
    // before the cast. A fraction is dropped: 1200.7 gives 1200.
    if (!numeric::truncatesToInt64(value)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// The rented inputs of one prediction, returned to the pool once the model has run. Arrays of
// a call that fails before the prediction are dropped instead.
struct RentedInputs {
    ml::MultiArray reference, ids, mask, phases;

    // Moves the handles out, so it can run only once per set. The phases go back cleared; the ids
    // and the mask do not, because synthesizeChunk clears them after renting. The reference array
    // is overwritten in full on its next use.
    void giveBack(MultiArrayPool& pool) {
        pool.recycle(std::move(phases), true);
        pool.recycle(std::move(mask), false);
        pool.recycle(std::move(ids), false);
        pool.recycle(std::move(reference), false);
    }
};

}  // namespace

MultiArrayPool& multiArrayPool() {
    static MultiArrayPool pool;
    return pool;
}

std::optional<std::int64_t> audioLengthSamples(const ml::FeatureProvider& output) {
    auto value = output.featureValue("audio_length_samples");
    if (!value) return std::nullopt;
    std::optional<std::int64_t> length;
    // The first form that matches decides: an empty array leaves the length unset and the integer
    // and double forms are not tried.
    if (auto array = value->multiArrayValue()) {
        if (array->count() > 0) length = wholeNumber(array->value(0));
    } else if (auto integer = value->int64Value()) {
        length = *integer;
    } else if (auto real = value->doubleValue()) {
        length = wholeNumber(*real);
    }
    if (!length || *length <= 0) return std::nullopt;
    return length;
}

// Both bounds are exclusive. A count one above the minimum leaves 1 sample and a count equal to
// the minimum comes back unchanged, so the cut itself never yields zero.
std::int64_t guardedSampleCount(std::int64_t count, Variant variant) {
    if (variant == Variant::fiveSecond && count > TtsConstants::shortVariantGuardMinimumSamples &&
        count < TtsConstants::shortVariantGuardMaximumSamples) {
        return count - TtsConstants::shortVariantGuardMinimumSamples;
    }
    return count;
}

ChunkPrediction synthesizeChunk(const TextChunk& chunk, const std::vector<std::int32_t>& inputIds, Variant variant,
                                int targetTokens, const std::vector<float>& referenceVector, std::stop_token stop) {
    if (inputIds.empty()) {
        throw TTSError::processingFailed("No input IDs generated for chunk: " + joined(chunk.words, " "));
    }
    // Looked up before anything is rented, so an unbound cache throws without taking arrays from
    // the pool.
    auto model = requireModelCache().model(variant);
    auto& pool = multiArrayPool();
    const auto& log = logger();

    RentedInputs inputs;
    const auto dimension = static_cast<std::int64_t>(referenceVector.size());
    // The vector's length is part of the pool key, so the rented array always has exactly the room
    // this copy needs.
    inputs.reference = pool.rent({1, dimension}, DataType::float32, false);
    std::copy(referenceVector.begin(), referenceVector.end(), inputs.reference.data<float>());

    const auto n = inputIds.size();
    // A negative targetTokens becomes 0 here; cast directly to size_t it would wrap to a huge
    // length.
    const auto target = static_cast<std::size_t>(std::max(targetTokens, 0));
    if (n > target) {
        log.warning("input_ids length (" + std::to_string(n) + ") exceeds targetTokens=" + std::to_string(targetTokens) +
                    " for chunk '" + chunk.text + "' \u2014 truncating");
    } else if (n < target) {
        log.debug("input_ids length (" + std::to_string(n) + ") below targetTokens=" + std::to_string(targetTokens) +
                  " for chunk '" + chunk.text + "' \u2014 padding with zeros");
    }
    // With a target of 100, 130 ids keep the first 100 and lose the last 30, while 40 ids keep all
    // 40 and leave 60 padding positions.
    const auto kept = std::min(n, target);

    const ml::Shape tokenShape{1, static_cast<std::int64_t>(target)};
    inputs.ids = pool.rent(tokenShape, DataType::int32, false);
    inputs.mask = pool.rent(tokenShape, DataType::int32, false);
    inputs.phases = pool.rent({1, 9}, DataType::float32, true);
    // A reused array can still hold the ids and mask of an earlier chunk. Clearing both whole
    // arrays first leaves every position after `kept` at 0, and the mask then gets 1 only for the
    // kept ids.
    MultiArrayPool::zero(inputs.ids);
    MultiArrayPool::zero(inputs.mask);
    std::copy_n(inputIds.begin(), kept, inputs.ids.data<std::int32_t>());
    std::fill_n(inputs.mask.data<std::int32_t>(), kept, 1);

    ml::DictionaryFeatureProvider features{
        {"input_ids", ml::FeatureValue::makeMultiArray(inputs.ids)},
        {"attention_mask", ml::FeatureValue::makeMultiArray(inputs.mask)},
        {"ref_s", ml::FeatureValue::makeMultiArray(inputs.reference)},
        {"random_phases", ml::FeatureValue::makeMultiArray(inputs.phases)},
    };

    // The token is not looked at again after this point, so a stop requested while the model runs
    // does not interrupt this call.
    checkCancellation(stop);
    ml::DictionaryFeatureProvider output;
    auto started = std::chrono::steady_clock::now();
    try {
        output = model.prediction(features);
    } catch (...) {
        // The rethrow below passes on the model's own exception unchanged, and the arrays stay
        // available for later chunks.
        inputs.giveBack(pool);
        throw;
    }
    double predictionTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    auto audio = output.multiArray("audio");
    if (!audio || audio->count() == 0) {
        inputs.giveBack(pool);
        std::string names;
        for (const auto& name : output.featureNames()) names += (names.empty() ? "\"" : ", \"") + name + "\"";
        throw TTSError::processingFailed("Failed to extract 'audio' output. Features: [" + names + "]");
    }

    std::int64_t count = audio->count();
    // The reported length can only shorten the output, which keeps the copy below inside the
    // array. Of 120000 elements, a reported 96000 keeps 96000 and a reported 130000 keeps 120000.
    // The variant guard then works on this reduced count.
    if (auto length = audioLengthSamples(output)) count = std::min(count, *length);
    count = guardedSampleCount(count, variant);

    std::vector<float> samples(static_cast<std::size_t>(count));
    // A block copy is right only for float32 elements laid out without gaps; other types or
    // layouts are read and converted one element at a time.
    if (audio->dataType() == DataType::float32 && audio->isContiguous()) {
        std::memcpy(samples.data(), audio->dataPointer(), samples.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) samples[static_cast<std::size_t>(i)] = audio->floatValue(i);
    }

    // The peak below and the de-essing filter after it must never see NaN or an infinity.
    const std::size_t nonFinite = AudioPostProcessor::silenceNonFinite(samples);
    if (nonFinite > 0) {
        log.warning("Prediction produced " + std::to_string(nonFinite) + " non-finite sample(s) for chunk '" +
                    chunk.text + "'; replaced with silence");
    }

    // On an empty range minmax_element returns end iterators, which must not be dereferenced.
    if (!samples.empty()) {
        auto [low, high] = std::minmax_element(samples.begin(), samples.end());
        // A constant signal, such as complete silence, is only logged; the samples are still
        // returned.
        if (*low != *high) {
            log.info(formatString("Audio range: [%.4f, %.4f]", *low, *high));
        } else {
            log.warning("Prediction produced constant signal (min=max=" + shortestString(*low) + ").");
        }
    }
    inputs.giveBack(pool);
    return {std::move(samples), predictionTime};
}

}  // namespace sonvale::KokoroSynthesizer
