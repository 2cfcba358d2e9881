/*
 * Turns a vocabulary file into a context of cleaned terms plus thresholds. The file loaders read
 * the whole file under a size limit and pass the text to an in-memory parser, either the JSON one,
 * which decodes into a config first, or the plain-text one, which splits lines. Both parsers send
 * terms and aliases through the same sanitiser and drop those left empty. The CTC loader builds on
 * the plain-text route and then adds token ids, so its terms are already clean when they are
 * encoded. Problems with the file or its JSON are thrown as CustomVocabularyError.
 */
#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/UnicodeFolding.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonvale/ASR/CustomVocabulary/CtcTokenizer.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Platform/Json/BoundedJson.hpp"

namespace sonvale {

using nlohmann::json;
using text::CharacterSet;

// ---------------------------------------------------------------------------------------------
// Terms and errors

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<std::int64_t>> tokenIds,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      textLowercased_(text::lowercased(std::string_view(text_))) {}

CustomVocabularyError CustomVocabularyError::fileUnreadable(const std::filesystem::path& path, const std::string& reason) {
    return {Case::fileUnreadable, "Cannot read vocabulary file " + path.string() + ": " + reason};
}

CustomVocabularyError CustomVocabularyError::fileTooLarge(const std::filesystem::path& path, std::uintmax_t limit) {
    return {Case::fileTooLarge, "Vocabulary file " + path.string() + " is larger than " + std::to_string(limit) + " bytes"};
}

CustomVocabularyError CustomVocabularyError::invalidUtf8(const std::filesystem::path& path) {
    return {Case::invalidUtf8, "Vocabulary file " + path.string() + " is not valid UTF-8 text"};
}

// CustomVocabularyContext::load cuts this prefix off by its length, so the wording here and the
// constant there must change together.
CustomVocabularyError CustomVocabularyError::decodingFailed(const std::string& reason) {
    return {Case::decodingFailed, "Invalid vocabulary JSON: " + reason};
}

namespace {

// The logger is built on first use, and the language makes that initialisation thread-safe.
const AppLogger& vocabularyLogger() {
    static const AppLogger instance("CustomVocabulary");
    return instance;
}

std::string trimmed(std::string_view utf8, const CharacterSet& set) { return std::string(text::trimming(utf8, set)); }

// ---------------------------------------------------------------------------------------------
// JSON decoding with the strictness of a typed decoder: wrong types fail, null is absent.

std::optional<float> decodeFloat(const json& object, const char* key, const std::string& path) {
    // `path` goes in front of the quoted key in messages: for the third term it gives
    // terms[2]"weight" is not a number. Root values pass an empty path.
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw CustomVocabularyError::decodingFailed(path + "\"" + key + "\" is not a number");
    const double value = it->get<double>();
    // Converting a finite double beyond the float range is undefined, so 1e39 is refused here,
    // before the cast.
    if (std::isfinite(value) && std::fabs(value) > static_cast<double>(std::numeric_limits<float>::max()))
        throw CustomVocabularyError::decodingFailed(path + "\"" + key + "\" does not fit a 32-bit float");
    return static_cast<float>(value);
}

// Accepts any JSON number that is a whole value within int64, however the parser stored it;
// `where` names the value in the error.
std::int64_t toInteger(const json& value, const std::string& where) {
    // The library's is_number_integer is also true for unsigned values, so those are excluded here
    // and get their own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        // 9223372036854775807 passes; one more would not fit and is refused instead of wrapping to
        // a negative number.
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
        throw CustomVocabularyError::decodingFailed(where + " is out of the integer range");
    }
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // A whole float counts as an integer: 3.0 gives 3, while 3.5 falls through to the error.
        // The bounds are -2^63, which int64 can hold, and 2^63, which it cannot, hence >= on one
        // side and < on the other. NaN and infinities fail the test too.
        if (std::trunc(d) == d && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
    }
    throw CustomVocabularyError::decodingFailed(where + " is not an integer");
}

std::optional<std::int64_t> decodeInteger(const json& object, const char* key, const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return toInteger(*it, path + "\"" + key + "\"");
}

// An empty array gives a present but empty list, which stays distinct from an absent key. One bad
// element fails the whole list, with its index in the message, as in "tokenIds"[2].
std::optional<std::vector<std::int64_t>> decodeIntegers(const json& object, const char* key, const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    const std::string where = path + "\"" + key + "\"";
    if (!it->is_array()) throw CustomVocabularyError::decodingFailed(where + " is not an array");
    std::vector<std::int64_t> values;
    values.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) values.push_back(toInteger((*it)[i], where + "[" + std::to_string(i) + "]"));
    return values;
}

