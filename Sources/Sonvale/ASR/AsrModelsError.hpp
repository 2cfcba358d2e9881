#pragma once
// The errors of loading the recognition models. what() is the case's description.

#include <filesystem>
#include <optional>
#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class AsrModelsError : public Error {
public:
    enum class Case { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };

    /// "ASR model '" + name + "' not found at: " + path.
    static AsrModelsError modelNotFound(std::string name, std::filesystem::path path);
    /// "Failed to download ASR models: " + message.
    static AsrModelsError downloadFailed(std::string message);
    /// "Failed to load ASR models: " + message.
    static AsrModelsError loadingFailed(std::string message);
    /// "Failed to compile ASR models: " + message + ". Try deleting the models and re-downloading."
    static AsrModelsError modelCompilationFailed(std::string message);

    Case errorCase() const { return case_; }
    /// The name of modelNotFound, the message of every other case.
    const std::string& message() const { return message_; }
    /// The folder or file of modelNotFound.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    const std::string& errorDescription() const { return description(); }

private:
    AsrModelsError(Case errorCase, std::string description, std::string message)
        : Error(std::move(description)), case_(errorCase), message_(std::move(message)) {}

    Case case_;
    std::string message_;
    std::optional<std::filesystem::path> path_;
};

}  // namespace sonvale
