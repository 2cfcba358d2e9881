// How an OfflineDiarizerManager gets its models: load, one repair by deleting the diarizer's
// repository folder, and a first prediction of every model on silence.
#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "Sonvale/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonvale/Diarizer/Offline/Pipeline/OfflineDiarizerManager.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/SecondsSince.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// "." and ".." resolved without touching the disk, and no trailing separator, so every log
// line and every path built from it names the folder one way.
fs::path standardized(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

// The samples of one analysis window, or a failed pre-warm when the settings give no usable
// window (they are validated only when a run starts).
std::int64_t windowSamples(const OfflineDiarizerConfig& config) {
    const std::int64_t count = config.samplesPerWindow();
    if (count < 1 || count == std::numeric_limits<std::int64_t>::max()) {
        throw OfflineDiarizationError::invalidConfiguration("segmentation window holds no usable sample count");
    }
    return count;
}

}  // namespace

void OfflineDiarizerManager::prepareModels(const std::optional<fs::path>& directory,
                                           const std::optional<ml::ModelConfiguration>& configuration,
                                           bool forceRedownload, std::stop_token stop) {
    if (!forceRedownload && models_) {
        logger.debug("Offline diarizer models already prepared; skipping load");
        return;
    }
    const fs::path baseFolder = standardized(directory ? *directory : OfflineDiarizerModels::defaultModelsDirectory());

    if (forceRedownload) {
        try {
            purgeDiarizerRepo(baseFolder);
        } catch (const std::exception& error) {
            logger.warning(std::string("Failed to purge diarizer cache during forced reload: ") + error.what());
        }
    }

    std::optional<OfflineDiarizerModels> loaded;
    try {
        loaded = OfflineDiarizerModels::load(baseFolder, configuration, {}, stop);
    } catch (const CancellationError&) {
        throw;  // the caller gave up; the cache is no less sound for it
    } catch (const std::exception& error) {
        logger.error(std::string("Initial offline diarizer model load failed: ") + error.what());
        logger.info("Attempting fallback download and compilation");
    }
    if (loaded) {
        install(std::move(*loaded));
        logger.info("Offline diarizer models loaded from " + baseFolder.string());
        return;
    }

    try {
        purgeDiarizerRepo(baseFolder);
    } catch (const std::exception& error) {
        logger.warning(std::string("Failed to remove cached diarizer repo before fallback: ") + error.what());
    }
    try {
        loaded = OfflineDiarizerModels::load(baseFolder, configuration, {}, stop);
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception& error) {
        logger.error(std::string("Fallback offline diarizer model load failed: ") + error.what());
        throw;
    }
    const double compilation = loaded->compilationDuration;
    install(std::move(*loaded));
    logger.info("Fallback download + compile completed in " + formatString("%.2f", compilation) + "s at " +
                baseFolder.string());
}

void OfflineDiarizerManager::install(OfflineDiarizerModels models) {
    models_ = std::move(models);
    logger.info("Offline diarizer models initialized");
    prewarmModelsIfNeeded(*models_);
}

void OfflineDiarizerManager::purgeDiarizerRepo(const fs::path& baseFolder) {
    const fs::path repository = baseFolder / std::string(Repo(Repo::diarizer).folderName());
    std::error_code error;
    const bool present = fs::exists(fs::symlink_status(repository, error));
    if (error) throw fs::filesystem_error("cannot inspect the diarizer cache", repository, error);
    // Waits for a download running into the folder; throws the file system's error.
    if (present) DownloadUtils::removeModelFolder(repository);
}

void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
    // Each step is timed on its own and may fail on its own: a model that refuses silence
    // still runs real audio, it only pays its set-up cost later.
    auto started = Clock::now();
    try {
        prewarmSegmentationModel(models.segmentationModel);
        logger.debug("Segmentation model prewarmed in " + formatString("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& error) {
        logger.debug(std::string("Segmentation prewarm skipped: ") + error.what());
    }
    started = Clock::now();
    try {
        prewarmEmbeddingStack(models);
        logger.debug("Embedding stack prewarmed in " + formatString("%.3f", secondsSince(started)) + "s");
    } catch (const std::exception& error) {
        logger.debug(std::string("Embedding prewarm skipped: ") + error.what());
    }
}

void OfflineDiarizerManager::prewarmSegmentationModel(const ml::Model& segmentationModel) const {
    const std::int64_t samples = windowSamples(config_);
    ml::MultiArray silence({1, 1, samples}, ml::MultiArrayDataType::float32);
    silence.fill(0);
    (void)segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{"audio", ml::FeatureValue(silence)}}));
}

void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
    PLDATransform transform(models.pldaRhoModel, models.pldaPsi);
    OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel, transform, config_);
    const std::vector<float> silence(static_cast<std::size_t>(windowSamples(config_)), 0.0f);

    // One window of one frame in which one speaker is fully active: enough for the
    // filter-bank, embedding and projection models to run once each.
    SegmentationOutput segmentation;
    segmentation.logProbs = {{{0.0f}}};
    segmentation.speakerWeights = {{{1.0f}}};
    segmentation.numChunks = 1;
    segmentation.numFrames = 1;
    segmentation.numSpeakers = 1;
    segmentation.chunkOffsets = {0.0};
    segmentation.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
    (void)extractor.extractEmbeddings(silence, segmentation);
}

}  // namespace sonvale
