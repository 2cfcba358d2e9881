#pragma once
// Text helpers shared by the chunker's source files.

#include <string>
#include <string_view>

#include "Platform/Text/CharacterSet.hpp"

namespace sonvale::chunker_text {

/// The text without whitespace and line breaks at either end.
inline std::string trimmed(std::string_view text) {
    return std::string(text::trimming(text, text::CharacterSet::whitespacesAndNewlines()));
}

}  // namespace sonvale::chunker_text
