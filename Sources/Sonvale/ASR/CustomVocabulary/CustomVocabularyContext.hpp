#pragma once
// The user's custom vocabulary: the words and phrases the recogniser should favour, their
// other spellings, optional token ids, and the thresholds that travel with the list. Read
// from a JSON document or from a plain-text list (one term per line, "#" comments,
// "term: alias, alias"). Every term and alias read from a file is sanitised first.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/CtcModels.hpp"
#include "Sonvale/Shared/Error.hpp"

namespace sonvale {

/// One vocabulary term. Never changed after it is made; `textLowercased` is derived.
class CustomVocabularyTerm {
public:
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                                  std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

    const std::string& text() const { return text_; }
    const std::optional<float>& weight() const { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const { return aliases_; }
    const std::optional<std::vector<std::int64_t>>& tokenIds() const { return tokenIds_; }
    const std::optional<std::vector<std::int64_t>>& ctcTokenIds() const { return ctcTokenIds_; }
    /// `text` lower-cased with the locale-independent default case mapping.
    const std::string& textLowercased() const { return textLowercased_; }

    /// The term as a JSON object ("text", "weight", "aliases", "tokenIds", "ctcTokenIds"),
    /// absent values left out.
    std::string encodeJson() const;

    bool operator==(const CustomVocabularyTerm&) const = default;

private:
    std::string text_;
    std::optional<float> weight_;
    std::optional<std::vector<std::string>> aliases_;
    std::optional<std::vector<std::int64_t>> tokenIds_;
    std::optional<std::vector<std::int64_t>> ctcTokenIds_;
    std::string textLowercased_;
};

/// The root object of a JSON vocabulary file, as decoded (terms not yet sanitised).
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<std::int64_t> minTermLength;

    /// Decodes a JSON document; throws CustomVocabularyError (decodingFailed) on malformed
    /// JSON, a missing "terms" or "text", or a value of the wrong type. Null counts as absent.
    static CustomVocabularyConfig decodeJson(std::string_view json);
    /// Encodes the same keys back; absent values are left out.
    std::string encodeJson() const;
};

/// Why a vocabulary file could not be read.
class CustomVocabularyError : public Error {
public:
    enum class Case { fileUnreadable, fileTooLarge, invalidUtf8, decodingFailed };

    Case errorCase() const { return case_; }

    /// "Cannot read vocabulary file " + path + ": " + reason.
    static CustomVocabularyError fileUnreadable(const std::filesystem::path& path, const std::string& reason);
    /// "Vocabulary file " + path + " is larger than " + limit + " bytes".
    static CustomVocabularyError fileTooLarge(const std::filesystem::path& path, std::uintmax_t limit);
    /// "Vocabulary file " + path + " is not valid UTF-8 text".
    static CustomVocabularyError invalidUtf8(const std::filesystem::path& path);
    /// "Invalid vocabulary JSON: " + reason.
    static CustomVocabularyError decodingFailed(const std::string& reason);

private:
    CustomVocabularyError(Case errorCase, std::string description) : Error(std::move(description)), case_(errorCase) {}
    Case case_;
};

struct CtcVocabularyLoad;

struct CustomVocabularyContext {
    std::vector<CustomVocabularyTerm> terms;
    float alpha;
    float minCtcScore;
    float minSimilarity;
    float minCombinedConfidence;
    /// Shortest term text, in characters, that spotting and rescoring consider.
    std::int64_t minTermLength;

    /// Vocabulary files larger than this are refused: a vocabulary is a list of words, and
    /// a file this size is a mistake that would otherwise be read whole into memory.
    static constexpr std::uintmax_t maximumFileSize = 64ULL * 1024 * 1024;

    /// Loads a JSON vocabulary file. Terms are sanitised; warnings are logged (category
    /// "CustomVocabulary"), terms empty after sanitisation are logged and dropped.
    static CustomVocabularyContext load(const std::filesystem::path& url);
    /// Loads a plain-text vocabulary file; every term gets weight 10. Throws when the file
    /// cannot be read as UTF-8 text.
    static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& url);

    /// Makes the variant's CTC models present in their default cache folder and loads them,
    /// reads the plain-text file at `path`, and gives each term the CTC token ids of its text
    /// (aliases are not encoded); a term whose text encodes to no token is dropped.
    static CtcVocabularyLoad loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant);

    /// The JSON loader's work on a document already in memory.
    static CustomVocabularyContext fromJson(std::string_view json);
    /// The plain-text loader's work on text already in memory (well-formed UTF-8).
    static CustomVocabularyContext fromSimpleFormat(std::string_view content);
};

/// A vocabulary whose terms carry CTC token ids, and the models they were made for.
struct CtcVocabularyLoad {
    CustomVocabularyContext vocab;
    CtcModels models;
};

namespace CustomVocabularySanitizer {
struct Result {
    std::string sanitized;
    std::vector<std::string> warnings;
};
/// Removes control, format, whitespace and line-break characters (keeping plain spaces) when
/// the text holds any control or format character, and reports what a term should not hold:
/// "contains control characters", "contains diacritics - consider adding ASCII alias",
/// "contains numbers", "contains unusual characters".
Result sanitizeVocabularyTerm(std::string_view text);
/// The text with control, format and line-break characters shown as \u{XXXX}, for log lines.
std::string escapedForLog(std::string_view text);
}  // namespace CustomVocabularySanitizer

}  // namespace sonvale
