#pragma once
// A speech-to-text engine as the application sees it. Every operation blocks until it is
// done; the caller picks the thread (the dictation controller uses its engine queue).

#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"
#include "Quillora/Core/STT/STTModelConfig.hpp"
#include "Quillora/Core/STT/TranscriptionResult.hpp"

namespace quillora {

class STTEngine {
public:
    virtual ~STTEngine() = default;

    virtual std::string name() const = 0;
    /// Language codes the engine recognises; informative, nothing checks a request against it.
    virtual std::vector<std::string> supportedLanguages() const = 0;
    virtual bool isLoaded() const = 0;

    /// Makes the engine ready (downloading what it needs on first use). Throws the engine's
    /// own errors; the engine then stays unloaded.
    virtual void load(const STTModelConfig& config) = 0;
    /// Recognises a recording. `language` only labels the result. Throws
    /// STTError::engineNotLoaded before a successful load, else the engine's own errors.
    virtual TranscriptionResult transcribe(const avf::PCMBuffer& audioBuffer,
                                           const std::optional<std::string>& language) = 0;
    /// Releases the models; cannot fail.
    virtual void unload() = 0;
};

}  // namespace quillora
