// Construction and model operations of the embedding extractor; the extraction loop is in
// OfflineEmbeddingExtraction.cpp.
#include "Sonvale/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "Platform/ML/ArrayBatchProvider.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineModelOutput.hpp"
#include "Sonvale/Shared/Arrays/MultiArrayANE.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"

namespace sonvale {

namespace {

// Returns a pointer into the map, or null when the name is absent; it stays valid only as long as
// the description that holds the map. The transparent comparator lets the lookup take a
// string_view without building a string.
const ml::FeatureDescription* findFeature(const std::map<std::string, ml::FeatureDescription, std::less<>>& features,
                                          std::string_view name) {
    auto it = features.find(name);
    return it == features.end() ? nullptr : &it->second;
}

// Reads the fallback beyond its end without failing: an index past the last entry repeats that
// entry, and an empty fallback gives 1. With {1, 1, 160000}, index 1 gives 1 and index 4 gives
// 160000.
std::int64_t fallbackEntry(const ml::Shape& fallback, std::size_t index) {
    if (fallback.size() > index) return fallback[index];
    if (!fallback.empty()) return fallback.back();
    return 1;
}

ml::Shape raisedToOne(const ml::Shape& shape) {
    ml::Shape result = shape;
    for (auto& entry : result) entry = std::max<std::int64_t>(entry, 1);
    return result;
}

// "1×1×160000".
std::string shapeWithTimes(const ml::Shape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "×" : "") + std::to_string(shape[i]);
    return text;
}

// A fallback shape of `rank` entries, all 1 but the last.
ml::Shape fallbackShape(std::int64_t rank, std::int64_t last) {
    // The rank must be at least 1, since back() on an empty shape is undefined. The constructor
    // raises the hint to 3 for audio and 2 for weights before calling, even when dimensionHint
    // returns 0.
    ml::Shape shape(static_cast<std::size_t>(rank), 1);
    shape.back() = last;
    return shape;
}

}  // namespace

OfflineEmbeddingExtractor::OfflineEmbeddingExtractor(ml::Model fbankModel, ml::Model embeddingModel,
                                                     PLDATransform pldaTransform, OfflineDiarizerConfig config)
    : fbankModel(std::move(fbankModel)),
      embeddingModel(std::move(embeddingModel)),
      pldaTransform(std::move(pldaTransform)),
      config(std::move(config)),
      logger("OfflineEmbedding"),
      memoryOptimizer(std::make_shared<ANEMemoryOptimizer>()) {
    const auto fail = [this](const std::string& message) {
        logger.error(message);
        return OfflineDiarizationError::modelNotLoaded(message);
    };
    // The parameters share their names with the members and have been moved from by now, so the
    // body must reach the models and the configuration through this->.
    const auto& fbankDescription = this->fbankModel.modelDescription();
    const auto& embeddingDescription = this->embeddingModel.modelDescription();

    const auto* audio = findFeature(fbankDescription.inputDescriptionsByName, fbankInputName);
    // The constraint is needed as well as the feature, because the sample count and the input
    // shape are read from it; for the FBANK output below only the type matters.
    if (!audio || !audio->multiArrayConstraint) {
        throw fail("FBANK model is missing `audio` multiarray input; required for offline pipeline");
    }
    const auto& audioConstraint = *audio->multiArrayConstraint;

    const double product = this->config.segmentation.windowDurationSeconds *
                           static_cast<double>(this->config.segmentation.sampleRate);
    // The test must come before the cast: converting a double that is NaN or outside the 64-bit
    // range to an integer is undefined behaviour.
    if (!numeric::truncatesToInt64(product)) {
        const std::string message = "Offline embedding window of " +
                                    shortestString(this->config.segmentation.windowDurationSeconds) + " s at " +
                                    std::to_string(this->config.segmentation.sampleRate) +
                                    " Hz does not fit a sample count";
        logger.error(message);
        throw OfflineDiarizationError::invalidConfiguration(message);
    }
    windowSamples_ = static_cast<std::int64_t>(product);

    const std::int64_t resolved = resolveElementCount(&audioConstraint, windowSamples_);
    // The model's size may shorten the window but not lengthen it, and the result is at least 1.
    // For a window of 160000 samples, a declared last entry of 80000 gives 80000, while 240000
    // gives 160000.
    audioSampleCount_ = std::max<std::int64_t>(1, std::min(resolved, windowSamples_));
    // Sizes the model fixes win over the fallback, which only fills gaps. With no shape
    // information the hint is 0, the rank becomes 3 and the shape {1, 1, audioSampleCount_}.
    fbankInputShape_ = sanitizedShape(
        audioConstraint, fallbackShape(std::max<std::int64_t>(dimensionHint(audioConstraint), 3), audioSampleCount_));

    const auto* fbankOutput = findFeature(fbankDescription.outputDescriptionsByName, fbankOutputName);
    if (!fbankOutput || fbankOutput->type != ml::FeatureType::multiArray) {
        throw fail("FBANK model missing `fbank_features` multiarray output");
    }
    const auto* features = findFeature(embeddingDescription.inputDescriptionsByName, fbankFeatureName);
    if (!features || features->type != ml::FeatureType::multiArray) {
        throw fail("Embedding model missing `fbank_features` multiarray input");
    }
    const auto* weights = findFeature(embeddingDescription.inputDescriptionsByName, weightInputName);
    if (!weights || !weights->multiArrayConstraint) throw fail("Embedding model missing `weights` multiarray input");
    const auto& weightsConstraint = *weights->multiArrayConstraint;
    // Unlike the audio count, this one has no upper cap: a declared {3, 589} gives 589, and
    // defaultWeightFrames steps in when neither of the last two entries is at least 1.
    weightFrameCount_ = std::max<std::int64_t>(1, resolveElementCount(&weightsConstraint, defaultWeightFrames));
    weightInputShape_ = sanitizedShape(
        weightsConstraint,
        fallbackShape(std::max<std::int64_t>(dimensionHint(weightsConstraint), 2), weightFrameCount_));

    // Holds the configured batch size between 1 and maxModelBatch: 0 becomes 1, 64 becomes 32.
    modelBatchLimit_ = std::max<std::int64_t>(1, std::min(this->config.embedding.batchSize, maxModelBatch));

    // Only presence is tested here; whether the output really holds an array is checked on each
    // run in runEmbeddingModel.
    if (!findFeature(embeddingDescription.outputDescriptionsByName, embeddingOutputName)) {
        throw fail("Embedding model missing `embedding` multiarray output");
    }
    logger.debug("Offline embedding configured with FBANK input " + fbankInputName + "[" +
                 shapeWithTimes(fbankInputShape_) + "] → " + fbankOutputName + "; embedding consumes " +
                 fbankFeatureName + " + " + weightInputName + "[" + shapeWithTimes(weightInputShape_) +
                 "] (frames=" + std::to_string(weightFrameCount_) + "), maxBatch=" + std::to_string(modelBatchLimit_) +
                 ", output=" + embeddingOutputName);
}

