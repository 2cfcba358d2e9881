#pragma once
// The whole-file speaker diarizer. A run validates the settings, gets the models when none
// are installed, then segments the recording and extracts speaker embeddings at the same
// time on two threads joined by an unbounded stream of analysed windows; on the caller's
// thread it clusters the embeddings (agglomerative, then VBx within the speaker-count
// bounds), assigns every embedding to a centroid, rebuilds speaker segments and optionally
// exports the embeddings.
//
// Serves one caller at a time and holds no lock: preparing or installing models while a run
// is under way on the same manager is not supported. Everything a run builds belongs to it.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Core/DiarizationResult.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineDiarizerModels.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioSampleSource.hpp"

namespace sonvale {

class OfflineDiarizerManager {
public:
    /// Stores the settings; validates nothing and loads nothing.
    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    /// Installs the models (replacing earlier ones) without pre-warming them.
    void initialize(OfflineDiarizerModels models);

    /// Loads the models from `directory` (the default models folder when absent), downloading
    /// what is missing, and pre-warms them. A failed load is repaired once: the diarizer's
    /// repository folder is deleted and the load runs again; the second failure is thrown and
    /// earlier models stay installed. With models installed and no `forceRedownload` nothing
    /// happens. `configuration` is accepted and not consulted: the compute units are fixed.
    /// A stop ends the load with CancellationError and keeps the cache: giving up is no sign
    /// of a damaged download.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false, std::stop_token stop = {});

    /// Diarizes samples at the configured rate (not verified).
    DiarizationResult process(std::vector<float> audio, std::stop_token stop = {});
    /// Diarizes an audio file, converted to the configured rate through a temporary file that
    /// is removed before returning or throwing. The conversion's StreamingAudioError passes
    /// unchanged.
    DiarizationResult process(const std::filesystem::path& url, std::stop_token stop = {});
    /// Diarizes any source; `audioLoadingSeconds` is copied into the timings. Throws the
    /// settings' error, the preparation's, modelNotLoaded("offline-diarizer"), the
    /// segmentation's and the extraction's errors, noSpeechDetected when no embedding comes
    /// out, processingFailed when no embedding holds only finite values, and CancellationError
    /// when `stop` is requested: the stop reaches both worker threads. Embeddings with NaN or
    /// infinite values neither train the clustering nor join a speaker. A failed export does
    /// not cost the result: it is logged and kept in lastExportError().
    DiarizationResult process(const StreamingAudioSampleSource& audioSource, double audioLoadingSeconds,
                              std::stop_token stop = {});

    /// The export error of the last run, or nothing when it exported fine or had nothing to
    /// export. Reset at the start of every run.
    const std::optional<OfflineDiarizationError>& lastExportError() const { return lastExportError_; }

    const OfflineDiarizerConfig& config() const { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const { return models_; }

private:
    static void purgeDiarizerRepo(const std::filesystem::path& baseFolder);
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const ml::Model& segmentationModel) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    /// Installs freshly loaded models and pre-warms them.
    void install(OfflineDiarizerModels models);

    AppLogger logger{"OfflineDiarizer"};
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
    std::optional<OfflineDiarizationError> lastExportError_;
};

}  // namespace sonvale
