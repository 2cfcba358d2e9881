#include "Platform/Text/Graphemes.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "Platform/Text/IcuStrings.hpp"

namespace text {

namespace {

std::vector<std::string> clustersOf(const icu::UnicodeString& string) {
    std::vector<std::string> clusters;
    if (string.isEmpty()) return clusters;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !iterator) {
        // Without break data every code point stands alone.
        for (int32_t i = 0; i < string.length();) {
            int32_t next = string.moveIndex32(i, 1);
            std::string piece;
            string.tempSubStringBetween(i, next).toUTF8String(piece);
            clusters.push_back(std::move(piece));
            i = next;
        }
        return clusters;
    }
    iterator->setText(string);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
        std::string piece;
        string.tempSubStringBetween(start, end).toUTF8String(piece);
        clusters.push_back(std::move(piece));
    }
    return clusters;
}

}  // namespace

std::vector<std::string> Graphemes::split(std::string_view utf8) { return clustersOf(icustrings::fromUtf8(utf8)); }

std::vector<std::string> Graphemes::canonicalCharacters(std::string_view utf8) {
    auto string = icustrings::fromUtf8(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status) && nfc) {
        auto normalized = nfc->normalize(string, status);
        if (U_SUCCESS(status)) return clustersOf(normalized);
    }
    return clustersOf(string);
}

std::size_t Graphemes::count(std::string_view utf8) { return split(utf8).size(); }

}  // namespace text
