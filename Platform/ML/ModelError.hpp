#pragma once
// The model runtime's one error type. what() is a readable sentence that names the model
// (the bundle's name without extension) and the feature concerned, when there is one.

#include <stdexcept>
#include <string>

namespace ml {

class ModelError : public std::runtime_error {
public:
    enum class Code {
        bundleNotFound,        // no folder at the path
        invalidBundle,         // not a folder, no coremldata.bin, unreadable or invalid model.json
        unknownProgram,        // model.json names a program that is not registered
        missingInput,          // a required input is absent
        inputTypeMismatch,     // an input of another feature type or element type
        inputShapeMismatch,    // an input array whose shape the description does not allow
        missingOutput,         // the program did not produce a declared output
        outputBackingMismatch, // an output backing that names no output or does not fit it
        invalidState,          // state missing, not made by this model, or on a stateless model
        programFailed,         // the program failed while running
        invalidArray,          // a multi-array that cannot be made as asked
        compilationFailed,     // a model package that cannot be compiled
        unsupportedModel,      // a readable bundle this runtime cannot run: another bundle kind, or
                               // operations the interpreter lacks (fetching it again cannot help)
    };

    ModelError(Code code, std::string message, std::string modelName = {}, std::string featureName = {});

    Code code() const noexcept { return code_; }
    const std::string& modelName() const noexcept { return modelName_; }
    const std::string& featureName() const noexcept { return featureName_; }

private:
    Code code_;
    std::string modelName_;
    std::string featureName_;
};

/// "bundleNotFound", "invalidBundle", ...
const char* name(ModelError::Code code);

}  // namespace ml
