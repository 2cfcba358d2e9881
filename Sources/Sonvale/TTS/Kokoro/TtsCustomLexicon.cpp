/*
 * Builds a word-to-token map from pronunciation text and answers lookups in three passes of
 * falling strictness. load checks size and encoding and hands the bytes to parse, which cuts them
 * into lines, splits each entry at its first "=" and gives the collected map to the constructor.
 * The constructor composes the keys and derives the lower-case and normalised maps from entries_,
 * which is why merged builds a new lexicon instead of patching one. phonemes must fold a word by
 * the same steps the constructor used on the keys, or lookups miss.
 */
#include "Sonvale/TTS/Kokoro/TtsCustomLexicon.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeFolding.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Platform/Files/FileBytes.hpp"
#include "Sonvale/TTS/TTSError.hpp"
#include "Sonvale/TTS/TtsCharacters.hpp"

namespace sonvale {

namespace {

// Judges a grapheme by its first code point, so a space that carries a combining mark still counts
// as whitespace.
bool isWhitespaceCharacter(std::string_view character) {
    const auto scalars = text::codePoints(character);
    return !scalars.empty() && text::isWhiteSpace(scalars.front());
}

// The lines of a file: pieces between line ends (U+000A to U+000D, U+0085, U+2028, U+2029),
// where a carriage return followed by a line feed is one line end.
std::vector<std::string_view> splitLines(std::string_view text) {
    // The pieces are views into `text` and live only as long as it does. Stepping byte by byte is
    // sound in UTF-8: 0xC2 and 0xE2 are lead bytes and do not occur inside another character.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t endLength = 0;
        // The pair is tested before the single carriage return; otherwise "\r\n" would count as
        // two line ends and the line numbers in parse's errors would run ahead.
        if (byte == '\r' && i + 1 < text.size() && text[i + 1] == '\n') endLength = 2;
        else if (byte >= 0x0A && byte <= 0x0D) endLength = 1;
        else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) endLength = 2;
        else if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9))
            endLength = 3;
        if (endLength == 0) {
            ++i;
            continue;
        }
        lines.push_back(text.substr(start, i - start));
        i += endLength;
        start = i;
    }
    // What follows the last line end is a line too, even when empty: "a\n" gives "a" and "".
    lines.push_back(text.substr(start));
    return lines;
}

// One original key competing for a folded key. `phonemes` points into the entries_ of the lexicon
// being built, so entries_ must not change while candidates are in use. isCanonical marks a key
// that already equals its folded form.
struct Candidate {
    std::string key;
    const TtsCustomLexicon::Phonemes* phonemes = nullptr;
    bool isCanonical = false;
};

// The canonical candidates if any, else all; of those the smallest key by scalar values.
const TtsCustomLexicon::Phonemes& selectPreferredPhonemes(const std::vector<Candidate>& candidates) {
    // With "Nasa" and "NASA" but no "nasa", nothing is canonical and "NASA" wins, as "A" (0x41)
    // sorts before "a" (0x61). Adding "nasa" makes that one win.
    bool anyCanonical = false;
    for (const auto& c : candidates) anyCanonical = anyCanonical || c.isCanonical;
    const Candidate* best = nullptr;
    for (const auto& c : candidates) {
        if (anyCanonical && !c.isCanonical) continue;
        // UTF-8 byte order is the order of scalar values.
        if (!best || c.key < best->key) best = &c;
    }
    // The list must not be empty, or `best` is still null here; the constructor creates a list
    // only by pushing a candidate into it.
    return *best->phonemes;
}

}  // namespace