std::optional<std::vector<std::string>> decodeStrings(const json& object, const char* key, const std::string& path) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    const std::string where = path + "\"" + key + "\"";
    if (!it->is_array()) throw CustomVocabularyError::decodingFailed(where + " is not an array");
    std::vector<std::string> values;
    values.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
        if (!(*it)[i].is_string())
            throw CustomVocabularyError::decodingFailed(where + "[" + std::to_string(i) + "] is not a string");
        values.push_back((*it)[i].get<std::string>());
    }
    return values;
}

// Only "text" is required. An empty string is accepted at this stage; fromJson drops it after
// sanitising. Keys that are not looked up here are ignored.
CustomVocabularyTerm decodeTerm(const json& value, const std::string& path) {
    if (!value.is_object()) throw CustomVocabularyError::decodingFailed(path + " is not an object");
    const auto text = value.find("text");
    if (text == value.end() || text->is_null()) throw CustomVocabularyError::decodingFailed(path + " has no \"text\"");
    if (!text->is_string()) throw CustomVocabularyError::decodingFailed(path + "\"text\" is not a string");
    return CustomVocabularyTerm(text->get<std::string>(), decodeFloat(value, "weight", path),
                                decodeStrings(value, "aliases", path), decodeIntegers(value, "tokenIds", path),
                                decodeIntegers(value, "ctcTokenIds", path));
}

// The json object keeps its keys sorted, so the output order is alphabetical and not the order of
// these assignments. Floats are widened to double, so a weight of 0.1 is written as
// 0.10000000149011612 and narrows back to the same float.
json encodeTerm(const CustomVocabularyTerm& term) {
    json object = json::object();
    object["text"] = term.text();
    if (term.weight()) object["weight"] = *term.weight();
    if (term.aliases()) object["aliases"] = *term.aliases();
    if (term.tokenIds()) object["tokenIds"] = *term.tokenIds();
    if (term.ctcTokenIds()) object["ctcTokenIds"] = *term.ctcTokenIds();
    return object;
}

// Asks for the size before opening, so an oversized file is refused before any memory is reserved
// for it. An empty file is valid here and gives an empty string.
std::string readFile(const std::filesystem::path& url) {
    std::error_code error;
    const auto size = std::filesystem::file_size(url, error);
    if (error) throw CustomVocabularyError::fileUnreadable(url, error.message());
    // The limit itself is allowed: 67108864 bytes pass, one more is refused.
    if (size > CustomVocabularyContext::maximumFileSize)
        throw CustomVocabularyError::fileTooLarge(url, CustomVocabularyContext::maximumFileSize);
    // Binary mode keeps line endings untranslated; on a platform that converts them, the count
    // read would not match the size on disk.
    std::ifstream stream(url, std::ios::binary);
    if (!stream) throw CustomVocabularyError::fileUnreadable(url, "cannot open the file");
    std::string content(static_cast<std::size_t>(size), '\0');
    stream.read(content.data(), static_cast<std::streamsize>(content.size()));
    // Fewer bytes than the size promised means the file shrank in between; the rest of the buffer
    // would be zero bytes.
    if (stream.gcount() != static_cast<std::streamsize>(content.size()))
        throw CustomVocabularyError::fileUnreadable(url, "the file changed while it was read");
    return content;
}

// Cleans each alias and keeps the non-empty ones in their order, duplicates included. Warnings
// about aliases are not passed on. An absent list gives an empty one, which the callers turn back
// into absent.
std::vector<std::string> sanitizedAliases(const std::optional<std::vector<std::string>>& aliases) {
    std::vector<std::string> kept;
    if (!aliases) return kept;
    for (const auto& alias : *aliases) {
        auto result = CustomVocabularySanitizer::sanitizeVocabularyTerm(alias);
        if (!result.sanitized.empty()) kept.push_back(std::move(result.sanitized));
    }
    return kept;
}

// The one definition of a line break for the line splitter, the sanitiser and the log escaping, so
// that the three agree.
bool isLineSeparator(char32_t c) { return CharacterSet::newlines().contains(c); }

}  // namespace

