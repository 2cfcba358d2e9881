/*
 * Obtains the segmentation and embedding models by one of two routes. The repository route runs
 * through download, to which downloadIfNeeded and the folder form of load forward: modelsRoot
 * turns the caller's folder into the root that DownloadUtils::loadModels works in, and the two
 * models are then picked from the returned map by file name. The two-path form of load opens the
 * given locations directly and skips that folder logic. Both routes use defaultConfiguration when
 * the caller passes none, and both report their elapsed time in the result.
 */
#include "Sonvale/Diarizer/Online/DiarizerModels.hpp"

#include <chrono>
#include <vector>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/Shared/SecondsSince.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;

}  // namespace

const std::set<std::string, std::less<>>& DiarizerModels::requiredModelNames() {
    return ModelNames::Diarizer::requiredModels();
}

fs::path DiarizerModels::modelsRoot(const fs::path& folder) {
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();  // "a/b/" names "a/b"
    // A folder already named after the repository is stepped out of, so the name is not nested
    // twice: "x/speaker-diarization-coreml" gives "x", while "x/other" is returned as it is.
    if (named.filename() == Repo(Repo::diarizer).folderName()) {
        const fs::path parent = parentFolder(named);
        // A bare relative folder name has no parent part; "." then stands for the current
        // directory in place of an empty path.
        return parent.empty() ? fs::path(".") : parent;
    }
    // Any other folder is the caller's: the repository folder goes inside it, so a purge
    // never reaches a sibling the caller did not name.
    return named;
}

DiarizerModels DiarizerModels::download(const std::optional<fs::path>& to,
                                        const std::optional<ml::ModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler) {
    const AppLogger logger("DiarizerModels");
    logger.info("Checking for diarizer models...");
    const auto start = std::chrono::steady_clock::now();
    // The default directory ends in the repository folder's name, so modelsRoot reduces it to its
    // "Models" parent.
    const fs::path folder = to ? *to : defaultModelsDirectory();
    const ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());

    auto models = DownloadUtils::loadModels(Repo::diarizer, names, modelsRoot(folder), config.computeUnits,
                                            std::nullopt, progressHandler);
    const auto segmentation = models.find(std::string(ModelNames::Diarizer::segmentationFile));
    const auto embedding = models.find(std::string(ModelNames::Diarizer::embeddingFile));
    // Both lookups are checked before either iterator is dereferenced, since dereferencing end()
    // is undefined.
    if (segmentation == models.end() || embedding == models.end()) throw DiarizerError::modelDownloadFailed();
    return DiarizerModels(segmentation->second, embedding->second, secondsSince(start));
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<fs::path>& to,
                                                const std::optional<ml::ModelConfiguration>& configuration,
                                                const ProgressHandler& progressHandler) {
    return download(to, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<fs::path>& from,
                                    const std::optional<ml::ModelConfiguration>& configuration,
                                    const ProgressHandler& progressHandler) {
    // A second path argument selects the overload below; a configuration there, or nothing,
    // selects this one.
    return download(from, configuration, progressHandler);
}

DiarizerModels DiarizerModels::load(const fs::path& localSegmentationModel, const fs::path& localEmbeddingModel,
                                    const std::optional<ml::ModelConfiguration>& configuration) {
    const AppLogger logger("DiarizerModels");
    logger.info("Loading predownloaded models");
    const ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const auto start = std::chrono::steady_clock::now();
    // The loads run in sequence, so an error here leaves before the embedding model is tried.
    ml::Model segmentation = ml::Model::load(localSegmentationModel, config);
    ml::Model embedding = ml::Model::load(localEmbeddingModel, config);
    return DiarizerModels(std::move(segmentation), std::move(embedding), secondsSince(start));
}

fs::path DiarizerModels::defaultModelsDirectory() {
    // The last component has to stay equal to folderName(), because modelsRoot recognises the
    // repository folder by it.
    return UserFolders::applicationSupport() / "Sonvale" / "Models" / std::string(Repo(Repo::diarizer).folderName());
}

ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    // The variable's presence decides, not its value: CI=false also leaves the GPU out.
    configuration.computeUnits = Environment::get("CI") ? ml::ComputeUnits::cpuAndNeuralEngine : ml::ComputeUnits::all;
    return configuration;
}

}  // namespace sonvale
