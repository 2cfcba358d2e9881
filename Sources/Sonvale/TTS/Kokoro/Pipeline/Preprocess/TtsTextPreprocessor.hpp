#pragma once
// Rewrites the written forms a speech synthesiser would misread (digit-group commas, ranges,
// currency, clock times, decimals, units, abbreviations, whole numbers) and runs the whole
// front end before chunking: quotes, SSML, inline alias and phonetic spans, and these rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsPreprocessingResult.hpp"
#include "Sonvale/TTS/SSML/PhoneticWords.hpp"
#include "Sonvale/TTS/SSML/TtsPhoneticOverride.hpp"

namespace sonvale {

class TtsTextPreprocessor {
public:
    TtsTextPreprocessor() = delete;

    /// The whole front end: text in, text and phonetic overrides out. Never fails.
    static TtsPreprocessingResult preprocessDetailed(std::string_view text);

    // The written-form rules, in the order the pipeline runs them. Each rewrites what it
    // recognises and leaves everything else as it stands.

    /// Commas between digit groups ("1,234,567" -> "1234567"); punctuation commas stay.
    static std::string removeDigitGroupCommas(std::string_view text);
    /// "10-20" -> "10 to 20"; dates and numbers of more "-digit" groups stay.
    static std::string processNumberRanges(std::string_view text);
    static std::string processCurrencies(std::string_view text);
    static std::string processTimes(std::string_view text);
    static std::string processDecimalNumbers(std::string_view text);

    enum class UnitTable { weight, volume, length, temperature, time };
    static std::string processUnits(std::string_view text, UnitTable units);
    /// The plural of a unit or currency name: irregular names from a table, else by suffix.
    static std::string pluralize(std::string_view name);
    static std::string processCommonAbbreviations(std::string_view text);
    static std::string spellOutWholeNumbers(std::string_view text);

    // Inline spans.

    /// "[written](alias)" -> "alias"; phonetic spans ("[word](/phonemes/)") stay.
    static std::string processAliasReplacement(std::string_view text);

    struct PhoneticReplacement {
        std::string text;
        std::vector<TtsPhoneticOverride> overrides;  // ascending wordIndex
    };
    /// "[word](/phonemes/)" -> "word" with an override for it.
    static PhoneticReplacement processPhoneticReplacement(std::string_view text);

    struct PhoneticSpan {
        std::string word;  // as written between the brackets
        std::string raw;
        std::vector<std::string> tokens;
        std::vector<std::string> scalarTokens;
        std::size_t nextIndex = 0;  // byte offset just past the ")"
    };
    /// The phonetic span whose "[" stands at byte `start`, if one does.
    static std::optional<PhoneticSpan> parsePhoneticSpan(std::string_view text, std::size_t start);

    struct PhonemeTokens {
        std::vector<std::string> tokens;
        std::vector<std::string> scalarTokens;
    };
    static PhonemeTokens tokenizePhonemeString(std::string_view phonemes);

    /// One list in ascending wordIndex; on equal indexes the markup override comes first.
    static std::vector<TtsPhoneticOverride> mergePhoneticOverrides(const std::vector<TtsPhoneticOverride>& ssmlOverrides,
                                                                   const std::vector<TtsPhoneticOverride>& markdownOverrides);

private:
    // The first ")" at or after `searchedFrom` (npos: none), kept across the spans of one text:
    // a later search that starts no further than it has the same answer, so a text of many
    // spans left open is searched once rather than once per "[".
    struct ClosingSearch {
        std::size_t searchedFrom = std::string_view::npos;  // npos: nothing searched yet
        std::size_t found = std::string_view::npos;
    };
    static std::optional<PhoneticSpan> parsePhoneticSpan(std::string_view text, std::size_t start,
                                                         ClosingSearch& closing);

    // Replaces every phonetic span of `text` by a placeholder of `protectedWords`.
    static std::string protectPhoneticSpans(std::string_view text, ProtectedWords& protectedWords);
};

}  // namespace sonvale
