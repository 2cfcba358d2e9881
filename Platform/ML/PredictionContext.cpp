/*
 * Serves one prediction call: it finds inputs by name or slot, collects the outputs and hands out
 * state buffers. Described inputs come from the resolved values, while other names are asked of
 * the provider and kept in fetchedInputs_. An output request records the array it returns, either
 * a fitting backing from the options or a new one, so what is written through the handle shows up
 * in the result. A backing is refused when its memory overlaps an input or a state buffer.
 */
#include "Platform/ML/PredictionContext.hpp"

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/StateImpl.hpp"

namespace ml {

PredictionContext::PredictionContext(const std::string& modelName, const ModelDescription& description,
                                     const ModelConfiguration& configuration, const FeatureProvider& inputs,
                                     std::span<const std::string> inputNames,
                                     std::span<const FeatureValue* const> resolvedInputs,
                                     std::span<const std::string> outputNames, const PredictionOptions& options,
                                     const State* state)
    : modelName_(modelName),
      description_(description),
      configuration_(configuration),
      inputs_(inputs),
      inputNames_(inputNames),
      resolvedInputs_(resolvedInputs),
      options_(options),
      state_(state),
      describedOutputs_(outputNames.size()) {
    // One entry per described output, in the description's order: the result needs no sort.
    outputs_.reserve(outputNames.size());
    // Entry i belongs to output slot i. setOutput adds new names only after these, so slots below
    // describedOutputs_ keep their meaning.
    for (const std::string& name : outputNames) outputs_.emplace_back(name, FeatureValue());
}

namespace {

[[noreturn]] void missing(const std::string& model, std::string_view feature) {
    throw ModelError(ModelError::Code::missingInput,
                     "Model \"" + model + "\": input \"" + std::string(feature) + "\" is missing", model,
                     std::string(feature));
}

[[noreturn]] void wrongType(const std::string& model, std::string_view feature, FeatureType actual,
                            FeatureType expected) {
    throw ModelError(ModelError::Code::inputTypeMismatch,
                     "Model \"" + model + "\": input \"" + std::string(feature) + "\" is of type " + name(actual) +
                         "; expected " + name(expected),
                     model, std::string(feature));
}

}  // namespace

const FeatureValue* PredictionContext::resolvedInput(std::string_view name) const {
    for (std::size_t slot = 0; slot < inputNames_.size(); ++slot) {
        if (inputNames_[slot] == name) {
            const FeatureValue* value = resolvedInputs_[slot];
            // A described input that is null or undefined counts as absent, and the provider is
            // not asked for it.
            return value && !value->isUndefined() ? value : nullptr;
        }
    }
    // A feature the description does not name: asked of the provider, kept for the call.
    if (auto value = inputs_.featureValue(name)) {
        // The caller gets a pointer into fetchedInputs_, and inputArray passes on a reference from
        // it. The container must therefore not move its elements when it grows.
        fetchedInputs_.push_back(std::move(*value));
        return &fetchedInputs_.back();
    }
    return nullptr;
}

// For a name outside the description this does a full lookup, so a value that is found is also
// added to fetchedInputs_.
bool PredictionContext::hasInput(std::string_view name) const { return resolvedInput(name) != nullptr; }

FeatureValue PredictionContext::input(std::string_view name) const {
    if (const FeatureValue* value = resolvedInput(name)) return *value;
    missing(modelName_, name);
}

const MultiArray& PredictionContext::inputArray(std::string_view name) const {
    const FeatureValue* value = resolvedInput(name);
    if (!value) missing(modelName_, name);
    // The first test fails when the value is not an array, the second when it holds a null handle;
    // both end in the type error below.
    if (const auto* array = value->multiArrayPointer(); array && *array) return *array;
    wrongType(modelName_, name, value->type(), FeatureType::multiArray);
}

const MultiArray& PredictionContext::inputArrayOrThrow(std::size_t slot) const {
    if (slot >= inputNames_.size()) {
        throw ModelError(ModelError::Code::missingInput,
                         "Model \"" + modelName_ + "\": no input slot " + std::to_string(slot), modelName_);
    }
    // The bound above was tested on inputNames_, so both spans must have the same length, with
    // entry i of each describing the same input.
    const FeatureValue* value = resolvedInputs_[slot];
    if (!value || value->isUndefined()) missing(modelName_, inputNames_[slot]);
    if (const auto* array = value->multiArrayPointer(); array && *array) return *array;
    wrongType(modelName_, inputNames_[slot], value->type(), FeatureType::multiArray);
}

std::int64_t PredictionContext::inputInt64(std::string_view name) const {
    // input() already throws for a missing value, so only a value that cannot be read as an
    // integer reaches wrongType. inputDouble and inputString follow the same pattern.
    auto value = input(name);
    if (auto number = value.int64Value()) return *number;
    wrongType(modelName_, name, value.type(), FeatureType::int64);
}

double PredictionContext::inputDouble(std::string_view name) const {
    auto value = input(name);
    if (auto number = value.doubleValue()) return *number;
    wrongType(modelName_, name, value.type(), FeatureType::double_);
}

std::string PredictionContext::inputString(std::string_view name) const {
    auto value = input(name);
    if (auto text = value.stringValue()) return *text;
    wrongType(modelName_, name, value.type(), FeatureType::string);
}

void PredictionContext::measureInputMemory() const {
    // Marks the ranges as taken, so sharesMemoryWithAnInput collects them once per context, at the
    // first backing that needs the test.
    inputMemoryMeasured_ = true;
    auto add = [this](const FeatureValue* value) {
        const MultiArray* array = value ? value->multiArrayPointer() : nullptr;
        // An empty array covers no bytes and may have a null data pointer, so it adds no range.
        if (!array || !*array || array->count() == 0) return;
        const auto* begin = static_cast<const char*>(array->dataPointer());
        // The extent is in elements and is scaled to bytes: a float32 array with an extent of 7
        // covers 28 bytes. Padding between rows is part of the range.
        inputMemory_.push_back(
            {begin, begin + array->storageExtent() * static_cast<std::int64_t>(elementSize(array->dataType()))});
    };
    // Without described names there are no resolved values to go through, so every feature the
    // provider lists is measured instead.
    if (inputNames_.empty()) {
        for (const auto& name : inputs_.featureNames()) {
            if (auto value = inputs_.featureValue(name)) add(&*value);
        }
    } else {
        for (const FeatureValue* value : resolvedInputs_) add(value);
    }
    // State buffers are treated like inputs, so an output backing that overlaps one is refused as
    // well.
    if (const auto* state = state_ ? StateAccess::impl(*state_) : nullptr) {
        for (const auto& entry : state->buffers) {
            const FeatureValue value(entry.second);
            add(&value);
        }
    }
}

bool PredictionContext::sharesMemoryWithAnInput(const MultiArray& array) const {
    if (!inputMemoryMeasured_) measureInputMemory();
    const auto* begin = static_cast<const char*>(array.dataPointer());
    const auto* end = begin + array.storageExtent() * static_cast<std::int64_t>(elementSize(array.dataType()));
    // The ranges are half-open, so two that merely touch do not overlap: bytes 0 to 24 and 24 to
    // 48 are separate.
    auto overlaps = [&](const char* otherBegin, const char* otherEnd) { return begin < otherEnd && otherBegin < end; };
    // These ranges are fixed after the first measurement. fetchedInputs_ can still grow during the
    // call, which is why its arrays are measured afresh on each test below.
    for (const MemoryRange& range : inputMemory_) {
        if (overlaps(range.begin, range.end)) return true;
    }
    // Inputs the program fetched by a name the description lacks.
    for (const FeatureValue& value : fetchedInputs_) {
        const MultiArray* other = value.multiArrayPointer();
        if (!other || !*other || other->count() == 0) continue;
        const auto* otherBegin = static_cast<const char*>(other->dataPointer());
        if (overlaps(otherBegin, otherBegin + other->storageExtent() *
                                                  static_cast<std::int64_t>(elementSize(other->dataType())))) {
            return true;
        }
    }
    return false;
}

MultiArray PredictionContext::outputArrayWithBacking(std::string_view name, std::size_t slot, Shape shape,
                                                     MultiArrayDataType dataType) {
    if (auto it = options_.outputBackings.find(name); it != options_.outputBackings.end()) {
        const MultiArray& backing = it->second;
        // A backing that fails any test is passed over without an error and a new array is used.
        // The memory test comes last because it may have to measure all inputs first. Strides are
        // not compared, so a backing may have padded rows and whoever writes to the returned array
        // must follow its strides.
        if (backing && backing.dataType() == dataType && backing.shape() == shape && !sharesMemoryWithAnInput(backing)) {
            if (slot < describedOutputs_) {
                outputs_[slot].second = backing;
            } else {
                setOutput(name, backing);
            }
            return backing;
        }
    }
    // The new array starts zero-filled. The output entry and the returned handle share its
    // storage, so later writes through the handle reach the recorded output.
    MultiArray array(std::move(shape), dataType);
    if (slot < describedOutputs_) {
        outputs_[slot].second = array;
    } else {
        setOutput(name, array);
    }
    return array;
}

MultiArray PredictionContext::outputArray(std::string_view name, Shape shape, MultiArrayDataType dataType) {
    // Ends equal to describedOutputs_ when no described output has this name, which makes the call
    // below record the array through setOutput. With two described outputs, an unknown name ends
    // at slot 2.
    std::size_t slot = 0;
    while (slot < describedOutputs_ && outputs_[slot].first != name) ++slot;
    return outputArrayWithBacking(name, slot, std::move(shape), dataType);
}

MultiArray PredictionContext::outputArray(std::size_t slot, Shape shape, MultiArrayDataType dataType) {
    if (slot >= describedOutputs_) noOutputSlot(slot);
    // The name passed here refers to a string inside outputs_. That holds because a slot in this
    // range only replaces the entry's value and never makes the vector grow.
    return outputArrayWithBacking(outputs_[slot].first, slot, std::move(shape), dataType);
}

// A second call for the same name replaces the earlier value in place, so a name set this way
// keeps its position in the list. A new name goes to the end.
void PredictionContext::setOutput(std::string_view name, FeatureValue value) {
    for (auto& entry : outputs_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    outputs_.emplace_back(std::string(name), std::move(value));
}

void PredictionContext::noOutputSlot(std::size_t slot) const {
    throw ModelError(ModelError::Code::programFailed,
                     "Model \"" + modelName_ + "\": no output slot " + std::to_string(slot), modelName_);
}

MultiArray PredictionContext::stateArray(std::string_view name) const {
    const auto* state = state_ ? StateAccess::impl(*state_) : nullptr;
    // The lookup is skipped when the call has no state. That case and an unknown buffer name share
    // the code invalidState and differ only in their message.
    if (!state) {
        throw ModelError(ModelError::Code::invalidState,
                         "Model \"" + modelName_ + "\": state buffer \"" + std::string(name) +
                             "\" asked for in a prediction without a state",
                         modelName_, std::string(name));
    }
    for (const auto& entry : state->buffers) {
        // The result is a handle on the state's own buffer, so writing through it changes the
        // state itself.
        if (entry.first == name) return entry.second;
    }
    throw ModelError(ModelError::Code::invalidState,
                     "Model \"" + modelName_ + "\": the state has no buffer \"" + std::string(name) + "\"", modelName_,
                     std::string(name));
}

}  // namespace ml
