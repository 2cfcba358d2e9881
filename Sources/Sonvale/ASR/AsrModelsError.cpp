/*
 * Each factory fixes the case, composes the full description and passes the bare name or message
 * beside it, so a caller can read either one; modelNotFound alone also fills path_.
 */
#include "Sonvale/ASR/AsrModelsError.hpp"

namespace sonvale {

AsrModelsError AsrModelsError::modelNotFound(std::string name, std::filesystem::path path) {
    // The description reads path, so it has to be built before path is moved into the error.
    AsrModelsError error(Case::modelNotFound, "ASR model '" + name + "' not found at: " + path.string(), name);
    error.path_ = std::move(path);
    return error;
}

AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Case::downloadFailed, "Failed to download ASR models: " + message, message);
}

AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Case::loadingFailed, "Failed to load ASR models: " + message, message);
}

AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Case::modelCompilationFailed,
                          "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading.",
                          message);
}

}  // namespace sonvale
