#include "Platform/Text/Graphemes.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Platform/Text/IcuStrings.hpp"

namespace text {

namespace {

// The character break iterator; null when ICU has no break data.
std::unique_ptr<icu::BreakIterator> characterBreaks() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    return iterator;
}

std::vector<std::string> clustersOf(const icu::UnicodeString& string) {
    std::vector<std::string> clusters;
    if (string.isEmpty()) return clusters;
    auto iterator = characterBreaks();
    if (!iterator) {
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

// Whether a character boundary lies between `before` and `after` whatever comes before
// `before`. Most rules look at these two characters only. Three look further back, and a pair
// they could decide is never certain: a flag pairs regional indicators counted from the start
// of their run; a pictograph after a ZWJ joins it only when a pictograph and its extenders
// precede the ZWJ; a consonant after a linker (and extenders) joins a conjunct only when a
// consonant precedes them.
bool isCertainBoundary(UChar32 before, UChar32 after) {
    const int a = u_getIntPropertyValue(before, UCHAR_GRAPHEME_CLUSTER_BREAK);
    const int b = u_getIntPropertyValue(after, UCHAR_GRAPHEME_CLUSTER_BREAK);
    if (a == U_GCB_CR) return b != U_GCB_LF;
    if (a == U_GCB_LF || a == U_GCB_CONTROL) return true;
    if (b == U_GCB_CR || b == U_GCB_LF || b == U_GCB_CONTROL) return true;
    // Hangul syllables.
    if (a == U_GCB_L && (b == U_GCB_L || b == U_GCB_V || b == U_GCB_LV || b == U_GCB_LVT)) return false;
    if ((a == U_GCB_LV || a == U_GCB_V) && (b == U_GCB_V || b == U_GCB_T)) return false;
    if ((a == U_GCB_LVT || a == U_GCB_T) && b == U_GCB_T) return false;
    if (b == U_GCB_EXTEND || b == U_GCB_ZWJ || b == U_GCB_SPACING_MARK) return false;
    if (a == U_GCB_PREPEND) return false;
    if (a == U_GCB_EXTEND || a == U_GCB_ZWJ) return false;
    if (a == U_GCB_REGIONAL_INDICATOR && b == U_GCB_REGIONAL_INDICATOR) return false;
    // Values of older rules that no character carries any more; never trusted.
    for (int value : {a, b}) {
        if (value == U_GCB_E_BASE || value == U_GCB_E_MODIFIER || value == U_GCB_GLUE_AFTER_ZWJ ||
            value == U_GCB_E_BASE_GAZ) {
            return false;
        }
    }
    return true;
}

bool isContinuationByte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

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

std::optional<std::string> Graphemes::lastOfEnd(const TextEnd& end, std::size_t count) {
    if (count == 0) return std::string();
    std::string_view utf8 = end.utf8;
    // A part cut inside a character's bytes begins with the rest of that character.
    if (!end.isWholeText) {
        while (!utf8.empty() && isContinuationByte(utf8.front())) utf8.remove_prefix(1);
    }
    const icu::UnicodeString string = icustrings::fromUtf8(utf8);

    // Counting starts at the first boundary the missing beginning cannot move: from there on
    // the characters are those of the whole text.
    int32_t from = 0;
    if (!end.isWholeText) {
        from = -1;
        for (int32_t previous = 0, next = string.moveIndex32(0, 1); next < string.length();
             previous = next, next = string.moveIndex32(next, 1)) {
            if (isCertainBoundary(string.char32At(previous), string.char32At(next))) {
                from = next;
                break;
            }
        }
        if (from < 0) return std::nullopt;
    }
    const icu::UnicodeString counted = string.tempSubString(from);

    // Backwards from the end; the iterator's backward steps find the boundaries its forward
    // steps do.
    int32_t start = counted.length();
    std::size_t found = 0;
    if (auto iterator = characterBreaks()) {
        iterator->setText(counted);
        iterator->last();
        while (found < count) {
            const int32_t boundary = iterator->previous();
            if (boundary == icu::BreakIterator::DONE) break;
            start = boundary;
            ++found;
        }
    } else {
        // Without break data every code point stands alone, as in split().
        for (; start > 0 && found < count; ++found) start = counted.moveIndex32(start, -1);
    }
    if (found < count && !end.isWholeText) return std::nullopt;
    std::string result;
    counted.tempSubString(start).toUTF8String(result);
    return result;
}

std::optional<std::string> Graphemes::last(std::size_t count, const TextEndReader& readEnd) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    // Most characters are one code point. The margin covers the character cut at the start of
    // what is read and a few longer ones; a text whose last characters reach further back
    // (long runs of combining marks or flags) is read again, four times as far.
    constexpr std::size_t margin = 16;
    std::size_t wanted = count > (most - margin) / 2 ? most : count * 2 + margin;
    for (;;) {
        auto end = readEnd(wanted);
        if (!end) return std::nullopt;
        if (auto characters = lastOfEnd(*end, count)) return characters;
        // A reader that never hands out its whole text cannot settle the answer.
        if (wanted == most) return std::nullopt;
        wanted = wanted > most / 4 ? most : wanted * 4;
    }
}

std::string Graphemes::last(std::string_view utf8, std::size_t count) {
    auto characters = last(count, [utf8](std::size_t codePoints) {
        std::size_t start = utf8.size();
        for (std::size_t seen = 0; start > 0 && seen < codePoints;) {
            --start;
            if (!isContinuationByte(utf8[start])) ++seen;
        }
        return std::optional<TextEnd>(TextEnd{std::string(utf8.substr(start)), start == 0});
    });
    // The whole text is always at hand, so an answer always comes.
    return characters.value_or(std::string());
}

}  // namespace text