// With the library's default settings, dump throws on strings that are not valid UTF-8 and writes
// a non-finite float as null, which decoding then treats as absent.
std::string CustomVocabularyTerm::encodeJson() const { return encodeTerm(*this).dump(); }

CustomVocabularyConfig CustomVocabularyConfig::decodeJson(std::string_view document) {
    json root;
    try {
        root = boundedjson::parse(document);
    } catch (const json::exception& error) {
        // Translates the parser's exceptions, so that callers of the decoder see malformed JSON as
        // the same error type as a wrong value.
        throw CustomVocabularyError::decodingFailed(error.what());
    }
    if (!root.is_object()) throw CustomVocabularyError::decodingFailed("the document is not an object");
    const auto terms = root.find("terms");
    if (terms == root.end() || terms->is_null()) throw CustomVocabularyError::decodingFailed("the document has no \"terms\"");
    if (!terms->is_array()) throw CustomVocabularyError::decodingFailed("\"terms\" is not an array");
    CustomVocabularyConfig config;
    config.alpha = decodeFloat(root, "alpha", "");
    config.terms.reserve(terms->size());
    // A single bad term fails the whole document. The index goes into the path, so an entry that
    // is no object reads "terms[0] is not an object".
    for (std::size_t i = 0; i < terms->size(); ++i)
        config.terms.push_back(decodeTerm((*terms)[i], "terms[" + std::to_string(i) + "]"));
    config.minCtcScore = decodeFloat(root, "minCtcScore", "");
    config.minSimilarity = decodeFloat(root, "minSimilarity", "");
    config.minCombinedConfidence = decodeFloat(root, "minCombinedConfidence", "");
    config.minTermLength = decodeInteger(root, "minTermLength", "");
    return config;
}

std::string CustomVocabularyConfig::encodeJson() const {
    json root = json::object();
    if (alpha) root["alpha"] = *alpha;
    // Written even when there are no terms, because decodeJson rejects a document without "terms".
    json encodedTerms = json::array();
    for (const auto& term : terms) encodedTerms.push_back(encodeTerm(term));
    root["terms"] = std::move(encodedTerms);
    if (minCtcScore) root["minCtcScore"] = *minCtcScore;
    if (minSimilarity) root["minSimilarity"] = *minSimilarity;
    if (minCombinedConfidence) root["minCombinedConfidence"] = *minCombinedConfidence;
    if (minTermLength) root["minTermLength"] = *minTermLength;
    return root.dump();
}

// ---------------------------------------------------------------------------------------------
// Sanitisation

namespace CustomVocabularySanitizer {

// Works in two steps: it decides what text to keep, then classifies the kept characters for the
// warnings. Warnings do not reject a term; callers drop it only when the sanitised text is empty.
// Nothing is trimmed here: the plain-text loader trims beforehand, while JSON terms keep their
// outer spaces.
Result sanitizeVocabularyTerm(std::string_view input) {
    const auto& controls = CharacterSet::controlCharacters();
    const auto& whitespace = CharacterSet::whitespaces();
    const auto& letters = CharacterSet::letters();
    const auto& digits = CharacterSet::decimalDigits();

    Result result;
    const std::vector<char32_t> characters = text::codePoints(input);
    bool hasControl = false;
    // One control character anywhere switches the whole text to the filtering branch, where
    // whitespace other than the plain space goes as well. The same whitespace stays in a text
    // without control characters.
    for (char32_t c : characters) hasControl = hasControl || controls.contains(c);

    std::vector<char32_t> kept;
    if (hasControl) {
        result.warnings.emplace_back("contains control characters");
        // Control and format characters go as well as whitespace: an invisible U+200B or
        // U+0007 inside a term would never match anything the recogniser writes.
        for (char32_t c : characters) {
            // The plain space is tested first because it belongs to the whitespace set and would
            // otherwise be removed, joining the words of a phrase.
            if (c == U' ' || (!isLineSeparator(c) && !whitespace.contains(c) && !controls.contains(c))) kept.push_back(c);
        }
        for (char32_t c : kept) result.sanitized += text::utf8Of(c);
    } else {
        kept = characters;
        // The input is copied as it stands rather than rebuilt from code points, so a text without
        // control characters keeps its exact bytes.
        result.sanitized = std::string(input);
    }

    // A text that folding changes must hold a diacritic: "café" folds to "cafe" and is reported,
    // while "cafe" equals its folded form.
    if (text::foldingDiacritics(result.sanitized) != result.sanitized)
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");

    bool hasDigit = false;
    bool hasUnusual = false;
    for (char32_t c : kept) {
        hasDigit = hasDigit || digits.contains(c);
        // Digits are not among the usual characters, so "GPT-4" gets both the numbers warning and
        // the unusual characters warning; its hyphen alone would give neither.
        const bool usual = letters.contains(c) || (whitespace.contains(c) && !isLineSeparator(c)) || c == U'-' || c == U'\'';
        hasUnusual = hasUnusual || !usual;
    }
    if (hasDigit) result.warnings.emplace_back("contains numbers");
    if (hasUnusual) result.warnings.emplace_back("contains unusual characters");
    return result;
}

std::string escapedForLog(std::string_view input) {
    std::string out;
    for (char32_t c : text::codePoints(input)) {
        if (CharacterSet::controlCharacters().contains(c) || isLineSeparator(c)) {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%04X}", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += text::utf8Of(c);
        }
    }
    return out;
}

}  // namespace CustomVocabularySanitizer

