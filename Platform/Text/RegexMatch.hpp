#pragma once
// One match of a regular expression: the range of the whole match and of every capture
// group, in UTF-16 code units of the searched text.

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "Platform/Text/Range.hpp"

namespace text {

class RegexMatch {
public:
    /// `ranges[0]` is the whole match; `ranges[n]` capture group n, absent when it took no part.
    explicit RegexMatch(std::vector<std::optional<Range>> ranges) : ranges_(std::move(ranges)) {}

    /// The range of the whole match.
    Range range() const { return ranges_.empty() || !ranges_[0] ? Range{} : *ranges_[0]; }

    /// The range of capture group `group` (0 is the whole match); absent when the group took
    /// no part in the match or the expression has no such group.
    std::optional<Range> range(std::size_t group) const {
        return group < ranges_.size() ? ranges_[group] : std::nullopt;
    }

    /// The number of capture groups plus one for the whole match.
    std::size_t numberOfRanges() const { return ranges_.size(); }

private:
    std::vector<std::optional<Range>> ranges_;
};

}  // namespace text
