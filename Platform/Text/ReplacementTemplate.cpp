/*
 * Parses a replacement template into a list of literal runs and group references, then expands
 * that list for each match. Parsing keeps all digits after a dollar sign, because how many of them
 * name a group depends on the expression, which is known only from the match given to
 * appendExpansion. Expansion leaves the pieces untouched, so one template can serve different
 * expressions.
 */
#include "Platform/Text/ReplacementTemplate.hpp"

#include <algorithm>

#include "Platform/Text/Utf16.hpp"

namespace text {

namespace {

// ASCII digits only, which lets appendExpansion subtract u'0' and get 0 to 9.
bool isDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// How many digits after a dollar sign name a group: enough to write the highest range number.
std::size_t groupDigits(std::size_t numberOfRanges) {
    std::size_t digits = 1;
    std::size_t magnitude = 10;
    // Up to 10 ranges (groups 0 to 9) need one digit, 11 to 100 need two. The cap of 19 keeps
    // magnitude at 10^19 or less, which fits 64 bits, and so does any 19-digit group number.
    while (magnitude < numberOfRanges && digits < 19) {
        ++digits;
        magnitude *= 10;
    }
    return digits;
}

}  // namespace

// The template "a$12\$" becomes three pieces: literal "a", reference "12", literal "$".
ReplacementTemplate::ReplacementTemplate(std::u16string_view templateText) {
    std::u16string literalRun;
    auto flushLiteral = [&] {
        if (!literalRun.empty()) pieces_.push_back({false, std::move(literalRun)});
        // A moved-from string has an unspecified value, so it is cleared before the next run
        // starts.
        literalRun.clear();
    };
    for (std::size_t i = 0; i < templateText.size(); ++i) {
        const char16_t c = templateText[i];
        if (c == u'\\') {
            // The escaped unit is copied as it stands; for a surrogate pair the low half follows
            // as an ordinary unit on the next turn.
            if (i + 1 < templateText.size()) literalRun.push_back(templateText[++i]);
        } else if (c == u'$' && i + 1 < templateText.size() && isDigit(templateText[i + 1])) {
            // The pending literal has to go in first, or the pieces would be out of order.
            flushLiteral();
            std::size_t end = i + 1;
            while (end < templateText.size() && isDigit(templateText[end])) ++end;
            pieces_.push_back({true, std::u16string(templateText.substr(i + 1, end - i - 1))});
            // Stops on the last digit, since the loop's own increment steps past it.
            i = end - 1;
        } else {
            literalRun.push_back(c);
        }
    }
    flushLiteral();
}

ReplacementTemplate::ReplacementTemplate(std::string_view templateTextUtf8)
    : ReplacementTemplate(std::u16string_view(toUtf16(templateTextUtf8))) {}

// Bypasses the parser, so dollar signs and backslashes in the text need no escaping.
ReplacementTemplate ReplacementTemplate::literal(std::u16string_view text) {
    ReplacementTemplate result;
    if (!text.empty()) result.pieces_.push_back({false, std::u16string(text)});
    return result;
}

ReplacementTemplate ReplacementTemplate::literal(std::string_view textUtf8) {
    return literal(std::u16string_view(toUtf16(textUtf8)));
}

std::u16string ReplacementTemplate::escaped(std::u16string_view text) {
    std::u16string result;
    result.reserve(text.size());
    for (char16_t c : text) {
        if (c == u'\\' || c == u'$') result.push_back(u'\\');
        result.push_back(c);
    }
    return result;
}

std::string ReplacementTemplate::escaped(std::string_view textUtf8) {
    std::string result;
    result.reserve(textUtf8.size());
    // Both escaped characters are ASCII, which never occurs inside a multi-byte UTF-8 sequence, so
    // going byte by byte is enough.
    for (char c : textUtf8) {
        if (c == '\\' || c == '$') result.push_back('\\');
        result.push_back(c);
    }
    return result;
}

// Only appends, so text already in output stays. searchedText must be the text the match was found
// in and must not view output, which may reallocate.
void ReplacementTemplate::appendExpansion(const RegexMatch& match, std::u16string_view searchedText,
                                          std::u16string& output) const {
    const std::size_t maxDigits = groupDigits(match.numberOfRanges());
    for (const Piece& piece : pieces_) {
        if (!piece.isGroupReference) {
            output += piece.text;
            continue;
        }
        // For "$12", an expression with 3 groups reads one digit and yields group 1 followed by
        // "2". With 10 groups it reads both; group 12 does not exist, so nothing is inserted, and
        // there is no falling back to group 1.
        const std::size_t used = std::min(maxDigits, piece.text.size());
        std::size_t group = 0;
        for (std::size_t i = 0; i < used; ++i) group = group * 10 + static_cast<std::size_t>(piece.text[i] - u'0');
        if (auto range = match.range(group)) output += substring(searchedText, *range);
        // Digits beyond what a group number of this expression can hold are plain text.
        output.append(piece.text, used);
    }
}

std::u16string ReplacementTemplate::expansion(const RegexMatch& match, std::u16string_view searchedText) const {
    std::u16string result;
    appendExpansion(match, searchedText, result);
    return result;
}

}  // namespace text