TtsCustomLexicon::TtsCustomLexicon(Map entries) {
    // Words compare by canonical equivalence: every key is held in its composed form (NFC).
    // Keys that compose alike are taken in ascending order, so the last of them counts.
    std::map<std::string, Phonemes> ordered(std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    // The sorted copy is needed because an unordered_map has no fixed order. "e" with a combining
    // accent (first byte 0x65) comes before the single code point "é" (first byte 0xC3), so the
    // latter's tokens stay.
    for (auto& [key, tokens] : ordered) entries_[text::canonicalComposition(key)] = std::move(tokens);
    std::map<std::string, std::vector<Candidate>> lowercaseCandidates;
    std::map<std::string, std::vector<Candidate>> normalizedCandidates;
    for (const auto& [key, tokens] : entries_) {
        std::string lower = text::canonicalComposition(text::lowercased(std::string_view(key)));
        lowercaseCandidates[lower].push_back(Candidate{key, &tokens, key == lower});
        std::string normalized = normalizeForLookup(key);
        // A key of punctuation alone, such as "?!", normalises to nothing and is left out;
        // otherwise unrelated keys would share the empty string.
        if (!normalized.empty()) normalizedCandidates[normalized].push_back(Candidate{key, &tokens, key == normalized});
    }
    for (const auto& [key, candidates] : lowercaseCandidates) lowercaseEntries_[key] = selectPreferredPhonemes(candidates);
    for (const auto& [key, candidates] : normalizedCandidates) normalizedEntries_[key] = selectPreferredPhonemes(candidates);
}

// Keeps letters, marks, decimal digits and apostrophes of the lower-cased word and drops the rest,
// spaces included: "Rock-N-Roll!" becomes "rocknroll".
std::string TtsCustomLexicon::normalizeForLookup(std::string_view word) {
    std::string normalized;
    for (const auto& character : text::Graphemes::split(text::lowercased(word))) {
        if (isApostropheCharacter(character)) {
            normalized += '\'';
            continue;
        }
        for (char32_t scalar : text::codePoints(character))
            if (text::isLetterOrMark(scalar) || text::isDecimalDigit(scalar) || scalar == U'\'') normalized += text::utf8Of(scalar);
    }
    // Composed again because dropping a scalar can bring a letter and a mark side by side.
    return text::canonicalComposition(normalized);
}

// Makes each grapheme one token, so a symbol and its combining mark stay together. A run of
// whitespace becomes a single " " token: "a  b" gives "a", " ", "b".
TtsCustomLexicon::Phonemes TtsCustomLexicon::parsePhonemes(std::string_view input) {
    Phonemes tokens;
    bool pendingSpace = false;
    for (const auto& character : text::Graphemes::split(trimSpacesAndTabs(input))) {
        if (isWhitespaceCharacter(character)) {
            pendingSpace = true;
            continue;
        }
        // The space is added only once a further symbol arrives, so the tokens neither begin nor
        // end with one.
        if (pendingSpace && !tokens.empty()) tokens.emplace_back(" ");
        pendingSpace = false;
        tokens.push_back(character);
    }
    return tokens;
}

TtsCustomLexicon TtsCustomLexicon::parse(std::string_view text) {
    // A byte-order mark that editors write before UTF-8 text belongs to no line: left there, a
    // first line of comment was read as an entry without "=" and the whole file refused.
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    if (text.starts_with(byteOrderMark)) text.remove_prefix(byteOrderMark.size());
    Map entries;
    std::size_t number = 0;
    for (const auto line : splitLines(text)) {
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // the file, starting at 1.
        ++number;
        const std::string_view trimmed = trimSpacesAndTabs(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        const auto fail = [&](const std::string& what) {
            return TTSError::processingFailed("Invalid lexicon format at line " + std::to_string(number) + ": " + what);
        };
        // The first "=" separates, so a word cannot contain one but phonemes can: "a=b=c" maps "a"
        // to "b", "=", "c".
        const auto separator = trimmed.find('=');
        if (separator == std::string_view::npos) throw fail("missing '=' separator");
        const std::string word(trimSpacesAndTabs(trimmed.substr(0, separator)));
        const std::string_view phonemeText = trimSpacesAndTabs(trimmed.substr(separator + 1));
        if (word.empty()) throw fail("empty word");
        if (phonemeText.empty()) throw fail("empty phonemes for '" + word + "'");
        auto tokens = parsePhonemes(phonemeText);
        // Reached when the text holds only whitespace other than spaces and tabs, such as a
        // no-break space, which the trimming above leaves in place.
        if (tokens.empty()) throw fail("no valid phonemes for '" + word + "'");
        // A later line replaces an earlier one with the same bytes. Spellings that differ only in
        // composition are settled in the constructor, by key order and not by line order.
        entries[word] = std::move(tokens);
    }
    return TtsCustomLexicon(std::move(entries));
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& file) {
    // Checked first because on some platforms a directory opens as a stream and fails only when
    // read.
    if (std::filesystem::is_directory(file))
        throw std::filesystem::filesystem_error("cannot read lexicon file", file, std::make_error_code(std::errc::is_a_directory));
    std::ifstream stream(file, std::ios::binary);
    if (!stream) throw std::filesystem::filesystem_error("cannot read lexicon file", file, std::error_code(errno, std::generic_category()));
    const auto contents = files::readStreamBytesUpTo(stream, largestFile);
    if (!contents)
        throw std::filesystem::filesystem_error("lexicon file is too large", file,
                                                std::make_error_code(std::errc::file_too_large));
    const std::string& bytes = *contents;
    if (!text::isValidUtf8(bytes))
        throw std::filesystem::filesystem_error("lexicon file is not valid UTF-8", file,
                                                std::make_error_code(std::errc::illegal_byte_sequence));
    return parse(bytes);
}

TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
    Map combined = entries_;
    // Keys on both sides are already composed, so equivalent spellings overwrite each other. Case
    // variants do not: "Hello" here and "hello" in `other` both stay, and a lookup of "HELLO" then
    // takes "hello", the canonical one.
    for (const auto& [key, tokens] : other.entries_) combined[key] = tokens;
    return TtsCustomLexicon(std::move(combined));
}

// The exact pass comes first so that "US" and "us" can have different tokens. "Hello," with its
// comma misses the first two passes and finds "hello" in the third.
std::optional<TtsCustomLexicon::Phonemes> TtsCustomLexicon::phonemes(std::string_view word) const {
    const std::string key = text::canonicalComposition(word);
    if (const auto found = entries_.find(key); found != entries_.end()) return found->second;
    if (const auto found = lowercaseEntries_.find(text::canonicalComposition(text::lowercased(word)));
        found != lowercaseEntries_.end())
        return found->second;
    const std::string normalized = normalizeForLookup(word);
    if (!normalized.empty())
        if (const auto found = normalizedEntries_.find(normalized); found != normalizedEntries_.end()) return found->second;
    return std::nullopt;
}

}  // namespace sonvale
