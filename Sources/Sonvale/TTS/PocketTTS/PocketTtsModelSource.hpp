#pragma once
// What the PocketTTS synthesiser reads from the model store: the constants, the predefined
// voice prompts, the four synthesis models and the repository folder. The store implements it;
// the synthesiser knows only this interface, so it never depends on how the store downloads
// and loads.

#include <filesystem>
#include <memory>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsConstantsBundle.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTtsVoiceData.hpp"

namespace sonvale {

class PocketTtsModelSource {
public:
    virtual ~PocketTtsModelSource() = default;

    /// Each accessor throws PocketTTSError::modelNotFound while its item is not loaded:
    /// "PocketTTS constants not loaded", "PocketTTS cond_step model not loaded",
    /// "PocketTTS flowlm_step model not loaded", "PocketTTS flow_decoder model not loaded",
    /// "PocketTTS mimi_decoder model not loaded", "PocketTTS repository not loaded".
    virtual std::shared_ptr<const PocketTtsConstantsBundle> constants() const = 0;
    /// The prompt of a predefined voice by name; the store's lookup errors pass through.
    virtual PocketTtsVoiceData voiceData(const std::string& voice) = 0;
    virtual ml::Model condStep() const = 0;
    virtual ml::Model flowlmStep() const = 0;
    virtual ml::Model flowDecoder() const = 0;
    virtual ml::Model mimiDecoder() const = 0;
    virtual std::filesystem::path repoDir() const = 0;
};

}  // namespace sonvale
