#pragma once
// Raised when a pattern does not compile. Callers that must not fail compile with
// RegularExpression::compile, which answers nothing instead.

#include <cstddef>
#include <stdexcept>
#include <string>

namespace text {

class RegexError : public std::runtime_error {
public:
    /// `reason` is the engine's name for the fault; `offset` the UTF-16 offset in the pattern where it was found.
    RegexError(std::string pattern, std::string reason, std::size_t offset)
        : std::runtime_error("Invalid regular expression \"" + pattern + "\": " + reason + " at offset " +
                             std::to_string(offset)),
          pattern_(std::move(pattern)),
          reason_(std::move(reason)),
          offset_(offset) {}

    const std::string& pattern() const noexcept { return pattern_; }
    const std::string& reason() const noexcept { return reason_; }
    std::size_t offset() const noexcept { return offset_; }

private:
    std::string pattern_;
    std::string reason_;
    std::size_t offset_;
};

}  // namespace text
