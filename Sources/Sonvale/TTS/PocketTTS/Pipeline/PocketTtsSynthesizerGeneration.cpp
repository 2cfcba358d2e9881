// Autoregressive latent generation: the key-value cache prefill, the transformer step, the flow
// decoding of one latent frame and the end-of-speech rule.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstants.hpp"
#include "Sonvale/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

namespace sonvale {
namespace {

using Constants = PocketTtsConstants;
constexpr ml::MultiArrayDataType float32 = ml::MultiArrayDataType::float32;

// Copies as many floats as values holds and never compares that with the shape, so the caller must
// pass exactly the shape's element count. More would write past the array, fewer would leave its
// tail unset. The array owns its copy, so the source may go away afterwards.
ml::MultiArray floatArray(ml::Shape shape, std::span<const float> values) {
    ml::MultiArray array(std::move(shape), float32);
    std::memcpy(array.dataPointer(), values.data(), values.size() * sizeof(float));
    return array;
}

// The twelve state inputs "cache<i>" and "position<i>", by handle.
void addStateInputs(ml::DictionaryFeatureProvider& inputs, const PocketTtsSynthesizer::KVCacheState& state) {
    // Built on the first call and kept, because this runs for every prompt row, every token and
    // every frame. Layer 0 gives "cache0" and "position0".
    static const auto names = [] {
        std::array<std::pair<std::string, std::string>, Constants::kvCacheLayers> result;
        for (std::size_t layer = 0; layer < result.size(); ++layer)
            result[layer] = {"cache" + std::to_string(layer), "position" + std::to_string(layer)};
        return result;
    }();
    for (std::size_t layer = 0; layer < names.size(); ++layer) {
        inputs.set(names[layer].first, state.caches[layer]);
        inputs.set(names[layer].second, state.positions[layer]);
    }
}

// Layer by layer, the outputs become the state (a missing later layer leaves the earlier ones
// replaced; the error ends the call, so that state is never used again).
void takeStateOutputs(const ml::DictionaryFeatureProvider& outputs, PocketTtsSynthesizer::KVCacheState& state,
                      const std::array<std::string_view, 6>& cacheKeys,
                      const std::array<std::string_view, 6>& positionKeys, const std::string& modelName) {
    // Both arrays of a layer are fetched before either is stored, so a layer never pairs a new
    // cache with an old position.
    for (std::size_t layer = 0; layer < cacheKeys.size(); ++layer) {
        auto cache = outputs.multiArray(cacheKeys[layer]);
        if (!cache)
            throw PocketTTSError::processingFailed("Missing " + modelName + " cache output: " +
                                                   std::string(cacheKeys[layer]));
        auto position = outputs.multiArray(positionKeys[layer]);
        if (!position)
            throw PocketTTSError::processingFailed("Missing " + modelName + " position output: " +
                                                   std::string(positionKeys[layer]));
        state.caches[layer] = std::move(*cache);
        state.positions[layer] = std::move(*position);
    }
}

}  // namespace

// The offset counts values, not rows: row 3 starts at 3 * dim. The vector must hold offset + dim
// values, as subspan does not check; prefillKVCache verifies the lengths before it calls this.
ml::MultiArray PocketTtsSynthesizer::createConditioningToken(const std::vector<float>& values, std::size_t offset,
                                                             int dim) {
    return floatArray({1, 1, dim}, std::span<const float>(values).subspan(offset, static_cast<std::size_t>(dim)));
}

ml::MultiArray PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& values) {
    if (values.size() < static_cast<std::size_t>(Constants::latentDim))
        throw PocketTTSError::processingFailed("Beginning-of-sequence embedding of " + std::to_string(values.size()) +
                                               " values where " + std::to_string(Constants::latentDim) +
                                               " are needed");
    // A longer vector is accepted, but only its first latentDim values are checked and used.
    const auto read = std::span<const float>(values).first(static_cast<std::size_t>(Constants::latentDim));
    // Every chunk's first step reads it: one value that is no finite number made every frame
    // NaN, decoded to silence that passed for speech.
    if (const auto nonFinite = std::count_if(read.begin(), read.end(), [](float value) { return !std::isfinite(value); });
        nonFinite > 0)
        throw PocketTTSError::processingFailed("Beginning-of-sequence embedding holds " + std::to_string(nonFinite) +
                                               (nonFinite == 1 ? " value that is not a finite number"
                                                               : " values that are not finite numbers"));
    return floatArray({Constants::latentDim}, read);
}

