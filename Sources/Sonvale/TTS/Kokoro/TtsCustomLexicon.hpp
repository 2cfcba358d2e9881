#pragma once
// A caller's own pronunciations: words mapped to Kokoro phoneme tokens, looked up by the
// exact word, then its lower case, then a normalised form (apostrophes unified, punctuation
// dropped). Words compare by canonical equivalence ("é" as one code point or as "e" and an
// accent is the same word). Immutable once built.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sonvale {

class TtsCustomLexicon {
public:
    using Phonemes = std::vector<std::string>;
    using Map = std::unordered_map<std::string, Phonemes>;

    TtsCustomLexicon() = default;
    /// Builds the lexicon and its derived lookup maps from `entries`. Never fails.
    explicit TtsCustomLexicon(Map entries);

    /// A lexicon without entries.
    static TtsCustomLexicon empty() { return TtsCustomLexicon(); }

    /// Parses the text of a lexicon file ("word = phonemes" lines, "#" comment lines); throws
    /// TTSError::processingFailed naming the first bad line.
    static TtsCustomLexicon parse(std::string_view text);
    /// Reads a UTF-8 file and parses it. Reading errors, and a file larger than largestFile, pass
    /// on as std::filesystem::filesystem_error.
    static TtsCustomLexicon load(const std::filesystem::path& file);
    /// A lexicon of thousands of words is well under 1 MB: a larger file is refused, never read
    /// whole.
    static constexpr std::uintmax_t largestFile = std::uintmax_t(16) << 20;

    /// This lexicon's entries overwritten by `other`'s.
    TtsCustomLexicon merged(const TtsCustomLexicon& other) const;

    /// The tokens for `word`, or nothing.
    std::optional<Phonemes> phonemes(std::string_view word) const;

    /// The caller's entries, keyed by the word in its composed form (NFC).
    const Map& entries() const { return entries_; }
    const Map& lowercaseEntries() const { return lowercaseEntries_; }
    std::size_t count() const { return entries_.size(); }
    bool isEmpty() const { return entries_.empty(); }

private:
    static std::string normalizeForLookup(std::string_view word);
    static Phonemes parsePhonemes(std::string_view text);

    Map entries_;
    Map lowercaseEntries_;
    Map normalizedEntries_;
};

}  // namespace sonvale
