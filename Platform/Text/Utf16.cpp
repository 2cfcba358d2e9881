/*
 * Converts text between UTF-8 and UTF-16 through ICU and reads UTF-16 by code point. Both
 * converters allocate for the worst case, let ICU write once and then cut the result to the length
 * written. wellFormedUtf8 chains them to repair bad input, while the two code point helpers look
 * at units in place and allocate nothing.
 */
#include "Platform/Text/Utf16.hpp"

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "Platform/Text/IcuStrings.hpp"
#include "Platform/Text/UnicodeFolding.hpp"

#include <climits>
#include <stdexcept>

namespace text {

namespace {

constexpr UChar32 replacementCharacter = 0xFFFD;

}  // namespace

std::u16string toUtf16(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int32_t sourceLength = icustrings::checkedLength(utf8.size(), "conversion");
    // A UTF-8 byte never yields more than one UTF-16 unit.
    std::u16string result(utf8.size(), u'\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &written, utf8.data(), sourceLength,
                         replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text: UTF-8 conversion failed: ") + u_errorName(status));
    result.resize(static_cast<std::size_t>(written));
    return result;
}

std::string toUtf8(std::u16string_view utf16) {
    if (utf16.empty()) return {};
    const int32_t sourceLength = icustrings::checkedLength(utf16.size(), "conversion");
    // At most three UTF-8 bytes per UTF-16 unit (a surrogate pair gives four bytes for two units).
    std::string result(utf16.size() * 3, '\0');
    int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    // The tripled size gets a check of its own, since it can leave the int32_t range when the
    // source length does not.
    u_strToUTF8WithSub(result.data(), icustrings::checkedLength(result.size(), "conversion"), &written, utf16.data(), sourceLength,
                       replacementCharacter, nullptr, &status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("text: UTF-16 conversion failed: ") + u_errorName(status));
    result.resize(static_cast<std::size_t>(written));
    return result;
}

std::string wellFormedUtf8(std::string_view utf8) {
    return isValidUtf8(utf8) ? std::string(utf8) : toUtf8(toUtf16(utf8));
}

std::pair<char32_t, std::size_t> codePointAt(std::u16string_view utf16, std::size_t index) {
    const char16_t lead = utf16[index];
    // The bounds test comes before the next unit is read, so a lead at the very end counts alone.
    // D83D DE00 gives U+1F600 and length 2.
    if (U16_IS_LEAD(lead) && index + 1 < utf16.size() && U16_IS_TRAIL(utf16[index + 1]))
        return {static_cast<char32_t>(U16_GET_SUPPLEMENTARY(lead, utf16[index + 1])), 2};
    return {lead, 1};
}

std::size_t codePointLengthBefore(std::u16string_view utf16, std::size_t end) {
    // `end >= 2` is tested first, so that `end - 2` cannot wrap below zero; a trail without a lead
    // before it counts as one unit.
    return end >= 2 && U16_IS_TRAIL(utf16[end - 1]) && U16_IS_LEAD(utf16[end - 2]) ? 2 : 1;
}

}  // namespace text
