// The preprocessing pipeline and its inline spans.
#include "Sonvale/TTS/Kokoro/Pipeline/Preprocess/TtsTextPreprocessor.hpp"

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/Graphemes.hpp"
#include "Platform/Text/UnicodeProperties.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Sonvale/TTS/Kokoro/Constants/TtsConstants.hpp"
#include "Sonvale/TTS/SSML/SSMLProcessor.hpp"

namespace sonvale {

namespace {

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    return text::trimming(text, text::CharacterSet::whitespacesAndNewlines());
}

// An inline alias span: "[", 1 to 256 characters without brackets, "](", then the alias of
// 1 to 512 characters without ")" with any whitespace around it, and ")". Positions are UTF-16
// offsets; `alias` is the text between the whitespace (or, when the parentheses hold only
// whitespace, its last character).
struct AliasSpan {
    std::size_t start = 0;
    std::size_t end = 0;  // just past the ")"
    std::u16string_view alias;
};

constexpr std::size_t maxWrittenLength = 256;  // characters between the brackets
constexpr std::size_t maxAliasLength = 512;    // characters of the alias

// The alias spans of a text, leftmost first and never overlapping: what the pattern
//   \[[^\[\]]{1,256}\]\(\s*([^\)]{1,512}?)\s*\)
// finds, found without it. The pattern's engine tried every split of a whitespace run after
// "](" between its two \s* and the alias before giving up, so one such run of a few thousand
// characters took seconds and time grew with its cube. Every bound here is met by one forward
// walk: a span can only close at the first ")" after its "(", since neither the alias nor the
// whitespace may hold one, and its alias is then the text in between without the whitespace
// at either end.
std::vector<AliasSpan> aliasSpans(std::u16string_view text) {
    std::vector<AliasSpan> spans;
    const auto npos = std::u16string_view::npos;
    // The first ")" after the last "(" looked at, and the end of the text before it without
    // its trailing whitespace: both hold for every later "(" that comes before that ")".
    std::size_t close = npos;
    std::size_t contentEnd = 0;
    bool closeKnown = false;
    for (std::size_t open = text.find(u'['); open != npos; open = text.find(u'[', open + 1)) {
        std::size_t i = open + 1;
        std::size_t written = 0;
        while (i < text.size() && text[i] != u'[' && text[i] != u']' && written <= maxWrittenLength) {
            i += text::codePointAt(text, i).second;
            ++written;
        }
        if (written == 0 || written > maxWrittenLength || i + 1 >= text.size() || text[i] != u']' || text[i + 1] != u'(')
            continue;
        const std::size_t paren = i + 1;
        if (!closeKnown || (close != npos && close <= paren)) {
            closeKnown = true;
            close = text.find(u')', paren + 1);
            if (close != npos) {
                contentEnd = close;
                while (contentEnd > paren + 1) {
                    const std::size_t last = text::codePointLengthBefore(text, contentEnd);
                    if (!text::isWhiteSpace(text::codePointAt(text, contentEnd - last).first)) break;
                    contentEnd -= last;
                }
            }
        }
        // No ")" after this "(" means none after any later one either.
        if (close == npos) break;
        if (close == paren + 1) continue;  // "()" holds no alias
        std::size_t aliasStart = paren + 1;
        while (aliasStart < close) {
            const auto [codePoint, length] = text::codePointAt(text, aliasStart);
            if (!text::isWhiteSpace(codePoint)) break;
            aliasStart += length;
        }
        std::u16string_view alias;
        if (aliasStart >= contentEnd) {
            // Only whitespace: the alias is its last character.
            const std::size_t last = text::codePointLengthBefore(text, close);
            alias = text.substr(close - last, last);
        } else {
            std::size_t length = 0;
            for (std::size_t j = aliasStart; j < contentEnd && length <= maxAliasLength; j += text::codePointAt(text, j).second)
                ++length;
            if (length > maxAliasLength) continue;
            alias = text.substr(aliasStart, contentEnd - aliasStart);
        }
        spans.push_back(AliasSpan{open, close + 1, alias});
        open = close;
    }
    return spans;
}

std::string straightenQuotes(std::string_view input) {
    std::string output;
    output.reserve(input.size());
    for (std::size_t i = 0; i < input.size(); ++i) {
        // U+2018, U+2019, U+201C and U+201D are E2 80 98/99/9C/9D in UTF-8.
        if (static_cast<unsigned char>(input[i]) == 0xE2 && i + 2 < input.size() &&
            static_cast<unsigned char>(input[i + 1]) == 0x80) {
            const auto last = static_cast<unsigned char>(input[i + 2]);
            if (last == 0x98 || last == 0x99) {
                output += '\'';
                i += 2;
                continue;
            }
            if (last == 0x9C || last == 0x9D) {
                output += '"';
                i += 2;
                continue;
            }
        }
        output += input[i];
    }
    return output;
}

}  // namespace