std::int64_t OfflineEmbeddingExtractor::resolveElementCount(const ml::MultiArrayConstraint* constraint,
                                                            std::int64_t fallback) {
    if (!constraint || constraint->shape.empty()) return fallback;
    const auto& shape = constraint->shape;
    // Sizes below 1 count as not fixed by the model. {1, 589, 0} falls through to the second last
    // entry, 589, and {0, 0} ends at the fallback.
    if (shape.back() >= 1) return shape.back();
    if (shape.size() >= 2 && shape[shape.size() - 2] >= 1) return shape[shape.size() - 2];
    return fallback;
}

std::int64_t OfflineEmbeddingExtractor::dimensionHint(const ml::MultiArrayConstraint& constraint) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    // Looks at the sources in the same order as sanitizedShape, so that the fallback built from
    // this hint has the rank of the shape it fills in, unless the constructor raises it.
    if (!enumerated.empty() && !enumerated.front().empty()) return static_cast<std::int64_t>(enumerated.front().size());
    if (!constraint.shape.empty()) return static_cast<std::int64_t>(constraint.shape.size());
    return static_cast<std::int64_t>(constraint.shapeConstraint.sizeRangeForDimension.size());
}

ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const ml::Shape& shape, const ml::Shape& fallback) {
    if (shape.empty()) return raisedToOne(fallback);
    ml::Shape result(shape.size());
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Works position by position and keeps the rank of the given shape: {1, 0, 80} with
        // fallback {1, 1, 160000} becomes {1, 1, 80}. The max covers a fallback entry that is
        // itself below 1.
        result[i] = shape[i] >= 1 ? shape[i] : std::max<std::int64_t>(1, fallbackEntry(fallback, i));
    }
    return result;
}

