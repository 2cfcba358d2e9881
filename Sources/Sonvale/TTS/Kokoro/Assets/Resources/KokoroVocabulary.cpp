/*
 * Loads the token-to-id map on first request and then hands out the same shared snapshot.
 * getVocabulary checks the held map under the mutex; when there is none, loadVocabulary makes sure
 * a file is on disk, readVocabularyFile reads it up to a size limit and parse turns it into ids. A
 * TTSError while reading a copy that was already there leads to one replacement download and a
 * second read. The map is stored only after the load succeeded, so an exception leaves the held
 * state as it was.
 */
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroVocabulary.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/TTS/Kokoro/Assets/Resources/KokoroResourceFolders.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

namespace {

constexpr const char* vocabularyFileName = "vocab_index.json";

// The id of a JSON number when it fits a signed 32-bit integer (non-integral numbers
// truncated toward zero), else nullopt.
std::optional<std::int32_t> fittingId(const nlohmann::json& value) {
    constexpr auto lowest = std::numeric_limits<std::int32_t>::min();
    constexpr auto highest = std::numeric_limits<std::int32_t>::max();
    // Tested before is_number_integer, which is true for unsigned values too: 18446744073709551615
    // read as a signed 64-bit number would become -1 and pass the range check below.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(highest)) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < lowest || v > highest) return std::nullopt;
        return static_cast<std::int32_t>(v);
    }
    // Needs a JSON number, which parse makes sure of. Truncating before the range check lets
    // 2147483647.9 through as 2147483647, while 2147483648.0 is refused; the check must precede
    // the cast, which is undefined for values out of range.
    double v = std::trunc(value.get<double>());
    if (!std::isfinite(v) || v < lowest || v > highest) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

}  // namespace

KokoroVocabulary& KokoroVocabulary::shared() {
    static KokoroVocabulary instance;
    return instance;
}

KokoroVocabulary::KokoroVocabulary() : logger_("com.sonvale.tts", "KokoroVocabulary") {}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::getVocabulary() {
    {
        std::lock_guard lock(mutex_);
        if (vocabulary_) return vocabulary_;
    }
    // No lock is held here, so two threads that both found no map each load one. The last to
    // finish is kept, and each caller gets the map it loaded itself.
    auto loaded = loadVocabulary();
    std::lock_guard lock(mutex_);
    vocabulary_ = loaded;
    return loaded;
}

void KokoroVocabulary::resetForTesting() {
    std::lock_guard lock(mutex_);
    // Drops only this object's reference; callers that already hold the map can go on reading it.
    vocabulary_.reset();
}

KokoroVocabulary::Parsed KokoroVocabulary::parse(std::string_view text, const AppLogger& logger) {
    // Text that does not parse becomes a JSON null, which is no object, so it ends in the same
    // error as a wrong top level.
    nlohmann::json json = boundedjson::tryParse(text).value_or(nlohmann::json());
    if (!json.is_object()) {
        logger.error("Unexpected vocabulary JSON structure");
        throw TTSError::processingFailed("Unexpected Kokoro vocabulary format");
    }
    auto vocab = json.find("vocab");
    if (vocab == json.end() || !vocab->is_object()) {
        logger.error("Missing 'vocab' key in vocabulary JSON");
        throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary");
    }
    Parsed parsed;
    // A pass of its own, because the flag describes the whole map: a single 3.0 or string clears
    // it. It only chooses the wording of the load message; the ids are judged one by one below.
    for (const auto& [token, value] : vocab->items()) {
        if (!value.is_number_integer()) parsed.integerMap = false;
    }
    for (const auto& [token, value] : vocab->items()) {
        if (!value.is_number()) continue;  // strings, arrays, objects and null are no ids
        auto id = fittingId(value);
        if (!id) {
            logger.warning("Skipping vocabulary entry '" + token + "': id " + value.dump() +
                           " does not fit in 32 bits");
            continue;
        }
        parsed.vocabulary.emplace(token, *id);
    }
    return parsed;
}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::loadVocabulary() const {
    auto cacheDirectory = KokoroResourceFolders::cacheDirectory();
    auto file = KokoroResourceFolders::kokoroDirectory(cacheDirectory) / vocabularyFileName;
    // Remembers a download made by this call, so a file that arrives unusable is reported at once
    // instead of being requested a second time.
    bool fetchedNow = false;
    if (!std::filesystem::exists(file)) {
        logger_.info("Vocabulary file not found in cache, downloading...");
        downloadVocabularyFile(cacheDirectory, false);
        fetchedNow = true;
    }
    try {
        return readVocabularyFile(file);
    } catch (const TTSError& damaged) {
        if (fetchedNow) throw;
        // A copy fetched earlier that does not read as a vocabulary (a captive portal's page
        // answered with 200, say) would fail every load until removed by hand: it is fetched
        // once more. When that fetch fails too, the damage is what the caller is told about.
        logger_.warning("Vocabulary at " + file.string() + " is unusable; fetching it again");
        try {
            downloadVocabularyFile(cacheDirectory, true);
        } catch (const TTSError&) {
            // Rethrows the first read's error, not the download's, which downloadVocabularyFile
            // has already logged.
            throw damaged;
        }
        return readVocabularyFile(file);
    }
}

