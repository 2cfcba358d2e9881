/*
 * Runs audio through four models in turn and passes their arrays along with as little copying as
 * it can. Samples go through the preprocessor and the encoder in one pass. The prediction and
 * joint networks then run step by step on arrays that are made on first use and refilled in place
 * afterwards. Their answers land in output backings owned by the wrapper, so values read from one
 * run hold only until the next run of the same network. For a joint step, the caller fills
 * encoderStep() and decoderStep() before calling runJoint().
 */
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/Shared/Arrays/MLArrayCache.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace sonvale {

namespace {

using Names = TdtNetworks::Names;

// The names are string_view constants, while the maps, entries and error messages here need owned
// strings; string_view neither converts to one implicitly nor joins with +.
std::string key(std::string_view name) { return std::string(name); }

// The audio array lent by the shared cache goes back to it however the pass ends.
class ReturnToCache {
public:
    // Keeps its own handle, so the array can still be returned after the provider that carried it
    // has gone. Copying is deleted because a second guard would return the same array twice.
    explicit ReturnToCache(ml::MultiArray array) : array_(std::move(array)) {}
    ~ReturnToCache() { sharedMLArrayCache().returnArray(array_); }
    ReturnToCache(const ReturnToCache&) = delete;
    ReturnToCache& operator=(const ReturnToCache&) = delete;

private:
    ml::MultiArray array_;
};

// Sorting makes the error text independent of the order in which a provider lists its names.
// Taking the vector by value leaves the caller's list alone; an empty list gives an empty string.
std::string sortedNames(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string& name : names) {
        if (!joined.empty()) joined += ", ";
        joined += name;
    }
    return joined;
}

// The encoder's inputs: the preprocessor's outputs, and for an input it does not produce,
// the preprocessor's own input of that name.
ml::DictionaryFeatureProvider encoderInput(const ml::Model& encoder,
                                           const ml::DictionaryFeatureProvider& preprocessorOutput,
                                           const ml::FeatureProvider& originalInput) {
    // The encoder's own description drives the lookup, so preprocessor outputs it does not declare
    // are left out of a rebuilt input. An encoder that declares no inputs counts as fully served
    // and gets the preprocessor's output as it is.
    const auto& inputs = encoder.modelDescription().inputDescriptionsByName;
    const bool preprocessorHasAll = std::all_of(inputs.begin(), inputs.end(), [&](const auto& entry) {
        return preprocessorOutput.find(entry.first) != nullptr;
    });
    // The usual case: the mel features go on as they are, without a copy.
    if (preprocessorHasAll) return preprocessorOutput;

    std::vector<ml::DictionaryFeatureProvider::Entry> entries;
    for (const auto& [name, description] : inputs) {
        // The preprocessor's output is asked first and wins when both providers have the name; the
        // original input only fills gaps, for example an encoder that also wants audio_length.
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

// Element 0 of a one-element joint output, read in its own type.
double singleValue(const ml::MultiArray& array) {
    // Reads through the raw pointer without a size check, so the caller must have made sure there
    // is an element; readJointOutput does so by testing count() first. A double holds each int32
    // and float32 exactly, so widening loses nothing.
    switch (array.dataType()) {
        case ml::MultiArrayDataType::int32: return *array.data<const std::int32_t>();
        case ml::MultiArrayDataType::float32: return *array.data<const float>();
        default: return array.value(0);
    }
}

// A joint output as an integer without undefined conversions: NaN and values beyond the
// int range (possible only in floating-point outputs) become the most negative int, which
// no vocabulary or duration bin has.
int integerValue(double value) {
    // The test must come before the cast, because casting NaN or a double outside the int range is
    // undefined behaviour. Values in range are cut toward zero: 3.9 gives 3, while 3e9 gives the
    // most negative int.
    if (std::isnan(value) || value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
        return std::numeric_limits<int>::min();
    }
    return static_cast<int>(value);
}

ml::MultiArray jointOutput(const ml::FeatureProvider& result, std::string_view name) {
    return TdtNetworks::extractFeatureValue(result, name, "Joint decision output missing " + key(name));
}

// A provider whose values live in it: the runtime borrows them through find(), no copies.
class HeldFeatures : public ml::FeatureProvider {
public:
    // Final, and built on find(), so a derived provider defines its lookup once and both ways of
    // asking agree. The pointer find() returns refers to a member and is valid only while the
    // provider lives.
    std::optional<ml::FeatureValue> featureValue(std::string_view name) const final {
        if (const ml::FeatureValue* value = find(name)) return *value;
        return std::nullopt;
    }
    bool holdsValues() const final { return true; }
};

}  // namespace

// The joint network's input: two arrays the search refills in place before every joint
// prediction, so one provider serves a whole call. They are plain contiguous arrays: the
// runtime reads them on the CPU, where the accelerator's padded rows (one float per 64-byte
// row for these [1, C, 1] shapes) would only make every step's copies 16 times as wide.
class TdtNetworks::JointInput final : public HeldFeatures {
public:
    // The feature values are built from the two arrays, so the arrays must stay declared above
    // them: members are initialised in declaration order, not in the order of this list.
    JointInput()
        : encoderStep({1, ASRConstants::encoderHiddenSize, 1}, ml::MultiArrayDataType::float32),
          decoderStep({1, ASRConstants::decoderHiddenSize, 1}, ml::MultiArrayDataType::float32),
          encoderValue_(encoderStep),
          decoderValue_(decoderStep) {}

    std::vector<std::string> featureNames() const override { return {key(Names::encoderStep), key(Names::decoderStep)}; }
    const ml::FeatureValue* find(std::string_view name) const override {
        if (name == Names::encoderStep) return &encoderValue_;
        if (name == Names::decoderStep) return &decoderValue_;
        return nullptr;
    }

    // The const fixes which array the member refers to, not its contents; the search writes new
    // numbers into it before each step.
    const ml::MultiArray encoderStep;
    const ml::MultiArray decoderStep;

private:
    const ml::FeatureValue encoderValue_;
    const ml::FeatureValue decoderValue_;
};

// The prediction network's input: the token array, its length, and the state's two arrays,
// replaced (as handles) before every run.
class TdtNetworks::PredictionInput final : public HeldFeatures {
public:
    PredictionInput() {
        ml::MultiArray targets({1, 1}, ml::MultiArrayDataType::int32);
        ml::MultiArray targetLength({1}, ml::MultiArrayDataType::int32);
        // Each run feeds exactly one token, so the length is written once here and refill() leaves
        // it alone.
        targetLength.data<std::int32_t>()[0] = 1;
        // The pointer is taken before the handle is moved into targets_, and refill() writes
        // through it later. This relies on targets_ keeping the same storage for the life of the
        // object.
        targetsData_ = targets.data<std::int32_t>();
        targets_ = std::move(targets);
        targetLength_ = std::move(targetLength);
    }

    // Must be called before every prediction: the state's arrays change places after each run, so
    // handles left from the run before would feed the wrong pair.
    void refill(int token, const ml::MultiArray& hidden, const ml::MultiArray& cell) {
        *targetsData_ = token;
        hidden_ = hidden;
        cell_ = cell;
    }

    std::vector<std::string> featureNames() const override {
        return {key(Names::cellIn), key(Names::hiddenIn), key(Names::targetLength), key(Names::targets)};
    }
    const ml::FeatureValue* find(std::string_view name) const override {
        if (name == Names::targets) return &targets_;
        if (name == Names::targetLength) return &targetLength_;
        if (name == Names::hiddenIn) return &hidden_;
        if (name == Names::cellIn) return &cell_;
        return nullptr;
    }

private:
    std::int32_t* targetsData_ = nullptr;
    ml::FeatureValue targets_;
    ml::FeatureValue targetLength_;
    ml::FeatureValue hidden_;
    ml::FeatureValue cell_;
};

TdtNetworks::TdtNetworks(std::optional<ml::Model> preprocessor, std::optional<ml::Model> encoder,
                         std::optional<ml::Model> decoder, std::optional<ml::Model> joint)
    : preprocessor_(std::move(preprocessor)),
      encoder_(std::move(encoder)),
      decoder_(std::move(decoder)),
      joint_(std::move(joint)) {}

// These are defaulted here rather than in the header because unique_ptr needs the complete
// PredictionInput and JointInput types to destroy them, and the header only declares those two.
TdtNetworks::~TdtNetworks() = default;
TdtNetworks::TdtNetworks(TdtNetworks&&) noexcept = default;
TdtNetworks& TdtNetworks::operator=(TdtNetworks&&) noexcept = default;

// Every network run fetches its model through this check, so a wrapper built with some models
// missing fails only when one of those is needed.
const ml::Model& TdtNetworks::require(const std::optional<ml::Model>& model) const {
    if (!model) throw ASRError::notInitialized();
    return *model;
}

// --- Preprocessor and encoder -----------------------------------------------------------

ml::DictionaryFeatureProvider TdtNetworks::preprocessorInput(std::span<const float> samples,
                                                             std::optional<int> audioLength) {
    const auto count = static_cast<std::int64_t>(samples.size());
    ml::MultiArray audio = sharedMLArrayCache().getArray({1, count}, ml::MultiArrayDataType::float32);
    // With shape [1, n], a last stride of 1 means the samples lie next to each other and one block
    // copy is right. With any other stride a block copy would put samples in the wrong places, so
    // they are set one by one by index.
    if (audio.strides().back() == 1) {
        std::memcpy(audio.data<float>(), samples.data(), samples.size() * sizeof(float));
    } else {
        for (std::int64_t i = 0; i < count; ++i) audio.setValue(i, samples[static_cast<std::size_t>(i)]);
    }
    ml::MultiArray length({1}, ml::MultiArrayDataType::int32);
    // The length may be smaller than the array: 16000 samples with an audioLength of 12000 give a
    // [1, 16000] array and a length of 12000, which marks the rest as padding.
    length.setValue(0, static_cast<double>(audioLength.value_or(static_cast<int>(count))));
    return ml::DictionaryFeatureProvider(std::vector<ml::DictionaryFeatureProvider::Entry>{
        {key(Names::audioSignal), audio}, {key(Names::audioLength), length}});
}

// The optional is dereferenced unchecked, so the input must be one that preprocessorInput() built.
ml::MultiArray TdtNetworks::preprocessorAudio(const ml::DictionaryFeatureProvider& input) {
    return *input.multiArray(Names::audioSignal);
}

TdtNetworks::EncoderOutput TdtNetworks::runPreprocessorAndEncoder(std::span<const float> samples,
                                                                  std::optional<int> audioLength,
                                                                  const std::stop_token& stopToken) const {
    const ml::DictionaryFeatureProvider input = preprocessorInput(samples, audioLength);
    // Set up before the models are checked, so a missing model still gives the array back. It also
    // outlives the encoder run, which matters because encoderInput() may hand the same audio array
    // on to the encoder.
    const ReturnToCache returnAudio(preprocessorAudio(input));

    // Both models are checked before either runs, so a missing encoder is reported without first
    // spending a preprocessor run.
    const ml::Model& preprocessor = require(preprocessor_);
    const ml::Model& encoder = require(encoder_);

    checkCancellation(stopToken);
    const ml::DictionaryFeatureProvider preprocessorOutput = preprocessor.prediction(input);
    const ml::DictionaryFeatureProvider encoderInputs = encoderInput(encoder, preprocessorOutput, input);
    checkCancellation(stopToken);
    const ml::DictionaryFeatureProvider encoderOutput = encoder.prediction(encoderInputs);

    const std::optional<ml::MultiArray> encoderArray = encoderOutput.multiArray(Names::encoder);
    // Two things can be wrong: the output is absent or not an array, or the handle it holds is
    // empty. Both end in the same error.
    if (!encoderArray || !*encoderArray) throw ASRError::processingFailed("Invalid encoder output");
    const std::optional<ml::MultiArray> lengthArray = encoderOutput.multiArray(Names::encoderLength);
    if (!lengthArray || !*lengthArray || lengthArray->count() < 1) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    const double lengthValue = lengthArray->value(0);
    // The length may come in a floating-point type, so it is checked before the cast to int, which
    // is undefined for NaN or values out of range.
    if (!std::isfinite(lengthValue) || std::abs(lengthValue) > std::numeric_limits<int>::max()) {
        throw ASRError::processingFailed("Invalid encoder output length");
    }
    return EncoderOutput{*encoderArray, static_cast<int>(lengthValue)};
}

// --- Prediction network -----------------------------------------------------------------

void TdtNetworks::makePredictionArrays(const ml::Model& decoder) {
    // The input object doubles as the "already made" mark, so only the first run pays for the
    // allocation and the look at the model's description.
    if (predictionInput_) return;
    predictionInput_ = std::make_unique<PredictionInput>();
    const auto& outputs = decoder.modelDescription().outputDescriptionsByName;
    // The backing takes the shape and element type the model declares, so either projection layout
    // fits. If the model declares no such array, projection_ stays empty and
    // runPredictionNetwork() looks in the result instead.
    if (const auto found = outputs.find(Names::projection);
        found != outputs.end() && found->second.multiArrayConstraint) {
        const ml::MultiArrayConstraint& constraint = *found->second.multiArrayConstraint;
        projection_ = ml::MultiArray(constraint.shape, constraint.dataType);
    }
}

// Example: the state arrives with pair A. The first run registers A as pair 0, makes B as pair 1,
// reads A, writes B and leaves the state holding B. The second run finds B in pair 1, so it reads
// B and writes A, and so on in turn.
std::optional<ml::MultiArray> TdtNetworks::runPredictionNetwork(int token, TdtDecoderState& state) {
    const ml::Model& decoder = require(decoder_);
    makePredictionArrays(decoder);

    // Built once per pair and kept with it, so a step does not rebuild the map of backings. It
    // captures projection_, so makePredictionArrays() has to run first.
    const auto options = [this](const ml::MultiArray& hidden, const ml::MultiArray& cell) {
        ml::PredictionOptions writeHere;
        writeHere.outputBackings = {{key(Names::hiddenOut), hidden}, {key(Names::cellOut), cell}};
        if (projection_) writeHere.outputBackings.emplace(key(Names::projection), projection_);
        return writeHere;
    };
    // Which pair the state holds now; a state that brings arrays of its own makes them pair 0.
    std::size_t current = 0;
    // Pairs are matched by array identity, not by values, and both hidden and cell must match. A
    // state with arrays from elsewhere, such as a fresh one, replaces pair 0, and pair 1 is kept
    // as the write target.
    if (buffers_[1].hidden && buffers_[1].hidden.isSameObject(state.hiddenState) &&
        buffers_[1].cell.isSameObject(state.cellState)) {
        current = 1;
    } else if (!(buffers_[0].hidden && buffers_[0].hidden.isSameObject(state.hiddenState) &&
                 buffers_[0].cell.isSameObject(state.cellState))) {
        buffers_[0] = StateBuffers{state.hiddenState, state.cellState, options(state.hiddenState, state.cellState)};
    }
    StateBuffers& next = buffers_[1 - current];
    if (!next.hidden) {
        // The spare's starting values do not matter: the run writes the pair before the state is
        // pointed at it.
        const TdtDecoderState spare = TdtDecoderState::make();
        next = StateBuffers{spare.hiddenState, spare.cellState, options(spare.hiddenState, spare.cellState)};
    }

    predictionInput_->refill(token, state.hiddenState, state.cellState);
    const ml::DictionaryFeatureProvider result = decoder.prediction(*predictionInput_, next.writeHere);
    // The state is switched only after the prediction has returned, so an exception leaves it on
    // the pair that was read, whose values are untouched.
    state.hiddenState = next.hidden;
    state.cellState = next.cell;
    if (projection_) return projection_;
    // Reached only when the model's description declared no projection array. An empty handle is
    // turned into an absent value, so the caller has one case to test.
    std::optional<ml::MultiArray> projection = result.multiArray(Names::projection);
    if (projection && !*projection) projection.reset();
    return projection;
}

// --- Joint network ----------------------------------------------------------------------

void TdtNetworks::makeJointArrays() {
    // encoderStep(), decoderStep() and runJoint() all come through here, so whichever is called
    // first makes the arrays. The int32 and float32 types below must match the raw pointer reads
    // in runJoint().
    if (jointInput_) return;
    jointInput_ = std::make_unique<JointInput>();
    tokenIdOutput_ = ml::MultiArray({1, 1, 1}, ml::MultiArrayDataType::int32);
    probabilityOutput_ = ml::MultiArray({1, 1, 1}, ml::MultiArrayDataType::float32);
    durationOutput_ = ml::MultiArray({1, 1, 1}, ml::MultiArrayDataType::int32);
    jointOptions_.outputBackings = {{key(Names::tokenId), tokenIdOutput_},
                                    {key(Names::tokenProbability), probabilityOutput_},
                                    {key(Names::durationBin), durationOutput_}};
}

// The array is made once and lives in the heap-held JointInput, so the reference stays good from
// step to step, and the search can fetch it once and keep refilling it.
const ml::MultiArray& TdtNetworks::encoderStep() {
    makeJointArrays();
    return jointInput_->encoderStep;
}

const ml::MultiArray& TdtNetworks::decoderStep() {
    makeJointArrays();
    return jointInput_->decoderStep;
}

TdtNetworks::JointOutput TdtNetworks::runJoint() {
    const ml::Model& joint = require(joint_);
    makeJointArrays();
    // The returned provider is dropped on purpose: the answers arrive in the three backings named
    // in jointOptions_.
    joint.prediction(*jointInput_, jointOptions_);
    // The runtime has written every answer into the backings (converting the element type
    // where the network's differs), so they are read by slot, not looked up by name.
    return JointOutput{*tokenIdOutput_.data<const std::int32_t>(), *probabilityOutput_.data<const float>(),
                       *durationOutput_.data<const std::int32_t>()};
}

// Unlike runJoint(), this looks outputs up by name in any provider and accepts any element type,
// so it has to check presence, size and range itself. A NaN duration comes out as the most
// negative int, which the duration bin check in the decoder then rejects.
TdtNetworks::JointOutput TdtNetworks::readJointOutput(const ml::FeatureProvider& result) {
    const ml::MultiArray tokenId = jointOutput(result, Names::tokenId);
    const ml::MultiArray probability = jointOutput(result, Names::tokenProbability);
    const ml::MultiArray durationBin = jointOutput(result, Names::durationBin);
    // Only the element count matters, so [1] and [1, 1, 1] both pass. This has to come before
    // singleValue(), which reads element 0 unchecked.
    if (tokenId.count() != 1 || probability.count() != 1 || durationBin.count() != 1) {
        throw ASRError::processingFailed("Joint decision returned unexpected tensor shapes");
    }
    return JointOutput{integerValue(singleValue(tokenId)), static_cast<float>(singleValue(probability)),
                       integerValue(singleValue(durationBin))};
}

ml::MultiArray TdtNetworks::extractFeatureValue(const ml::FeatureProvider& provider, std::string_view key,
                                                const std::string& errorMessage) {
    // A missing feature, a feature that is not an array and an empty array handle all lead to the
    // caller's message. The parameter key hides the key() helper of this file inside this
    // function.
    if (auto value = provider.featureValue(key)) {
        if (auto array = value->multiArrayValue(); array && *array) return *array;
    }
    throw ASRError::processingFailed(errorMessage);
}

}  // namespace sonvale
