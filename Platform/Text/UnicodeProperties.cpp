/*
 * Answers questions about single code points from ICU's property tables and converts between UTF-8
 * and code points. The predicates keep no state and go by Unicode property, not by script or
 * locale. Reading UTF-8 puts U+FFFD in place of malformed input instead of reporting it, while
 * utf8Of builds its bytes by hand.
 */
#include "Platform/Text/UnicodeProperties.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace text {

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool isWhiteSpace(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool isEmoji(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }

bool isEmojiPresentation(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

bool hasNumericType(char32_t c) {
    // "½" passes here, though isDecimalDigit refuses it.
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

int decimalDigitValue(char32_t c) {
    if (!isDecimalDigit(c)) return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

bool isLetterOrMark(char32_t c) {
    const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    // The mask has a single bit set, for the category of c, so one AND tests all letter and mark
    // categories together.
    return (mask & (U_GC_L_MASK | U_GC_M_MASK)) != 0;
}

bool isCombiningMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

std::vector<char32_t> codePoints(std::string_view utf8) {
    std::vector<char32_t> result;
    // Each code point uses up at least one byte, so the byte count is room enough and the vector
    // never reallocates.
    result.reserve(utf8.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(utf8.data());
    const int32_t length = static_cast<int32_t>(utf8.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative c for an ill-formed sequence but still moves i forward, so the
        // loop goes on behind it.
        result.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return result;
}

std::string utf8Of(char32_t codePoint) {
    std::string result;
    const auto c = static_cast<uint32_t>(codePoint);
    if (c < 0x80) {
        result += static_cast<char>(c);
    } else if (c < 0x800) {
        result += static_cast<char>(0xC0 | (c >> 6));
        result += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        // For U+20AC: 0xE0 | 0x2 is 0xE2, 0x80 | 0x02 is 0x82 and 0x80 | 0x2C is 0xAC.
        result += static_cast<char>(0xE0 | (c >> 12));
        result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        result += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        result += static_cast<char>(0xF0 | (c >> 18));
        result += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        result += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        result += static_cast<char>(0x80 | (c & 0x3F));
    }
    return result;
}

std::string canonicalComposition(std::string_view utf8) {
    auto string = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    std::string result;
    if (U_SUCCESS(status) && nfc) {
        auto normalized = nfc->normalize(string, status);
        if (U_SUCCESS(status)) {
            normalized.toUTF8String(result);
            return result;
        }
    }
    // Without a working normalizer the text comes back uncomposed, but malformed bytes are still
    // replaced, as fromUTF8 has already done that.
    string.toUTF8String(result);
    return result;
}

}  // namespace text
