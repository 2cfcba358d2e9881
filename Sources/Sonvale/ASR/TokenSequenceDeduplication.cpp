/*
 * Strips from a new window's tokens the beginning that repeats tokens already accepted. Up to
 * three stages run in order: one repeated boundary token is dropped, then an exact suffix-prefix
 * overlap is sought, then a shared run near the two ends. The first match of the two searches
 * returns at once, and its count is added to the boundary token's.
 */
#include "Sonvale/ASR/TokenSequenceDeduplication.hpp"

#include <algorithm>
#include <string>

namespace sonvale {

namespace {

// "[41, 42]", the way token lists appear in the log.
std::string tokenList(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last) {
    std::string text = "[";
    for (auto it = first; it != last; ++it) {
        if (it != first) text += ", ";
        text += std::to_string(*it);
    }
    return text + "]";
}

}  // namespace

TokenSequenceDeduplication removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                        const std::vector<int>& current, int maxOverlap,
                                                        int boundarySearchFrames, const AppLogger& logger) {
    const auto& boundary = TokenSequenceDeduplication::boundaryTokens;
    // The emptiness checks come first because back() and front() are undefined on an empty vector.
    const bool repeatsBoundaryToken = !previous.empty() && !current.empty() && previous.back() == current.front() &&
                                      std::find(std::begin(boundary), std::end(boundary), current.front()) !=
                                          std::end(boundary);
    // Both searches compare from here, past a dropped boundary token, so `removed` has to be added
    // to whatever they take.
    const auto rest = current.begin() + (repeatsBoundaryToken ? 1 : 0);
    const int removed = repeatsBoundaryToken ? 1 : 0;
    const int currentCount = int(current.end() - rest);
    const int previousCount = int(previous.size());

    const int searched = std::min(TokenSequenceDeduplication::previousTokensSearched, previousCount);
    const int overlap = std::min(currentCount, maxOverlap);
    // A single equal token is no evidence of a repeat, so fewer than two on either side ends the
    // search, with a dropped boundary token still counted.
    if (previousCount < 2 || overlap < 2) return {std::vector<int>(rest, current.end()), removed};
    const int longest = std::min(overlap, searched);

    // Longest first, so a short match can't hide a longer one. Previous 1, 2, 3, 4 and current 3,
    // 4, 5 fail at k = 3, match at k = 2 and leave 5.
    for (int k = longest; k >= 2; --k) {
        if (std::equal(previous.end() - k, previous.end(), rest)) {
            logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(k) + ": " +
                         tokenList(rest, rest + k));
            return {std::vector<int>(rest + k, current.end()), removed + k};
        }
    }

    const int firstSearched = std::max(0, previousCount - TokenSequenceDeduplication::previousTokensSearched);
    for (int k = longest; k >= 2; --k) {
        // The first bound keeps rest + c + k within the current tokens.
        const int currentStarts = std::min(currentCount - k + 1, boundarySearchFrames);
        for (int s = firstSearched; s <= previousCount - k; ++s) {
            for (int c = 0; c < currentStarts; ++c) {
                if (std::equal(previous.begin() + s, previous.begin() + s + k, rest + c)) {
                    logger.debug("Found duplicate sequence length=" + std::to_string(k) +
                                 " at currStart=" + std::to_string(c) + ": " + tokenList(rest + c, rest + c + k) +
                                 " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
                    // The c tokens before the run go too. Previous 1, 2, 3, 9 and current 8, 2, 3,
                    // 5 match 2, 3 at c = 1, so three tokens go and 5 stays.
                    return {std::vector<int>(rest + c + k, current.end()), removed + c + k};
                }
            }
        }
    }
    return {std::vector<int>(rest, current.end()), removed};
}

}  // namespace sonvale
