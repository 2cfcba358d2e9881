/*
 * Gets the CTC models and their vocabulary from disk or the repository into one CtcModels value.
 * There are two routes: download followed by load goes through the shared loader, which works on
 * the parent folder and finds the repository's folder by name, while loadDirect opens the bundles
 * of the given folder and never downloads. Both end in loadVocabulary, which parses the file with
 * a streaming JSON handler and throws rather than return a partial map. Existence checks use error
 * codes, so a path that cannot be examined counts as missing.
 */
#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"

#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/ML/CompileModel.hpp"
#include "Sonvale/ASR/AsrModelsError.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    static const AppLogger shared("CtcModels");
    return shared;
}


// Reads a top-level object of string values, in file order (a parsed JSON object would lose
// the order and all but one of literally repeated keys). Anything else stops the parse.
class VocabularyReader : public nlohmann::json_sax<nlohmann::json> {
public:
    // Keeps repeated keys as separate entries; loadVocabulary decides which one stays.
    std::vector<std::pair<std::string, std::string>> entries;
    std::string problem;

    bool null() override { return refuse("a value that is not a string"); }
    bool boolean(bool) override { return refuse("a value that is not a string"); }
    bool number_integer(number_integer_t) override { return refuse("a value that is not a string"); }
    bool number_unsigned(number_unsigned_t) override { return refuse("a value that is not a string"); }
    bool number_float(number_float_t, const string_t&) override { return refuse("a value that is not a string"); }
    bool binary(binary_t&) override { return refuse("a value that is not a string"); }
    bool string(string_t& value) override {
        // Depth 1 means inside the top-level object. At depth 0 the whole document is a bare
        // string, which has no key to go with.
        if (depth_ != 1) return refuse("a top level that is not an object");
        // The parser reports a key before its value, so `key_` belongs to this string. It may be
        // moved out because the next key() assigns it anew.
        entries.emplace_back(std::move(key_), value);
        return true;
    }
    bool start_object(std::size_t) override {
        // Only the outermost object is accepted, so the depth never exceeds 1.
        if (depth_ != 0) return refuse("a value that is not a string");
        ++depth_;
        return true;
    }
    bool key(string_t& value) override {
        key_ = value;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        return refuse(depth_ == 0 ? "a top level that is not an object" : "a value that is not a string");
    }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
        // Covers text that is not valid JSON; well-formed JSON of the wrong shape goes through
        // refuse instead. Either way `problem` is set before the parse stops.
        problem = error.what();
        return false;
    }

private:
    // Returning false makes the parser stop at once. The handlers for scalars pass the same
    // message at any depth, so it is corrected here: for a document that is just `42`, "a value
    // that is not a string" becomes "a top level that is not an object".
    bool refuse(const char* what) {
        if (depth_ == 0 && std::string(what).find("string") != std::string::npos) {
            problem = "a top level that is not an object";
        } else {
            problem = what;
        }
        return false;
    }
    int depth_ = 0;
    std::string key_;
};

ml::Model loadBundleDirectly(const fs::path& bundle, std::string_view name, const ml::ModelConfiguration& configuration) {
    std::error_code error;
    if (!fs::exists(bundle, error)) throw AsrModelsError::modelNotFound(std::string(name), bundle);
    // Only a model error leads to compilation; other exceptions pass through. The second load
    // stands outside the try, so its failure reaches the caller.
    try {
        ml::Model model = ml::Model::load(bundle, configuration);
        logger().info("Loaded " + std::string(name) + " directly from: " + bundle.string());
        return model;
    } catch (const ml::ModelError&) {
        logger().info("Direct load failed, attempting compilation...");
    }
    // The compiled copy is kept in the temporary folder: the loaded model reads from it.
    return ml::Model::load(ml::compileModel(bundle), configuration);
}

}  // namespace

const std::array<CtcModelVariant, CtcModelVariant::caseCount>& CtcModelVariant::allCases() {
    static constexpr std::array<CtcModelVariant, caseCount> cases{ctc110m, ctc06b};
    return cases;
}

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view rawValue) {
    for (CtcModelVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) return variant;
    }
    return std::nullopt;
}

// Here and in displayName and repo, whatever is not ctc110m is taken for the 0.6B model, so a new
// case needs a branch in all three.
std::string_view CtcModelVariant::rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::string_view CtcModelVariant::displayName() const {
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
    const fs::path support = UserFolders::applicationSupport();
    // An empty path means the folder was not found. Appending to it would give a relative path
    // under the current directory.
    if (support.empty()) throw CtcTokenizer::Error::applicationSupportNotFound();
    return support / "Sonvale" / "Models" / std::string(variant.repo().folderName());
}

ml::ModelConfiguration CtcModels::defaultConfiguration() {
    ml::ModelConfiguration configuration;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    configuration.computeUnits = ml::ComputeUnits::cpuAndNeuralEngine;
    return configuration;
}

bool CtcModels::modelsExist(const fs::path& folder) {
    std::error_code error;
    for (const auto& name : ModelNames::CTC::requiredModels()) {
        // One missing bundle is enough to fail, so a partly filled folder does not pass as
        // complete in download.
        if (!fs::exists(folder / name, error)) return false;
    }
    return fs::exists(folder / std::string(ModelNames::CTC::vocabularyPath), error);
}

