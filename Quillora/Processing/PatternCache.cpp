/*
 * Answers a list of keys with their expressions while building the map that replaces the old one,
 * which is how keys not asked for again drop out.
 */
#include "Quillora/Processing/PatternCache.hpp"

namespace quillora {

std::vector<std::optional<text::RegularExpression>> PatternCache::expressions(const std::vector<std::string>& keys,
                                                                             const Builder& build) {
    std::vector<std::optional<text::RegularExpression>> result;
    result.reserve(keys.size());
    std::unordered_map<std::string, std::optional<text::RegularExpression>> next;
    // Held while build runs, so a builder must not call back into the same cache.
    std::lock_guard lock(mutex_);
    for (const auto& key : keys) {
        // Searched first because a repeated key has already had its expression moved out of
        // entries_.
        auto known = next.find(key);
        if (known == next.end()) {
            auto previous = entries_.find(key);
            auto expression = previous != entries_.end() ? std::move(previous->second) : build(key);
            // An empty result is stored too, so a key that failed to compile is not tried again on
            // the next call.
            known = next.emplace(key, std::move(expression)).first;
        }
        result.push_back(known->second);
    }
    entries_ = std::move(next);
    return result;
}

}  // namespace quillora
