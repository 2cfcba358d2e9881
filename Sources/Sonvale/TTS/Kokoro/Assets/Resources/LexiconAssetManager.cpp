/*
 * Asks the downloader for the lexicon file and turns a std::exception into a warning, so the
 * caller carries on.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconAssetManager.hpp"

#include <exception>
#include <string>

#include "Sonvale/TTS/Kokoro/Assets/Resources/LexiconCache.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/TtsResourceDownloader.hpp"

namespace sonvale {

LexiconAssetManager::LexiconAssetManager() : logger_("com.sonvale.tts", "LexiconAssetManager") {}

void LexiconAssetManager::ensureCoreAssets() const { ensureLexiconCache(); }

void LexiconAssetManager::ensureLexiconCache() const {
    try {
        // The returned path is not needed; a file already on disk comes back without a request.
        TtsResourceDownloader::ensureLexiconFile(LexiconCache::fileName);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Failed to download lexicon cache: ") + error.what());
    }
}

}  // namespace sonvale
