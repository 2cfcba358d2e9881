/*
 * Builds immutable sets of code points on ICU's UnicodeSet and trims text against them. Both
 * factories fill a Set, freeze it and pass it on as a pointer to const, so copies of a
 * CharacterSet share one set. The ready-made classes are parsed from a pattern on first use and
 * then returned by reference. Both trimming overloads walk inward from each end through contains()
 * and return a view into the caller's text, which must outlive the result.
 */
#include "Platform/Text/CharacterSet.hpp"

#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <climits>
#include <stdexcept>

#include "Platform/Text/Utf16.hpp"

namespace text {

// Frozen after construction, so lookups from several threads need no lock.
struct CharacterSet::Set {
    icu::UnicodeSet codePoints;
};

CharacterSet CharacterSet::fromPattern(std::string_view patternUtf8) {
    if (patternUtf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("character set pattern too long");
    UErrorCode status = U_ZERO_ERROR;
    auto set = std::make_shared<Set>();
    set->codePoints.applyPattern(
        icu::UnicodeString::fromUTF8(icu::StringPiece(patternUtf8.data(), static_cast<int32_t>(patternUtf8.size()))),
        status);
    // Checked before freezing, so a set whose pattern failed to parse never reaches a caller.
    if (U_FAILURE(status))
        throw std::invalid_argument("Invalid character set \"" + std::string(patternUtf8) + "\": " + u_errorName(status));
    set->codePoints.freeze();
    return CharacterSet(std::move(set));
}

CharacterSet CharacterSet::fromCharacters(std::u16string_view characters) {
    auto set = std::make_shared<Set>();
    for (std::size_t i = 0; i < characters.size();) {
        UChar32 c = 0;
        // U16_NEXT moves i by one or two units, which is why the loop has no increment. An
        // unpaired surrogate is added as a code point of its own.
        U16_NEXT(characters.data(), i, characters.size(), c);
        set->codePoints.add(c);
    }
    set->codePoints.freeze();
    return CharacterSet(std::move(set));
}

const CharacterSet& CharacterSet::whitespaces() {
    static const CharacterSet set = fromPattern("[\\p{Zs}\\u0009]");
    return set;
}

const CharacterSet& CharacterSet::newlines() {
    static const CharacterSet set = fromPattern("[\\u000A-\\u000D\\u0085\\u2028\\u2029]");
    return set;
}

const CharacterSet& CharacterSet::whitespacesAndNewlines() {
    // \p{Z} already takes in U+2028 and U+2029, so they are not listed here as they are in
    // newlines().
    static const CharacterSet set = fromPattern("[\\p{Z}\\u0009-\\u000D\\u0085]");
    return set;
}

const CharacterSet& CharacterSet::controlCharacters() {
    static const CharacterSet set = fromPattern("[[:Cc:][:Cf:]]");
    return set;
}

const CharacterSet& CharacterSet::letters() {
    static const CharacterSet set = fromPattern("[\\p{L}\\p{M}]");
    return set;
}

const CharacterSet& CharacterSet::decimalDigits() {
    static const CharacterSet set = fromPattern("[\\p{Nd}]");
    return set;
}

bool CharacterSet::contains(char32_t codePoint) const {
    // The range test precedes the cast because UChar32 is signed: 0xFFFFFFFF would turn into -1.
    return codePoint <= 0x10FFFF && set_->codePoints.contains(static_cast<UChar32>(codePoint));
}

std::u16string_view trimming(std::u16string_view text, const CharacterSet& set) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        UChar32 c = 0;
        U16_NEXT(text.data(), next, text.size(), c);
        if (!set.contains(static_cast<char32_t>(c))) break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t previous = end;
        UChar32 c = 0;
        // Bounded by start, so the backward walk cannot enter the trimmed front. With spaces in
        // the set, " a " gives start 1 and end 2, and a text of spaces alone gives an empty view.
        U16_PREV(text.data(), start, previous, c);
        if (!set.contains(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return text.substr(start, end - start);
}

std::string_view trimming(std::string_view textUtf8, const CharacterSet& set) {
    if (textUtf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text: string too long for trimming");
    const auto* bytes = reinterpret_cast<const uint8_t*>(textUtf8.data());
    const auto length = static_cast<int32_t>(textUtf8.size());
    int32_t start = 0;
    while (start < length) {
        int32_t next = start;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // U8_NEXT reports a malformed sequence as a negative value, which has to be caught before
        // the cast to an unsigned type.
        if (c < 0 || !set.contains(static_cast<char32_t>(c))) break;
        start = next;
    }
    int32_t end = length;
    while (end > start) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, start, previous, c);
        if (c < 0 || !set.contains(static_cast<char32_t>(c))) break;
        end = previous;
    }
    return textUtf8.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace text