// ---------------------------------------------------------------------------------------------
// Loaders

CustomVocabularyContext CustomVocabularyContext::fromJson(std::string_view document) {
    // Decoding finishes before any term is sanitised, so a malformed document throws before a
    // warning is logged.
    CustomVocabularyConfig config = CustomVocabularyConfig::decodeJson(document);
    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(config.terms.size());
    for (const auto& term : config.terms) {
        auto result = CustomVocabularySanitizer::sanitizeVocabularyTerm(term.text());
        // Taken from the text before sanitising, so the log shows the characters that were
        // removed.
        const std::string shown = CustomVocabularySanitizer::escapedForLog(term.text());
        if (!result.warnings.empty()) {
            std::string joined;
            for (const auto& warning : result.warnings) joined += (joined.empty() ? "" : ", ") + warning;
            vocabularyLogger().warning("Term '" + shown + "': " + joined);
        }
        if (result.sanitized.empty()) {
            vocabularyLogger().warning("Term '" + shown + "' is empty after sanitization, skipping");
            continue;
        }
        // An alias list that is empty, or becomes so after cleaning, is stored as absent, so a
        // present list here has at least one entry.
        std::optional<std::vector<std::string>> aliases;
        if (auto kept = sanitizedAliases(term.aliases()); !kept.empty()) aliases = std::move(kept);
        // The token ids are carried over from the document as given; they are not recomputed from
        // the sanitised text.
        terms.emplace_back(std::move(result.sanitized), term.weight(), std::move(aliases), term.tokenIds(), term.ctcTokenIds());
    }
    // Defaults replace only absent or null values; an explicit 0 is kept. The fallback length of 3
    // matches the one the plain-text loaders set.
    return CustomVocabularyContext{
        std::move(terms),
        config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
        config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
        config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence),
        config.minTermLength.value_or(3),
    };
}

