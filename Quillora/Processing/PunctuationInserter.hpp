#pragma once
// Turns spoken punctuation commands ("comma", "new line", "open quote", ...) into their
// symbols and capitalises the start of the text, of every sentence and of every line.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"
#include "Quillora/Processing/PunctuationCommandScan.hpp"
#include "Quillora/Processing/TextProcessor.hpp"

namespace quillora {

struct PunctuationCommand {
    std::string pattern;      // regular expression for the spoken command
    std::string replacement;  // the text it becomes (used as a replacement template)
};

class PunctuationInserter final : public TextProcessor {
public:
    /// The fixed commands, in the order they are applied.
    static const std::vector<PunctuationCommand>& defaultPunctuationCommands();

    /// Compiles every command once, case-insensitive, with the whitespace around it; a
    /// command that does not compile is skipped.
    explicit PunctuationInserter(std::vector<PunctuationCommand> punctuationCommands = defaultPunctuationCommands());

    const std::vector<PunctuationCommand>& punctuationCommands() const { return punctuationCommands_; }

    std::string process(std::string_view text, const ProcessingContext& context) const override;
    std::optional<ProcessingSwitch> processingSwitch() const override { return ProcessingSwitch::autoPunctuation; }

private:
    struct CompiledCommand {
        text::RegularExpression expression;
        text::ReplacementTemplate replacement;
    };

    static std::optional<PunctuationCommandScan> defaultCommandScan(const std::vector<PunctuationCommand>& commands);

    std::vector<PunctuationCommand> punctuationCommands_;
    std::vector<CompiledCommand> compiled_;  // the commands that compiled, in order
    std::optional<PunctuationCommandScan> scan_;  // for the default commands: all passes at once
};

}  // namespace quillora
