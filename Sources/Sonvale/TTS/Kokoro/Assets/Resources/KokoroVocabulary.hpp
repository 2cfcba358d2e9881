#pragma once
// The process-wide Kokoro phoneme vocabulary: phoneme token to model input id, read once from
// "vocab_index.json" in the Kokoro folder of the synthesis cache, downloaded from the model
// repository when the file is missing. A copy on disk that cannot be read as a vocabulary is
// fetched once more before the load fails. A failed load leaves it unloaded, so the next call
// tries again.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class KokoroVocabulary {
public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    static KokoroVocabulary& shared();

    /// The vocabulary, loaded on first need. A file already on disk that cannot be read, is
    /// larger than largestVocabularyFile or has no "vocab" object is fetched once again (one
    /// request per call). Throws TTSError (processingFailed when the file, fetched again or not,
    /// still does not read, or the new copy cannot be fetched; downloadFailed when a missing file
    /// cannot be fetched) and the cache folder's file system errors.
    std::shared_ptr<const Map> getVocabulary();

    /// The phoneme vocabulary is a few KB: a larger file is damaged, never read whole.
    static constexpr std::uintmax_t largestVocabularyFile = std::uintmax_t(16) << 20;

    struct Parsed {
        Map vocabulary;
        /// Every "vocab" value was an integer (the integer map) rather than mixed (generic map).
        bool integerMap = true;
    };
    /// Reads the file's bytes as the vocabulary. Ids that do not fit a signed 32-bit integer
    /// (after truncating a non-integral number) are skipped with a warning rather than
    /// wrapped into another token's id. Throws TTSError.processingFailed.
    static Parsed parse(std::string_view json, const AppLogger& logger);

    /// Forgets the loaded vocabulary, so the next call reads the file again (tests).
    void resetForTesting();

    const AppLogger& logger() const { return logger_; }

private:
    KokoroVocabulary();
    std::shared_ptr<const Map> loadVocabulary() const;
    std::shared_ptr<const Map> readVocabularyFile(const std::filesystem::path& file) const;
    /// Fetches the file when it is missing, or, with `replaceExisting`, in place of the copy there.
    void downloadVocabularyFile(const std::filesystem::path& cacheDirectory, bool replaceExisting) const;

    AppLogger logger_;
    mutable std::mutex mutex_;  // guards vocabulary_; never held while loading
    std::shared_ptr<const Map> vocabulary_;
};

}  // namespace sonvale