TtsPreprocessingResult TtsTextPreprocessor::preprocessDetailed(std::string_view input) {
    // Words given a pronunciation (SSML phoneme elements, inline phonetic spans) are set aside
    // as placeholders before the written-form rules run, so no rule rewrites them or their
    // phonemes, and their word indexes are counted on the final text as the chunker counts.
    ProtectedWords protectedWords(input);
    std::string text = straightenQuotes(input);
    // A span inside a phoneme element is still a span: it becomes its word (with its own
    // override) before the element's word is set aside, so the element's word is that word.
    text = SSMLProcessor::processProtectingPhonemes(text, protectedWords, [&](std::string_view content) {
        return protectPhoneticSpans(content, protectedWords);
    });
    text = protectPhoneticSpans(text, protectedWords);
    text = removeDigitGroupCommas(text);
    text = processNumberRanges(text);
    text = processCurrencies(text);
    text = processTimes(text);
    text = processDecimalNumbers(text);
    for (auto table : {UnitTable::weight, UnitTable::volume, UnitTable::length, UnitTable::temperature, UnitTable::time})
        text = processUnits(text, table);
    text = processCommonAbbreviations(text);
    text = processAliasReplacement(text);
    text = spellOutWholeNumbers(text);
    if (protectedWords.empty()) return TtsPreprocessingResult{std::move(text), {}};
    // The synthesiser deletes the delimiter characters before its chunker numbers the words,
    // so "file(s)" is one word there; the indexes count the text as the chunker will read it.
    auto restored = protectedWords.restore(text, [](std::string_view character) {
        return TtsConstants::delimiterCharacters().contains(std::string(character));
    });
    return TtsPreprocessingResult{std::move(restored.text),
                                  mergePhoneticOverrides(restored.markupOverrides, restored.inlineOverrides)};
}

std::string TtsTextPreprocessor::processAliasReplacement(std::string_view input) {
    if (input.find('[') == std::string_view::npos || input.find("](") == std::string_view::npos) return std::string(input);
    const auto text = text::toUtf16(input);
    std::u16string output;
    std::size_t copied = 0;
    for (const auto& span : aliasSpans(text)) {
        const std::string alias(trimWhitespaceAndNewlines(text::toUtf8(span.alias)));
        // An alias between slashes is a phonetic span, left for its own step.
        if (text::Graphemes::count(alias) >= 2 && alias.starts_with('/') && alias.ends_with('/')) continue;
        output.append(text.substr(copied, span.start - copied));
        output += text::toUtf16(alias);
        copied = span.end;
    }
    if (copied == 0 && output.empty()) return std::string(input);
    output.append(text.substr(copied));
    return text::toUtf8(output);
}

