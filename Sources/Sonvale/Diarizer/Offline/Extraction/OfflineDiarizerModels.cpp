/*
 * Fetches four models through the downloader, reads the psi vector from a JSON file under the same
 * folder, and returns them as one value. load calls the downloader twice because compute units are
 * given per call, and takeModel turns an absent entry into an error, so a returned object never
 * lacks a model. loadPldaPsi goes from the file search through a size-limited read, JSON parsing
 * and base64 decoding to checked floats, and throws at the first step that fails rather than
 * returning a partial vector. It needs only the directory, so it can also be called without load.
 */
#include "Sonvale/Diarizer/Offline/Extraction/OfflineDiarizerModels.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

const AppLogger& logger() {
    // Built on the first call and shared afterwards; C++ makes the initialisation of a local
    // static thread-safe.
    static const AppLogger shared("OfflineDiarizerModels");
    return shared;
}

constexpr const char* pldaFileName = "plda-parameters.json";
constexpr const char* offlineVariant = "offline";

// Standard base64; characters outside the alphabet (line breaks, spaces) are skipped and
// '=' ends the data. Nothing when the characters left cannot form whole bytes.
std::optional<std::vector<std::uint8_t>> decodeBase64(const std::string& text) {
    // Built once, on the first call. Each character's entry is its six-bit value, and -1 marks the
    // characters the loop skips.
    static const std::array<int, 256> table = [] {
        std::array<int, 256> t{};
        t.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
        return t;
    }();
    std::vector<std::uint8_t> bytes;
    // Four symbols carry three bytes, so this is enough room even if every character is a symbol.
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t symbols = 0;
    for (char c : text) {
        if (c == '=') break;
        const int value = table[static_cast<unsigned char>(c)];
        if (value < 0) continue;
        // Only the low bits still waiting matter: older bits move up and fall off the top of the
        // unsigned value, which is well defined. At most 12 bits wait at once, so 32 are plenty.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        ++symbols;
        // A byte leaves as soon as eight bits have gathered. For "TWFu", T (19) and W (22) give 19
        // × 64 + 22 = 1238 with 12 bits; shifting right by 4 yields 77, the letter M, and 4 bits
        // stay for the next symbol.
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    // Two symbols left over make one byte and three make two, so missing '=' padding is accepted;
    // a single one holds just six bits and cannot make a byte.
    if (symbols % 4 == 1) return std::nullopt;  // a lone sixth of a byte group
    return bytes;
}

// Looks a bundle up by its file name, while the error carries the short name. The entry stays in
// the map, so the caller's map is unchanged.
ml::Model takeModel(DownloadUtils::LoadedModels& models, std::string_view fileName, const char* shortName) {
    auto it = models.find(std::string(fileName));
    if (it == models.end()) throw OfflineDiarizationError::modelNotLoaded(shortName);
    return it->second;
}

}  // namespace

OfflineDiarizerModels::OfflineDiarizerModels(ml::Model segmentationModel, ml::Model fbankModel,
                                             ml::Model embeddingModel, ml::Model pldaRhoModel,
                                             std::vector<double> pldaPsi, double compilationDuration)
    : segmentationModel(std::move(segmentationModel)),
      fbankModel(std::move(fbankModel)),
      embeddingModel(std::move(embeddingModel)),
      pldaRhoModel(std::move(pldaRhoModel)),
      pldaPsi(std::move(pldaPsi)),
      compilationDuration(compilationDuration) {}

