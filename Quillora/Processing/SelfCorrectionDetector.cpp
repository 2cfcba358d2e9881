#include "Quillora/Processing/SelfCorrectionDetector.hpp"

#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/ExpressionCharacterClass.hpp"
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
    for (const auto& trigger : triggers_) {
        auto expression = text::RegularExpression::compile(expressionFor(trigger), text::RegexOptions::caseInsensitive);
        auto occurrence = text::RegularExpression::compile(
            "(?<=\\s)" + text::RegularExpression::escapedPattern(trigger) + "(?=\\s)", text::RegexOptions::caseInsensitive);
        if (expression && occurrence) compiled_.push_back({std::move(*expression), std::move(*occurrence)});
    }
}

std::u16string SelfCorrectionDetector::correcting(const std::u16string& text, const CompiledTrigger& trigger) {
    static const ExpressionCharacterClass space(u"\\s");
    // Each match gives way to the words after the trigger (group 2).
    std::u16string next;
    std::size_t copied = 0;
    auto replace = [&](const text::RegexMatch& match, std::size_t offset) {
        const auto kept = match.range(2);
        if (!kept) return;
        const text::Range whole = match.range();
        next.append(text, copied, offset + whole.location - copied);
        next.append(text, offset + kept->location, kept->length);
        copied = offset + whole.end();
    };

    // A match is a word, whitespace, the trigger, whitespace and what follows. Rather than
    // try the expression at every word, start it at the word before each occurrence of the
    // trigger: from the start of a word after whitespace it behaves as over the whole text,
    // and no match can begin earlier than that word (it would need an earlier occurrence).
    // A search that would have to start inside a word (just after a match that ended before
    // a mark) runs the plain way.
    std::vector<std::size_t> occurrences;
    trigger.occurrence.enumerateMatches(text, [&](const text::RegexMatch& match) {
        occurrences.push_back(match.range().location);
        return true;
    });
    std::size_t position = 0;  // where the next match may begin
    for (const std::size_t at : occurrences) {
        if (at < position) continue;
        std::size_t wordEnd = at;
        while (wordEnd > position && space.contains(text[wordEnd - 1])) --wordEnd;
        std::size_t wordStart = wordEnd;
        while (wordStart > position && !space.contains(text[wordStart - 1])) --wordStart;
        if (wordStart == position && wordStart > 0 && !space.contains(text[wordStart - 1])) {
            // Inside a word: the plain way from the start, for the whole text.
            next.clear();
            copied = 0;
            trigger.expression.enumerateMatches(text, [&](const text::RegexMatch& match) {
                replace(match, 0);
                return true;
            });
            return copied == 0 ? text : next + text.substr(copied);
        }
        if (wordStart == wordEnd) continue;  // no word before this occurrence
        const auto match = trigger.expression.firstMatch(std::u16string_view(text).substr(wordStart));
        if (!match) break;  // none from here to the end
        replace(*match, wordStart);
        position = wordStart + match->range().end();
    }
    return copied == 0 ? text : next + text.substr(copied);
}

std::string SelfCorrectionDetector::process(std::string_view input, const ProcessingContext&) const {
    std::u16string current = text::toUtf16(input);
    for (const auto& trigger : compiled_) current = correcting(current, trigger);
    current = whitespace::collapsingRuns(current);
    return text::toUtf8(whitespace::trimmingSpacesAndTabs(current));
}

}  // namespace quillora