TtsTextPreprocessor::PhonemeTokens TtsTextPreprocessor::tokenizePhonemeString(std::string_view phonemes) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(phonemes);
    PhonemeTokens result;
    if (trimmed.empty()) return result;
    const auto scalars = text::codePoints(trimmed);
    std::vector<std::string> pieces;
    std::string piece;
    for (char32_t scalar : scalars) {
        result.scalarTokens.push_back(text::utf8Of(scalar));
        if (text::isWhiteSpace(scalar)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += text::utf8Of(scalar);
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (pieces.size() < 2) result.tokens = {std::string(trimmed)};
    else result.tokens = std::move(pieces);
    return result;
}

std::optional<TtsTextPreprocessor::PhoneticSpan> TtsTextPreprocessor::parsePhoneticSpan(std::string_view text,
                                                                                        std::size_t start) {
    ClosingSearch closing;
    return parsePhoneticSpan(text, start, closing);
}

std::optional<TtsTextPreprocessor::PhoneticSpan> TtsTextPreprocessor::parsePhoneticSpan(std::string_view text,
                                                                                        std::size_t start,
                                                                                        ClosingSearch& closing) {
    if (start >= text.size() || text[start] != '[') return std::nullopt;
    const auto close = text.find_first_of("[]", start + 1);
    if (close == std::string_view::npos || text[close] != ']') return std::nullopt;
    const std::size_t open = close + 1;
    if (open >= text.size() || text[open] != '(' || open + 1 >= text.size()) return std::nullopt;
    const bool known = closing.searchedFrom != std::string_view::npos && closing.searchedFrom <= open + 1 &&
                       (closing.found == std::string_view::npos || open + 1 <= closing.found);
    if (!known) closing = ClosingSearch{open + 1, text.find(')', open + 1)};
    const auto end = closing.found;
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view content = trimWhitespaceAndNewlines(text.substr(open + 1, end - open - 1));
    if (content.empty() || !content.starts_with('/') || !content.ends_with('/')) return std::nullopt;
    const std::string_view phonemes =
        content.size() < 2 ? std::string_view() : trimWhitespaceAndNewlines(content.substr(1, content.size() - 2));
    if (phonemes.empty()) return std::nullopt;
    auto tokens = tokenizePhonemeString(phonemes);
    return PhoneticSpan{std::string(text.substr(start + 1, close - start - 1)), std::string(phonemes),
                        std::move(tokens.tokens), std::move(tokens.scalarTokens), end + 1};
}

std::string TtsTextPreprocessor::protectPhoneticSpans(std::string_view text, ProtectedWords& protectedWords) {
    if (text.find('[') == std::string_view::npos) return std::string(text);
    std::string output;
    output.reserve(text.size());
    std::size_t copied = 0;
    ClosingSearch closing;
    for (std::size_t at = text.find('['); at != std::string_view::npos; at = text.find('[', at)) {
        const auto span = parsePhoneticSpan(text, at, closing);
        const std::string word = span ? text::canonicalComposition(trimWhitespaceAndNewlines(span->word)) : std::string();
        if (word.empty()) {
            ++at;
            continue;
        }
        output.append(text.substr(copied, at - copied));
        TtsPhoneticOverride phoneticOverride{0, span->tokens, span->scalarTokens, span->raw, word};
        output += protectedWords.protect(word, std::move(phoneticOverride), false);
        copied = at = span->nextIndex;
    }
    output.append(text.substr(copied));
    return output;
}

TtsTextPreprocessor::PhoneticReplacement TtsTextPreprocessor::processPhoneticReplacement(std::string_view text) {
    if (text.find('[') == std::string_view::npos) return PhoneticReplacement{std::string(text), {}};
    ProtectedWords protectedWords(text);
    const std::string protectedText = protectPhoneticSpans(text, protectedWords);
    auto restored = protectedWords.restore(protectedText);
    return PhoneticReplacement{std::move(restored.text), std::move(restored.inlineOverrides)};
}

std::vector<TtsPhoneticOverride> TtsTextPreprocessor::mergePhoneticOverrides(
    const std::vector<TtsPhoneticOverride>& ssmlOverrides, const std::vector<TtsPhoneticOverride>& markdownOverrides) {
    if (ssmlOverrides.empty()) return markdownOverrides;
    if (markdownOverrides.empty()) return ssmlOverrides;
    std::vector<TtsPhoneticOverride> merged;
    merged.reserve(ssmlOverrides.size() + markdownOverrides.size());
    std::size_t s = 0;
    std::size_t m = 0;
    while (s < ssmlOverrides.size() && m < markdownOverrides.size()) {
        if (markdownOverrides[m].wordIndex < ssmlOverrides[s].wordIndex) merged.push_back(markdownOverrides[m++]);
        else merged.push_back(ssmlOverrides[s++]);
    }
    merged.insert(merged.end(), ssmlOverrides.begin() + static_cast<std::ptrdiff_t>(s), ssmlOverrides.end());
    merged.insert(merged.end(), markdownOverrides.begin() + static_cast<std::ptrdiff_t>(m), markdownOverrides.end());
    return merged;
}

}  // namespace sonvale