// Sequence input for the first step of a chunk, when there is no earlier latent to feed back.
// These NaNs are intended, unlike those in embeddings and prompts, which are refused.
ml::MultiArray PocketTtsSynthesizer::createNaNSequence() {
    ml::MultiArray array({1, 1, Constants::latentDim}, float32);
    const float nan = std::numeric_limits<float>::quiet_NaN();  // bit pattern 0x7FC00000
    std::fill_n(array.data<float>(), Constants::latentDim, nan);
    return array;
}

// Turns the latent of one step into the sequence input of the next. It must hold at least
// latentDim values, since first() does not check.
ml::MultiArray PocketTtsSynthesizer::createSequenceFromLatent(std::span<const float> latent) {
    return floatArray({1, 1, Constants::latentDim}, latent.first(static_cast<std::size_t>(Constants::latentDim)));
}

// Goes through readFloatArray, so an array with fewer than dim values throws, and a strided or
// non-float32 one is converted into a fresh float32 array.
ml::MultiArray PocketTtsSynthesizer::reshapeToFlat(const ml::MultiArray& array, int dim) {
    return floatArray({1, dim}, readFloatArray(array, dim));
}

// Zero-filled caches and positions, one pair per layer. Each prefill starts from a new state, so
// nothing of an earlier chunk's attention reaches the next one.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::emptyKVCacheState() {
    KVCacheState state;
    for (int layer = 0; layer < Constants::kvCacheLayers; ++layer) {
        // One position takes 2 * 16 * 64 = 2048 floats, or 8192 bytes, in each layer, so memory
        // grows with kvCacheMaxLen.
        state.caches.emplace_back(ml::Shape{2, 1, Constants::kvCacheMaxLen, 16, 64}, float32);
        state.positions.emplace_back(ml::Shape{1}, float32);
    }
    return state;
}

// Feeds one row to the model. Its whole effect is the replaced state, so the calls must follow the
// order of the rows.
void PocketTtsSynthesizer::runCondStep(const ml::MultiArray& conditioning, KVCacheState& state,
                                       const ml::Model& model) {
    ml::DictionaryFeatureProvider inputs;
    inputs.set("conditioning", conditioning);
    addStateInputs(inputs, state);
    const auto outputs = model.prediction(inputs);
    takeStateOutputs(outputs, state, CondStepKeys::cacheKeys, CondStepKeys::positionKeys, "cond_step");
}

