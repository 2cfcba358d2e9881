/*
 * Replaces spoken command words by their symbols, then raises the letters at the starts those
 * symbols create. The constructor prepares one expression per command and, if the list equals the
 * default one, also tries to build a single scan. Each call prefers the scan and runs the
 * expressions in order when there is none or it gives no result. Capitalisation has to follow the
 * replacement, since sentence marks and line breaks may exist only after it.
 */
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
    // Input before this index is already dealt with. In "one.  two" the match spans 3 to 7: "one",
    // ".", one space and "T" are written, and "wo" follows after the loop.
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
        // After a final line feed this equals the size, which substr accepts: one last empty line
        // is handled and the line feed is kept.
        start = end + 1;
    }
    return output;
}

// The symbol a command's spoken words become, with the space after marks that end a clause.
std::string symbolFor(const PunctuationCommand& command) {
    std::string symbol = command.replacement;
    // An empty string is found at the start of any string, so without the first test a command
    // that only deletes its words would leave a space.
    if (!command.replacement.empty() && marksFollowedBySpace.find(command.replacement) != std::string_view::npos)
        symbol += ' ';
    return symbol;
}

}  // namespace

std::optional<PunctuationCommandScan> PunctuationInserter::defaultCommandScan(
    const std::vector<PunctuationCommand>& commands) {
    const auto& defaults = defaultPunctuationCommands();
    if (commands.size() != defaults.size()) return std::nullopt;
    std::vector<PunctuationCommandScan::Command> scanned;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const auto& command = commands[i];
        // Must come before the cut below: equality proves the \b at both ends. For \bcomma\b, 9
        // characters, skipping 2 and taking 9 - 4 = 5 leaves "comma".
        if (command.pattern != defaults[i].pattern || command.replacement != defaults[i].replacement) return std::nullopt;
        // The default patterns are their words between word boundaries; their symbols hold
        // nothing a template would expand.
        const std::string_view words = std::string_view(command.pattern).substr(2, command.pattern.size() - 4);
        scanned.push_back({text::toUtf16(words), text::toUtf16(symbolFor(command))});
    }
    return PunctuationCommandScan::make(scanned);
}

// The order shapes the whitespace: "one comma new line two" first becomes "one, new line two",
// then the later command takes the space too, giving "one,\ntwo".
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
    // Reads the member, because the parameter has been moved from.
    for (const auto& command : punctuationCommands_) {
        // The whitespace on both sides of the spoken command goes with it.
        auto expression =
            text::RegularExpression::compile("\\s*" + command.pattern + "\\s*", text::RegexOptions::caseInsensitive);
        if (!expression) continue;
        const std::string templateText = symbolFor(command);
        compiled_.push_back({std::move(*expression), text::ReplacementTemplate(std::string_view(templateText))});
    }
    // The compiled expressions are still needed beside the scan, which may decline a text.
    scan_ = defaultCommandScan(punctuationCommands_);
}

std::string PunctuationInserter::process(std::string_view input, const ProcessingContext&) const {
    std::u16string current = text::toUtf16(input);
    if (auto scanned = scan_ ? scan_->apply(current) : std::nullopt) {
        current = std::move(*scanned);
    } else {
        for (const auto& command : compiled_) current = command.expression.replacingMatches(current, command.replacement);
    }
    current = text::uppercasingFirstLowercaseCharacter(current);
    current = capitalisingSentences(current);
    current = capitalisingLines(current);
    // A closing mark leaves its space behind, so "stop. " loses it here; a line feed from a
    // closing "new line" stays.
    return text::toUtf8(whitespace::trimmingSpacesAndTabs(current));
}

}  // namespace quillora
