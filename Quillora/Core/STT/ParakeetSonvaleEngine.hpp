#pragma once
// The application's speech engine: the Parakeet TDT v3 models of the Sonvale engine,
// downloaded into the model cache on first use and loaded once, recognised by one
// AsrManager. The requested language only labels the result: the models detect the
// language themselves.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Quillora/Core/STT/STTEngine.hpp"

namespace sonvale {
class AsrManager;
struct ASRResult;
}

namespace quillora {

class ParakeetSonvaleEngine : public STTEngine {
public:
    static constexpr const char* engineName = "Parakeet TDT";
    /// The 25 languages of the v3 models.
    static const std::vector<std::string>& languages();

    ParakeetSonvaleEngine();
    ~ParakeetSonvaleEngine() override;

    std::string name() const override { return engineName; }
    std::vector<std::string> supportedLanguages() const override { return languages(); }
    bool isLoaded() const override { return isLoaded_; }

    /// Downloads the v3 models when the cache lacks them, loads them with the engine's
    /// default compute units and initialises a recogniser. Download, loading and
    /// initialisation errors pass unchanged; the engine then stays unloaded. The progress
    /// handler sees the whole start as one climb (ModelLoadProgress), ending with 1.
    void load(const STTModelConfig& config) override;
    /// Recognises the buffer as microphone audio. The result is labelled with `language`,
    /// or "en" when none was requested; each recogniser token becomes one segment. A
    /// recording shorter than the recogniser's one second is completed with silence.
    TranscriptionResult transcribe(const avf::PCMBuffer& audioBuffer,
                                   const std::optional<std::string>& language) override;
    void unload() override;

    /// The application's result for a recogniser result (`processingTimeMs` as measured).
    static TranscriptionResult makeResult(const sonvale::ASRResult& result, const std::optional<std::string>& language,
                                          std::int64_t processingTimeMs);

private:
    std::unique_ptr<sonvale::AsrManager> asrManager_;
    bool isLoaded_ = false;
};

}  // namespace quillora
