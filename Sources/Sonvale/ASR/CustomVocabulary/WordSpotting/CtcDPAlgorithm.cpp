/*
 * Finds where a token sequence fits best in per-frame log-probabilities and how well it fits. A
 * single row-by-row recurrence feeds everything: a visitor receives each finished row and copies
 * what it needs, either the full row for the tables or just the cell of the complete keyword. Both
 * searches work on that last column, one looking for peaks over all frames and the other for the
 * best row of a window. Their scores are means per non-wildcard token, and the frames they report
 * come from the backtrack and lastMatch values carried along with the scores.
 */
#include "Sonvale/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include <algorithm>

#include "Sonvale/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

namespace sonvale {

namespace {

constexpr std::int64_t wildcard = ContextBiasingConstants::wildcardTokenId;

// One row of the three tables.
struct Row {
    std::vector<float> dp;
    std::vector<std::int64_t> backtrack;
    std::vector<std::int64_t> lastMatch;

    // Column 0 is the empty prefix and the only one reachable at the start. Its zero is never
    // overwritten, so it survives the swapping of rows and lets a match begin at any later frame
    // for free.
    explicit Row(std::size_t width) : dp(width, CtcDPAlgorithm::unreachableScore), backtrack(width, 0), lastMatch(width, 0) {
        dp[0] = 0.0F;  // a match may begin at any frame
    }
};

// Runs the programme row by row, keeping only the previous row, and hands every row (row 0
// included) to `visit(t, row)`. The searches read one column of it, so they never hold the
// whole tables; fillDPTable keeps every row.
template <typename Visit>
void runRows(CtcDPAlgorithm::LogProbs logProbs, std::span<const std::int64_t> keywordTokens, Visit&& visit) {
    const std::size_t width = keywordTokens.size() + 1;
    Row previous(width);
    Row current(width);
    // Row 0 is delivered before any frame is read, so a visitor sees T + 1 rows. The row passed in
    // is a reused buffer: a visitor has to copy what it wants to keep.
    visit(std::int64_t{0}, previous);
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    for (std::int64_t t = 1; t <= frames; ++t) {
        const std::vector<float>& frame = logProbs[static_cast<std::size_t>(t - 1)];
        const auto rowLength = static_cast<std::int64_t>(frame.size());
        for (std::size_t k = 1; k < width; ++k) {
            const std::int64_t token = keywordTokens[k - 1];
            // Both inputs come from the previous row, so a path gains at most one token per frame
            // and k tokens need at least k frames.
            const float advance = previous.dp[k - 1];
            const float stay = previous.dp[k];
            // Tested before the range check, since the negative wildcard id would otherwise count
            // as unusable. A leading wildcard finds advance and stay both 0 from the second frame
            // on, so its backtrack moves to the newest frame each time.
            if (token == wildcard) {
                if (stay > advance) {
                    current.dp[k] = stay;
                    current.backtrack[k] = previous.backtrack[k];
                    current.lastMatch[k] = previous.lastMatch[k];
                } else {
                    current.dp[k] = advance;  // advancing wins ties
                    current.backtrack[k] = t - 1;
                    current.lastMatch[k] = t;
                }
            } else if (token >= 0 && token < rowLength) {
                const float lp = frame[static_cast<std::size_t>(token)];
                // With lp at or below 0, repeating the token cannot beat staying, so the cell
                // changes only when advancing improves it. For advance 0, stay -3 and lp -1, emit
                // is -1 and the cell takes it, with t - 1 as its frame. From an unreachable cell,
                // adding an ordinary lp is lost in rounding, so the cell stays unreachable.
                const float emit = std::max(lp + advance, lp + stay);
                if (emit > stay) {
                    current.dp[k] = emit;
                    current.backtrack[k] = t - 1;
                    current.lastMatch[k] = t;
                } else {
                    current.dp[k] = stay;  // staying wins ties
                    current.backtrack[k] = previous.backtrack[k];
                    current.lastMatch[k] = previous.lastMatch[k];
                }
            } else {
                // An unusable id: no path passes through this keyword position.
                current.dp[k] = CtcDPAlgorithm::unreachableScore;
                current.backtrack[k] = 0;
                current.lastMatch[k] = 0;
            }
        }
        visit(t, current);
        // After the swap, current holds the row from two steps back. Every branch above therefore
        // has to write all three values, or stale ones would leak into the next row.
        std::swap(previous, current);
    }
}

// Column K of the tables, row 0 ... T.
struct LastColumn {
    std::vector<float> dp;
    std::vector<std::int64_t> backtrack;
    std::vector<std::int64_t> lastMatch;
};

// Keeps only the cells of the complete keyword, so memory grows with frames plus tokens instead of
// their product. Entry t describes the state after t frames.
LastColumn lastColumn(CtcDPAlgorithm::LogProbs logProbs, std::span<const std::int64_t> keywordTokens) {
    const std::size_t rows = logProbs.size() + 1;
    const std::size_t k = keywordTokens.size();
    LastColumn column;
    column.dp.resize(rows);
    column.backtrack.resize(rows);
    column.lastMatch.resize(rows);
    runRows(logProbs, keywordTokens, [&](std::int64_t t, const Row& row) {
        const auto at = static_cast<std::size_t>(t);
        column.dp[at] = row.dp[k];
        column.backtrack[at] = row.backtrack[k];
        column.lastMatch[at] = row.lastMatch[k];
    });
    return column;
}

// The earliest row t in [first, last] with the largest value / divisor, starting from the
// unreachable score at row 0 (which stays chosen when no row beats it).
std::size_t bestRow(const std::vector<float>& column, std::size_t first, std::size_t last, float divisor, float& best) {
    best = CtcDPAlgorithm::unreachableScore;
    std::size_t row = 0;
    for (std::size_t t = first; t <= last; ++t) {
        const float value = column[t] / divisor;
        // The strict comparison keeps the earliest of equal rows: values -6, -4, -4 at rows 2, 3,
        // 4 with divisor 2 give -2 at row 3.
        if (value > best) {
            best = value;
            row = t;
        }
    }
    return row;
}

}  // namespace

CtcDPAlgorithm::DPTables CtcDPAlgorithm::fillDPTable(LogProbs logProbs, std::span<const std::int64_t> keywordTokens) {
    DPTables tables;
    tables.frameCount = static_cast<std::int64_t>(logProbs.size());
    // Must be set before the rows are copied, because index() multiplies by tokenCount + 1. With
    // two tokens, row 3 begins at cell 9.
    tables.tokenCount = static_cast<std::int64_t>(keywordTokens.size());
    const std::size_t cells = (logProbs.size() + 1) * (keywordTokens.size() + 1);
    tables.dp.resize(cells);
    tables.backtrack.resize(cells);
    tables.lastMatch.resize(cells);
    runRows(logProbs, keywordTokens, [&](std::int64_t t, const Row& row) {
        const auto offset = static_cast<std::ptrdiff_t>(tables.index(t, 0));
        std::copy(row.dp.begin(), row.dp.end(), tables.dp.begin() + offset);
        std::copy(row.backtrack.begin(), row.backtrack.end(), tables.backtrack.begin() + offset);
        std::copy(row.lastMatch.begin(), row.lastMatch.end(), tables.lastMatch.begin() + offset);
    });
    return tables;
}

std::int64_t CtcDPAlgorithm::nonWildcardCount(std::span<const std::int64_t> tokens) {
    return std::count_if(tokens.begin(), tokens.end(), [](std::int64_t token) { return token != wildcard; });
}

std::vector<CtcDPAlgorithm::SpotResult> CtcDPAlgorithm::ctcWordSpotMultiple(LogProbs logProbs,
                                                                            std::span<const std::int64_t> keywordTokens,
                                                                            float minScore, bool mergeOverlap) {
    const std::size_t frames = logProbs.size();
    const std::size_t tokens = keywordTokens.size();
    // Each token, wildcards included, needs a frame of its own, so three tokens can never complete
    // in two frames.
    if (tokens == 0 || frames == 0 || frames < tokens) return {};
    const std::int64_t counted = nonWildcardCount(keywordTokens);
    // Wildcards add nothing to the total and so do not dilute the mean: tokens 7, wildcard, 9 with
    // a total of -6 score -3. A keyword of wildcards alone divides by 1 instead of 0.
    const float divisor = counted == 0 ? 1.0F : static_cast<float>(counted);
    const LastColumn column = lastColumn(logProbs, keywordTokens);

    // Peaks of the normalised last column: the last frame of a rise or plateau that falls
    // after it. The column never decreases, so in practice this is the final row.
    std::vector<SpotResult> kept;
    // Rows before this one cannot hold a complete keyword. Neighbours outside the range count as
    // unreachable, which lets the final row qualify as a peak.
    for (std::size_t t = tokens; t <= frames; ++t) {
        const float current = column.dp[t] / divisor;
        const float previous = t > tokens ? column.dp[t - 1] / divisor : unreachableScore;
        const float next = t < frames ? column.dp[t + 1] / divisor : unreachableScore;
        if (previous <= current && next < current && current >= minScore) {
            kept.push_back({current, column.backtrack[t], column.lastMatch[t]});
        }
    }
    if (kept.empty()) {
        float best = unreachableScore;
        const std::size_t row = bestRow(column.dp, tokens, frames, divisor, best);
        if (best >= minScore) kept.push_back({best, column.backtrack[row], column.lastMatch[row]});
    }
    if (!mergeOverlap) return kept;

    // Merging compares each match only with the last merged one, which works only in order of
    // start frame.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const SpotResult& a, const SpotResult& b) { return a.startFrame < b.startFrame; });
    std::vector<SpotResult> merged;
    for (const SpotResult& result : kept) {
        // Touching is enough: 4 to 5 and 5 to 6 merge, 4 to 5 and 6 to 7 stay apart.
        if (!merged.empty() && merged.back().endFrame >= result.startFrame) {
            SpotResult& last = merged.back();
            const bool laterIsBetter = result.score > last.score;  // the earlier entry wins ties
            // Score and start come from the better match, the end from whichever reaches further.
            // Merging (-2, 4, 5) with (-3, 5, 6) gives (-2, 4, 6).
            last = {laterIsBetter ? result.score : last.score, laterIsBetter ? result.startFrame : last.startFrame,
                    std::max(last.endFrame, result.endFrame)};
        } else {
            merged.push_back(result);
        }
    }
    return merged;
}

CtcDPAlgorithm::SpotResult CtcDPAlgorithm::ctcWordSpotConstrained(LogProbs logProbs,
                                                                  std::span<const std::int64_t> keywordTokens,
                                                                  std::int64_t searchStartFrame,
                                                                  std::int64_t searchEndFrame) {
    const auto frames = static_cast<std::int64_t>(logProbs.size());
    const std::int64_t start = std::max<std::int64_t>(0, searchStartFrame);
    const std::int64_t end = std::min(frames, searchEndFrame);
    const auto tokens = static_cast<std::int64_t>(keywordTokens.size());
    // Also guards the subspan below, which needs a start inside the matrix. The score returned
    // here is minus infinity, lower than any finite score a real window gives.
    if (tokens == 0 || end <= start || end - start < tokens) return {noWindowScore, start, start};

    const LogProbs window =
        logProbs.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    const LastColumn column = lastColumn(window, keywordTokens);
    float best = unreachableScore;
    // The divisor is 1 so that unreached cells equal the floor and are not chosen; the mean is
    // taken afterwards. If no row wins, row 0 is used and both frames fall on the window's start.
    const std::size_t row =
        bestRow(column.dp, static_cast<std::size_t>(tokens), window.size(), 1.0F, best);
    const std::int64_t counted = nonWildcardCount(keywordTokens);
    const float score = counted >= 1 ? best / static_cast<float>(counted) : best;
    // Rows were counted from the window's start: with start 40, a backtrack of 7 and a lastMatch
    // of 8 become frames 47 and 48.
    return {score, start + column.backtrack[row], start + column.lastMatch[row]};
}

}  // namespace sonvale
