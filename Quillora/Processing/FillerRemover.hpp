#pragma once
// Removes spoken filler words ("um", "you know", ...) and tidies the whitespace they leave.

#include <optional>
#include <string>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"
#include "Quillora/Processing/TextProcessor.hpp"

namespace quillora {

class FillerRemover final : public TextProcessor {
public:
    /// The fixed filler patterns, in the order they are applied.
    static const std::vector<std::string>& defaultFillerPatterns();

    /// Compiles every pattern once, case-insensitive; a pattern that does not compile is skipped.
    explicit FillerRemover(std::vector<std::string> fillerPatterns = defaultFillerPatterns());

    const std::vector<std::string>& fillerPatterns() const { return fillerPatterns_; }

    std::string process(std::string_view text, const ProcessingContext& context) const override;
    std::optional<ProcessingSwitch> processingSwitch() const override { return ProcessingSwitch::fillerRemoval; }

private:
    std::vector<std::string> fillerPatterns_;
    std::vector<text::RegularExpression> compiled_;  // the patterns that compiled, in order
    // For the default patterns: one expression whose single scan removes what the patterns
    // remove one after another.
    std::optional<text::RegularExpression> combined_;
};

}  // namespace quillora
