/*
 * Builds the recogniser's errors, each with a kind, the caller's text and a full description. The
 * description is composed in its own statement first, because the return moves the text away: "x"
 * given to decoderFailed yields the description "Decoder failed: x" and still leaves "x" in
 * text().
 */
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"

namespace sonvale {

Qwen3AsrError Qwen3AsrError::modelNotFound(std::string text) {
    std::string description = "Qwen3-ASR model not found: " + text;
    return {Case::modelNotFound, std::move(text), std::move(description)};
}

Qwen3AsrError Qwen3AsrError::encoderFailed(std::string text) {
    std::string description = "Audio encoder failed: " + text;
    return {Case::encoderFailed, std::move(text), std::move(description)};
}

Qwen3AsrError Qwen3AsrError::decoderFailed(std::string text) {
    std::string description = "Decoder failed: " + text;
    return {Case::decoderFailed, std::move(text), std::move(description)};
}

Qwen3AsrError Qwen3AsrError::generationFailed(std::string text) {
    std::string description = "Generation failed: " + text;
    return {Case::generationFailed, std::move(text), std::move(description)};
}

Qwen3AsrError Qwen3AsrError::invalidVocabulary() { return {Case::invalidVocabulary, {}, "Invalid vocabulary file"}; }

}  // namespace sonvale
