/*
 * Carries a speech request from raw text to WAV bytes, keeping between calls what need not be
 * repeated. Initialisation must have succeeded before the first request and again after a cleanup.
 * The file and byte-only calls both go through synthesizeDetailed, which prepares text and voice
 * and then enters the synthesizer with this manager's cache, assets and lexicon in force. The set
 * of ensured voices is shared by preloading, requests and changes of the default voice, so a voice
 * is made sure of once until cleanup.
 */
#include "Sonvale/TTS/Kokoro/Manager/KokoroTtsManager.hpp"

#include "Platform/Text/CharacterSet.hpp"
#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconAssetManager.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroModelUtilities.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisContext.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Synthesis/KokoroSynthesizer.hpp"
#include "Sonvale/TTS/Kokoro/Voices/KokoroVoiceEmbeddings.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale {

namespace {

std::string trimmed(const std::string& text) {
    return std::string(text::trimming(std::string_view(text), text::CharacterSet::whitespacesAndNewlines()));
}

}  // namespace

// Members are initialised in the order the class declares them, so modelCache reads
// configuration.directory before `directory` moves it away. Declaring `directory` ahead of
// modelCache would break that. A given directory wins over a given cache.
KokoroTtsManager::KokoroTtsManager(Configuration configuration)
    : logger("KokoroTtsManager"),
      modelCache(configuration.directory ? std::make_shared<KokoroModelCache>(configuration.directory)
                 : configuration.modelCache ? configuration.modelCache
                                            : std::make_shared<KokoroModelCache>()),
      lexiconAssets(std::make_shared<LexiconAssetManager>()),
      directory(std::move(configuration.directory)),
      defaultVoice(normalizeVoice(configuration.defaultVoice)),
      defaultSpeakerId(configuration.defaultSpeakerId),
      customLexicon(std::move(configuration.customLexicon)) {}

KokoroTtsManager::KokoroTtsManager() : KokoroTtsManager(Configuration{}) {}

KokoroTtsManager::~KokoroTtsManager() = default;

std::string KokoroTtsManager::normalizeVoice(const std::string& voice) {
    auto name = trimmed(voice);
    return name.empty() ? std::string(TtsConstants::recommendedVoice) : name;
}

const std::string& KokoroTtsManager::catalogueVoice(std::int64_t speakerId) {
    const auto& voices = TtsConstants::availableVoices();
    // Negating the most negative id overflows; its magnitude exists as an unsigned number.
    const std::uint64_t magnitude = speakerId < 0 ? 0u - static_cast<std::uint64_t>(speakerId)
                                                  : static_cast<std::uint64_t>(speakerId);
    // Ids wrap and ignore their sign: 3 and -3 both give "af_heart", and 55 gives index 1,
    // "af_aoede".
    return voices[magnitude % voices.size()];
}

// A failed download throws before the other overload runs, so the manager's state is unchanged.
void KokoroTtsManager::initialize(const std::optional<std::set<std::string>>& preloadVoices) {
    TtsModels::DownloadOptions options;
    options.directory = directory;
    initialize(TtsModels::download(options), preloadVoices);
}

void KokoroTtsManager::initialize(const TtsModels& models, const std::optional<std::set<std::string>>& preloadVoices) {
    ttsModels = models;
    modelCache->registerPreloadedModels(models);
    if (!assetsReady) {
        lexiconAssets->ensureCoreAssets();
        assetsReady = true;
    }
    preloadVoiceEmbeddings(preloadVoices);
    KokoroSynthesizer::loadSimplePhonemeDictionary();
    modelCache->loadModelsIfNeeded(models.availableVariants());
    // Set last, so when a step above throws during a first initialisation, requests are still
    // refused. Assets and voices already made sure of stay recorded, and a second attempt skips
    // them.
    isInitialized = true;
    logger.notice("KokoroTtsManager initialized with provided models");
}

// The name is recorded only after the call returns, so a voice that failed is tried again next
// time. Names are compared exactly, so callers pass them trimmed.
void KokoroTtsManager::ensureVoice(const std::string& voice) {
    if (ensuredVoices.contains(voice)) return;
    KokoroSynthesizer::ensureVoiceEmbeddingFile(voice);
    ensuredVoices.insert(voice);
}

