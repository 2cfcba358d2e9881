#include "Platform/ML/PredictionContext.hpp"

#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/StateImpl.hpp"

namespace ml {

PredictionContext::PredictionContext(const std::string& modelName, const ModelDescription& description,
                                     const ModelConfiguration& configuration, const FeatureProvider& inputs,
                                     const PredictionOptions& options, const State* state)
    : modelName_(modelName),
      description_(description),
      configuration_(configuration),
      inputs_(inputs),
      options_(options),
      state_(state) {}

bool PredictionContext::hasInput(std::string_view name) const { return inputs_.featureValue(name).has_value(); }

FeatureValue PredictionContext::input(std::string_view name) const {
    auto value = inputs_.featureValue(name);
    if (!value) {
        throw ModelError(ModelError::Code::missingInput,
                         "Model \"" + modelName_ + "\": input \"" + std::string(name) + "\" is missing", modelName_,
                         std::string(name));
    }
    return std::move(*value);
}

namespace {
[[noreturn]] void wrongType(const std::string& model, std::string_view feature, FeatureType actual,
                            FeatureType expected) {
    throw ModelError(ModelError::Code::inputTypeMismatch,
                     "Model \"" + model + "\": input \"" + std::string(feature) + "\" is of type " + name(actual) +
                         "; expected " + name(expected),
                     model, std::string(feature));
}
}  // namespace

MultiArray PredictionContext::inputArray(std::string_view name) const {
    auto value = input(name);
    if (const auto* array = value.multiArrayPointer(); array && *array) return *array;
    wrongType(modelName_, name, value.type(), FeatureType::multiArray);
}

std::int64_t PredictionContext::inputInt64(std::string_view name) const {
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

bool PredictionContext::sharesMemoryWithAnInput(const MultiArray& array) const {
    const auto* begin = static_cast<const char*>(array.dataPointer());
    const auto* end = begin + array.storageExtent() * static_cast<std::int64_t>(elementSize(array.dataType()));
    auto overlaps = [&](const MultiArray& other) {
        if (!other || other.count() == 0) return false;
        const auto* otherBegin = static_cast<const char*>(other.dataPointer());
        const auto* otherEnd =
            otherBegin + other.storageExtent() * static_cast<std::int64_t>(elementSize(other.dataType()));
        return begin < otherEnd && otherBegin < end;
    };
    auto inputOverlaps = [&](std::string_view name) {
        auto value = inputs_.featureValue(name);
        const MultiArray* other = value ? value->multiArrayPointer() : nullptr;
        return other && overlaps(*other);
    };
    if (description_.inputDescriptionsByName.empty()) {
        for (const auto& name : inputs_.featureNames()) {
            if (inputOverlaps(name)) return true;
        }
    } else {
        for (const auto& entry : description_.inputDescriptionsByName) {
            if (inputOverlaps(entry.first)) return true;
        }
    }
    if (const auto* state = state_ ? StateAccess::impl(*state_) : nullptr) {
        for (const auto& entry : state->buffers) {
            if (overlaps(entry.second)) return true;
        }
    }
    return false;
}

MultiArray PredictionContext::outputArray(std::string_view name, Shape shape, MultiArrayDataType dataType) {
    if (auto it = options_.outputBackings.find(name); it != options_.outputBackings.end()) {
        const MultiArray& backing = it->second;
        if (backing && backing.dataType() == dataType && backing.shape() == shape && !sharesMemoryWithAnInput(backing)) {
            setOutput(name, backing);
            return backing;
        }
    }
    MultiArray array(std::move(shape), dataType);
    setOutput(name, array);
    return array;
}

void PredictionContext::setOutput(std::string_view name, FeatureValue value) {
    for (auto& entry : outputs_) {
        if (entry.first == name) {
            entry.second = std::move(value);
            return;
        }
    }
    outputs_.emplace_back(std::string(name), std::move(value));
}

MultiArray PredictionContext::stateArray(std::string_view name) const {
    const auto* state = state_ ? StateAccess::impl(*state_) : nullptr;
    if (!state) {
        throw ModelError(ModelError::Code::invalidState,
                         "Model \"" + modelName_ + "\": state buffer \"" + std::string(name) +
                             "\" asked for in a prediction without a state",
                         modelName_, std::string(name));
    }
    for (const auto& entry : state->buffers) {
        if (entry.first == name) return entry.second;
    }
    throw ModelError(ModelError::Code::invalidState,
                     "Model \"" + modelName_ + "\": the state has no buffer \"" + std::string(name) + "\"", modelName_,
                     std::string(name));
}

}  // namespace ml
