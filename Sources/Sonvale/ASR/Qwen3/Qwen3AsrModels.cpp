#include "Sonvale/ASR/Qwen3/Qwen3AsrModels.hpp"

#include <chrono>
#include <random>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/CompileModel.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/Shared/FolderLock.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

const oslog::Logger& modelsLogger() {
    static const oslog::Logger shared("Sonvale", "Qwen3AsrModels");
    return shared;
}

constexpr std::string_view kEncoderName = "qwen3_asr_audio_encoder";
constexpr std::string_view kDecoderName = "qwen3_asr_decoder_stateful";
constexpr std::string_view kVocabularyFile = "vocab.json";
// The model's vocab.json holds its text tokens in a few megabytes; this leaves some 440 bytes
// for each of the 151936 ids.
constexpr std::uintmax_t kLargestVocabularyBytes = std::uintmax_t(64) << 20;

double loadSecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The folder under which downloadRepo puts the repository so that it lands in `target`:
/// the part of `target` before the repository's folder name, when `target` ends with it.
std::optional<fs::path> downloadRootFor(const fs::path& target, Repo repo) {
    std::vector<fs::path> targetParts, folderParts;
    for (const auto& part : target.lexically_normal()) {
        if (!part.empty()) targetParts.push_back(part);
    }
    for (const auto& part : fs::path(std::string(repo.folderName()))) folderParts.push_back(part);
    if (targetParts.size() <= folderParts.size()) return std::nullopt;
    const std::size_t prefix = targetParts.size() - folderParts.size();
    for (std::size_t i = 0; i < folderParts.size(); ++i) {
        if (targetParts[prefix + i] != folderParts[i]) return std::nullopt;
    }
    fs::path root;
    for (std::size_t i = 0; i < prefix; ++i) root /= targetParts[i];
    return root;
}

/// Fetches the repository straight into a folder of any name: the download service always
/// writes below <root>/<folderName>, so a private root is made whose repository folder is a
/// link to the target. Files already in the target are skipped as usual.
void downloadInto(const fs::path& target, Repo repo, const DownloadUtils::ProgressHandler& progressHandler) {
    std::random_device random;
    const fs::path root = UserFolders::temporary() /
                          ("sonvale-qwen3-download-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    const fs::path link = root / std::string(repo.folderName());
    fs::create_directories(link.parent_path());
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ignored;
            fs::remove_all(root, ignored);  // removes the link, never what it points to
        }
    } cleanup{root};
    fs::create_directory_symlink(fs::absolute(target), link);
    DownloadUtils::downloadRepo(repo, root, std::nullopt, progressHandler);
}

/// Compiles the package into `compiled` beside it.
void compileBeside(const fs::path& directory, std::string_view name, const fs::path& package, const fs::path& compiled) {
    std::error_code error;
    modelsLogger().log(oslog::LogType::info, formatString("Compiling %s.mlpackage -> .mlmodelc ...", std::string(name).c_str()));
    const auto compileStart = std::chrono::steady_clock::now();
    const fs::path temporary = ml::compileModel(package);
    modelsLogger().log(oslog::LogType::info, formatString("  %s: compiled in %.2fs", std::string(name).c_str(),
                                                    loadSecondsSince(compileStart)));
    fs::remove_all(compiled, error);
    // The copy is made under a name of its own beside the compiled model's and renamed into
    // place once whole: a copy cut short (a full disk, a quit) would otherwise stand under
    // that name, every later load would take it for the model, and the package would never
    // be compiled again. What a copy cut short by a quit left behind is cleared first.
    const fs::path partial = directory / ("." + std::string(name) + ".mlmodelc.partial");
    fs::remove_all(partial, error);
    std::error_code copyError;
    fs::copy(temporary, partial, fs::copy_options::recursive, copyError);
    if (!copyError) fs::rename(partial, compiled, copyError);
    fs::remove_all(temporary.parent_path(), error);  // the compiler's fresh folder
    if (copyError) {
        fs::remove_all(partial, error);
        throw fs::filesystem_error("Cannot copy the compiled model", temporary, compiled, copyError);
    }
}

ml::Model loadModel(const fs::path& directory, std::string_view name, const ml::ModelConfiguration& configuration) {
    const fs::path compiled = directory / (std::string(name) + ".mlmodelc");
    const fs::path package = directory / (std::string(name) + ".mlpackage");
    std::error_code error;
    if (!fs::exists(compiled, error)) {
        if (!fs::exists(package, error)) throw Qwen3AsrError::modelNotFound(std::string(name));
        // One writer at a time in the model folder: a second load compiling the same package
        // (another thread or process) would clear the copy the first is making, or remove the
        // compiled model the first just put in place and is loading. A download of the folder
        // holds it too, so a package still arriving is not compiled half. The second waits and
        // finds the first one's compiled model.
        FolderLock lock(directory);
        if (lock.isOpen() && !lock.tryLockExclusive()) {
            modelsLogger().log(oslog::LogType::info,
                               "Another compilation or download in " + directory.string() + " is running; waiting for it");
            lock.lockExclusive();
        }
        if (!fs::exists(compiled, error)) compileBeside(directory, name, package, compiled);
    }
    const auto start = std::chrono::steady_clock::now();
    ml::Model model = ml::Model::load(compiled, configuration);
    modelsLogger().log(oslog::LogType::debug,
                 formatString("  %s: loaded in %.2fs", std::string(name).c_str(), loadSecondsSince(start)));
    return model;
}

}  // namespace

