/*
 * Checks agglomerative clustering from end to end through cluster, then its steps one at a time.
 * Rows are scaled to unit length, a cosine threshold becomes a Euclidean distance, the dendrogram
 * is cut at that distance, and the labels are renumbered by first appearance. The expected values
 * are small enough to work out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonvale/Diarizer/Offline/Clustering/AHCClustering.hpp"

namespace {

using sonvale::AHCClustering;
using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

TEST(AHCClustering, LabelsFollowTheCosineThreshold) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Rows embeddings;
        double threshold;
        Labels labels;
    };
    // In the last case the unit rows have cosine 0.8, a distance of √0.4 ≈ 0.63, which is under
    // the cut of √0.8 ≈ 0.89. The zero row is at distance 1 and stays alone.
    const Case cases[] = {
        {"nothing", {}, 0.6, {}},
        {"one", {{1, 2}}, 0.6, {0}},
        {"no dimension", {{}, {}, {}}, 0.6, {0, 0, 0}},
        {"two alike and one orthogonal", {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}}, 0.6, {0, 0, 1}},
        {"first label on the first embedding", {{0, 1}, {1, 0}, {0, 3}}, 0.6, {0, 1, 0}},
        {"threshold 1 joins only equal directions", {{1, 0}, {3, 0}, {1, 0.01}}, 1.0, {0, 0, 1}},
        {"threshold above 1 is clamped", {{1, 0}, {3, 0}, {1, 0.01}}, 1.3, {0, 0, 1}},
        {"threshold -1 joins everything", {{1, 0}, {-1, 0}, {0, 1}}, -1.0, {0, 0, 0}},
        {"NaN threshold joins everything", {{1, 0}, {-1, 0}, {0, 1}}, nan, {0, 0, 0}},
        {"a zero row is 1 from every unit vector", {{0, 0}, {1, 0}, {0.8, 0.6}}, 0.6, {0, 1, 1}},
    };
    AHCClustering ahc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ahc.cluster(c.embeddings, c.threshold), c.labels);
    }
}

TEST(AHCClustering, ThresholdsBecomeDistancesBetweenUnitVectors) {
    AHCClustering ahc;
    // Unit vectors with cosine t are √(2 − 2t) apart, so 0.6 gives √0.8. Values below −1 count as
    // −1, and NaN becomes infinity, a cut that no merge exceeds.
    EXPECT_EQ(ahc.convertThresholdToDistance(1.0), 0.0);
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.0), std::sqrt(2.0));
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(-1.0), 2.0);
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(-5.0), 2.0);
    EXPECT_DOUBLE_EQ(ahc.convertThresholdToDistance(0.6), std::sqrt(0.8));
    EXPECT_EQ(ahc.convertThresholdToDistance(std::numeric_limits<double>::quiet_NaN()),
              std::numeric_limits<double>::infinity());
}

TEST(AHCClustering, TheCutTakesTheLargestSubtreeUnderTheDistanceEvenAcrossInversions) {
    // Points 0, 1, 2: (0, 1) merge at 2.0 into node 3, then (2, 3) at 1.5: an inversion.
    const std::vector<double> linkage{0, 1, 2.0, 2, 2, 3, 1.5, 3};
    // The top merge at 1.5 is within 1.6, so its whole subtree is one cluster although the merge
    // inside it, at 2.0, is not.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.6), (Labels{0, 0, 0}));
    // No merge is within 1.0, so the points stay apart. The raw labels follow the tree rather than
    // the points, which is why remapClusterIds is needed.
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram(linkage, 3, 1.0), (Labels{1, 0, 2}));
    EXPECT_EQ(AHCClustering::remapClusterIds({2, 1, 0, 2}), (Labels{0, 1, 2, 0}));
    EXPECT_EQ(AHCClustering::assignmentsFromDendrogram({}, 1, 1.0), (Labels{0}));
    EXPECT_TRUE(AHCClustering::assignmentsFromDendrogram({}, 0, 1.0).empty());
}

TEST(AHCClustering, RowsAreScaledToUnitLength) {
    // The result is one flat array, row after row; the zero row stays zero instead of turning into
    // NaN.
    const auto flat = AHCClustering::normalizeFeatures({{3, 4}, {0, 0}, {0, -2}}, 2);
    const std::vector<double> expected{0.6, 0.8, 0, 0, 0, -1};
    ASSERT_EQ(flat.size(), expected.size());
    for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_DOUBLE_EQ(flat[i], expected[i]);
}

}  // namespace
