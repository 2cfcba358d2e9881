#pragma once
// Drops a word the speaker took back: "send it to John actually Mary" keeps only the word
// after the trigger ("send it to Mary").

#include <string>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"
#include "Quillora/Processing/TextProcessor.hpp"

namespace quillora {

class SelfCorrectionDetector final : public TextProcessor {
public:
    /// The fixed trigger phrases, in the order they are applied.
    static const std::vector<std::string>& defaultTriggers();

    /// Builds and compiles one expression per trigger, once; a trigger whose expression does
    /// not compile is skipped.
    explicit SelfCorrectionDetector(std::vector<std::string> triggers = defaultTriggers());

    const std::vector<std::string>& triggers() const { return triggers_; }

    /// The expression that finds `trigger` between the word it corrects and what replaces it:
    /// group 1 is the word before, group 2 what follows.
    static std::string expressionFor(std::string_view trigger);

    std::string process(std::string_view text, const ProcessingContext& context) const override;
    std::optional<ProcessingSwitch> processingSwitch() const override { return ProcessingSwitch::selfCorrection; }

private:
    struct CompiledTrigger {
        text::RegularExpression expression;  // expressionFor(trigger)
        // The trigger itself with whitespace on both sides: every match of `expression` uses
        // one, and this finds them without trying every word of the text.
        text::RegularExpression occurrence;
    };

    /// The text with every match of the trigger's expression replaced by its group 2.
    static std::u16string correcting(const std::u16string& text, const CompiledTrigger& trigger);

    std::vector<std::string> triggers_;
    std::vector<CompiledTrigger> compiled_;  // one per trigger that compiled, in order
};

}  // namespace quillora
