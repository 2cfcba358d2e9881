/*
 * Brings the speech models from the repository through the on-disk cache into memory, together
 * with the vocabulary that turns token ids into text. Downloading and loading both go through one
 * loader helper, which works in the parent of the given folder; the file checks and the vocabulary
 * reader derive the version's folder from that same parent, so all of them must agree on it. The
 * convenience entries only choose a folder, version or configuration and then call load. The class
 * keeps no state between calls: what persists is the cache on disk.
 */
#include "Sonvale/ASR/AsrModels.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Sonvale/ASR/AsrModelsError.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Platform/Json/BoundedJson.hpp"
#include "Platform/Text/Ascii/AsciiCase.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

// Built on first use, so it does not depend on the initialisation order of other files' statics,
// and shared by every function here.
const AppLogger& logger() {
    static const AppLogger shared("AsrModels");
    return shared;
}


// Replaces the last path component: /m/custom with v3 becomes /m/parakeet-tdt-0.6b-v3-coreml.
// Every file check must go through this, because the loader is given only the parent and the
// version's repository, never the caller's folder name.
fs::path versionFolder(const fs::path& folder, AsrModelVersion version) {
    return parentFolder(folder) / std::string(cacheFolderName(version));
}

std::string computeUnitsName(ml::ComputeUnits units) {
    switch (units) {
        case ml::ComputeUnits::cpuOnly: return "cpuOnly";
        case ml::ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ml::ComputeUnits::all: return "all";
        case ml::ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // that warns about unhandled enumerators can point here when one is added.
    return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

// One loader call for these names: downloads what is missing and retries once itself.
DownloadUtils::LoadedModels loadWithRetry(AsrModelVersion version, const std::vector<std::string>& names,
                                          const fs::path& parent, ml::ComputeUnits units,
                                          const AsrModels::ProgressHandler& progressHandler, std::stop_token stop) {
    return DownloadUtils::loadModels(repository(version), names, parent, units, std::nullopt, progressHandler,
                                     std::move(stop));
}

}  // namespace

AsrModels::AsrModels(ml::Model encoder, ml::Model preprocessor, ml::Model decoder, ml::Model joint,
                     ml::ModelConfiguration configuration, Vocabulary vocabulary, AsrModelVersion version)
    : encoder(std::move(encoder)),
      preprocessor(std::move(preprocessor)),
      decoder(std::move(decoder)),
      joint(std::move(joint)),
      configuration(configuration),
      vocabulary(std::move(vocabulary)),
      version(version) {}

const ModelNames::NameSet& AsrModels::requiredModelNames() { return ModelNames::ASR::requiredModels(); }

fs::path AsrModels::download(const std::optional<fs::path>& folder, bool force, AsrModelVersion version,
                             const ProgressHandler& progressHandler, std::stop_token stop) {
    const fs::path target = folder ? *folder : defaultCacheDirectory(version);
    logger().info("Downloading ASR models to: " + target.string());
    const fs::path parent = parentFolder(target);

    if (force) {
        // Waits for a download running into the folder; a failure is thrown.
        DownloadUtils::removeModelFolder(target);
    } else if (modelsExist(target, version)) {
        // Presence is enough on this path: nothing is loaded, so whether the bundles really load
        // shows only in load or isModelValid.
        logger().info("ASR models already present at: " + target.string());
        return target;
    }

    // One model per loader call: the first downloads the repository, each proves its model loads.
    const std::pair<std::string_view, ml::ComputeUnits> models[] = {
        {ModelNames::ASR::preprocessorFile, ml::ComputeUnits::cpuOnly},
        {ModelNames::ASR::encoderFile, ml::ComputeUnits::cpuAndNeuralEngine},
        {ModelNames::ASR::decoderFile, ml::ComputeUnits::cpuAndNeuralEngine},
        {ModelNames::ASR::jointFile, ml::ComputeUnits::cpuAndNeuralEngine},
    };
    // The returned models are dropped at once; the call matters for its download and for throwing
    // when a bundle does not load. The stop token is copied into each call, so a stop request
    // reaches whichever one is running.
    for (const auto& [name, units] : models) {
        loadWithRetry(version, {std::string(name)}, parent, units, progressHandler, stop);
    }
    // The loader downloads only when a model bundle is missing, so a cache that lost just
    // its vocabulary would never get it back and every later load would fail on it. Fetch
    // the repository's missing files once more (existing ones are skipped).
    const fs::path vocabulary = versionFolder(target, version) / std::string(ModelNames::ASR::vocabularyFile);
    // With an error code, exists reports a file system failure as false instead of throwing, so a
    // vocabulary that cannot be examined is treated as missing and fetched.
    std::error_code error;
    if (!fs::exists(vocabulary, error)) {
        logger().info("Vocabulary missing at " + vocabulary.string() + ", fetching it from the repository");
        DownloadUtils::downloadRepo(repository(version), parent, std::nullopt, {}, stop);
        // A download that returns normally does not prove the repository had this file, so the
        // disk is asked again before success is reported.
        if (!fs::exists(vocabulary, error)) {
            throw AsrModelsError::modelNotFound(std::string(ModelNames::ASR::vocabularyFile), vocabulary);
        }
    }
    logger().info("Successfully downloaded ASR models");
    // The caller's folder is returned, not the version's folder beside it. load takes the parent
    // of whatever it is given, so both lead to the same models.
    return target;
}

AsrModels AsrModels::load(const fs::path& folder, const std::optional<ml::ModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progressHandler, std::stop_token stop) {
    logger().info("Loading ASR models from: " + folder.string());
    const ml::ModelConfiguration config = configuration ? *configuration : defaultConfiguration();
    const fs::path parent = parentFolder(folder);

    // Stage one: the front end runs on the CPU whatever the configuration asks.
    std::optional<ml::Model> preprocessor;
    // Optionals let the check after the loop tell a model that was never delivered from one that
    // was loaded.
    std::optional<ml::Model> encoder;
    // Each row carries the address of the local it fills, so the slots must outlive the loop. Only
    // the encoder row follows the caller's compute units.
    const std::tuple<std::string, ml::ComputeUnits, std::optional<ml::Model>*> stageOne[] = {
        {std::string(ModelNames::ASR::preprocessorFile), ml::ComputeUnits::cpuOnly, &preprocessor},
        {std::string(ModelNames::ASR::encoderFile), config.computeUnits, &encoder},
    };
    for (const auto& [name, units, slot] : stageOne) {
        auto loaded = loadWithRetry(version, {name}, parent, units, progressHandler, stop);
        // The loader's result is looked up by bundle name. A missing name is not an error yet: its
        // slot stays empty and the check after the loop throws.
        if (auto it = loaded.find(name); it != loaded.end()) {
            slot->emplace(it->second);
            logger().info("Loaded " + name + " with compute units: " + computeUnitsName(units));
        }
    }
    if (!preprocessor || !encoder) {
        throw AsrModelsError::loadingFailed("Failed to load preprocessor or encoder model");
    }

    // Stage two: decoder and joint network together.
    const std::string decoderName(ModelNames::ASR::decoderFile);
    const std::string jointName(ModelNames::ASR::jointFile);
    // One call can serve both because they share the same compute units; the preprocessor and
    // encoder need separate calls, as their units may differ.
    auto loaded = loadWithRetry(version, {decoderName, jointName}, parent, config.computeUnits, progressHandler, stop);
    auto decoder = loaded.find(decoderName);
    auto joint = loaded.find(jointName);
    if (decoder == loaded.end() || joint == loaded.end()) {
        throw AsrModelsError::loadingFailed("Failed to load decoder or joint model");
    }

    // Read last, so a missing or unreadable vocabulary fails the load only after all four models
    // are in memory. Nothing here fetches it; download does that.
    Vocabulary vocabulary = loadVocabulary(version, folder);
    logger().info("Successfully loaded all ASR models with optimized compute units");
    // The constructor takes the encoder before the preprocessor, the reverse of the loading order.
    // All four parameters have the same type, so a swapped pair would still compile. The stored
    // configuration holds the requested compute units, which the preprocessor did not use.
    return AsrModels(*encoder, *preprocessor, decoder->second, joint->second, config, std::move(vocabulary), version);
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& folder,
                                     const std::optional<ml::ModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progressHandler,
                                     std::stop_token stop) {
    const fs::path target = download(folder, false, version, progressHandler, stop);
    return load(target, configuration, version, progressHandler, std::move(stop));
}

AsrModels AsrModels::loadFromCache(const std::optional<ml::ModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progressHandler) {
    // Only the folder is fixed to the cache: load still downloads bundles missing from it. No stop
    // token is passed, so this call cannot be cancelled.
    return load(defaultCacheDirectory(version), configuration, version, progressHandler);
}

AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& folder,
                                          const std::optional<ml::ModelConfiguration>& configuration,
                                          const ProgressHandler& progressHandler) {
    // Adds no recovery step of its own; what there is comes from the loader's download and single
    // retry.
    return load(folder ? *folder : defaultCacheDirectory(AsrModelVersion::v3), configuration, AsrModelVersion::v3,
                progressHandler);
}

