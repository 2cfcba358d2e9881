#pragma once
// Turns spoken-form recognition text into written form ("five percent" -> "5%") through a
// native normalisation library with a small C interface. The library is not part of the
// engine: its functions are looked up in the running process (linked into the program, or
// loaded earlier with global visibility) when a normaliser is made. Without them every text
// passes through unchanged.
//
// An instance holds no mutable state, so it may be used from any thread. Whether concurrent
// calls into the library and its rule store are safe is the library's matter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Sonvale/ASR/ASRResult.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class TextNormalizer {
public:
    /// Symbols of the native library. Texts are NUL-terminated UTF-8; a returned text is
    /// owned by the caller until handed to nemo_free_string (nemo_version's stays the library's).
    using NormalizeFunction = char* (*)(const char* text);
    using NormalizeWithSpanFunction = char* (*)(const char* text, std::uint32_t maxSpanTokens);
    using FreeStringFunction = void (*)(char* text);
    using AddRuleFunction = void (*)(const char* spoken, const char* written);
    using RemoveRuleFunction = std::int32_t (*)(const char* spoken);
    using ClearRulesFunction = void (*)();
    using RuleCountFunction = std::uint32_t (*)();
    using VersionFunction = const char* (*)();

    /// The process-wide normaliser, made on first use.
    static TextNormalizer& shared();

    /// Looks the library's functions up in the running process.
    TextNormalizer();

    /// True when nemo_normalize, nemo_free_string and nemo_version were all found.
    bool isNativeAvailable() const { return isNativeAvailable_; }

    /// The library's written form of the text; the text unchanged without the library or
    /// when it returns nothing. The ambiguous-word filter is not applied.
    std::string normalize(std::string_view text) const;
    /// A whole sentence: the ambiguous-word filter, then the library's sentence function
    /// (nemo_normalize when it has none). Unchanged without the library.
    std::string normalizeSentence(std::string_view text) const;
    /// The same under a limit of tokens per normalised span (the limit reaches the library
    /// only through nemo_normalize_sentence_with_max_span).
    std::string normalizeSentence(std::string_view text, std::uint32_t maxSpanTokens) const;
    /// The result with its text normalised as a sentence. An unchanged text returns the result
    /// itself; a changed one keeps confidence, times, token timings (not realigned) and
    /// vocabulary terms, and drops the performance metrics.
    ASRResult normalize(const ASRResult& result) const;

    /// Adds a custom rewrite from the spoken to the written form (nothing without the function).
    void addRule(std::string_view spoken, std::string_view written) const;
    /// True when the library removed a rule for this spoken form.
    bool removeRule(std::string_view spoken) const;
    void clearRules() const;
    /// Number of custom rules; 0 without the function.
    std::int64_t ruleCount() const;
    /// The library's version text; absent without the library or when it gives none.
    std::optional<std::string> version() const;

    /// Words that are ordinary words and also spoken names of symbols.
    static bool isAmbiguousWord(std::string_view piece);
    /// The filter applied before a sentence is normalised: when any space-separated piece
    /// (compared whole, in any letter case) is an ambiguous word, the pieces joined by single
    /// spaces; otherwise the text unchanged, spacing included.
    static std::string filterAmbiguousWords(std::string_view text);

private:
    std::string callNormalizing(NormalizeFunction function, std::string_view text) const;
    /// The library's answer as well-formed UTF-8; the library's string is handed back to it.
    std::string takeText(char* output) const;
    std::string sentenceCall(std::string_view text) const;

    AppLogger logger_;
    bool isNativeAvailable_ = false;
    NormalizeFunction nemoNormalize_ = nullptr;
    NormalizeFunction nemoNormalizeSentence_ = nullptr;
    NormalizeWithSpanFunction nemoNormalizeSentenceMaxSpan_ = nullptr;
    FreeStringFunction nemoFreeString_ = nullptr;
    AddRuleFunction nemoAddRule_ = nullptr;
    RemoveRuleFunction nemoRemoveRule_ = nullptr;
    ClearRulesFunction nemoClearRules_ = nullptr;
    RuleCountFunction nemoRuleCount_ = nullptr;
    VersionFunction nemoVersion_ = nullptr;
};

}  // namespace sonvale
