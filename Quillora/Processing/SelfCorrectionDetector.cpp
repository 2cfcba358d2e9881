#include "Quillora/Processing/SelfCorrectionDetector.hpp"

#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/WhitespaceCleanup.hpp"

namespace quillora {

const std::vector<std::string>& SelfCorrectionDetector::defaultTriggers() {
    static const std::vector<std::string> triggers = {"actually", "wait", "I mean", "no sorry"};
    return triggers;
}

std::string SelfCorrectionDetector::expressionFor(std::string_view trigger) {
    // Group 2 is lazy and its look-ahead already holds after the first following word, so a
    // match is in effect: one word, the trigger, one word (with any punctuation on it).
    // Group 1 never gives characters back (whitespace must follow it, so a shorter word could
    // never match): the scan moves on at once from every word that the trigger does not follow.
    return "\\b(\\S++)\\s+" + text::RegularExpression::escapedPattern(trigger) +
           "\\s+(\\S+(?:\\s+\\S+){0,3}?)(?=\\s|$|[.,!?])";
}

SelfCorrectionDetector::SelfCorrectionDetector(std::vector<std::string> triggers) : triggers_(std::move(triggers)) {
    for (const auto& trigger : triggers_)
        if (auto expression = text::RegularExpression::compile(expressionFor(trigger), text::RegexOptions::caseInsensitive))
            compiled_.push_back(std::move(*expression));
}

std::string SelfCorrectionDetector::process(std::string_view input, const ProcessingContext&) const {
    std::u16string current = text::toUtf16(input);
    for (const auto& expression : compiled_) {
        // Each match gives way to the words after the trigger (group 2).
        std::u16string next;
        std::size_t copied = 0;
        bool changed = false;
        expression.enumerateMatches(current, [&](const text::RegexMatch& match) {
            const auto kept = match.range(2);
            if (!kept) return true;
            const text::Range whole = match.range();
            next.append(current, copied, whole.location - copied);
            next.append(text::substring(current, *kept));
            copied = whole.end();
            changed = true;
            return true;
        });
        if (changed) {
            next.append(current, copied);
            current = std::move(next);
        }
    }
    current = whitespace::collapsingRuns(current);
    return text::toUtf8(whitespace::trimmingSpacesAndTabs(current));
}

}  // namespace quillora
