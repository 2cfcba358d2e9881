#include "Sonvale/ASR/ChunkMerger.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "Sonvale/ASR/Core/ASRConstants.hpp"

namespace sonvale {

double ChunkMerger::frameDuration() const {
    return static_cast<double>(ASRConstants::samplesPerEncoderFrame) / sampleRate;
}

bool ChunkMerger::tokensMatch(const IndexedToken& left, const IndexedToken& right, double tolerance) {
    return left.token.token == right.token.token && std::abs(left.start - right.start) < tolerance;
}

TokenRun ChunkMerger::mergeChunks(TokenRun left, const TokenRun& right) const {
    if (left.empty()) return right;
    if (right.empty()) return left;

    const double d = frameDuration();
    const double tolerance = overlapSeconds / 2;

    // Whether the runs meet at all is decided in whole frames, where it is exact.
    if (left.back().timestamp + 1 <= right.front().timestamp) {
        // A word that begins just before the later chunk's first decoded frame is placed by
        // the earlier chunk where it begins and by the later one on that first frame: the
        // runs then do not overlap in time, yet the right run opens with the word the left
        // run closes with. Matched as overlap tokens are matched, it is kept once, from the
        // left.
        const double leftStart = d * left.back().timestamp;
        const double rightStart = d * right.front().timestamp;
        const bool sameWord = left.back().token == right.front().token && rightStart - leftStart < tolerance;
        left.insert(left.end(), right.begin() + (sameWord ? 1 : 0), right.end());
        return left;
    }

    const double leftEnd = d * (left.back().timestamp + 1);
    const double rightStart = d * right.front().timestamp;

    // Left tokens that end less than overlapSeconds before the right run starts, and right
    // tokens that start less than overlapSeconds after the left run ends. An accumulated
    // run need not be in time order until the final sort, so every token is tested.
    std::vector<IndexedToken> overlapLeft;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const double start = d * left[i].timestamp;
        if (start + d > rightStart - overlapSeconds) overlapLeft.push_back({int(i), left[i], start, start + d});
    }
    std::vector<IndexedToken> overlapRight;
    for (std::size_t i = 0; i < right.size(); ++i) {
        const double start = d * right[i].timestamp;
        if (start < leftEnd + overlapSeconds) overlapRight.push_back({int(i), right[i], start, start + d});
    }

    if (overlapLeft.size() >= 2 && overlapRight.size() >= 2) {
        std::vector<TokenPair> pairs = findBestContiguousPairs(overlapLeft, overlapRight, tolerance);
        if (pairs.size() < overlapLeft.size() / 2) {
            pairs = findLongestCommonSubsequencePairs(overlapLeft, overlapRight, tolerance);
        }
        if (!pairs.empty()) return mergeUsingMatches(pairs, overlapLeft, overlapRight, std::move(left), right);
    }
    return midpointCut(std::move(left), right);
}

TokenRun ChunkMerger::midpointCut(TokenRun left, const TokenRun& right) const {
    // The midpoint (left end + right start) / 2, doubled so that it is a whole number of
    // frames: a token at exactly the midpoint is then recognised as such, free of rounding.
    const long doubledMidpoint = long(left.back().timestamp) + 1 + right.front().timestamp;

    // Both runs may hold the same token at the midpoint itself. The left one is kept, and a
    // right token at that instant is dropped only when the left run kept one with its id, so
    // a token that only one run heard there is not lost either.
    std::vector<int> keptAtMidpoint;
    // The left run is compacted in place: an accumulated run is never copied whole.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const long doubledStart = 2L * left[i].timestamp;
        if (doubledStart > doubledMidpoint) continue;
        if (doubledStart == doubledMidpoint) keptAtMidpoint.push_back(left[i].token);
        left[kept++] = left[i];
    }
    left.resize(kept);
    for (const TimedToken& token : right) {
        const long doubledStart = 2L * token.timestamp;
        if (doubledStart < doubledMidpoint) continue;
        if (doubledStart == doubledMidpoint) {
            auto twin = std::find(keptAtMidpoint.begin(), keptAtMidpoint.end(), token.token);
            if (twin != keptAtMidpoint.end()) {
                keptAtMidpoint.erase(twin);
                continue;
            }
        }
        left.push_back(token);
    }
    return left;
}

