#include "Quillora/Processing/FillerRemover.hpp"

#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/WhitespaceCleanup.hpp"

namespace quillora {

const std::vector<std::string>& FillerRemover::defaultFillerPatterns() {
    static const std::vector<std::string> patterns = {
        "\\bum\\b",
        "\\buh\\b",
        "\\blike\\b",
        "\\byou know\\b",
        "\\bso\\b(?=\\s+\\w)",  // only when a further word follows, so a closing "so." stays
        "\\bbasically\\b",
        "\\bliterally\\b",
        "\\bwell\\b",
        "\\bI mean\\b",
    };
    return patterns;
}

FillerRemover::FillerRemover(std::vector<std::string> fillerPatterns) : fillerPatterns_(std::move(fillerPatterns)) {
    for (const auto& pattern : fillerPatterns_)
        if (auto expression = text::RegularExpression::compile(pattern, text::RegexOptions::caseInsensitive))
            compiled_.push_back(std::move(*expression));
}

std::string FillerRemover::process(std::string_view input, const ProcessingContext&) const {
    static const auto nothing = text::ReplacementTemplate::literal(std::u16string_view());
    std::u16string current = text::toUtf16(input);
    for (const auto& expression : compiled_) current = expression.replacingMatches(current, nothing);
    current = whitespace::collapsingRuns(current);
    return text::toUtf8(whitespace::trimmingSpacesAndTabs(current));
}

}  // namespace quillora
