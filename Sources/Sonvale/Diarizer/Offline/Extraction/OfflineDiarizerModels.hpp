#pragma once
// The four models of the whole-file diarizer and the PLDA vector psi: downloaded into the
// model cache when missing, loaded with fixed compute units (the filter-bank model on the
// CPU only, the others on all units), psi read from "plda-parameters.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/DownloadUtils.hpp"

namespace sonvale {

struct OfflineDiarizerModels {
    /// Values of psi the projection and VBx work with: one per projected dimension.
    static constexpr std::size_t pldaPsiLength = 128;

    ml::Model segmentationModel;
    ml::Model fbankModel;
    ml::Model embeddingModel;
    ml::Model pldaRhoModel;
    std::vector<double> pldaPsi;
    /// Seconds load took from its start to the reading of psi (downloads included).
    double compilationDuration = 0;

    OfflineDiarizerModels(ml::Model segmentationModel, ml::Model fbankModel, ml::Model embeddingModel,
                          ml::Model pldaRhoModel, std::vector<double> pldaPsi, double compilationDuration);

    /// Application Support / "Sonvale" / "Models".
    static std::filesystem::path defaultModelsDirectory();

    /// Downloads when needed, loads the four models and reads psi. `configuration` is
    /// accepted and not consulted: the compute units are fixed. Loader errors pass
    /// unchanged; a bundle missing from the loader's result is modelNotLoaded; psi problems
    /// are processingFailed (or the file's and JSON parser's own errors).
    static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                      const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                      const DownloadUtils::ProgressHandler& progressHandler = {},
                                      std::stop_token stop = {});

    /// psi from the first "plda-parameters.json" found in the models directory, then in
    /// "speaker-diarization-coreml", then in "speaker-diarization-offline". It must hold
    /// exactly pldaPsiLength values: a psi of another length would leave the clustering
    /// without its PLDA scaling.
    static std::vector<double> loadPldaPsi(const std::filesystem::path& directory);
    /// The PLDA parameters are some hundred KB: a larger file is damaged (processingFailed),
    /// never read whole.
    static constexpr std::uintmax_t largestPldaFile = std::uintmax_t(16) << 20;
};

}  // namespace sonvale