std::shared_ptr<const KokoroVocabulary::Map> KokoroVocabulary::readVocabularyFile(const std::filesystem::path& file) const {
    std::ifstream in(file, std::ios::binary);
    // Noted before reading, because a read that reaches the end of the file can itself leave the
    // stream in a failed state.
    const bool opened = static_cast<bool>(in);
    const auto contents = files::readStreamBytesUpTo(in, largestVocabularyFile);
    if (!opened || in.bad()) {
        std::string reason = std::string("The file \u201c") + file.filename().string() + "\u201d couldn\u2019t be read.";
        logger_.error("Failed to read vocabulary at " + file.string() + ": " + reason);
        throw TTSError::processingFailed("Failed to read Kokoro vocabulary: " + reason);
    }
    if (!contents) {
        // The limit is 16 << 20, so the message reads "larger than 16777216 bytes".
        const std::string reason = "larger than " + std::to_string(largestVocabularyFile) + " bytes";
        logger_.error("Vocabulary at " + file.string() + " is " + reason);
        throw TTSError::processingFailed("Kokoro vocabulary file " + reason);
    }
    auto parsed = parse(*contents, logger_);
    logger_.info("Loaded " + std::to_string(parsed.vocabulary.size()) + " vocabulary entries from " +
                 (parsed.integerMap ? "integer map" : "generic map"));
    return std::make_shared<const Map>(std::move(parsed.vocabulary));
}

void KokoroVocabulary::downloadVocabularyFile(const std::filesystem::path& cacheDirectory, bool replaceExisting) const {
    auto folder = KokoroResourceFolders::kokoroDirectory(cacheDirectory);
    // Stays outside the try block: a folder that cannot be created surfaces as a file system
    // error, which the TTSError handlers in loadVocabulary let pass.
    std::filesystem::create_directories(folder);
    auto remote = ModelRegistry::resolveModel(std::string(TtsConstants::defaultRepository), vocabularyFileName);
    try {
        AssetDownloader::ensure(
            AssetDownloader::Descriptor{
                .description = vocabularyFileName,
                .remoteURL = remote,
                .destinationURL = folder / vocabularyFileName,
                // A replacement takes the damaged copy's place in one step, and only once it
                // has arrived whole.
                .skipIfExists = !replaceExisting,
                .transferMode = AssetDownloader::TransferMode::data(),
                .maximumBodyBytes = largestVocabularyFile,
            },
            DownloadUtils::sharedSession(), logger_);
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to download vocabulary: ") + error.what());
        // Turning every std::exception into a TTSError is what lets loadVocabulary catch a failed
        // replacement and report the original damage.
        throw TTSError::downloadFailed(std::string("Failed to obtain Kokoro vocabulary: ") + error.what());
    }
}

}  // namespace sonvale
