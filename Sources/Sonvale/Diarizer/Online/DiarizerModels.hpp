#pragma once
// The online diarizer's two models, the segmentation model "pyannote_segmentation.mlmodelc"
// and the embedding model "wespeaker_v2.mlmodelc", with the seconds it took to obtain them.
// Copies share the loaded models.
//
// Model folder: the repository's folder in the cache ("speaker-diarization-coreml" inside
// Application Support/Sonvale/Models by default). A folder of another name is taken as the
// place to keep the repository folder in: the models then live in
// <folder>/speaker-diarization-coreml. Either way nothing outside the named folder is used,
// and a failed first load deletes only the repository folder before its one retry.

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonvale/DownloadUtils.hpp"

namespace sonvale {

struct DiarizerModels {
    using ProgressHandler = DownloadUtils::ProgressHandler;

    ml::Model segmentationModel;
    ml::Model embeddingModel;
    /// Wall-clock seconds of the operation that produced the value (download, retry, loading).
    double compilationDuration = 0;

    DiarizerModels(ml::Model segmentationModel, ml::Model embeddingModel, double compilationDuration)
        : segmentationModel(std::move(segmentationModel)),
          embeddingModel(std::move(embeddingModel)),
          compilationDuration(compilationDuration) {}

    /// "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
    static const std::set<std::string, std::less<>>& requiredModelNames();

    /// Finds or downloads the models and loads them (see the folder rule above). Throws
    /// DiarizerError (modelDownloadFailed) when a model is missing from what was loaded,
    /// and the download or loading error of the second attempt unchanged.
    static DiarizerModels download(const std::optional<std::filesystem::path>& to = std::nullopt,
                                   const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                   const ProgressHandler& progressHandler = {});
    /// The same as download.
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& to = std::nullopt,
                                           const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                           const ProgressHandler& progressHandler = {});
    /// download with this folder.
    static DiarizerModels load(const std::optional<std::filesystem::path>& from = std::nullopt,
                               const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                               const ProgressHandler& progressHandler = {});
    /// Loads two compiled models from the caller's own locations; nothing is downloaded,
    /// deleted or retried, and the cache is not touched. Loading errors pass unchanged.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<ml::ModelConfiguration>& configuration = std::nullopt);

    /// Application Support / "Sonvale" / "Models" / "speaker-diarization-coreml".
    static std::filesystem::path defaultModelsDirectory();
    /// Low-precision GPU accumulation allowed; CPU and Neural Engine when "CI" is set in the
    /// environment (to anything), otherwise all compute units.
    static ml::ModelConfiguration defaultConfiguration();
    /// The folder that holds the repository folder for a given model folder (see above).
    static std::filesystem::path modelsRoot(const std::filesystem::path& folder);
};

}  // namespace sonvale
