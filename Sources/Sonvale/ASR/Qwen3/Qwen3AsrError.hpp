#pragma once
// The errors of the second recogniser, its model files and its streaming face.

#include <string>

#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

class Qwen3AsrError : public Error {
public:
    enum class Case { modelNotFound, encoderFailed, decoderFailed, generationFailed, invalidVocabulary };

    /// "Qwen3-ASR model not found: " + text.
    static Qwen3AsrError modelNotFound(std::string text);
    /// "Audio encoder failed: " + text.
    static Qwen3AsrError encoderFailed(std::string text);
    /// "Decoder failed: " + text.
    static Qwen3AsrError decoderFailed(std::string text);
    /// "Generation failed: " + text.
    static Qwen3AsrError generationFailed(std::string text);
    /// "Invalid vocabulary file".
    static Qwen3AsrError invalidVocabulary();

    Case kind() const { return kind_; }
    /// The case's text (empty for invalidVocabulary).
    const std::string& text() const { return text_; }

private:
    Qwen3AsrError(Case kind, std::string text, std::string description)
        : Error(std::move(description)), kind_(kind), text_(std::move(text)) {}
    Case kind_;
    std::string text_;
};

}  // namespace sonvale
