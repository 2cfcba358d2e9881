#pragma once
// What a program sees during one prediction: the validated inputs, the model's
// description and configuration, the state buffers of a stateful prediction, and where to
// put its outputs. Lives on the caller's stack for the one call; never shared between threads.
//
// This is the seam every backend sits behind: the model resolves the caller's inputs once
// per prediction into slots (the order of the description's inputs, by name) and hands
// them over by reference; the backend writes its outputs into slots of the description's
// outputs (same order). A program may look features up by name, or resolve the slots once
// when it is set up (ModelDescription::inputSlot / outputSlot) and use those.

#include <cstddef>
#include <list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/ModelDescription.hpp"
#include "Platform/ML/PredictionOptions.hpp"

namespace ml {

class State;

class PredictionContext {
public:
    /// `resolvedInputs` holds, per input slot, the caller's value of that input (null when
    /// the caller gave none: an optional input); all of them must outlive the context.
    /// `inputNames` and `outputNames` are the description's input and output names in its
    /// order (the slots).
    PredictionContext(const std::string& modelName, const ModelDescription& description,
                      const ModelConfiguration& configuration, const FeatureProvider& inputs,
                      std::span<const std::string> inputNames, std::span<const FeatureValue* const> resolvedInputs,
                      std::span<const std::string> outputNames, const PredictionOptions& options, const State* state);

    const std::string& modelName() const { return modelName_; }
    const ModelDescription& description() const { return description_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    const FeatureProvider& inputs() const { return inputs_; }

    bool hasInput(std::string_view name) const;
    /// The input's value; throws ModelError (missingInput / inputTypeMismatch) naming the
    /// model and the feature.
    FeatureValue input(std::string_view name) const;
    /// The input array, by reference: no copy of the handle. Throws as input().
    const MultiArray& inputArray(std::string_view name) const;
    /// The same by slot (the index of the input in the description's inputs).
    const MultiArray& inputArray(std::size_t slot) const {
        // The common case inline: a backend reads every input of every prediction this way.
        if (slot < resolvedInputs_.size()) {
            if (const FeatureValue* value = resolvedInputs_[slot]) {
                if (const MultiArray* array = value->multiArrayPointer(); array && *array) return *array;
            }
        }
        return inputArrayOrThrow(slot);
    }
    std::int64_t inputInt64(std::string_view name) const;
    double inputDouble(std::string_view name) const;
    std::string inputString(std::string_view name) const;

    /// An array for the named output. When the caller gave an output backing of this shape
    /// and type whose memory no input shares, that backing itself (zero copy); otherwise a
    /// new zero-filled array. The array is recorded as the output.
    MultiArray outputArray(std::string_view name, Shape shape, MultiArrayDataType dataType);
    /// The same by slot (the index of the output in the description's outputs).
    MultiArray outputArray(std::size_t slot, Shape shape, MultiArrayDataType dataType);
    /// Records an output value (replacing one of the same name).
    void setOutput(std::string_view name, FeatureValue value);
    void setOutput(std::size_t slot, FeatureValue value) {
        // Inline: a backend sets every output of every prediction this way.
        if (slot >= describedOutputs_) noOutputSlot(slot);
        outputs_[slot].second = std::move(value);
    }

    bool hasState() const { return state_ != nullptr; }
    /// The state buffer of this name; throws ModelError (invalidState) without a state or
    /// for an unknown name.
    MultiArray stateArray(std::string_view name) const;

    /// The outputs: first one entry per described output in the description's order (an
    /// undefined value where the program set none), then any other outputs in the order set.
    std::vector<std::pair<std::string, FeatureValue>>& outputs() { return outputs_; }

private:
    const FeatureValue* resolvedInput(std::string_view name) const;
    const MultiArray& inputArrayOrThrow(std::size_t slot) const;
    [[noreturn]] void noOutputSlot(std::size_t slot) const;
    bool sharesMemoryWithAnInput(const MultiArray& array) const;
    void measureInputMemory() const;
    MultiArray outputArrayWithBacking(std::string_view name, std::size_t slot, Shape shape,
                                      MultiArrayDataType dataType);

    const std::string& modelName_;
    const ModelDescription& description_;
    const ModelConfiguration& configuration_;
    const FeatureProvider& inputs_;
    std::span<const std::string> inputNames_;
    std::span<const FeatureValue* const> resolvedInputs_;
    const PredictionOptions& options_;
    const State* state_;
    std::vector<std::pair<std::string, FeatureValue>> outputs_;
    std::size_t describedOutputs_ = 0;
    // Values of inputs the description does not name, fetched from the provider by copy and
    // kept here so that a reference to them stays valid for the prediction (a list: an empty
    // one costs no allocation).
    mutable std::list<FeatureValue> fetchedInputs_;
    // The memory the inputs' arrays span, measured once, on the first backing offered.
    struct MemoryRange {
        const char* begin = nullptr;
        const char* end = nullptr;
    };
    mutable std::vector<MemoryRange> inputMemory_;
    mutable bool inputMemoryMeasured_ = false;
};

}  // namespace ml
