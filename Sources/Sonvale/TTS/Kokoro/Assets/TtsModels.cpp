/*
 * Turns a set of requested variants into loaded, warmed-up models and hands them out by variant. A
 * download first fixes the order of the variants, then loads their bundles through DownloadUtils,
 * pairs each result with its variant by file name and runs one trial prediction per model. Only
 * after that is the TtsModels value built, so a load error leaves the caller with no half-filled
 * object. The cache folder is worked out here too and serves as the base when the options give no
 * directory.
 */
#include "Sonvale/TTS/Kokoro/Assets/TtsModels.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/Repo.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Sonvale/TTS/Kokoro/Assets/KokoroModelDescription.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/TTSError.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

// Built on first use and kept for the life of the process; the language runs this initialisation
// once even when several threads arrive together.
const AppLogger& logger() {
    static const AppLogger shared("TtsModels");
    return shared;
}

}  // namespace

std::optional<ml::Model> TtsModels::model(Variant variant) const {
    const auto found = kokoroModels.find(variant);
    if (found == kokoroModels.end()) return std::nullopt;
    return found->second;
}

std::set<TtsModels::Variant> TtsModels::availableVariants() const {
    std::set<Variant> variants;
    for (const auto& entry : kokoroModels) variants.insert(entry.first);
    return variants;
}

// The set iterates in the order of Variant itself, so an explicit request is sorted again by file
// name. The default pair is returned as written and skips the sort, which is why its order differs
// from that of a set naming the same two variants.
std::vector<TtsModels::Variant> TtsModels::orderedVariants(const std::optional<std::set<Variant>>& variants) {
    if (!variants || variants->empty()) return {Variant::fiveSecond, Variant::fifteenSecond};
    std::vector<Variant> ordered(variants->begin(), variants->end());
    std::sort(ordered.begin(), ordered.end(),
              [](Variant a, Variant b) { return a.fileName() < b.fileName(); });
    return ordered;
}

TtsModels TtsModels::download() { return download(DownloadOptions{}); }

TtsModels TtsModels::download(const DownloadOptions& options) {
    // With a directory given, getCacheDirectory is not called, so the default cache folder is
    // neither needed nor created.
    const fs::path base = options.directory ? *options.directory : getCacheDirectory();
    const fs::path modelsFolder = base / std::string(TtsConstants::defaultModelsSubdirectory);

    const std::vector<Variant> variants = orderedVariants(options.variants);
    // Kept parallel to `variants`: fileNames[i] is the bundle of variants[i], and the lookup after
    // loading relies on that.
    std::vector<std::string> fileNames;
    for (Variant variant : variants) fileNames.emplace_back(variant.fileName());
    // A bundle name is passed as the hint only when it is the sole one requested; for two variants
    // the hint is absent.
    const std::optional<std::string> hint =
        fileNames.size() == 1 ? std::optional<std::string>(fileNames.front()) : std::nullopt;

    const auto loaded = DownloadUtils::loadModels(Repo::kokoro, fileNames, modelsFolder, ml::ComputeUnits::cpuAndGPU,
                                                  hint, options.progressHandler, options.stop);

    ModelMap models;
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto found = loaded.find(fileNames[i]);
        // One absent bundle ends the whole call, so a returned value holds a model for each
        // requested variant.
        if (found == loaded.end()) throw TTSError::modelNotFound(fileNames[i]);
        models.emplace(variants[i], found->second);
    }

    std::map<Variant, double> durations;
    // The map is walked in Variant order, not in the order of `variants`; the times are therefore
    // collected first and logged by a second loop in the requested order.
    for (const auto& [variant, model] : models) {
        const auto start = std::chrono::steady_clock::now();
        warmUp(model, variant);
        durations[variant] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    for (Variant variant : variants) {
        const auto timed = durations.find(variant);
        if (timed == durations.end()) continue;
        logger().info("Warm-up completed for " + std::string(KokoroModelDescription::label(variant)) + " in " +
                      formatString("%.2f", timed->second) + "s");
    }
    return TtsModels(std::move(models));
}

// Reading the sizes, building the arrays and predicting all sit inside the try block, so an
// exception derived from std::exception at any of these steps becomes a warning and the model
// stays in the result.
void TtsModels::warmUp(const ml::Model& model, Variant variant) {
    try {
        const std::int64_t tokens = KokoroModelDescription::inferTokenLength(model);
        const std::int64_t width = KokoroModelDescription::refDim(model);

        ml::MultiArray inputIds({1, tokens}, ml::MultiArrayDataType::int32);
        ml::MultiArray attentionMask({1, tokens}, ml::MultiArrayDataType::int32);
        // The mask is the one input given ones: by the usual convention a zero marks padding, and
        // an all-zero mask would leave no token to attend to.
        std::fill_n(attentionMask.data<std::int32_t>(), tokens, 1);
        ml::MultiArray referenceStyle({1, width}, ml::MultiArrayDataType::float32);

        // The fallback shape stays when the model has no random_phases input, gives no array
        // constraint for it, or declares an empty shape; otherwise the declared shape replaces it.
        ml::Shape phasesShape{1, 9};
        const auto& inputs = model.modelDescription().inputDescriptionsByName;
        // An empty declared shape allows any shape: the model says nothing, so the usual one.
        if (const auto phases = inputs.find("random_phases"); phases != inputs.end() &&
                                                               phases->second.multiArrayConstraint &&
                                                               !phases->second.multiArrayConstraint->shape.empty()) {
            phasesShape = phases->second.multiArrayConstraint->shape;
        }
        ml::MultiArray randomPhases(phasesShape, ml::MultiArrayDataType::float32);

        const ml::DictionaryFeatureProvider features{
            {"input_ids", ml::FeatureValue::makeMultiArray(inputIds)},
            {"attention_mask", ml::FeatureValue::makeMultiArray(attentionMask)},
            {"ref_s", ml::FeatureValue::makeMultiArray(referenceStyle)},
            {"random_phases", ml::FeatureValue::makeMultiArray(randomPhases)},
        };
        (void)model.prediction(features, optimizedPredictionOptions());
    } catch (const std::exception& error) {
        logger().warning("Warm-up prediction failed for variant " + std::string(KokoroModelDescription::label(variant)) +
                         ": " + error.what());
    }
}

fs::path TtsModels::cacheDirectoryURL() { return getCacheDirectory(); }

// The check uses symlink_status, which looks at the entry itself: a link whose target is missing
// still counts as present, and no folder is created.
fs::path TtsModels::getCacheDirectory() {
    const fs::path folder = UserFolders::home() / ".cache" / "sonvale";
    // Something other than a folder at this path is left alone; whoever writes below it fails
    // with the file system's own error.
    if (!fs::exists(fs::symlink_status(folder))) fs::create_directories(folder);
    return folder;
}

ml::PredictionOptions TtsModels::optimizedPredictionOptions() { return {}; }

}  // namespace sonvale
