#pragma once
// Which characters make up words when a phonetic override is given its word index, and the
// numbering itself. The chunker applies an override to the word with that index, so the
// index is counted on the text as the chunker finally sees it and by its rule: a word is a
// maximal run of word characters; whitespace and every other character end it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/TTS/SSML/TtsPhoneticOverride.hpp"

namespace sonvale {

struct PhoneticWords {
    /// One of the six apostrophe-like characters (U+0027, U+2019, U+02BC, U+201B, U+2035, U+2032).
    static bool isApostrophe(std::string_view character);
    /// Whether one character (grapheme cluster, UTF-8) is a word character: its first scalar is
    /// Alphabetic or has a numeric type, it is an apostrophe, or one of its scalars has the
    /// Emoji or Emoji_Presentation property.
    static bool isWordCharacter(std::string_view character);
    /// The number of words that end before byte `offset` of `text` (a word running right up to
    /// the offset is not counted).
    static std::size_t countWordsBefore(std::string_view text, std::size_t offset);
};

/// Words whose overrides must reach the final text untouched: each stands in the text as one
/// private-use placeholder character while other rules rewrite the text around it, so no rule
/// reads or changes it, and its word index is counted once the text is final.
class ProtectedWords {
public:
    ProtectedWords() = default;
    /// Words to be set aside in `text` (or in texts made from it): the private-use characters
    /// the text itself holds are never used as placeholders, so none of them is taken for one.
    explicit ProtectedWords(std::string_view text);

    /// Records `word` with its override (whose index is not yet known) and answers the
    /// placeholder to put in the text in its place.
    std::string protect(std::string word, TtsPhoneticOverride phoneticOverride, bool fromMarkup);

    struct Restored {
        std::string text;
        std::vector<TtsPhoneticOverride> markupOverrides;  // recorded with fromMarkup, ascending wordIndex
        std::vector<TtsPhoneticOverride> inlineOverrides;  // the others, ascending wordIndex
    };
    /// `text` with every placeholder replaced by its word, and the overrides with the index of
    /// their word in that text. An override whose placeholder a rewrite removed is dropped.
    /// Characters for which `deletedLater` holds are counted as absent: the reader deletes them
    /// before it numbers the words, so the words on either side of one are a single word there.
    Restored restore(std::string_view text,
                     const std::function<bool(std::string_view character)>& deletedLater = {}) const;

    bool empty() const { return entries_.empty(); }

private:
    /// Appends `input` to `output` with the placeholders of ids below `below` replaced by their
    /// words, recording where each word starts when `starts` is given (first occurrence only).
    void write(std::string_view input, std::size_t below, std::string& output,
               std::vector<std::optional<std::size_t>>* starts) const;

    /// The id of the entry whose placeholder is `character`, if one is.
    std::optional<std::size_t> idOf(char32_t character) const;

    struct Entry {
        std::string word;
        TtsPhoneticOverride phoneticOverride;
        bool fromMarkup = false;
        char32_t placeholder = 0;  // 0: the area was used up and the word stands in the text as written
    };
    std::vector<Entry> entries_;  // ascending placeholders, in the order the words were set aside
    std::vector<char32_t> taken_;  // placeholder characters the text already holds, ascending
    char32_t next_ = 0;            // the next placeholder to consider, from the area's start
};

}  // namespace sonvale
