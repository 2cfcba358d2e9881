#pragma once
// A metric tree over vocabulary terms keyed by the edit distance between their lower-cased
// texts: finds every term within a given distance of a word without comparing the word with
// every term. Built once from a list and never changed afterwards; a copy shares the built
// nodes, and any number of threads may search one tree at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Sonvale/ASR/CustomVocabulary/CustomVocabularyContext.hpp"

namespace sonvale {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        /// The node's key: the term's lower-cased text.
        std::string normalizedText;
        /// Edit distance between the lower-cased query and the key.
        int distance;
        bool operator==(const SearchResult&) const = default;
    };

    /// Builds the tree; terms with equal lower-cased texts are all kept.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    /// Every term whose key lies within `maxDistance` edits of the lower-cased query, in no
    /// particular order. A negative radius finds nothing.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;
    /// The same, adding the number of nodes whose distance was computed to `visitedNodes`.
    std::vector<SearchResult> search(std::string_view query, int maxDistance, std::size_t& visitedNodes) const;

    bool isEmpty() const { return nodes_->empty(); }
    /// Number of terms the tree was built from, duplicates counted.
    std::size_t count() const { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        /// (distance to this node's key, index of the child subtree's node), by distance.
        std::vector<std::pair<int, std::size_t>> children;
    };

    // Nodes in one block, the root first; shared by copies, never changed after building.
    std::shared_ptr<const std::vector<Node>> nodes_;
    std::size_t termCount_ = 0;
};

}  // namespace sonvale
