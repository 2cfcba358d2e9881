#pragma once
// Edit distance, for the vocabulary booster's fuzzy matching.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace sonvale {

struct StringUtils {
    /// Insertions, deletions and substitutions needed to turn one sequence into the other.
    template <typename Element>
    static int levenshteinDistance(const std::vector<Element>& a, const std::vector<Element>& b) {
        ++computedDistances();
        const std::size_t m = a.size();
        const std::size_t n = b.size();
        if (m == 0) return static_cast<int>(n);
        if (n == 0) return static_cast<int>(m);
        // Two rows of the (m + 1) x (n + 1) table: memory grows with the shorter side only, so a
        // very long term costs time, never a table of its length squared.
        const auto& rows = n > m ? b : a;
        const auto& columns = n > m ? a : b;
        const std::size_t width = columns.size();
        std::vector<int> previous(width + 1), current(width + 1);
        for (std::size_t j = 0; j <= width; ++j) previous[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= rows.size(); ++i) {
            current[0] = static_cast<int>(i);
            for (std::size_t j = 1; j <= width; ++j) {
                const int substitution = rows[i - 1] == columns[j - 1] ? 0 : 1;
                current[j] = std::min({current[j - 1] + 1, previous[j] + 1, previous[j - 1] + substitution});
            }
            std::swap(previous, current);
        }
        return previous[width];
    }

    /// Distances computed on this thread so far: benchmarks compare matching strategies by
    /// it. Counting costs one increment of a thread-local value per distance.
    static std::uint64_t& computedDistances() {
        thread_local std::uint64_t count = 0;
        return count;
    }

    /// True when every byte of `text` is a character by itself: ASCII without carriage
    /// returns (a carriage return and line feed are one character), which no canonical
    /// composition changes.
    static bool isPlainAscii(std::string_view text);

    /// Over user-perceived characters (grapheme clusters) of UTF-8 text, canonically
    /// equivalent characters counting as equal.
    static int levenshteinDistance(std::string_view a, std::string_view b);
};

}  // namespace sonvale