AsrModels AsrModels::loadWithANEOptimization(const std::optional<fs::path>& folder, bool /*enableFP16*/) {
    const fs::path target = folder ? *folder : defaultCacheDirectory(AsrModelVersion::v3);
    logger().info("Loading ASR models with ANE optimization from: " + target.string());
    return load(target, defaultConfiguration(), AsrModelVersion::v3);
}

bool AsrModels::modelsExist(const fs::path& folder, AsrModelVersion version) {
    const fs::path models = versionFolder(folder, version);
    std::error_code error;
    for (const auto& name : requiredModelNames()) {
        // Stops at the first missing bundle. The error code is never read, since exists already
        // answers false when the lookup fails.
        if (!fs::exists(models / name, error)) return false;
    }
    return fs::exists(models / std::string(ModelNames::ASR::vocabularyFile), error);
}

// Searches the whole path, so a parent folder's name counts too: /M/Parakeet-TDT-0.6b-V2-CoreML/x
// gives v2. Only the path is lowercased, so the cache folder names must stay lowercase to match.
// v2 is tried first and wins if a path holds both names.
std::optional<AsrModelVersion> AsrModels::inferVersion(const fs::path& folder) {
    const std::string path = text::asciiLowercased(folder.string());
    for (auto version : {AsrModelVersion::v2, AsrModelVersion::v3}) {
        if (path.find(cacheFolderName(version)) != std::string::npos) return version;
    }
    return std::nullopt;
}

