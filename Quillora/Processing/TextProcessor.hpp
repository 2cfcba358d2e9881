#pragma once
// One stage of text processing: maps a text to a new text. A stage cannot fail.

#include <optional>
#include <string>
#include <string_view>

#include "Quillora/Processing/ProcessingContext.hpp"
#include "Quillora/Processing/ProcessingOptions.hpp"

namespace quillora {

class TextProcessor {
public:
    virtual ~TextProcessor() = default;

    /// The new text for `text` (UTF-8). Safe to call from several threads at once.
    virtual std::string process(std::string_view text, const ProcessingContext& context) const = 0;

    /// The user switch that turns this stage off; none for a stage that always runs.
    virtual std::optional<ProcessingSwitch> processingSwitch() const { return std::nullopt; }
};

}  // namespace quillora
