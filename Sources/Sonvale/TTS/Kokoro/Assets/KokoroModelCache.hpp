#pragma once
// The loaded Kokoro models of one manager (or of several that share it) and the numbers
// synthesis derives from them: each variant's input token length and the voice reference
// width. A variant is loaded on first need (downloading the repository when it was never
// obtained) or registered from models the caller already holds; once ready it stays ready for
// the cache's life.
//
// Thread-safe. The lock is never held across a download: two requests for the same missing
// variant may both download it, and the one stored last is kept.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "Platform/ML/Model.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"

namespace sonvale {

class KokoroModelCache {
public:
    using Variant = ModelNames::TTS::Variant;

    /// directory: base folder handed to TtsModels::download (absent: the synthesis cache folder).
    explicit KokoroModelCache(std::optional<std::filesystem::path> directory = std::nullopt);

    /// After it returns every requested variant is ready (absent or empty: both). Variants
    /// neither ready nor obtained before are downloaded together; the download's error passes
    /// through unchanged and changes nothing. A variant still missing afterwards is
    /// TTSError::modelNotFound with its bundle file name.
    void loadModelsIfNeeded(const std::optional<std::set<Variant>>& variants = std::nullopt);
    /// The variant's ready model, loading it first when needed.
    ml::Model model(Variant variant);
    /// The variant's input token length, loading the variant first when needed.
    int tokenLength(Variant variant);
    /// The voice reference width, read once from the 15-second model when there is one, else
    /// from the other; on an empty cache the 15-second model is loaded for it.
    int referenceEmbeddingDimension();
    /// Makes every model of the value ready without loading anything (replacing earlier
    /// models of the same variants). Logs nothing.
    void registerPreloadedModels(const TtsModels& models);

private:
    /// The model the reference width is read from: 15-second first. Needs mutex_.
    std::optional<ml::Model> referenceModelLocked() const;
    void settleReferenceDimensionLocked();

    const AppLogger logger;
    const std::optional<std::filesystem::path> directory;

    mutable std::mutex mutex_;  // guards the four fields below; never held across a download
    std::map<Variant, ml::Model> kokoroModels;
    std::map<Variant, int> tokenLengthCache;
    std::map<Variant, ml::Model> downloadedModels;
    std::optional<int> referenceDimension;
};

}  // namespace sonvale