fs::path CtcModels::download(const std::optional<fs::path>& folder, CtcModelVariant variant, bool force) {
    const fs::path target = folder ? *folder : defaultCacheDirectory(variant);
    logger().info("Preparing CTC models (" + std::string(variant.displayName()) + ") at: " + target.string());
    const Repo repo = variant.repo();
    const fs::path parent = parentFolder(target);

    // Forcing also bypasses the check for present models. With a target `/a/custom`, the folder
    // deleted is the one in `/a` named after the repository, not `/a/custom`.
    if (force) {
        // Only the repository's own folder is ours to delete: the caller's target may be a
        // folder of another name holding anything.
        const fs::path repositoryFolder = parent / std::string(repo.folderName());
        // Waits for a download running into the folder; a failure is thrown.
        DownloadUtils::removeModelFolder(repositoryFolder);
    } else if (modelsExist(target)) {
        logger().info("CTC models already present at: " + target.string());
        return target;
    }

    // One model per loader call: the first downloads the repository, each proves its model loads.
    for (std::string_view name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath}) {
        DownloadUtils::loadModels(repo, {std::string(name)}, parent, ml::ComputeUnits::cpuAndNeuralEngine);
    }
    // The loader downloads only when a model bundle is missing: a cache that lost just its
    // vocabulary gets the repository's missing files once more (existing ones are skipped).
    const fs::path repositoryFolder = parent / std::string(repo.folderName());
    std::error_code missing;
    if (!fs::exists(repositoryFolder / std::string(ModelNames::CTC::vocabularyPath), missing)) {
        DownloadUtils::downloadRepo(repo, parent);
    }
    // The repository lands beside the target under its own name; a target of another name
    // would be returned without models, so say so instead of reporting success.
    for (std::string_view name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath,
                                  ModelNames::CTC::vocabularyPath}) {
        std::error_code error;
        if (!fs::exists(target / std::string(name), error)) {
            throw AsrModelsError::modelNotFound(std::string(name), target / std::string(name));
        }
    }
    logger().info("Successfully downloaded CTC models (" + std::string(variant.displayName()) + ")");
    return target;
}

CtcModels CtcModels::load(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models (" + std::string(variant.displayName()) + ") from: " + folder.string());
    const ml::ModelConfiguration configuration = defaultConfiguration();
    const std::string melName(ModelNames::CTC::melSpectrogramPath);
    const std::string encoderName(ModelNames::CTC::audioEncoderPath);
    // The loader takes the parent and adds the repository's folder name itself, so passing
    // `folder` would nest one level too deep.
    auto loaded = DownloadUtils::loadModels(variant.repo(), {melName, encoderName}, parentFolder(folder),
                                            configuration.computeUnits);
    auto mel = loaded.find(melName);
    auto encoder = loaded.find(encoderName);
    if (mel == loaded.end() || encoder == loaded.end()) {
        throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
    }
    // The vocabulary is read from `folder` itself, the models from the repository's folder beside
    // it; these are the same place when `folder` bears the repository's name.
    Vocabulary vocabulary = loadVocabulary(folder);
    logger().info("Successfully loaded CTC models (" + std::string(variant.displayName()) + ") and vocabulary");
    return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& folder, CtcModelVariant variant) {
    // Load gets the path that download returned, so a missing `folder` is resolved to the default
    // cache folder only once.
    return load(download(folder, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& folder, CtcModelVariant variant) {
    logger().info("Loading CTC models directly from: " + folder.string());
    const ml::ModelConfiguration configuration = defaultConfiguration();
    // The full bundle path locates the model, while the shorter name serves log lines and errors.
    ml::Model mel = loadBundleDirectly(folder / std::string(ModelNames::CTC::melSpectrogramPath),
                                       ModelNames::CTC::melSpectrogram, configuration);
    ml::Model encoder = loadBundleDirectly(folder / std::string(ModelNames::CTC::audioEncoderPath),
                                           ModelNames::CTC::audioEncoder, configuration);
    logger().info("CTC models loaded with computeUnits: " + std::string(ml::name(configuration.computeUnits)));
    Vocabulary vocabulary = loadVocabulary(folder);
    // The size is logged before the vocabulary is moved into the result on the next line.
    logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary.size()) + " vocab tokens)");
    return CtcModels{std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant};
}

CtcModels::Vocabulary CtcModels::loadVocabulary(const fs::path& folder) {
    const fs::path file = folder / std::string(ModelNames::CTC::vocabularyPath);
    std::error_code error;
    if (!fs::exists(file, error)) throw AsrModelsError::modelNotFound(std::string(ModelNames::CTC::vocabularyPath), file);
    std::ifstream in(file, std::ios::binary);
    const auto text = files::readStreamBytesUpTo(in, largestVocabularyFile);
    // Reading to the end of a file sets eof and usually fail as well, so a stream that is not good
    // is still fine when eof is set. A file that did not open has fail without eof and is reported
    // here, before the size check can blame its length.
    if (!in.good() && !in.eof()) throw AsrModelsError::loadingFailed("Cannot read CTC vocabulary " + file.string());
    // No text means the file exceeds the limit of 16 << 20, that is 16,777,216 bytes.
    if (!text) {
        throw AsrModelsError::loadingFailed("Malformed CTC vocabulary " + file.string() + ": larger than " +
                                            std::to_string(largestVocabularyFile) + " bytes");
    }

    // A vocabulary that cannot be read must not pass as an empty one: its size is the
    // spotter's blank id.
    VocabularyReader reader;
    if (!nlohmann::json::sax_parse(*text, &reader)) {
        throw AsrModelsError::loadingFailed("Malformed CTC vocabulary " + file.string() + ": " + reader.problem);
    }
    Vocabulary vocabulary;
    for (auto& [key, piece] : reader.entries) {
        // Skipped and repeated keys do not count towards the size, and so not towards the blank
        // id: keys "0", "1", "1" and "x" leave two entries and blank id 2.
        if (auto id = decimalKey(key)) vocabulary.emplace(*id, std::move(piece));  // the first of a repeated id stays
    }
    logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
    return vocabulary;
}

}  // namespace sonvale
