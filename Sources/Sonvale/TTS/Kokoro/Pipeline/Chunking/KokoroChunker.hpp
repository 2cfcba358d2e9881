#pragma once
// Cuts preprocessed text into Kokoro chunks. The text is split into sentences, short
// sentences are merged up to a token threshold, over-long segments are cut after commas,
// semicolons and colons, and every segment is measured exactly as the chunk builder
// spends tokens: each word is pronounced, never estimated.
//
// Pronouncing a word is the caller's: `WordPronouncer` gets the word atom's text and its
// normalised form (never empty) and returns its allowed phoneme tokens, or nullopt when no
// source pronounces it. Its exceptions pass through every operation here unchanged.

#include <functional>
#include <optional>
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

using WordPronouncer =
    std::function<std::optional<std::vector<std::string>>(const std::string& word, const std::string& normalized)>;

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
    static int tokenCountForSegment(std::string_view segment, const WordPronouncer& pronounce,
                                    const std::unordered_set<std::string>& allowed, int capacity);
    static std::string appendSegment(std::string_view base, std::string_view segment);
    static std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences,
                                                        const WordPronouncer& pronounce,
                                                        const std::unordered_set<std::string>& allowed, int capacity);
    static std::vector<std::string> splitByPunctuation(std::string_view segment);
    /// Groups of pieces within capacity; empty when a piece that starts a new group is alone
    /// over capacity.
    static std::vector<std::string> reassembleFragments(const std::vector<std::string>& pieces,
                                                        const WordPronouncer& pronounce,
                                                        const std::unordered_set<std::string>& allowed, int capacity);
    /// Every merged segment within capacity, or cut at punctuation and regrouped, or left
    /// whole (with a warning) for the chunk builder to cut between words.
    static std::vector<std::string> refineSegments(const std::vector<std::string>& segments,
                                                   const WordPronouncer& pronounce,
                                                   const std::unordered_set<std::string>& allowed, int capacity);
};

}  // namespace sonvale