fs::path OfflineDiarizerModels::defaultModelsDirectory() {
    return UserFolders::applicationSupport() / "Sonvale" / "Models";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  const std::optional<ml::ModelConfiguration>& /*configuration*/,
                                                  const DownloadUtils::ProgressHandler& progressHandler,
                                                  std::stop_token stop) {
    // The same folder serves both downloader calls and the psi search, so a caller's own directory
    // must be able to hold all of them.
    const fs::path folder = directory ? *directory : defaultModelsDirectory();
    logger().info("Loading offline diarization models from " + folder.string());
    const auto start = std::chrono::steady_clock::now();

    namespace names = ModelNames::OfflineDiarizer;
    // These three share one call because they run on the same compute units; an exception here
    // leaves before the filter-bank model is requested.
    auto models = DownloadUtils::loadModels(
        Repo::diarizer,
        {std::string(names::segmentationFile), std::string(names::embeddingFile), std::string(names::pldaRhoFile)},
        folder, ml::ComputeUnits::all, std::string(offlineVariant), progressHandler, stop);
    ml::Model segmentation = takeModel(models, names::segmentationFile, "Segmentation");
    ml::Model embedding = takeModel(models, names::embeddingFile, "Embedding");
    ml::Model plda = takeModel(models, names::pldaRhoFile, "PldaRho");

    // A separate call, since the filter-bank model is the one restricted to the CPU.
    auto fbankModels = DownloadUtils::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, folder,
                                                 ml::ComputeUnits::cpuOnly, std::string(offlineVariant),
                                                 progressHandler, stop);
    ml::Model fbank = takeModel(fbankModels, names::fbankFile, "FBank");

    // Runs inside the timed span and before anything is returned, so a bad psi file makes the
    // whole load fail even though the models are ready.
    auto psi = loadPldaPsi(folder);
    const double duration = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logger().info("Offline diarization models ready (compile: " + formatString("%.3f", duration) +
                  "s, computeUnits: segmentation/embedding/plda=.all, fbank=.cpuOnly)");
    return OfflineDiarizerModels(std::move(segmentation), std::move(fbank), std::move(embedding), std::move(plda),
                                 std::move(psi), duration);
}

std::vector<double> OfflineDiarizerModels::loadPldaPsi(const fs::path& directory) {
    // The order decides which file wins when several exist: the folder itself comes before its two
    // subfolders.
    const fs::path candidates[] = {
        directory / pldaFileName,
        directory / std::string(Repo(Repo::diarizer).folderName()) / pldaFileName,
        directory / "speaker-diarization-offline" / pldaFileName,
    };
    const fs::path* found = nullptr;
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The error_code overload does not throw, so a place that cannot be examined counts as
        // absent and the search moves on to the next one.
        if (fs::exists(candidate, error)) {
            // Points into the local array, which outlives the use of found; the loop must
            // therefore iterate by reference, not over copies.
            found = &candidate;
            break;
        }
    }
    if (!found) throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());

    std::ifstream in(*found, std::ios::binary);
    if (!in) {
        throw fs::filesystem_error("cannot read PLDA parameters", *found,
                                   std::make_error_code(std::errc::permission_denied));
    }
    const auto text = files::readStreamBytesUpTo(in, largestPldaFile);
    if (!text) {
        throw OfflineDiarizationError::processingFailed("PLDA parameters file " + found->string() + " is larger than " +
                                                        std::to_string(largestPldaFile) + " bytes");
    }
    const nlohmann::json root = boundedjson::parse(*text);  // a parse error passes as it is

    const auto decodeFailure = [] {
        return OfflineDiarizationError::processingFailed("Failed to decode PLDA psi parameters");
    };
    // The path walked is tensors, psi, data_base64. Each level's type is checked before it is
    // used, so a file of another shape ends in the one decode error instead of the JSON library's
    // type errors.
    if (!root.is_object()) throw decodeFailure();
    auto tensors = root.find("tensors");
    if (tensors == root.end() || !tensors->is_object()) throw decodeFailure();
    auto psiEntry = tensors->find("psi");
    if (psiEntry == tensors->end() || !psiEntry->is_object()) throw decodeFailure();
    auto data = psiEntry->find("data_base64");
    if (data == psiEntry->end() || !data->is_string()) throw decodeFailure();
    auto bytes = decodeBase64(data->get<std::string>());
    if (!bytes) throw decodeFailure();
    // Text without any symbols decodes to zero bytes, not to a failure, and is reported here with
    // its own message.
    if (bytes->size() < sizeof(float)) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");

    // Four bytes make one value, so 512 decoded bytes give the required 128.
    const std::size_t count = bytes->size() / sizeof(float);
    if (count != pldaPsiLength) {
        throw OfflineDiarizationError::processingFailed("PLDA psi tensor has " + std::to_string(count) +
                                                        " values, expected " + std::to_string(pldaPsiLength));
    }
    std::vector<double> psi(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Stored little-endian, as this machine keeps floats.
        float value;
        // Copies the bytes because a byte buffer may not be read through a float pointer; the
        // value is widened to double when stored.
        std::memcpy(&value, bytes->data() + i * sizeof(float), sizeof(float));
        // Every PLDA score is made from psi: one NaN or infinity would spoil all of them quietly.
        if (!std::isfinite(value)) {
            throw OfflineDiarizationError::processingFailed("PLDA psi value " + std::to_string(i) +
                                                            " is not a finite number");
        }
        psi[i] = value;
    }
    return psi;
}

}  // namespace sonvale