std::vector<TokenPair> ChunkMerger::findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                                            const std::vector<IndexedToken>& overlapRight,
                                                            double tolerance) {
    std::vector<TokenPair> best;
    for (std::size_t i = 0; i < overlapLeft.size(); ++i) {
        for (std::size_t j = 0; j < overlapRight.size(); ++j) {
            std::size_t length = 0;
            while (i + length < overlapLeft.size() && j + length < overlapRight.size() &&
                   tokensMatch(overlapLeft[i + length], overlapRight[j + length], tolerance)) {
                ++length;
            }
            if (length > best.size()) {
                best.clear();
                for (std::size_t k = 0; k < length; ++k) best.push_back({int(i + k), int(j + k)});
            }
        }
    }
    return best;
}

std::vector<TokenPair> ChunkMerger::findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                                      const std::vector<IndexedToken>& overlapRight,
                                                                      double tolerance) {
    const std::size_t a = overlapLeft.size();
    const std::size_t b = overlapRight.size();
    const std::size_t width = b + 1;
    std::vector<int> table((a + 1) * width, 0);
    auto at = [&](std::size_t i, std::size_t j) -> int& { return table[i * width + j]; };
    for (std::size_t i = 1; i <= a; ++i) {
        for (std::size_t j = 1; j <= b; ++j) {
            at(i, j) = tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)
                           ? at(i - 1, j - 1) + 1
                           : std::max(at(i - 1, j), at(i, j - 1));
        }
    }

    std::vector<TokenPair> pairs;
    std::size_t i = a;
    std::size_t j = b;
    while (i > 0 && j > 0) {
        if (tokensMatch(overlapLeft[i - 1], overlapRight[j - 1], tolerance)) {
            pairs.push_back({int(i - 1), int(j - 1)});
            --i;
            --j;
        } else if (at(i - 1, j) > at(i, j - 1)) {
            --i;
        } else {
            --j;
        }
    }
    std::reverse(pairs.begin(), pairs.end());
    return pairs;
}

TokenRun ChunkMerger::mergeUsingMatches(const std::vector<TokenPair>& matches,
                                        const std::vector<IndexedToken>& overlapLeft,
                                        const std::vector<IndexedToken>& overlapRight, TokenRun left,
                                        const TokenRun& right) {
    if (matches.empty()) {
        left.insert(left.end(), right.begin(), right.end());
        return left;
    }

    std::vector<std::size_t> leftIndices;
    std::vector<std::size_t> rightIndices;
    for (const TokenPair& pair : matches) {
        leftIndices.push_back(std::size_t(overlapLeft.at(std::size_t(pair.left)).index));
        rightIndices.push_back(std::size_t(overlapRight.at(std::size_t(pair.right)).index));
    }

    // The matched stretch is rebuilt from a copy of its left tokens, then the left run is cut
    // back to what precedes the first match and the rebuilt stretch appended: the long prefix
    // of an accumulated run is never copied.
    TokenRun stretch;
    for (std::size_t k = 0; k < matches.size(); ++k) {
        stretch.push_back(left.at(leftIndices[k]));
        if (k + 1 == matches.size()) break;
        const std::size_t leftGap = leftIndices[k + 1] > leftIndices[k] ? leftIndices[k + 1] - leftIndices[k] - 1 : 0;
        const std::size_t rightGap =
            rightIndices[k + 1] > rightIndices[k] ? rightIndices[k + 1] - rightIndices[k] - 1 : 0;
        if (rightGap > leftGap) {
            stretch.insert(stretch.end(), right.begin() + std::ptrdiff_t(rightIndices[k] + 1),
                           right.begin() + std::ptrdiff_t(rightIndices[k + 1]));
        } else {
            stretch.insert(stretch.end(), left.begin() + std::ptrdiff_t(leftIndices[k] + 1),
                           left.begin() + std::ptrdiff_t(leftIndices[k] + 1 + leftGap));
        }
    }
    left.resize(leftIndices.front());
    left.insert(left.end(), stretch.begin(), stretch.end());
    if (rightIndices.back() + 1 < right.size()) {
        left.insert(left.end(), right.begin() + std::ptrdiff_t(rightIndices.back() + 1), right.end());
    }
    return left;
}

}  // namespace sonvale