ml::Shape OfflineEmbeddingExtractor::sanitizedShape(const ml::MultiArrayConstraint& constraint,
                                                    const ml::Shape& fallback) {
    const auto& enumerated = constraint.shapeConstraint.enumeratedShapes;
    if (!enumerated.empty() && !enumerated.front().empty()) return sanitizedShape(enumerated.front(), fallback);
    if (!constraint.shape.empty()) return sanitizedShape(constraint.shape, fallback);
    const auto& ranges = constraint.shapeConstraint.sizeRangeForDimension;
    if (!ranges.empty()) {
        ml::Shape result(ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            // The lower bound is the smallest size the model accepts in that dimension; a bound
            // below 1 takes the fallback entry instead.
            result[i] = ranges[i].lowerBound >= 1 ? ranges[i].lowerBound
                                                  : std::max<std::int64_t>(1, fallbackEntry(fallback, i));
        }
        return result;
    }
    return raisedToOne(fallback);
}

std::vector<ml::MultiArray> OfflineEmbeddingExtractor::runFbankBatch(
    const std::vector<ml::MultiArray>& audioArrays) const {
    if (audioArrays.empty()) return {};
    ml::ArrayBatchProvider batch;
    for (const auto& array : audioArrays) {
        batch.append(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
            ZeroCopyDiarizerFeatureProvider::Features{{fbankInputName, array}}));
    }
    for (const auto& array : audioArrays) prefetchToNeuralEngine(array);
    auto results = fbankModel.predictions(batch);
    // Results are matched to inputs by position alone, so a differing count would leave no way to
    // tell which features belong to which array.
    if (results.count() != audioArrays.size()) {
        throw OfflineDiarizationError::processingFailed("FBANK batch produced " + std::to_string(results.count()) +
                                                        " outputs for " + std::to_string(audioArrays.size()) +
                                                        " inputs");
    }
    std::vector<ml::MultiArray> features;
    features.reserve(results.count());
    for (std::size_t i = 0; i < results.count(); ++i) {
        auto value = results.features(i).featureValue(fbankOutputName);
        auto array = value ? value->multiArrayValue() : std::nullopt;
        // Rejects a missing feature, a feature that is no array and an array handle that tests
        // false. One bad entry fails the whole batch.
        if (!array || !*array) {
            throw OfflineDiarizationError::processingFailed("FBANK model missing " + fbankOutputName +
                                                            " output at batch index " + std::to_string(i));
        }
        features.push_back(*array);
    }
    return features;
}

ml::MultiArray OfflineEmbeddingExtractor::runFbankModel(const ml::MultiArray& audioArray) const {
    auto features = runFbankBatch({audioArray});
    if (features.empty()) throw OfflineDiarizationError::processingFailed("FBANK model produced no output");
    return features.front();
}

ml::MultiArray OfflineEmbeddingExtractor::prepareWeightsInput(const std::vector<float>& weights) const {
    auto array = memoryOptimizer->createAlignedArray(weightInputShape_, ml::MultiArrayDataType::float32);
    // The copy is bounded by source, frame count and destination at once: with room for 589
    // frames, 600 weights copy 589, and 300 weights copy 300 without reading past the vector.
    const std::int64_t count = std::min({static_cast<std::int64_t>(weights.size()), weightFrameCount_, array.count()});
    writeFloats(array, 0, weights.data(), count);
    return array;
}

std::vector<float> OfflineEmbeddingExtractor::runEmbeddingModel(const ml::MultiArray& fbankFeatures,
                                                                const ml::MultiArray& weightsArray) const {
    ZeroCopyDiarizerFeatureProvider inputs({{fbankFeatureName, fbankFeatures}, {weightInputName, weightsArray}});
    auto output = embeddingModel.prediction(inputs);
    auto embedding = output.multiArray(embeddingOutputName);
    if (!embedding || !*embedding) {
        throw OfflineDiarizationError::processingFailed("Embedding model missing " + embeddingOutputName + " output");
    }
    // The output's own element count is passed as the expected one, so no embedding length is
    // enforced here; PLDATransform is what insists on 256.
    return readFloatOutput(*embedding, embedding->count(), "Embedding model " + embeddingOutputName + " output");
}

void OfflineEmbeddingExtractor::performEmbeddingWarmup() const {
    auto silence = memoryOptimizer->createAlignedArray(fbankInputShape_, ml::MultiArrayDataType::float32);
    // Runs in the order a real window takes, since the embedding model needs the features from
    // FBANK. The result is dropped, and an error from either model leaves this method.
    auto features = runFbankModel(silence);
    auto weights = prepareWeightsInput(std::vector<float>(static_cast<std::size_t>(weightFrameCount_), 0.0f));
    (void)runEmbeddingModel(features, weights);
}

}  // namespace sonvale