// Builds the cache a chunk starts from: first the voice rows, then one row per token. All input is
// checked before the first model call, so damaged data fails before that work is spent. On return
// promptLength plus the token count positions are used, the same sum cappedFrameBudget subtracts
// from the cache length.
PocketTtsSynthesizer::KVCacheState PocketTtsSynthesizer::prefillKVCache(
    const PocketTtsVoiceData& voiceData, const std::vector<std::vector<float>>& textEmbeddings,
    const ml::Model& model) {
    constexpr int dim = Constants::embeddingDim;
    // A negative length would let the frames of a chunk run past the cache, whose room is
    // reckoned from it.
    if (voiceData.promptLength < 0)
        throw PocketTTSError::processingFailed("Voice prompt of " + std::to_string(voiceData.promptLength) + " rows");
    // A prompt is read row by row as its length says: one shorter than that would be read past its end.
    const std::size_t promptRows = static_cast<std::size_t>(voiceData.promptLength);
    // A prompt longer than its rows need is accepted; the values after the last row are neither
    // checked nor read.
    if (voiceData.audioPrompt.size() < promptRows * dim)
        throw PocketTTSError::processingFailed("Voice prompt of " + std::to_string(voiceData.audioPrompt.size()) +
                                               " values is shorter than its " + std::to_string(promptRows) +
                                               " rows of " + std::to_string(dim));
    // One value that is no finite number spreads through the whole cache: every frame would be
    // NaN, decoded to silence that passed for speech.
    const auto promptEnd = voiceData.audioPrompt.begin() + static_cast<std::ptrdiff_t>(promptRows * dim);
    if (const auto nonFinite = std::count_if(voiceData.audioPrompt.begin(), promptEnd,
                                             [](float value) { return !std::isfinite(value); });
        nonFinite > 0)
        throw PocketTTSError::processingFailed("Voice prompt holds " + std::to_string(nonFinite) +
                                               " values that are not finite numbers");
    // These length checks must come before the count below, which reads dim values of each
    // embedding without looking at its size.
    for (const auto& embedding : textEmbeddings)
        if (embedding.size() < static_cast<std::size_t>(dim))
            throw PocketTTSError::processingFailed("Text embedding of " + std::to_string(embedding.size()) +
                                                   " values where " + std::to_string(dim) + " are needed");
    // Rows of the text embedding table enter the same cache: a damaged table must fail as loudly.
    std::ptrdiff_t nonFiniteText = 0;
    // Summed over all embeddings, so the error gives the total for the chunk and not just the
    // first bad row.
    for (const auto& embedding : textEmbeddings)
        nonFiniteText += std::count_if(embedding.begin(), embedding.begin() + dim,
                                       [](float value) { return !std::isfinite(value); });
    if (nonFiniteText > 0)
        throw PocketTTSError::processingFailed("Text embedding holds " + std::to_string(nonFiniteText) +
                                               " values that are not finite numbers");
    KVCacheState state = emptyKVCacheState();
    // One model call per row, as each call needs the cache the previous one left.
    for (int row = 0; row < voiceData.promptLength; ++row)
        runCondStep(createConditioningToken(voiceData.audioPrompt, static_cast<std::size_t>(row) * dim, dim), state,
                    model);
    for (const auto& embedding : textEmbeddings) runCondStep(createConditioningToken(embedding, 0, dim), state, model);

    // Read for the log line only. The bound of 9.0e18 stays under the largest long long, about
    // 9.22e18, because converting a float beyond that range is undefined.
    const float position = state.positions[0].floatValue(0);
    // A position that is no finite number has no integer to show; it is printed as it is.
    const std::string shown = std::isfinite(position) && std::fabs(position) < 9.0e18f
                                  ? std::to_string(static_cast<long long>(position))
                                  : std::to_string(position);
    logger().info("KV cache prefilled to position " + shown);
    return state;
}

// Runs the transformer for one frame. The sequence is the previous latent, or the NaN sequence at
// the start of a chunk; the result feeds flowDecode and the end-of-speech rule, while the state
// moves on for the next step.
PocketTtsSynthesizer::FlowLMStepResult PocketTtsSynthesizer::runFlowLMStep(const ml::MultiArray& sequence,
                                                                           const ml::MultiArray& bosEmb,
                                                                           KVCacheState& state,
                                                                           const ml::Model& model) {
    ml::DictionaryFeatureProvider inputs;
    inputs.set("sequence", sequence);
    inputs.set("bos_emb", bosEmb);
    addStateInputs(inputs, state);
    const auto outputs = model.prediction(inputs);
    // Despite its name, "input" is an output here: the transformer's result, which conditions the
    // flow decoder.
    auto transformerOut = outputs.multiArray("input");
    if (!transformerOut) throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    auto logit = outputs.multiArray("var_2582");
    if (!logit) throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    const float eosLogit = logit->floatValue(0);
    // Taken last, so a missing transformer output or logit throws while the state is still
    // untouched.
    takeStateOutputs(outputs, state, FlowLMStepKeys::cacheKeys, FlowLMStepKeys::positionKeys, "flowlm_step");
    return {std::move(*transformerOut), eosLogit};
}

