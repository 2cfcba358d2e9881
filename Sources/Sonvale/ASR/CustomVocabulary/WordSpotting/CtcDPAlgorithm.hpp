#pragma once
// How well, and where, one vocabulary term's CTC tokens can be read out of a matrix of
// per-frame CTC log-probabilities: a dynamic programme over frames x keyword tokens. A match
// may start at any frame, frames may be skipped at no cost (blanks, repeats, other tokens),
// each keyword token adds the log-probability of the frame it is emitted on, and the wildcard
// id (-1) advances through the keyword without consuming a log-probability. Scores are
// divided by the number of non-wildcard tokens so that terms of different lengths compare.
//
// Pure functions over values: any thread may call them at the same time.

#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace sonvale {

struct CtcDPAlgorithm {
    CtcDPAlgorithm() = delete;

    /// Rows of natural-log probabilities, one per frame, blank included.
    using LogProbs = std::span<const std::vector<float>>;

    /// Value of every cell no path has reached, and the floor of every best-score search.
    static constexpr float unreachableScore = std::numeric_limits<float>::lowest();
    /// Score of a constrained search that had no window to run in.
    static constexpr float noWindowScore = -std::numeric_limits<float>::infinity();

    /// One match: the normalised score, the frame on which the keyword's last token was
    /// emitted (`startFrame`) and the row just after it (`endFrame`), unless merged.
    struct SpotResult {
        float score;
        std::int64_t startFrame;
        std::int64_t endFrame;
        bool operator==(const SpotResult&) const = default;
    };

    /// (T + 1) x (K + 1) tables, row-major: row t is the state after frame t - 1 was consumed,
    /// column k the keyword prefix of k tokens.
    struct DPTables {
        std::int64_t frameCount = 0;  // T
        std::int64_t tokenCount = 0;  // K
        /// Best total log-probability of having emitted tokens 1 ... k within frames 0 ... t-1.
        std::vector<float> dp;
        /// Frame at which the kept path last moved into position k (0 where it never did).
        std::vector<std::int64_t> backtrack;
        /// backtrack + 1 (0 where the path never moved into position k).
        std::vector<std::int64_t> lastMatch;

        std::size_t index(std::int64_t t, std::int64_t k) const {
            return static_cast<std::size_t>(t * (tokenCount + 1) + k);
        }
        float dpAt(std::int64_t t, std::int64_t k) const { return dp[index(t, k)]; }
        std::int64_t backtrackAt(std::int64_t t, std::int64_t k) const { return backtrack[index(t, k)]; }
        std::int64_t lastMatchAt(std::int64_t t, std::int64_t k) const { return lastMatch[index(t, k)]; }
    };

    /// The three tables of one keyword over the whole matrix. Needs at least one frame and
    /// one token; the searches check that before they call it.
    static DPTables fillDPTable(LogProbs logProbs, std::span<const std::int64_t> keywordTokens);

    /// Number of tokens that are not the wildcard.
    static std::int64_t nonWildcardCount(std::span<const std::int64_t> tokens);

    /// The keyword's completed matches over the whole matrix scoring at least `minScore`;
    /// with `mergeOverlap`, matches whose frames touch are merged into one. Empty when there
    /// are no frames, no tokens, or fewer frames than tokens.
    static std::vector<SpotResult> ctcWordSpotMultiple(LogProbs logProbs, std::span<const std::int64_t> keywordTokens,
                                                       float minScore, bool mergeOverlap);

    /// The keyword's best match inside frames [searchStartFrame, searchEndFrame), clamped to
    /// the matrix; frames of the result are indices into the whole matrix. Without a window
    /// (no tokens, an empty window or one shorter than the keyword) the score is
    /// `noWindowScore` and both frames are the clamped start.
    static SpotResult ctcWordSpotConstrained(LogProbs logProbs, std::span<const std::int64_t> keywordTokens,
                                             std::int64_t searchStartFrame, std::int64_t searchEndFrame);
};

}  // namespace sonvale