// Splits the text into lines first, then parses each line as a term with optional aliases. Unlike
// fromJson it logs nothing: sanitiser warnings are ignored and unusable lines are skipped
// silently.
CustomVocabularyContext CustomVocabularyContext::fromSimpleFormat(std::string_view content) {
    const auto& trimSet = CharacterSet::whitespacesAndNewlines();
    std::vector<CustomVocabularyTerm> terms;

    // Cut at every line separator (a carriage return and line feed pair cuts once, and the
    // empty pieces between separators are dropped anyway).
    std::vector<std::string> lines;
    std::string current;
    for (char32_t c : text::codePoints(content)) {
        if (isLineSeparator(c)) {
            if (!current.empty()) lines.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next line
            // is collected.
            current.clear();
        } else {
            current += text::utf8Of(c);
        }
    }
    // The last line may have no separator after it and would be lost without this.
    if (!current.empty()) lines.push_back(std::move(current));

    for (const auto& line : lines) {
        const std::string trimmedLine = trimmed(line, trimSet);
        // Tested after trimming, so an indented "#" also starts a comment. A "#" further on does
        // not: "C#: see sharp" is the term "C#" with one alias.
        if (trimmedLine.empty() || trimmedLine.front() == '#') continue;
        std::string termText;
        std::vector<std::string> rawAliases;
        // Only the first colon separates, so in "a: b:c" the alias is "b:c". A term text therefore
        // cannot contain a colon in this format.
        if (const auto colon = trimmedLine.find(':'); colon != std::string::npos) {
            termText = trimmed(std::string_view(trimmedLine).substr(0, colon), trimSet);
            std::string_view rest = std::string_view(trimmedLine).substr(colon + 1);
            // Walks the comma-separated pieces and skips blank ones: "Acme: ack me, , akme" gives
            // the aliases "ack me" and "akme".
            while (true) {
                const auto comma = rest.find(',');
                const std::string_view piece = rest.substr(0, comma);
                if (!piece.empty()) {
                    std::string alias = trimmed(piece, trimSet);
                    if (!alias.empty()) rawAliases.push_back(std::move(alias));
                }
                // The last piece has been handled by now. Leaving here matters because npos + 1
                // wraps to 0, which would restart on the same text forever.
                if (comma == std::string_view::npos) break;
                rest = rest.substr(comma + 1);
            }
        } else {
            termText = trimmedLine;
        }
        auto sanitized = CustomVocabularySanitizer::sanitizeVocabularyTerm(termText);
        // Also drops a line such as ": alias", whose term part is empty.
        if (sanitized.sanitized.empty()) continue;
        std::optional<std::vector<std::string>> aliases;
        if (auto kept = sanitizedAliases(rawAliases); !kept.empty()) aliases = std::move(kept);
        terms.emplace_back(std::move(sanitized.sanitized), 10.0F, std::move(aliases));
    }
    return CustomVocabularyContext{
        std::move(terms),
        ContextBiasingConstants::defaultAlpha,
        ContextBiasingConstants::defaultMinVocabCtcScore,
        ContextBiasingConstants::defaultMinSimilarity,
        ContextBiasingConstants::defaultMinCombinedConfidence,
        3,
    };
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& url) {
    const std::string content = readFile(url);
    try {
        return fromJson(content);
    } catch (const CustomVocabularyError& error) {
        if (error.errorCase() != CustomVocabularyError::Case::decodingFailed) throw;
        // Name the file: the decoder's message alone does not say which vocabulary failed.
        constexpr std::string_view prefix = "Invalid vocabulary JSON: ";
        // decodingFailed puts the prefix back, so it is cut off first to keep it from appearing
        // twice. "terms[0] is not an object" then follows the file path, after a single prefix.
        throw CustomVocabularyError::decodingFailed(url.string() + ": " + error.description().substr(prefix.size()));
    }
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& url) {
    const std::string content = readFile(url);
    // Must come before the parsing, since fromSimpleFormat expects well-formed UTF-8.
    if (!text::isValidUtf8(content)) throw CustomVocabularyError::invalidUtf8(url);
    // A byte-order mark some editors write is no text of the first line: left there, it
    // hides a first-line "#" comment, which would then load as a term.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    // A view into `content`, which stays alive until the parser has returned its own copies.
    std::string_view body(content);
    if (body.starts_with(byteOrderMark)) body.remove_prefix(byteOrderMark.size());
    return fromSimpleFormat(body);
}

// The models are fetched and loaded before the vocabulary is read, so an unreadable file is
// reported only after that work.
CtcVocabularyLoad CustomVocabularyContext::loadWithCtcTokens(const std::string& path, CtcModelVariant ctcVariant) {
    const std::filesystem::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
    CtcModels models = CtcModels::load(folder, ctcVariant);
    const CustomVocabularyContext plain = loadFromSimpleFormat(std::filesystem::path(path));
    // The tokenizer files come with the model repository; the tokenizer is needed only here.
    const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& term : plain.terms) {
        // Encodes the sanitised text, because that is what the resulting term holds.
        std::vector<std::int64_t> ids = tokenizer->encode(term.text());
        if (ids.empty()) continue;
        // The ids go into ctcTokenIds, and tokenIds stays absent. Each term is rebuilt because a
        // finished one has no setters.
        terms.emplace_back(term.text(), term.weight(), term.aliases(), std::nullopt, std::move(ids));
    }
    // These thresholds repeat the ones fromSimpleFormat sets; a change to one place needs the same
    // change in the other.
    return CtcVocabularyLoad{
        CustomVocabularyContext{
            std::move(terms),
            ContextBiasingConstants::defaultAlpha,
            ContextBiasingConstants::defaultMinVocabCtcScore,
            ContextBiasingConstants::defaultMinSimilarity,
            ContextBiasingConstants::defaultMinCombinedConfidence,
            3,
        },
        std::move(models),
    };
}

}  // namespace sonvale
