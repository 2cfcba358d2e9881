#pragma once
// The loaded Kokoro models by variant, how they are obtained (the model repository brought
// into the cache, the requested bundles loaded, each warmed up once), and the synthesis cache
// folder ~/.cache/sonvale whose "Models/kokoro" folder holds every Kokoro and
// grapheme-to-phoneme file.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"

namespace sonvale {

class TtsModels {
public:
    using Variant = ModelNames::TTS::Variant;
    using ModelMap = std::map<Variant, ml::Model>;

    struct DownloadOptions {
        /// The variants to load; absent or empty: fiveSecond and fifteenSecond.
        std::optional<std::set<Variant>> variants{};
        /// A repository name callers may pass; the repository is always the Kokoro one.
        std::string from{};
        /// Base folder of "Models/kokoro"; absent: the synthesis cache folder.
        std::optional<std::filesystem::path> directory{};
        /// Receives the download's progress unchanged.
        DownloadUtils::ProgressHandler progressHandler{};
        /// Ends a running download with CancellationError.
        std::stop_token stop{};
    };

    explicit TtsModels(ModelMap models = {}) : kokoroModels(std::move(models)) {}

    /// The loaded models; a variant that was not requested has no entry.
    ModelMap kokoroModels;

    /// The variant's model, or none.
    std::optional<ml::Model> model(Variant variant) const;
    /// The variants that have a model.
    std::set<Variant> availableVariants() const;

    /// Makes sure the repository's files are in "<base>/Models/kokoro", loads the requested
    /// variants (CPU and GPU) and warms each one up with one zero-filled prediction. The
    /// foundation's download and load errors pass through unchanged (after its one clean
    /// retry); a bundle missing from what it loaded is TTSError::modelNotFound with the
    /// bundle's file name. A failed warm-up is only a warning.
    static TtsModels download(const DownloadOptions& options);
    /// Both variants into the synthesis cache folder, without progress.
    static TtsModels download();

    /// The synthesis cache folder, created (with its parents) when nothing is there. The file
    /// system's error is thrown when it cannot be created.
    static std::filesystem::path cacheDirectoryURL();

    /// Prediction options whose output backings are empty.
    static ml::PredictionOptions optimizedPredictionOptions();

    /// The variants `download` works on, in its order: absent or empty gives fiveSecond then
    /// fifteenSecond; otherwise ascending by bundle file name (so fifteenSecond comes first).
    static std::vector<Variant> orderedVariants(const std::optional<std::set<Variant>>& variants);

private:
    static std::filesystem::path getCacheDirectory();
    /// One zero-filled prediction with the model's own input sizes; never throws.
    static void warmUp(const ml::Model& model, Variant variant);
};

}  // namespace sonvale
