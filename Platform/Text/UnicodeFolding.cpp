/*
 * Strips accents from text and checks bytes for well-formed UTF-8, both with ICU. Folding goes
 * from UTF-8 to UTF-16, through decomposition, mark removal and composition, and back, and throws
 * when ICU reports a failure. The check reads the bytes in place and answers with a plain boolean,
 * true for empty input.
 */
#include "Platform/Text/UnicodeFolding.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <stdexcept>

namespace text {

std::string foldingDiacritics(std::string_view textUtf8) {
    if (textUtf8.size() > static_cast<std::size_t>(INT32_MAX)) throw std::length_error("text too long to fold");
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    // One test covers both calls, since an ICU function given a failed status returns without
    // doing anything.
    if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalisation unavailable: ") + u_errorName(status));
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(textUtf8.data(), static_cast<int32_t>(textUtf8.size())));
    const icu::UnicodeString decomposed = nfd->normalize(source, status);
    icu::UnicodeString stripped;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // "é" (U+00E9) arrives here as U+0065 U+0301 and leaves as U+0065; spacing and enclosing
        // marks are kept.
        if (u_charType(c) != U_NON_SPACING_MARK) stripped.append(c);
        i += U16_LENGTH(c);
    }
    // Decomposition also splits characters that lose no mark, such as Hangul syllables, so they
    // must be joined again.
    const icu::UnicodeString composed = nfc->normalize(stripped, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("Unicode normalisation failed: ") + u_errorName(status));
    std::string result;
    composed.toUTF8String(result);
    return result;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const std::size_t length = bytes.size();
    // ICU walks int32_t offsets: check long input in slices that end before a lead byte, so
    // no sequence is cut in two.
    constexpr std::size_t sliceSize = std::size_t{1} << 30;
    std::size_t start = 0;
    while (start < length) {
        std::size_t end = std::min(length, start + sliceSize);
        while (end < length && end > start && (data[end] & 0xC0) == 0x80) --end;
        // No valid sequence holds so long a run of continuation bytes; returning also keeps the
        // loop from standing still.
        if (end == start) return false;
        const auto sliceLength = static_cast<int32_t>(end - start);
        int32_t offset = 0;
        while (offset < sliceLength) {
            UChar32 c = 0;
            U8_NEXT(data + start, offset, sliceLength, c);
            if (c < 0) return false;
        }
        start = end;
    }
    return true;
}

}  // namespace text
