#pragma once
// The spoken-command passes of the punctuation stage in one scan. Each pass replaces one
// command, with the whitespace on both sides of it, by its symbol, over the text the earlier
// passes left: so a later command also takes whitespace that an earlier one put there (the
// space after a ". ", a whole "\n"). The scan finds every command at once, then plays the
// passes over the pieces between them, which is exact when every command is plain words
// between word boundaries, no two commands can overlap, and no symbol holds a word character:
// then no pass can make or break the match of another, only move whitespace.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"

namespace quillora {

class PunctuationCommandScan {
public:
    struct Command {
        std::u16string words;   // the spoken words, matched whole and regardless of case
        std::u16string symbol;  // the literal text that replaces them and their whitespace
    };

    /// The scan for these commands, in the order of their passes; none when the passes could
    /// affect one another in other ways than above.
    static std::optional<PunctuationCommandScan> make(const std::vector<Command>& commands);

    /// The text after every pass; none when a match cannot be told apart (the caller then
    /// runs the passes one by one).
    std::optional<std::u16string> apply(std::u16string_view text) const;

private:
    PunctuationCommandScan(std::vector<Command> commands, text::RegularExpression combined,
                           std::unordered_map<std::u16string, std::size_t> byFoldedWords);

    std::vector<Command> commands_;
    text::RegularExpression combined_;
    std::unordered_map<std::u16string, std::size_t> byFoldedWords_;
};

}  // namespace quillora
