#pragma once
// Compiled expressions for the user's own words (dictionary spoken forms, snippet triggers),
// kept between dictations so that each is compiled once rather than on every call. The cache
// holds exactly the keys of the latest call, so deleted entries do not linger.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/Text/RegularExpression.hpp"

namespace quillora {

class PatternCache {
public:
    using Builder = std::function<std::optional<text::RegularExpression>(const std::string& key)>;

    /// The expression for each key, in the keys' order: reused when the key was asked for on
    /// the previous call, otherwise made by `build` (none when it cannot be compiled).
    std::vector<std::optional<text::RegularExpression>> expressions(const std::vector<std::string>& keys,
                                                                    const Builder& build);

private:
    std::mutex mutex_;  // guards entries_ between overlapping calls of one stage
    std::unordered_map<std::string, std::optional<text::RegularExpression>> entries_;
};

}  // namespace quillora
