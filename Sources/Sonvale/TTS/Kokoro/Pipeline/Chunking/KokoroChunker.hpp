#pragma once
// Cuts preprocessed text into Kokoro chunks. The text is split into sentences, short
// sentences are merged up to a token threshold, over-long segments are cut after commas,
// semicolons and colons, and every segment is measured exactly as the chunk builder
// spends tokens: each word is pronounced, never estimated.
//
// The pronunciation sources are the caller's (`WordSources`): the user's lexicon, looked up
// by the word as written, and the resolution chain, which gets the word, its normalised
// form (never empty) and the missing set to add unresolved words to. Their exceptions pass
// through every operation here unchanged.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace sonvale {

class AppLogger;

struct AtomToken {
    enum class Kind { word, punctuation };
    std::string text;
    Kind kind = Kind::word;
    friend bool operator==(const AtomToken&, const AtomToken&) = default;
};

using PhonemeTokens = std::vector<std::string>;

struct WordSources {
    /// The user's lexicon entry for the word as written; empty when there is no user lexicon.
    std::function<std::optional<PhonemeTokens>(const std::string& word)> customLexicon;
    /// The allowed tokens of the word from the lexicons, stems, model, number words and
    /// letter names, or nullopt after adding `normalized` to `missing`.
    std::function<std::optional<PhonemeTokens>(const std::string& word, const std::string& normalized,
                                               std::set<std::string>& missing)>
        resolve;
};

/// A pronunciation given in the text for one word, already mapped to allowed tokens (empty
/// when nothing mapped).
struct ChunkOverride {
    std::size_t wordIndex = 0;
    std::string word;
    PhonemeTokens tokens;
};

/// One Kokoro synthesis chunk.
struct TextChunk {
    std::vector<std::string> words;
    std::vector<std::string> atoms;
    PhonemeTokens phonemes;
    int totalFrames = 0;
    int pauseAfterMs = 0;
    std::string text;
    friend bool operator==(const TextChunk&, const TextChunk&) = default;
};

struct KokoroChunker {
    /// "com.sonvale.tts" / "KokoroChunker".
    static const AppLogger& logger();

    // Characters and atoms.
    /// The 16 characters that attach to the text before them without a space.
    static const std::unordered_set<std::string>& noPrespaceCharacters();
    /// The six apostrophe-like characters that read "'" inside a word.
    static const std::unordered_set<std::string>& apostropheCharacters();
    /// A letter, a number, an apostrophe-like character, or a character with an emoji scalar.
    static bool isWordCharacter(std::string_view character);
    /// Words and single punctuation characters, in order; whitespace separates words.
    static std::vector<AtomToken> tokenizeAtoms(std::string_view segment);
    /// Lower-cased, keeping only letters, marks, decimal digits and "'".
    static std::string normalize(std::string_view word);

    // Budgets.
    /// max(1, targetTokens - (hasLanguageToken ? 3 : 2) - 12).
    static int capacity(int targetTokens, bool hasLanguageToken);
    /// max(1, min(capacity, shortSentenceMergeTokenThreshold)).
    static int mergeThreshold(int capacity);

    // Segments.
    static std::string collapseNewlines(std::string_view text);
    struct SentenceSplit {
        std::vector<std::string> sentences;
        std::string language;
    };
    static SentenceSplit splitIntoSentences(std::string_view text);
    /// Tokens the chunk builder spends on the segment; stops counting as soon as the count
    /// exceeds `capacity`, so a larger result is only known to be above it.
    static int tokenCountForSegment(std::string_view segment, const WordSources& sources,
                                    const std::unordered_set<std::string>& allowed, int capacity);
    /// The base, then the trimmed segment: directly when it begins with a no-prespace character,
    /// unless that would join a word of the base's end to one of the segment's start; else after
    /// one space.
    static std::string appendSegment(std::string_view base, std::string_view segment);
    static std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences,
                                                        const WordSources& sources,
                                                        const std::unordered_set<std::string>& allowed, int capacity);
    static std::vector<std::string> splitByPunctuation(std::string_view segment);
    /// Groups of pieces within capacity; empty when a piece that starts a new group is alone
    /// over capacity.
    static std::vector<std::string> reassembleFragments(const std::vector<std::string>& pieces,
                                                        const WordSources& sources,
                                                        const std::unordered_set<std::string>& allowed, int capacity);
    /// Every merged segment within capacity, or cut at punctuation and regrouped, or left
    /// whole (with a warning) for the chunk builder to cut between words.
    static std::vector<std::string> refineSegments(const std::vector<std::string>& segments,
                                                   const WordSources& sources,
                                                   const std::unordered_set<std::string>& allowed, int capacity);

    // Chunks.
    /// The chunks of the text, in order; every chunk's tokens are allowed and, unless one
    /// word alone is longer, fit the capacity derived from `targetTokens`.
    static std::vector<TextChunk> chunk(std::string_view text, const WordSources& sources, int targetTokens,
                                        bool hasLanguageToken, const std::unordered_set<std::string>& allowed,
                                        std::vector<ChunkOverride> overrides);
    /// The chunks of one segment. `wordIndex` and `overrideIndex` (into the overrides sorted by
    /// word index) run on across segments.
    static std::vector<TextChunk> buildChunks(std::string_view segment, const WordSources& sources,
                                              const std::unordered_set<std::string>& allowed, int capacity,
                                              std::size_t& wordIndex, const std::vector<ChunkOverride>& overrides,
                                              std::size_t& overrideIndex);
    /// The allowed tokens of the word's user-lexicon entry, or of its resolution; nullopt when
    /// neither pronounces it.
    static std::optional<PhonemeTokens> pronounce(const std::string& word, const std::string& normalized,
                                                  const WordSources& sources,
                                                  const std::unordered_set<std::string>& allowed,
                                                  std::set<std::string>& missing);
};

}  // namespace sonvale
