#pragma once
// Joins the token runs of neighbouring chunks where their audio overlaps. Tokens of the two
// overlap regions are matched by identity and time, so a word heard by both chunks is kept
// once and a word heard by only one of them is not lost.

#include <vector>

namespace sonvale {

/// One decoded token of a chunk: its id, the absolute encoder frame at which it was emitted
/// and the joint network's confidence.
struct TimedToken {
    int token = 0;
    int timestamp = 0;
    float confidence = 0;

    bool operator==(const TimedToken&) const = default;
};

/// The time-ordered tokens of one chunk, or of several chunks already merged.
using TokenRun = std::vector<TimedToken>;

/// A token of an overlap region with its position in its own run and its time span.
struct IndexedToken {
    int index = 0;        // position in its chunk's run
    TimedToken token;
    double start = 0;     // seconds: timestamp x frame duration
    double end = 0;       // seconds: start + one frame duration

    bool operator==(const IndexedToken&) const = default;
};

/// Two matched tokens, as indices into the left and the right overlap region.
struct TokenPair {
    int left = 0;
    int right = 0;

    bool operator==(const TokenPair&) const = default;
};

struct ChunkMerger {
    int sampleRate = 16000;        // Hz; one encoder frame is ASRConstants::samplesPerEncoderFrame / sampleRate seconds
    double overlapSeconds = 2.0;   // audio shared by neighbouring chunks; also sizes the
                                   // overlap regions searched and (halved) the match tolerance

    /// Seconds per encoder frame: 0.08 at 16 kHz.
    double frameDuration() const;

    /// Merges an earlier run (left) and a later run (right) into one run. Runs that do not
    /// overlap in time are joined, the right run's first token left out when it matches the
    /// left run's last (the same word on both sides of the seam). Takes the left run by value
    /// so that a caller folding many chunks can move its growing run through.
    TokenRun mergeChunks(TokenRun left, const TokenRun& right) const;

    /// The longest run of consecutive matches (i, j), (i+1, j+1), ...; among equally long
    /// runs the first found (smallest i, then smallest j). Empty when nothing matches.
    static std::vector<TokenPair> findBestContiguousPairs(const std::vector<IndexedToken>& overlapLeft,
                                                          const std::vector<IndexedToken>& overlapRight,
                                                          double tolerance);

    /// Matches of a longest common subsequence of the two regions, in increasing order.
    static std::vector<TokenPair> findLongestCommonSubsequencePairs(const std::vector<IndexedToken>& overlapLeft,
                                                                    const std::vector<IndexedToken>& overlapRight,
                                                                    double tolerance);

    /// The merged run built from matched pairs: the left run up to the first match, each
    /// matched token once (from the left) with the longer of the two gaps between
    /// neighbouring matches (the left one on a tie), then the right run after the last match.
    static TokenRun mergeUsingMatches(const std::vector<TokenPair>& matches,
                                      const std::vector<IndexedToken>& overlapLeft,
                                      const std::vector<IndexedToken>& overlapRight, TokenRun left,
                                      const TokenRun& right);

    /// Two overlap tokens match when their ids are equal and their starts differ by less
    /// than the tolerance.
    static bool tokensMatch(const IndexedToken& left, const IndexedToken& right, double tolerance);

private:
    TokenRun midpointCut(TokenRun left, const TokenRun& right) const;
};

}  // namespace sonvale
