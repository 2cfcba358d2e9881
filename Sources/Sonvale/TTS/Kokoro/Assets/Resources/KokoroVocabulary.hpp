#pragma once
// The process-wide Kokoro phoneme vocabulary: phoneme token to model input id, read once from
// "vocab_index.json" in the Kokoro folder of the synthesis cache, downloaded from the model
// repository when the file is missing. A failed load leaves it unloaded, so the next call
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

    /// The vocabulary, loaded on first need. Throws TTSError (processingFailed for a file that
    /// cannot be read, is larger than largestVocabularyFile or has no "vocab" object,
    /// downloadFailed when the file cannot be fetched) and the cache folder's file system errors.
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
    void downloadVocabularyFile(const std::filesystem::path& cacheDirectory) const;

    AppLogger logger_;
    mutable std::mutex mutex_;  // guards vocabulary_; never held while loading
    std::shared_ptr<const Map> vocabulary_;
};

}  // namespace sonvale
