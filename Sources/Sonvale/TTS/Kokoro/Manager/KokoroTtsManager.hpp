#pragma once
// The public entry point of the Kokoro back end. Create one with a default voice, initialise it
// once (models downloaded and loaded, the lexicon file, the preloaded voice files, the
// vocabulary and the lexicon), then ask it to speak texts as WAV data, with per-chunk details,
// or into a file. Each request runs the text front end, sanitises the text, resolves the voice
// (by name, or from a speaker id), makes sure its file is on disk and runs the synthesis
// pipeline inside this manager's context (model cache, lexicon asset manager, custom lexicon).
//
// Not thread-safe: calls on one manager must not overlap. Separate managers may run at once,
// also when they share one model cache.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisRecords.hpp"
#include "Sonvale/TTS/Kokoro/TtsCustomLexicon.hpp"

namespace sonvale {

class KokoroModelCache;
class LexiconAssetManager;

class KokoroTtsManager {
public:
    using Variant = ModelNames::TTS::Variant;

    struct Configuration {
        /// Trimmed; empty becomes "af_heart".
        std::string defaultVoice = "af_heart";
        /// The speaker id that selects the default voice.
        std::int64_t defaultSpeakerId = 0;
        /// Base folder of the model download; when given, the manager makes a cache of its own
        /// for it and `modelCache` is not used.
        std::optional<std::filesystem::path> directory{};
        /// A cache shared with other managers; absent: a new one.
        std::shared_ptr<KokoroModelCache> modelCache{};
        std::optional<TtsCustomLexicon> customLexicon{};
    };

    struct Request {
        std::string text{};
        /// A voice name; absent or blank: chosen by `speakerId`.
        std::optional<std::string> voice{};
        float voiceSpeed = 1.0f;
        std::int64_t speakerId = 0;
        std::optional<Variant> variantPreference{};
        bool deEss = false;
    };

    KokoroTtsManager();
    explicit KokoroTtsManager(Configuration configuration);
    ~KokoroTtsManager();
    KokoroTtsManager(const KokoroTtsManager&) = delete;
    KokoroTtsManager& operator=(const KokoroTtsManager&) = delete;

    bool isAvailable() const { return isInitialized; }

    /// Downloads and loads both models, then initialize(models, preloadVoices).
    void initialize(const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);
    /// Prepares the manager with models the caller has loaded.
    void initialize(const TtsModels& models, const std::optional<std::set<std::string>>& preloadVoices = std::nullopt);

    /// 24 kHz mono 16-bit WAV data.
    std::vector<std::uint8_t> synthesize(const Request& request);
    KokoroSynthesizer::SynthesisResult synthesizeDetailed(const Request& request);
    /// Writes the WAV data to the file only after synthesis succeeded: a new file replaces the
    /// old one in one step, so a failure leaves the old file as it was.
    void synthesizeToFile(const Request& request, const std::filesystem::path& outputURL);

    /// Changes the default voice (its file made sure of first) and the id that selects it.
    void setDefaultVoice(const std::string& voice, std::int64_t speakerId);
    void setCustomLexicon(std::optional<TtsCustomLexicon> lexicon);
    const std::optional<TtsCustomLexicon>& currentCustomLexicon() const { return customLexicon; }

    /// Back to the uninitialised state; models stay in the cache, files on disk.
    void cleanup();

    // Read-only views for hosts and tests.
    const std::string& defaultVoiceName() const { return defaultVoice; }
    std::int64_t defaultSpeaker() const { return defaultSpeakerId; }
    const std::set<std::string>& ensuredVoiceNames() const { return ensuredVoices; }
    const std::shared_ptr<KokoroModelCache>& sharedModelCache() const { return modelCache; }

    /// The catalogue voice for a speaker id: index |id| modulo 54, the magnitude taken
    /// unsigned so the most negative id has one too.
    static const std::string& catalogueVoice(std::int64_t speakerId);
    /// Trimmed; empty becomes "af_heart".
    static std::string normalizeVoice(const std::string& voice);

private:
    std::string resolveVoice(const std::optional<std::string>& voice, std::int64_t speakerId) const;
    void preloadVoiceEmbeddings(const std::optional<std::set<std::string>>& voices);
    void ensureVoice(const std::string& voice);

    AppLogger logger;
    std::shared_ptr<KokoroModelCache> modelCache;
    std::shared_ptr<LexiconAssetManager> lexiconAssets;
    std::optional<TtsModels> ttsModels;
    bool isInitialized = false;
    bool assetsReady = false;
    std::optional<std::filesystem::path> directory;
    std::string defaultVoice;
    std::int64_t defaultSpeakerId = 0;
    std::set<std::string> ensuredVoices;
    std::optional<TtsCustomLexicon> customLexicon;
};

}  // namespace sonvale
