#include "Quillora/Processing/PunctuationInserter.hpp"

#include "Platform/Text/CaseMapping.hpp"
#include "Platform/Text/Utf16.hpp"
#include "Quillora/Processing/WhitespaceCleanup.hpp"

namespace quillora {

namespace {

// Marks that end a clause or sentence are followed by one space; line feeds, quotes and
// parentheses are not.
constexpr std::string_view marksFollowedBySpace = ".?!,:;";

std::u16string capitalisingSentences(const std::u16string& input) {
    // Case-sensitive on purpose: only the letter after a sentence mark is changed.
    static const text::RegularExpression sentenceStart(u"([.?!])\\s+(\\w)");
    std::u16string output;
    std::size_t copied = 0;
    bool changed = false;
    sentenceStart.enumerateMatches(input, [&](const text::RegexMatch& match) {
        const auto mark = match.range(1);
        const auto letter = match.range(2);
        if (!mark || !letter) return true;
        changed = true;
        const text::Range whole = match.range();
        output.append(input, copied, whole.location - copied);
        output.append(text::substring(input, *mark));
        output.push_back(u' ');
        output.append(text::uppercased(text::substring(input, *letter)));
        copied = whole.end();
        return true;
    });
    if (!changed) return input;
    output.append(input, copied);
    return output;
}

std::u16string capitalisingLines(std::u16string_view input) {
    std::u16string output;
    output.reserve(input.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t end = input.find(u'\n', start);
        const std::u16string_view line = input.substr(start, end == std::u16string_view::npos ? input.npos : end - start);
        output.append(text::uppercasingFirstLowercaseCharacter(line));
        if (end == std::u16string_view::npos) break;
        output.push_back(u'\n');
        start = end + 1;
    }
    return output;
}

}  // namespace

const std::vector<PunctuationCommand>& PunctuationInserter::defaultPunctuationCommands() {
    static const std::vector<PunctuationCommand> commands = {
        {"\\bperiod\\b", "."},
        {"\\bfull stop\\b", "."},
        {"\\bcomma\\b", ","},
        {"\\bquestion mark\\b", "?"},
        {"\\bexclamation point\\b", "!"},
        {"\\bexclamation mark\\b", "!"},
        {"\\bcolon\\b", ":"},
        {"\\bsemicolon\\b", ";"},
        {"\\bnew line\\b", "\n"},
        {"\\bnew paragraph\\b", "\n\n"},
        {"\\bopen quote\\b", "\""},
        {"\\bclose quote\\b", "\""},
        {"\\bopen paren\\b", "("},
        {"\\bclose paren\\b", ")"},
    };
    return commands;
}

PunctuationInserter::PunctuationInserter(std::vector<PunctuationCommand> punctuationCommands)
    : punctuationCommands_(std::move(punctuationCommands)) {
    for (const auto& command : punctuationCommands_) {
        // The whitespace on both sides of the spoken command goes with it.
        auto expression =
            text::RegularExpression::compile("\\s*" + command.pattern + "\\s*", text::RegexOptions::caseInsensitive);
        if (!expression) continue;
        std::string templateText = command.replacement;
        if (!command.replacement.empty() && marksFollowedBySpace.find(command.replacement) != std::string_view::npos)
            templateText += ' ';
        compiled_.push_back({std::move(*expression), text::ReplacementTemplate(std::string_view(templateText))});
    }
}

std::string PunctuationInserter::process(std::string_view input, const ProcessingContext&) const {
    std::u16string current = text::toUtf16(input);
    for (const auto& command : compiled_) current = command.expression.replacingMatches(current, command.replacement);
    current = text::uppercasingFirstLowercaseCharacter(current);
    current = capitalisingSentences(current);
    current = capitalisingLines(current);
    return text::toUtf8(whitespace::trimmingSpacesAndTabs(current));
}

}  // namespace quillora
