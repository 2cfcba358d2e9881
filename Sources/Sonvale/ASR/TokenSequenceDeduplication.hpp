#pragma once
// Consecutive streaming windows overlap in audio, so the tokens of a new window often begin
// with tokens the caller has already accepted. This removes that repeated beginning.

#include <vector>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

struct TokenSequenceDeduplication {
    /// Longest overlap, in tokens, looked for by the streaming window entry.
    static constexpr int streamingMaxOverlap = 12;
    /// How many of the accepted tokens, counted from their end, take part in the search.
    static constexpr int previousTokensSearched = 15;
    /// Tokens dropped from the start of a window when they repeat the last accepted token.
    static constexpr int boundaryTokens[] = {7883, 7952, 7948};

    std::vector<int> deduped;   // the new tokens without their repeated beginning
    int removedCount = 0;       // how many tokens were taken from the start of the new ones
};

/// Removes from `current` the beginning that repeats the end of `previous`:
/// 1. a boundary token that equals the last previous token is dropped;
/// 2. then the longest k (2 ... min(maxOverlap, 15, counts)) whose last k previous tokens
///    equal the first k current tokens is removed;
/// 3. failing that, the longest run of k tokens found both among the last 15 previous tokens
///    and in the current ones starting before `boundarySearchFrames` is removed together with
///    everything before it (earlier previous starts first, then earlier current starts).
/// The two search matches are logged at debug through `logger`.
TokenSequenceDeduplication removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                        const std::vector<int>& current, int maxOverlap,
                                                        int boundarySearchFrames, const AppLogger& logger);

}  // namespace sonvale
