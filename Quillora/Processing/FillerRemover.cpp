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

namespace {

// The default patterns as one scan. The words are whole words that never overlap, and taking
// one out leaves its neighbours (spaces, marks) as they were, so no removal can make or break
// another: except for "so", whose look-ahead wants a further word. In the passes, "um", "uh",
// "like" and "you know" are gone by the time "so" is looked at, so its look-ahead steps over
// them (and the spaces around them) before it asks for a word character.
constexpr const char* defaultFillersAtOnce =
    "\\b(?:um|uh|like|you know|basically|literally|well|I mean)\\b"
    "|\\bso\\b(?=\\s+(?:(?:um|uh|like|you know)\\b\\s*)*(?!(?:um|uh|like|you know)\\b)\\w)";

}  // namespace

FillerRemover::FillerRemover(std::vector<std::string> fillerPatterns) : fillerPatterns_(std::move(fillerPatterns)) {
    for (const auto& pattern : fillerPatterns_)
        if (auto expression = text::RegularExpression::compile(pattern, text::RegexOptions::caseInsensitive))
            compiled_.push_back(std::move(*expression));
    if (fillerPatterns_ == defaultFillerPatterns())
        combined_ = text::RegularExpression::compile(std::string_view(defaultFillersAtOnce),
                                                     text::RegexOptions::caseInsensitive);
}

std::string FillerRemover::process(std::string_view input, const ProcessingContext&) const {
    static const auto nothing = text::ReplacementTemplate::literal(std::u16string_view());
    std::u16string current = text::toUtf16(input);
    if (combined_) {
        current = combined_->replacingMatches(current, nothing);
    } else {
        for (const auto& expression : compiled_) current = expression.replacingMatches(current, nothing);
    }
    current = whitespace::collapsingRuns(current);
    return text::toUtf8(whitespace::trimmingSpacesAndTabs(current));
}

}  // namespace quillora