const std::array<Qwen3AsrVariant, Qwen3AsrVariant::caseCount>& Qwen3AsrVariant::allCases() {
    static constexpr std::array<Qwen3AsrVariant, caseCount> cases{f32, int8};
    return cases;
}

std::optional<Qwen3AsrVariant> Qwen3AsrVariant::fromRawValue(std::string_view rawValue) {
    for (Qwen3AsrVariant variant : allCases()) {
        if (variant.rawValue() == rawValue) return variant;
    }
    return std::nullopt;
}

fs::path Qwen3AsrModels::modelsRootDirectory() {
    fs::path support = UserFolders::applicationSupport();
    if (support.empty()) support = UserFolders::temporary();
    return support / "Sonvale" / "Models";
}

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
    return modelsRootDirectory() / std::string(variant.repo().folderName());
}

bool Qwen3AsrModels::modelsExist(const fs::path& directory) {
    std::error_code error;
    for (std::string_view name : {ModelNames::Qwen3ASR::audioEncoderFile, ModelNames::Qwen3ASR::decoderStatefulFile,
                                  ModelNames::Qwen3ASR::embeddingsFile, kVocabularyFile}) {
        if (!fs::exists(directory / std::string(name), error)) return false;
    }
    return true;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to, bool force,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
    const fs::path target = to ? *to : defaultCacheDirectory(variant);
    const std::string raw(variant.rawValue());
    if (force) {
        std::error_code ignored;  // waits for a download or compilation running in the folder
        DownloadUtils::removeModelFolder(target, ignored);
    }
    if (modelsExist(target)) {
        modelsLogger().log(oslog::LogType::info, formatString("Qwen3-ASR %s models already present at: %s", raw.c_str(),
                                                        target.c_str()));
        return target;
    }
    modelsLogger().log(oslog::LogType::info, formatString("Downloading Qwen3-ASR %s models from HuggingFace...", raw.c_str()));
    if (auto root = downloadRootFor(target, variant.repo())) {
        DownloadUtils::downloadRepo(variant.repo(), *root, std::nullopt, progressHandler);
    } else {
        fs::create_directories(target);
        downloadInto(target, variant.repo(), progressHandler);
    }
    // Success means the caller's folder holds the set, whatever the service reported.
    for (std::string_view name : {ModelNames::Qwen3ASR::audioEncoderFile, ModelNames::Qwen3ASR::decoderStatefulFile,
                                  ModelNames::Qwen3ASR::embeddingsFile, kVocabularyFile}) {
        std::error_code error;
        if (!fs::exists(target / std::string(name), error)) throw Qwen3AsrError::modelNotFound(std::string(name));
    }
    modelsLogger().log(oslog::LogType::info, formatString("Successfully downloaded Qwen3-ASR %s models", raw.c_str()));
    return target;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& from, ml::ComputeUnits computeUnits,
                                    EmbeddingWeights::Dimensions embeddingDimensions) {
    ml::ModelConfiguration configuration;
    configuration.computeUnits = computeUnits;
    modelsLogger().log(oslog::LogType::info,
                 formatString("Loading Qwen3-ASR models (2-model pipeline) from %s", from.c_str()));
    const auto start = std::chrono::steady_clock::now();
    ml::Model encoder = loadModel(from, kEncoderName, configuration);
    ml::Model decoder = loadModel(from, kDecoderName, configuration);

    const fs::path tableFile = from / std::string(ModelNames::Qwen3ASR::embeddingsFile);
    std::error_code error;
    if (!fs::exists(tableFile, error)) throw Qwen3AsrError::modelNotFound(std::string(ModelNames::Qwen3ASR::embeddingsFile));
    const auto tableStart = std::chrono::steady_clock::now();
    auto table = std::make_shared<const EmbeddingWeights>(tableFile, embeddingDimensions);
    modelsLogger().log(oslog::LogType::info,
                 formatString("Loaded embedding weights in %.2fs (%ld x %ld)", loadSecondsSince(tableStart),
                              static_cast<long>(table->vocabSize()), static_cast<long>(table->hiddenSize())));
    modelsLogger().log(oslog::LogType::info, formatString("Loaded Qwen3-ASR models (2-model) in %.2fs", loadSecondsSince(start)));

    Vocabulary vocabulary = loadVocabulary(from);
    return Qwen3AsrModels{std::move(encoder), std::move(decoder), std::move(table), std::move(vocabulary)};
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                               ml::ComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
    return load(download(variant, to, false, progressHandler), computeUnits);
}

Qwen3AsrModels::Vocabulary Qwen3AsrModels::loadVocabulary(const fs::path& directory) {
    const fs::path file = directory / std::string(kVocabularyFile);
    std::error_code error;
    if (!fs::exists(file, error)) throw Qwen3AsrError::modelNotFound(std::string(kVocabularyFile));
    // Read no further than a vocabulary can reach: a device or a recording in its place is
    // refused, never read whole.
    const auto bytes = files::readFileBytesUpTo(file, kLargestVocabularyBytes);
    if (!bytes) throw Qwen3AsrError::invalidVocabulary();
    const nlohmann::json json = boundedjson::parse(*bytes);  // a parse error passes through
    if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
    Vocabulary vocabulary;
    vocabulary.reserve(json.size());
    for (const auto& [token, id] : json.items()) {
        if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
        vocabulary.emplace(id.get<std::int64_t>(), token);
    }
    modelsLogger().log(oslog::LogType::info,
                 formatString("Loaded vocabulary: %ld tokens", static_cast<long>(vocabulary.size())));
    return vocabulary;
}

}  // namespace sonvale
