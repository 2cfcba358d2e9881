#pragma once
// The whitespace tidying that several stages end with.

#include <string>
#include <string_view>

namespace quillora::whitespace {

/// Every run of two or more whitespace characters, line breaks included, becomes one space.
std::u16string collapsingRuns(std::u16string_view text);

/// Spaces and tabs (not line breaks) removed from both ends.
std::u16string_view trimmingSpacesAndTabs(std::u16string_view text);

}  // namespace quillora::whitespace