bool AsrModels::modelsExist(const fs::path& folder) {
    return modelsExist(folder, inferVersion(folder).value_or(AsrModelVersion::v3));
}

bool AsrModels::isModelValid(AsrModelVersion version) {
    try {
        const fs::path folder = defaultCacheDirectory(version);
        // Checked first so that absent files are logged as such, not as a load failure of the
        // first bundle.
        if (!modelsExist(folder, version)) {
            logger().info("Model validation failed: model files not found");
            return false;
        }
        const fs::path models = versionFolder(folder, version);
        ml::ModelConfiguration cpuOnly;
        cpuOnly.computeUnits = ml::ComputeUnits::cpuOnly;
        const std::pair<const char*, std::string_view> bundles[] = {
            {"Preprocessor", ModelNames::ASR::preprocessorFile},
            {"Encoder", ModelNames::ASR::encoderFile},
            {"Decoder", ModelNames::ASR::decoderFile},
            {"Joint", ModelNames::ASR::jointFile},
        };
        for (const auto& [displayName, file] : bundles) {
            // The inner try exists to name the failing bundle in the log. The first failure ends
            // the check, so later bundles are not tried, and each loaded model is released before
            // the next one is loaded.
            try {
                ml::Model::load(models / std::string(file), cpuOnly);
            } catch (const std::exception& error) {
                logger().error(std::string("Model validation failed: ") + displayName + " - " + error.what());
                return false;
            }
        }
        return true;
    } catch (const std::exception& error) {
        // Even the folders could not be worked out (no Application Support folder, ...).
        logger().error(std::string("Model validation failed: ") + error.what());
        return false;
    }
}

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
    return UserFolders::applicationSupport() / "Sonvale" / "Models" / std::string(cacheFolderName(version));
}

ml::ModelConfiguration AsrModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

ml::ModelConfiguration AsrModels::optimizedConfiguration(ANEOptimizer::ModelType, bool enableFP16) {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = enableFP16;
    // Tests only whether the variable is present, so CI=false also selects the CPU.
    configuration.computeUnits =
        Environment::get("CI") ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

ml::PredictionOptions AsrModels::optimizedPredictionOptions() { return ml::PredictionOptions{}; }

AsrModels::Vocabulary AsrModels::loadVocabulary(AsrModelVersion version, const fs::path& folder) {
    const fs::path file = versionFolder(folder, version) / std::string(ModelNames::ASR::vocabularyFile);
    std::error_code error;
    if (!fs::exists(file, error)) {
        logger().warning("Vocabulary file not found at " + file.string() +
                         ". Please ensure the vocab file is downloaded with the models.");
        throw AsrModelsError::modelNotFound(std::string(ModelNames::ASR::vocabularyFile), file);
    }

    nlohmann::json json;
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) throw std::runtime_error("The file could not be opened for reading.");
        // Reading is bounded by the limit, and an empty optional means the file exceeded it. The
        // stream's state is tested first, so a read failure is not logged as an oversized file.
        const auto contents = files::readStreamBytesUpTo(in, largestVocabularyFile);
        if (in.bad()) throw std::runtime_error("The file could not be read.");
        if (!contents) {
            throw std::runtime_error("The file holds more than " + std::to_string(largestVocabularyFile) +
                                     " bytes, more than any vocabulary.");
        }
        json = boundedjson::parse(*contents);
    } catch (const std::exception& failure) {
        // The precise reason goes only to the log; open, read, size and parse failures all reach
        // the caller as the same loadingFailed.
        logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + failure.what());
        throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
    }

    Vocabulary vocabulary;
    // All or nothing: {"0": "a", "1": 5} yields no entries at all, not just the first. The object
    // test comes first because an array of texts would otherwise pass. An empty object passes and
    // gives an empty vocabulary.
    const bool allTexts = json.is_object() && std::all_of(json.begin(), json.end(),
                                                          [](const nlohmann::json& value) { return value.is_string(); });
    if (allTexts) {
        for (const auto& [key, value] : json.items()) {
            // Keys that give no id are skipped one by one, unlike a wrong value, which empties the
            // whole result. If two keys gave the same id, the later one would overwrite the
            // earlier.
            if (auto id = decimalKey(key)) vocabulary[*id] = value.get<std::string>();
        }
    }
    // Counts the entries kept, not the keys in the file. A count of 0 is the only sign of JSON
    // with the wrong shape, since that case does not throw.
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace sonvale