std::vector<float> PocketTtsSynthesizer::runFlowDecoderStep(const ml::FeatureProvider& inputs,
                                                            const ml::Model& model) {
    const auto outputs = model.prediction(inputs);
    const auto names = outputs.featureNames();
    // The velocity is found by place, not by name: the first output listed is used. A model
    // without outputs ends in the same error as one whose first output is no array.
    const auto velocity = names.empty() ? std::nullopt : outputs.multiArray(names.front());
    if (!velocity) throw PocketTTSError::processingFailed("Missing flow decoder velocity output");
    // Throws when there are fewer than latentDim values, which lets flowDecode index the result
    // without a check of its own.
    return readFloatArray(*velocity, Constants::latentDim);
}

// Turns noise into a latent by Euler steps: the model gives a velocity for the span from s to t,
// and x moves by velocity times dt. With numSteps 4, dt is 0.25 and the pairs (s, t) run (0,
// 0.25), (0.25, 0.5), (0.5, 0.75), (0.75, 1).
std::vector<float> PocketTtsSynthesizer::flowDecode(const ml::MultiArray& transformerOut, int numSteps,
                                                    float temperature, const ml::Model& model, SeededRNG& rng) {
    // Drawn before anything else, so every decoded frame advances the generator and a fixed seed
    // depends on the frames being decoded in the same order.
    std::vector<float> x = rng.gaussianNoise(Constants::latentDim, temperature);
    const ml::MultiArray flat = reshapeToFlat(transformerOut, Constants::transformerDim);
    // Without steps the noise itself is the latent; returning here also keeps dt from dividing by
    // zero.
    if (numSteps <= 0) return x;
    // The inputs are built once per frame; every step refills the latent and the two times in place.
    const ml::MultiArray latent({1, Constants::latentDim}, float32);
    const ml::MultiArray sTime({1, 1}, float32);
    const ml::MultiArray tTime({1, 1}, float32);
    const ml::DictionaryFeatureProvider inputs{
        {"transformer_out", flat}, {"latent", latent}, {"s", sTime}, {"t", tTime}};
    const float dt = 1.0f / static_cast<float>(numSteps);
    for (int k = 0; k < numSteps; ++k) {
        // The provider shares storage with these arrays, so writing through the const handles
        // changes what the next prediction reads. x must keep latentDim values to fit.
        std::memcpy(latent.dataPointer(), x.data(), x.size() * sizeof(float));
        sTime.data<float>()[0] = static_cast<float>(k) * dt;
        tTime.data<float>()[0] = static_cast<float>(k + 1) * dt;
        const std::vector<float> v = runFlowDecoderStep(inputs, model);
        for (std::size_t i = 0; i < x.size(); ++i) x[i] = x[i] + v[i] * dt;
    }
    return x;
}

// The tail is the chunk's own framesAfterEos plus a fixed number of extra frames, counted from the
// step where the end is detected.
PocketTtsSynthesizer::EndOfSpeechRule::EndOfSpeechRule(int chunkIndex, int framesAfterEos)
    : chunkIndex_(chunkIndex), framesAfter_(framesAfterEos + Constants::extraFramesAfterDetection) {}

// Call it once per step, with rising steps. If the end is detected at step 10 and framesAfter_ is
// 4, steps 10 to 13 return false and step 14 returns true; the caller stops before decoding step
// 14, so four frames follow from the detection on.
bool PocketTtsSynthesizer::EndOfSpeechRule::endsAt(int step, float eosLogit) {
    // Strictly greater: a NaN logit never marks the end.
    if (!eosStep_ && eosLogit > Constants::eosThreshold) {
        // Set once: later logits, high or low, cannot move the end.
        eosStep_ = step;
        logger().info("Chunk " + std::to_string(chunkIndex_) + " EOS at step " + std::to_string(step));
    }
    // Stays false while no end was detected; then only the frame budget stops the chunk.
    return eosStep_ && step >= *eosStep_ + framesAfter_;
}

}  // namespace sonvale
