/*
 * Squeezes whitespace by regular expression and trims the ends by character set.
 */
#include "Quillora/Processing/WhitespaceCleanup.hpp"

#include "Platform/Text/CharacterSet.hpp"
#include "Platform/Text/RegularExpression.hpp"

namespace quillora::whitespace {

std::u16string collapsingRuns(std::u16string_view text) {
    // A lone line feed is no run: "a\nb" stays, while "a \nb" becomes "a b".
    static const text::RegularExpression runs(u"\\s{2,}");
    static const text::ReplacementTemplate oneSpace = text::ReplacementTemplate::literal(std::u16string_view(u" "));
    return runs.replacingMatches(text, oneSpace);
}

std::u16string_view trimmingSpacesAndTabs(std::u16string_view text) {
    return text::trimming(text, text::CharacterSet::whitespaces());
}

}  // namespace quillora::whitespace
