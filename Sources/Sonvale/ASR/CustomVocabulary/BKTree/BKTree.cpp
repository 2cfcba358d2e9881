#include "Sonvale/ASR/CustomVocabulary/BKTree/BKTree.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <utility>

#include "Platform/Text/CaseMapping.hpp"
#include "Sonvale/Shared/Signal/StringUtils.hpp"

namespace sonvale {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(terms.size()) {
    auto nodes = std::make_shared<std::vector<Node>>();
    if (!terms.empty()) {
        nodes->reserve(terms.size());
        nodes->push_back({terms[0], terms[0].textLowercased(), {}});
        // Work list instead of recursion: a long chain of groups cannot exhaust the stack.
        // Each entry is a built node and the terms (in list order) that go below it.
        std::vector<std::pair<std::size_t, std::vector<std::size_t>>> pending;
        std::vector<std::size_t> rest(terms.size() - 1);
        for (std::size_t index = 1; index < terms.size(); ++index) rest[index - 1] = index;
        pending.emplace_back(0, std::move(rest));
        while (!pending.empty()) {
            auto [parent, members] = std::move(pending.back());
            pending.pop_back();
            std::map<int, std::vector<std::size_t>> groups;
            for (std::size_t member : members) {
                const int distance =
                    StringUtils::levenshteinDistance(terms[member].textLowercased(), (*nodes)[parent].normalizedText);
                groups[distance].push_back(member);
            }
            for (auto& [distance, group] : groups) {
                const std::size_t child = nodes->size();
                const CustomVocabularyTerm& first = terms[group.front()];
                nodes->push_back({first, first.textLowercased(), {}});
                (*nodes)[parent].children.emplace_back(distance, child);
                group.erase(group.begin());
                if (!group.empty()) pending.emplace_back(child, std::move(group));
            }
        }
    }
    nodes_ = std::move(nodes);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::size_t visitedNodes = 0;
    return search(query, maxDistance, visitedNodes);
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance,
                                                 std::size_t& visitedNodes) const {
    std::vector<SearchResult> results;
    if (nodes_->empty() || maxDistance < 0) return results;
    const std::string lowered = text::lowercased(query);
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = (*nodes_)[stack.back()];
        stack.pop_back();
        ++visitedNodes;
        const int distance = StringUtils::levenshteinDistance(lowered, node.normalizedText);
        if (distance <= maxDistance) results.push_back({node.term, node.normalizedText, distance});
        // By the triangle inequality only subtrees keyed within distance +- radius can hold
        // a key within the radius of the query.
        // A radius such as INT_MAX ("anything") must not overflow the band's upper edge.
        const int low = std::max(0, distance - maxDistance);
        const std::int64_t high = std::int64_t{distance} + maxDistance;
        for (const auto& [key, child] : node.children) {
            if (key >= low && key <= high) stack.push_back(child);
        }
    }
    return results;
}

}  // namespace sonvale
