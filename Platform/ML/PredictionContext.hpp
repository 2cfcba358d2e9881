#pragma once
// What a program sees during one prediction: the validated inputs, the model's
// description and configuration, the state buffers of a stateful prediction, and where to
// put its outputs. Lives on the caller's stack for the one call; never shared between threads.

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
    PredictionContext(const std::string& modelName, const ModelDescription& description,
                      const ModelConfiguration& configuration, const FeatureProvider& inputs,
                      const PredictionOptions& options, const State* state);

    const std::string& modelName() const { return modelName_; }
    const ModelDescription& description() const { return description_; }
    const ModelConfiguration& configuration() const { return configuration_; }
    const FeatureProvider& inputs() const { return inputs_; }

    bool hasInput(std::string_view name) const;
    /// The input's value; throws ModelError (missingInput / inputTypeMismatch) naming the
    /// model and the feature.
    FeatureValue input(std::string_view name) const;
    MultiArray inputArray(std::string_view name) const;
    std::int64_t inputInt64(std::string_view name) const;
    double inputDouble(std::string_view name) const;
    std::string inputString(std::string_view name) const;

    /// An array for the named output. When the caller gave an output backing of this shape
    /// and type whose memory no input shares, that backing itself (zero copy); otherwise a
    /// new zero-filled array. The array is recorded as the output.
    MultiArray outputArray(std::string_view name, Shape shape, MultiArrayDataType dataType);
    /// Records an output value (replacing one of the same name).
    void setOutput(std::string_view name, FeatureValue value);

    bool hasState() const { return state_ != nullptr; }
    /// The state buffer of this name; throws ModelError (invalidState) without a state or
    /// for an unknown name.
    MultiArray stateArray(std::string_view name) const;

    std::vector<std::pair<std::string, FeatureValue>>& outputs() { return outputs_; }

private:
    bool sharesMemoryWithAnInput(const MultiArray& array) const;

    const std::string& modelName_;
    const ModelDescription& description_;
    const ModelConfiguration& configuration_;
    const FeatureProvider& inputs_;
    const PredictionOptions& options_;
    const State* state_;
    std::vector<std::pair<std::string, FeatureValue>> outputs_;
};

}  // namespace ml