void KokoroTtsManager::preloadVoiceEmbeddings(const std::optional<std::set<std::string>>& voices) {
    std::set<std::string> names = voices.value_or(std::set<std::string>{});
    // The default voice is added even when the caller lists others or none. Names are normalised
    // before the check in ensureVoice, so "af_sky" and " af_sky " cost one fetch, and a blank name
    // stands for "af_heart".
    names.insert(defaultVoice);
    for (const auto& name : names) ensureVoice(normalizeVoice(name));
}

std::string KokoroTtsManager::resolveVoice(const std::optional<std::string>& voice, std::int64_t speakerId) const {
    if (voice) {
        auto name = trimmed(*voice);
        if (!name.empty()) return name;
    }
    // The id is compared as given, before any wrapping. With the default configuration, id 0 gives
    // the default voice "af_heart", while id 54 goes to the catalogue and gives index 0,
    // "af_alloy".
    if (speakerId == defaultSpeakerId) return defaultVoice;
    return catalogueVoice(speakerId);
}

KokoroSynthesizer::SynthesisResult KokoroTtsManager::synthesizeDetailed(const Request& request) {
    if (!isInitialized) throw TTSError::modelNotFound("Kokoro model not initialized");
    if (!assetsReady) {
        lexiconAssets->ensureCoreAssets();
        assetsReady = true;
    }
    auto preprocessed = TtsTextPreprocessor::preprocessDetailed(request.text);
    auto text = KokoroSynthesizer::sanitizeInput(preprocessed.text);
    auto voice = resolveVoice(request.voice, request.speakerId);
    // Must come before the request is built, because voiceFileEnsured = true tells the pipeline
    // that this step is done.
    ensureVoice(voice);

    // Stays null when no custom lexicon is set; otherwise the request works on its own copy of the
    // manager's lexicon.
    std::shared_ptr<const TtsCustomLexicon> lexicon;
    if (customLexicon) lexicon = std::make_shared<const TtsCustomLexicon>(*customLexicon);
    KokoroSynthesizer::SynthesisRequest synthesis{
        .text = std::move(text),
        .voice = voice,
        .voiceSpeed = request.voiceSpeed,
        .variantPreference = request.variantPreference,
        .phoneticOverrides = std::move(preprocessed.phoneticOverrides),
        .deEss = request.deEss,
        .voiceFileEnsured = true,
    };
    // The closures capture locals by reference, so each wrapper has to run its closure before it
    // returns. The innermost call sees all three settings.
    return KokoroSynthesizer::withLexiconAssets(lexiconAssets, [&] {
        return KokoroSynthesizer::withModelCache(modelCache, [&] {
            return KokoroSynthesizer::withCustomLexicon(lexicon,
                                                        [&] { return KokoroSynthesizer::synthesizeDetailed(synthesis); });
        });
    });
}

std::vector<std::uint8_t> KokoroTtsManager::synthesize(const Request& request) {
    // The result is a temporary, so its audio buffer is moved out rather than copied.
    return std::move(synthesizeDetailed(request).audio);
}

void KokoroTtsManager::synthesizeToFile(const Request& request, const std::filesystem::path& outputURL) {
    auto audio = synthesize(request);
    AssetDownloader::defaultDataWriter(audio, outputURL);
    logger.notice("Saved synthesized audio to: " + outputURL.filename().string());
}

void KokoroTtsManager::setDefaultVoice(const std::string& voice, std::int64_t speakerId) {
    auto name = normalizeVoice(voice);
    // Done before either field changes, so a voice that cannot be made available leaves the old
    // default and its id in place.
    ensureVoice(name);
    defaultVoice = name;
    defaultSpeakerId = speakerId;
}

void KokoroTtsManager::setCustomLexicon(std::optional<TtsCustomLexicon> lexicon) { customLexicon = std::move(lexicon); }

// The default voice, its id and the custom lexicon survive. Clearing the ensured voices makes the
// next initialisation check their files again.
void KokoroTtsManager::cleanup() {
    ttsModels.reset();
    isInitialized = false;
    assetsReady = false;
    ensuredVoices.clear();
}

}  // namespace sonvale
