#include "Platform/Text/CaseMapping.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <climits>
#include <memory>
#include <stdexcept>

#include "Platform/Text/IcuStrings.hpp"
#include "Platform/Text/Utf16.hpp"

namespace text {

namespace {

// The root locale: the same mapping for every user, with no Turkish or Lithuanian rules.
constexpr const char* rootLocale = "";

using MapFunction = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*, UErrorCode*);

std::u16string mapCase(std::u16string_view text, MapFunction map) {
    if (text.empty()) return {};
    const int32_t length = icustrings::checkedLength(text.size(), "case mapping");
    std::u16string result(text.size() + 16, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t needed = map(result.data(), icustrings::checkedLength(result.size(), "case mapping"), text.data(), length, rootLocale, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // Full mappings can grow a text up to three times.
        result.assign(static_cast<std::size_t>(needed), u'\0');
        status = U_ZERO_ERROR;
        needed = map(result.data(), needed, text.data(), length, rootLocale, &status);
    }
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text: case mapping failed: ") + u_errorName(status));
    result.resize(static_cast<std::size_t>(needed));
    return result;
}

// Length in UTF-16 units of the first grapheme cluster of `text`.
std::size_t firstCharacterLength(std::u16string_view text) {
    if (text.empty()) return 0;
    // Creating a break iterator loads its rules; each thread keeps one and reuses it.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> created(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) created.reset();
        return created;
    }();
    if (!iterator) {
        // Without segmentation data, fall back to one code point.
        return text.size() >= 2 && U16_IS_LEAD(text[0]) && U16_IS_TRAIL(text[1]) ? 2 : 1;
    }
    icu::UnicodeString alias(false, text.data(), icustrings::checkedLength(text.size(), "case mapping"));
    iterator->setText(alias);
    const int32_t end = iterator->following(0);
    // Drop the reference to `alias` before it goes away.
    iterator->setText(icu::UnicodeString());
    return end == icu::BreakIterator::DONE ? text.size() : static_cast<std::size_t>(end);
}

// Whether `character` is one code point that has the binary `property`.
bool isSingleScalarWith(std::u16string_view character, UProperty property) {
    UChar32 first = 0;
    std::size_t offset = 0;
    U16_NEXT(character.data(), offset, character.size(), first);
    return offset == character.size() && u_hasBinaryProperty(first, property);
}

}  // namespace

std::u16string uppercased(std::u16string_view text) { return mapCase(text, u_strToUpper); }

std::string uppercased(std::string_view textUtf8) { return toUtf8(uppercased(std::u16string_view(toUtf16(textUtf8)))); }

std::u16string lowercased(std::u16string_view text) { return mapCase(text, u_strToLower); }

std::string lowercased(std::string_view textUtf8) {
    // Most words and tokenizer pieces are plain ASCII, whose root-locale lower case is the
    // ASCII one: they skip the two conversions through UTF-16.
    bool ascii = true;
    for (unsigned char c : textUtf8) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string lowered(textUtf8);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return lowered;
    }
    return toUtf8(lowercased(std::u16string_view(toUtf16(textUtf8))));
}

std::u16string foldedCase(std::u16string_view text) {
    // Folding takes no locale; the adapter gives it the shape of the other mappings.
    return mapCase(text, [](UChar* destination, int32_t capacity, const UChar* source, int32_t length, const char*,
                            UErrorCode* status) {
        return u_strFoldCase(destination, capacity, source, length, U_FOLD_CASE_DEFAULT, status);
    });
}

bool isLowercase(std::u16string_view character) {
    if (character.empty()) return false;
    if (isSingleScalarWith(character, UCHAR_LOWERCASE)) return true;
    if (lowercased(character) != character) return false;
    if (isSingleScalarWith(character, UCHAR_CASED)) return true;
    return uppercased(character) != character;
}

bool isUppercase(std::u16string_view character) {
    if (character.empty()) return false;
    if (isSingleScalarWith(character, UCHAR_UPPERCASE)) return true;
    // Otherwise it must have a lowercase form of its own: "ª" and digits have none.
    return uppercased(character) == character && lowercased(character) != character;
}

std::u16string uppercasingFirstLowercaseCharacter(std::u16string_view text) {
    const std::size_t length = firstCharacterLength(text);
    const std::u16string_view first = text.substr(0, length);
    if (!isLowercase(first)) return std::u16string(text);
    std::u16string result = uppercased(first);
    result.append(text.substr(length));
    return result;
}

}  // namespace text
