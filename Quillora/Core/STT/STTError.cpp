/*
 * Builds each error from a readable message, handed to the sonvale::Error base, and the bare
 * detail kept beside it, so a caller can get at the cause without parsing the message.
 */
#include "Quillora/Core/STT/STTError.hpp"

namespace quillora {

STTError::STTError(Case errorCase, std::string description, std::string detail)
    : sonvale::Error(std::move(description)), case_(errorCase), detail_(std::move(detail)) {}

STTError STTError::transcriptionFailed(const std::string& detail) {
    return {Case::transcriptionFailed, "Transcription failed: " + detail, detail};
}

STTError STTError::modelDownloadFailed(const std::string& detail) {
    return {Case::modelDownloadFailed, "Model download failed: " + detail, detail};
}

STTError STTError::engineNotLoaded() {
    return {Case::engineNotLoaded, "STT engine is not loaded", {}};
}

}  // namespace quillora
