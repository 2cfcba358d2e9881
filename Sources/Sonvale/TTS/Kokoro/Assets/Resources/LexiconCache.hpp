#pragma once
// The in-memory pronunciation dictionary of the Kokoro back end, read from the lexicon cache
// file "us_lexicon_cache.json" and reduced to the tokens the vocabulary knows. The maps are
// handed out as shared snapshots, so a synthesis keeps reading the maps it started with while
// another load replaces them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sonvale {

class LexiconCache {
public:
    using Lexicon = std::unordered_map<std::string, std::vector<std::string>>;

    static constexpr const char* fileName = "us_lexicon_cache.json";
    /// The English lexicons are a few MB each: a larger file is damaged, never read whole.
    static constexpr std::uintmax_t largestFile = std::uintmax_t(64) << 20;

    struct Metrics {
        int entryCount = 0;
        int tokenCount = 0;
        /// UTF-16 code units of every word and phoneme token of both maps.
        int utf16Count = 0;
    };

    /// How reading one lexicon cache file ended.
    enum class LoadOutcome {
        loaded,
        missing,
        /// There but unreadable, larger than largestFile or not the expected JSON.
        damaged,
        /// Decoded, but no word of the lower-case map is left.
        empty,
    };

    /// Puts a fresh copy of the file in place of a damaged one; may throw.
    using Refetch = std::function<void()>;

    /// Returns at once when loaded with a non-empty case-sensitive map; otherwise loads
    /// `kokoroDirectory`/us_lexicon_cache.json. When that file is damaged and `refetch` is
    /// given, it is called once and the file read again (a failing refetch is logged). Throws
    /// TTSError.processingFailed "Missing lexicon cache (expected us_lexicon_cache.json)" when
    /// the load fails.
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const std::unordered_set<std::string>& allowedTokens,
                      const Refetch& refetch = {});
    /// Reads one lexicon cache file; false when it is missing, damaged or its reduced lower-case
    /// map is empty. Never throws.
    bool loadFromCache(const std::filesystem::path& file, const std::unordered_set<std::string>& allowedTokens);
    /// The same, telling why a load failed.
    LoadOutcome load(const std::filesystem::path& file, const std::unordered_set<std::string>& allowedTokens);

    /// Forgets the loaded maps, so the next ensureLoaded reads the file again (tests).
    void resetForTesting();

    Metrics metrics() const;
    std::shared_ptr<const Lexicon> wordToPhonemes() const;
    std::shared_ptr<const Lexicon> caseSensitiveWordToPhonemes() const;
    bool isLoaded() const;

private:
    mutable std::mutex mutex_;  // guards the three fields below; never held while reading files
    std::shared_ptr<const Lexicon> wordToPhonemes_ = std::make_shared<const Lexicon>();
    std::shared_ptr<const Lexicon> caseSensitiveWordToPhonemes_ = std::make_shared<const Lexicon>();
    bool isLoaded_ = false;
};

}  // namespace sonvale
