/*
 * Brings what an operation returned into the form its program declares, and builds the texts and
 * errors that point to a place in model.mil. finishResult tests presence first, then form, storage
 * kind and shape, and only then rounds and relabels, since each step relies on the earlier ones
 * having passed. Each of its failures goes through failStatement, which throws a ModelError, so a
 * returned value has met its declaration.
 */
#include "Platform/ML/MIL/ExecutionPlan.hpp"

namespace ml::mil {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string at(const SourceLocation& location) {
    return "model.mil:" + std::to_string(location.line) + ":" + std::to_string(location.column);
}

// Types without a case of their own are described by a wider one: int4 as int8, bf16 as float32,
// and everything not listed as int32.
MultiArrayDataType arrayTypeFor(DType type) {
    switch (type) {
        case DType::fp16: return MultiArrayDataType::float16;
        case DType::fp64: return MultiArrayDataType::float64;
        case DType::int8:
        case DType::int4: return MultiArrayDataType::int8;
        case DType::fp32:
        case DType::bf16: return MultiArrayDataType::float32;
        default: return MultiArrayDataType::int32;
    }
}

// The result's name is added only when the statement has results, as results[0] does not exist
// otherwise.
void failStatement(ModelError::Code code, const std::string& modelName, const Statement& statement,
                   const std::string& message) {
    throw ModelError(code,
                     "Model " + quoted(modelName) + ": " + at(statement.location) + ": operation " +
                         quoted(statement.operation) +
                         (statement.results.empty() ? std::string() : " (result " + quoted(statement.results[0].name) + ")") +
                         " " + message,
                     modelName);
}

Tensor finishResult(Tensor value, const TensorType& declared, std::span<const Argument> inputs,
                    std::span<const Argument> attributes, const std::string& modelName, const Statement& statement,
                    std::size_t index) {
    if (!value) failStatement(ModelError::Code::programFailed, modelName, statement, "produced no result " + std::to_string(index));
    // Storage kind, shape and rounding apply to plain tensors only, so for other forms admits()
    // decides alone and the value goes back unchanged.
    if (value.form() != ValueForm::tensor || declared.form != ValueForm::tensor) {
        if (!declared.admits(value)) {
            failStatement(ModelError::Code::programFailed, modelName, statement,
                          "produced " + value.type().text() + " for result " + std::to_string(index) + " declared " +
                              declared.text());
        }
        return value;
    }
    if (storageKind(value.dtype()) != storageKind(declared.dtype)) {
        // A differing storage kind is cast only when neither side is string or float32; a float32
        // result declared as an integer is an error, not a silent truncation.
        const bool numeric = value.kind() != StorageKind::string && storageKind(declared.dtype) != StorageKind::string;
        if (numeric && value.kind() != StorageKind::float32 && storageKind(declared.dtype) != StorageKind::float32) {
            value = value.cast(declared.dtype);
        } else {
            failStatement(ModelError::Code::programFailed, modelName, statement,
                          "produced " + value.type().text() + " for result " + std::to_string(index) + " declared " +
                              declared.text());
        }
    }
    if (!declared.accepts(value.dtype(), value.shape())) {
        failStatement(ModelError::Code::programFailed, modelName, statement,
                      "produced shape " + MultiArray::shapeText(value.shape()) + " for result " + std::to_string(index) +
                          " declared " + declared.text());
    }
    // An fp16 value is held in float32 storage, so its floats can carry more precision than a half
    // has.
    if (declared.dtype == DType::fp16 && value.kind() == StorageKind::float32) {
        bool alreadyHalf = value.dtype() == DType::fp16;
        bool shared = false;
        for (auto arguments : {inputs, attributes}) {
            for (const auto& argument : arguments) {
                for (const auto& input : argument.values) {
                    if (input.sharesStorageWith(value)) shared = true;
                }
            }
        }
        if (shared && !alreadyHalf) {
            value = value.cast(DType::fp16);  // a new tensor: never round an input's memory
        } else if (!shared) {
            // Unshared memory is rounded in place even when already labelled fp16; a shared fp16
            // result is left as it is.
            roundToHalf(std::span<float>(value.floats(), static_cast<std::size_t>(value.count())));
        }
    }
    // Storage kinds agree by now, so only the label can differ, as for an fp32 result just rounded
    // in place.
    if (value.dtype() != declared.dtype) value = value.retyped(declared.dtype);
    return value;
}

}  // namespace ml::mil
