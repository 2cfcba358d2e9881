#pragma once
// The four compiled models of the recogniser (preprocessor, encoder, decoder, joint
// network), the configuration they were loaded with, their token vocabulary and version;
// and how they get from the model hub into the model cache and into memory.
//
// Every operation that takes a folder treats it as the version's folder inside some models
// folder: it works in the folder's parent, under the version's cache folder name. For the
// default folder (and any folder named like it) that is the folder itself.
//
//   auto folder = sonvale::AsrModels::download();          // v3, default cache folder
//   auto models = sonvale::AsrModels::load(folder);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

namespace sonvale {

struct AsrModels {
    /// Token id -> text piece; a piece that starts a word begins with U+2581.
    using Vocabulary = std::unordered_map<std::int64_t, std::string>;
    using ProgressHandler = DownloadUtils::ProgressHandler;

    ml::Model encoder;       // "Encoder.mlmodelc"
    ml::Model preprocessor;  // "Preprocessor.mlmodelc"
    ml::Model decoder;       // "Decoder.mlmodelc"
    ml::Model joint;         // "JointDecision.mlmodelc"
    /// The configuration given to load, or the default one.
    ml::ModelConfiguration configuration;
    /// Read from "parakeet_vocab.json".
    Vocabulary vocabulary;
    AsrModelVersion version;

    AsrModels(ml::Model encoder, ml::Model preprocessor, ml::Model decoder, ml::Model joint,
              ml::ModelConfiguration configuration, Vocabulary vocabulary, AsrModelVersion version);

    /// The mel front end is a model of its own (the preprocessor): always true.
    bool usesSplitFrontend() const { return true; }

    /// The four bundle names.
    static const ModelNames::NameSet& requiredModelNames();

    /// Makes sure the version's models are in the cache and that each one loads (the loaded
    /// models are discarded). Without force, a complete folder is left alone; with force the
    /// target is deleted first (a failure to delete is thrown). A vocabulary still missing
    /// once the models load is fetched from the repository (AsrModelsError.modelNotFound
    /// when it has none). Returns the target: the given folder or
    /// defaultCacheDirectory(version). Loader and download errors pass unchanged.
    static std::filesystem::path download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          bool force = false, AsrModelVersion version = AsrModelVersion::v3,
                                          const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

    /// Loads the four models in two stages (preprocessor on the CPU only, the others with
    /// the configuration's compute units), downloading what is missing, then reads the
    /// vocabulary. Throws AsrModelsError (loadingFailed, modelNotFound) and the loader's errors.
    static AsrModels load(const std::filesystem::path& folder,
                          const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                          AsrModelVersion version = AsrModelVersion::v3, const ProgressHandler& progressHandler = {},
                          std::stop_token stop = {});

    /// download (without force), then load from the folder it returns.
    static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                     const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                     AsrModelVersion version = AsrModelVersion::v3,
                                     const ProgressHandler& progressHandler = {}, std::stop_token stop = {});
    /// load from defaultCacheDirectory(version).
    static AsrModels loadFromCache(const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                   AsrModelVersion version = AsrModelVersion::v3,
                                   const ProgressHandler& progressHandler = {});
    /// load of v3 from the folder, or from the default v3 folder.
    static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                          const std::optional<ml::ModelConfiguration>& configuration = std::nullopt,
                                          const ProgressHandler& progressHandler = {});
    /// load of v3 with the default configuration. enableFP16 is accepted and not used.
    static AsrModels loadWithANEOptimization(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                             bool enableFP16 = true);

    /// True when the four bundles and "parakeet_vocab.json" exist in the version's folder
    /// (contents are not examined).
    static bool modelsExist(const std::filesystem::path& folder, AsrModelVersion version);
    /// The same with the version read from the folder's path (v3 when it names neither).
    static bool modelsExist(const std::filesystem::path& folder);
    /// The version whose cache folder name the path contains, ignoring case.
    static std::optional<AsrModelVersion> inferVersion(const std::filesystem::path& folder);
    /// Whether the default folder of the version holds models that load on the CPU. Every
    /// failure is logged and reported as false; it never throws.
    static bool isModelValid(AsrModelVersion version = AsrModelVersion::v3);

    /// Application Support/"Sonvale"/"Models"/<the version's cache folder name>.
    static std::filesystem::path defaultCacheDirectory(AsrModelVersion version = AsrModelVersion::v3);

    /// CPU and Neural Engine, low-precision GPU accumulation allowed.
    static ml::ModelConfiguration defaultConfiguration();
    /// CPU and Neural Engine, or CPU only when "CI" is set in the environment (to any
    /// value); low-precision GPU accumulation as enableFP16 says. The model type does not
    /// change the result.
    static ml::ModelConfiguration optimizedConfiguration(ANEOptimizer::ModelType modelType, bool enableFP16 = true);
    /// Prediction options with no output backings.
    static ml::PredictionOptions optimizedPredictionOptions();

    /// Reads "parakeet_vocab.json" of the version's folder. A missing file is
    /// AsrModelsError.modelNotFound, an unreadable or non-JSON one loadingFailed("Vocabulary
    /// parsing failed"), as is one larger than largestVocabularyFile; JSON of another shape than
    /// an object of texts gives an empty vocabulary. Keys that are not decimal integers are skipped.
    static Vocabulary loadVocabulary(AsrModelVersion version, const std::filesystem::path& folder);
    /// A vocabulary of 8,192 pieces is under 1 MB: a larger file is damaged, never read whole.
    static constexpr std::uintmax_t largestVocabularyFile = std::uintmax_t(16) << 20;
};

}  // namespace sonvale
