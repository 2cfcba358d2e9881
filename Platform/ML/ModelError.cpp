/*
 * Stores what went wrong in a model operation and gives each error code a printable name. The
 * message goes to std::runtime_error and comes back from what(), while the code, model and feature
 * names are kept apart so that callers can branch on them without parsing the sentence.
 */
#include "Platform/ML/ModelError.hpp"

namespace ml {

ModelError::ModelError(Code code, std::string message, std::string modelName, std::string featureName)
    : std::runtime_error(std::move(message)),
      code_(code),
      modelName_(std::move(modelName)),
      featureName_(std::move(featureName)) {}

const char* name(ModelError::Code code) {
    using Code = ModelError::Code;
    // No default label, so a compiler that checks switches over enums can point out a code without
    // a name.
    switch (code) {
        case Code::bundleNotFound: return "bundleNotFound";
        case Code::invalidBundle: return "invalidBundle";
        case Code::unknownProgram: return "unknownProgram";
        case Code::missingInput: return "missingInput";
        case Code::inputTypeMismatch: return "inputTypeMismatch";
        case Code::inputShapeMismatch: return "inputShapeMismatch";
        case Code::missingOutput: return "missingOutput";
        case Code::outputBackingMismatch: return "outputBackingMismatch";
        case Code::invalidState: return "invalidState";
        case Code::programFailed: return "programFailed";
        case Code::invalidArray: return "invalidArray";
        case Code::compilationFailed: return "compilationFailed";
        case Code::unsupportedModel: return "unsupportedModel";
    }
    return "unknown";
}

}  // namespace ml
