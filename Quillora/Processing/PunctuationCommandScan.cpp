/*
 * Replaces spoken commands by their symbols in one scan of the text, giving what one pass per
 * command, in list order, would give. make() accepts only commands whose matches cannot disturb
 * one another and otherwise returns nothing. apply() cuts the text into pieces at the matches,
 * then replays the passes on those pieces alone, since the order of passes decides which
 * whitespace is taken.
 */
#include "Quillora/Processing/PunctuationCommandScan.hpp"


#include "Platform/Text/CaseMapping.hpp"
#include "Quillora/Processing/ExpressionCharacterClass.hpp"
#include "Quillora/Processing/LiteralAlternation.hpp"

namespace quillora {
namespace {

// Whitespace to the expressions (their \s): the scan takes exactly what the passes would.
bool isExpressionSpace(char16_t unit) {
    static const ExpressionCharacterClass space(u"\\s");
    return space.contains(unit);
}

// One stretch of the text: what lies between commands, or a command (its words until its
// pass replaces them with the symbol).
struct Piece {
    std::u16string text;
    std::optional<std::size_t> command;  // the command's index, for a command
    std::optional<std::size_t> passDone; // the pass that replaced it, once replaced
};

}  // namespace

PunctuationCommandScan::PunctuationCommandScan(std::vector<Command> commands, text::RegularExpression combined,
                                               std::unordered_map<std::u16string, std::size_t> byFoldedWords)
    : commands_(std::move(commands)), combined_(std::move(combined)), byFoldedWords_(std::move(byFoldedWords)) {}

std::optional<PunctuationCommandScan> PunctuationCommandScan::make(const std::vector<Command>& commands) {
    static const text::RegularExpression plainWords(u"\\A\\w+(?: \\w+)*\\z");
    static const text::RegularExpression wordCharacter(u"\\w");
    std::vector<std::u16string> folded;
    std::u16string pattern;
    for (const auto& command : commands) {
        // The words must be runs of word characters joined by single spaces, so that the shared \b
        // edges fit them. A symbol holding a word character could form new words with its
        // neighbours, so it rules out the scan.
        if (!plainWords.firstMatch(command.words) || wordCharacter.firstMatch(command.symbol)) return std::nullopt;
        folded.push_back(text::foldedCase(command.words));
        pattern += pattern.empty() ? u"\\b(?:" : u"|";
        pattern += text::RegularExpression::escapedPattern(command.words);
    }
    if (commands.empty()) return std::nullopt;
    pattern += u")\\b";
    std::unordered_map<std::u16string, std::size_t> byFoldedWords;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        // Two commands with the same folded words count as meeting, so duplicates end here and the
        // keys of the map are distinct.
        for (std::size_t j = i + 1; j < folded.size(); ++j)
            if (LiteralAlternation::phrasesCanMeet(folded[i], folded[j])) return std::nullopt;
        byFoldedWords.emplace(folded[i], i);
    }
    auto combined = text::RegularExpression::compile(pattern, text::RegexOptions::caseInsensitive);
    if (!combined) return std::nullopt;
    return PunctuationCommandScan(commands, std::move(*combined), std::move(byFoldedWords));
}

std::optional<std::u16string> PunctuationCommandScan::apply(std::u16string_view text) const {
    std::vector<Piece> pieces;
    std::size_t copied = 0;
    bool told = true;
    combined_.enumerateMatches(text, [&](const text::RegexMatch& match) {
        const text::Range range = match.range();
        const auto found = byFoldedWords_.find(text::foldedCase(text.substr(range.location, range.length)));
        // A match whose folded text is not a listed key cannot be tied to a command; the scan
        // stops and the caller gets no result rather than a partial one.
        if (found == byFoldedWords_.end()) {
            told = false;
            return false;
        }
        // Pieces alternate between gap and command, and a gap may be empty, as when a command
        // opens the text.
        pieces.push_back({std::u16string(text.substr(copied, range.location - copied)), std::nullopt, std::nullopt});
        pieces.push_back({std::u16string(text.substr(range.location, range.length)), found->second, std::nullopt});
        copied = range.end();
        return true;
    });
    if (!told) return std::nullopt;
    if (pieces.empty()) return std::u16string(text);
    pieces.push_back({std::u16string(text.substr(copied)), std::nullopt, std::nullopt});

    // Whitespace a pass may take: what lies between commands, and what earlier passes put
    // there; never a command still waiting for its pass, nor what this pass already replaced
    // (its matches do not overlap).
    auto takable = [](const Piece& piece, std::size_t pass) {
        if (!piece.command) return true;
        return piece.passDone && *piece.passDone != pass;
    };
    for (std::size_t pass = 0; pass < commands_.size(); ++pass) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // A gap has no command index, and an empty optional equals no number, so gaps are
            // skipped here.
            if (pieces[i].command != pass) continue;
            // Walks left from the piece before i, going on to the next only while the current one
            // is emptied. With "new line" (a line break) listed before "comma", "a new line comma
            // b" becomes "a,b": the second pass takes the break the first one put in. Listed the
            // other way round, the break stays, because "new line" is still waiting when "comma"
            // runs.
            for (std::size_t j = i; j-- > 0 && takable(pieces[j], pass);) {
                std::u16string& left = pieces[j].text;
                while (!left.empty() && isExpressionSpace(left.back())) left.pop_back();
                if (!left.empty()) break;
            }
            // The same walk to the right, so "hello comma world" gives "hello,world" with the
            // spaces on both sides gone.
            for (std::size_t j = i + 1; j < pieces.size() && takable(pieces[j], pass); ++j) {
                std::u16string& right = pieces[j].text;
                std::size_t taken = 0;
                while (taken < right.size() && isExpressionSpace(right[taken])) ++taken;
                right.erase(0, taken);
                if (!right.empty()) break;
            }
            pieces[i].text = commands_[pass].symbol;
            // Marks the symbol as this pass's own, which shields it from later matches of the same
            // pass but leaves it open to later passes.
            pieces[i].passDone = pass;
        }
    }
    std::u16string result;
    for (const auto& piece : pieces) result += piece.text;
    return result;
}

}  // namespace quillora
