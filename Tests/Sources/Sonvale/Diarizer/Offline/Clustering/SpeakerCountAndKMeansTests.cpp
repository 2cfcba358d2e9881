/*
 * Checks how a requested speaker count is resolved into usable bounds, and how k-means groups
 * embeddings under a given count, iteration limit and seed. The k-means tests go from its random
 * generator through degenerate inputs to full runs. They compare the returned labels with a fresh
 * assignment of the normalised rows to the returned centroids, or with groups known from how the
 * rows were built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "Sonvale/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonvale/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

namespace {

using sonvale::KMeansClustering;
using sonvale::SpeakerCountConstraints;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

TEST(SpeakerCountConstraints, ResolvesCountsIntoOneToTheEmbeddings) {
    struct Case {
        std::int64_t n;
        std::optional<std::int64_t> exact, min, max;
        SpeakerCountConstraints expected;
    };
    // The expected values are the exact count, the minimum and the maximum. Counts are held
    // between 1 and the number of embeddings, so 20 of 10 becomes 10 and 0 becomes 1. Where the
    // two bounds meet, as with a minimum of 2 for one embedding, the exact count is filled in as
    // well.
    const Case cases[] = {
        {10, {}, {}, {}, {std::nullopt, 1, 10}},
        {10, 3, {}, {}, {3, 3, 3}},
        {10, 20, {}, {}, {10, 10, 10}},
        {10, 0, {}, {}, {1, 1, 1}},
        {10, 3, 5, 8, {3, 3, 3}},  // the exact count wins
        {10, {}, 5, 2, {2, 2, 2}},  // conflicting bounds: the minimum comes down
        {10, {}, 2, 4, {std::nullopt, 2, 4}},
        {1, {}, 2, {}, {1, 1, 1}},
        {0, {}, {}, {}, {1, 1, 1}},
    };
    // Unset options are printed as −1 when a case fails.
    for (const auto& c : cases) {
        EXPECT_EQ(SpeakerCountConstraints::resolve(c.n, c.exact, c.min, c.max), c.expected)
            << c.n << " " << c.exact.value_or(-1) << " " << c.min.value_or(-1) << " " << c.max.value_or(-1);
    }
}

TEST(KMeansClustering, TheGeneratorIsAPlainLinearCongruentialSequence) {
    KMeansClustering::SeededRNG rng(0);
    // Each step multiplies the state and adds the increment, modulo 2^64. From seed 0 the first
    // value is therefore the increment itself.
    EXPECT_EQ(rng.next(), 1442695040888963407ULL);
    EXPECT_EQ(rng.next(), 1442695040888963407ULL * 6364136223846793005ULL + 1442695040888963407ULL);
    KMeansClustering::SeededRNG bounded(42);
    std::vector<int> seen(7, 0);
    // 700 draws over seven values average 100 each, so more than 50 is a loose check that none is
    // neglected.
    for (int i = 0; i < 700; ++i) {
        const auto value = bounded.next(7);
        ASSERT_LT(value, 7u);
        seen[value] += 1;
    }
    for (int count : seen) EXPECT_GT(count, 50);
    KMeansClustering::SeededRNG one(5);
    EXPECT_EQ(one.next(1), 0u);
}

TEST(KMeansClustering, SmallAndDegenerateInputs) {
    const Rows three{{3, 0}, {0, 2}, {1, 1}};
    // With as many clusters as embeddings, each row becomes its own cluster.
    auto all = KMeansClustering::clusterWithCentroids(three, 3, 100, 1);
    EXPECT_EQ(all.clusters, (Labels{0, 1, 2}));
    EXPECT_EQ(all.centroids, three);  // as given, not normalised
    // A count of 0 still labels each row 0 but returns no centroids, so a label need not have a
    // centroid here.
    auto none = KMeansClustering::clusterWithCentroids(three, 0, 100, 1);
    EXPECT_EQ(none.clusters, (Labels{0, 0, 0}));
    EXPECT_TRUE(none.centroids.empty());
    EXPECT_TRUE(KMeansClustering::clusterWithCentroids({}, 2, 100, 1).clusters.empty());
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{}, {}}, 1, 100, 1).clusters, (Labels{0, 0}));
    EXPECT_EQ(KMeansClustering::normalizeEmbeddings({{3, 4}, {0, 0}}), (Rows{{0.6, 0.8}, {0, 0}}));
    // The third row is equally near the first two centroids and takes the lower index. The last
    // centroid has a different length and is not chosen.
    EXPECT_EQ(KMeansClustering::assignToCentroids({{1, 0}, {0, 1}, {0.5, 0.5}}, {{1, 0}, {0, 1}, {1}}),
              (Labels{0, 1, 0}));
}

TEST(KMeansClustering, AnIterationLimitOfZeroKeepsTheStartingLabels) {
    // Six unit axes of R^6 into five clusters: nothing is assigned, every label stays 0, and the
    // centroids are the five drawn to start with.
    Rows axes(6, std::vector<double>(6, 0.0));
    // The rows already have unit length, so normalising leaves them unchanged and a drawn centroid
    // can be compared exactly with its row.
    for (std::size_t i = 0; i < 6; ++i) axes[i][i] = 1.0;
    const auto result = KMeansClustering::clusterWithCentroids(axes, 5, 0, 42);
    EXPECT_EQ(result.clusters, Labels(6, 0));
    ASSERT_EQ(result.centroids.size(), 5u);
    for (const auto& centroid : result.centroids) {
        EXPECT_NE(std::find(axes.begin(), axes.end(), centroid), axes.end());
    }
}

TEST(KMeansClustering, SeparatedGroupsAreFoundAndASeedReproducesTheRun) {
    std::mt19937_64 generator(3);
    std::normal_distribution<double> noise(0, 0.05);
    Rows embeddings;
    const Rows directions{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    for (int i = 0; i < 30; ++i) {
        // Row i is a noisy copy of direction i % 3, which fixes the group it should land in.
        auto row = directions[std::size_t(i % 3)];
        for (auto& v : row) v += noise(generator);
        embeddings.push_back(row);
    }
    auto first = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 1234);
    auto second = KMeansClustering::clusterWithCentroids(embeddings, 3, 100, 1234);
    EXPECT_EQ(first.clusters, second.clusters);
    EXPECT_EQ(first.centroids, second.centroids);
    // Cluster numbers depend on the start, so rows are compared with the first row of their group
    // instead of with fixed labels.
    for (int i = 3; i < 30; ++i) EXPECT_EQ(first.clusters[std::size_t(i)], first.clusters[std::size_t(i % 3)]);
    EXPECT_NE(first.clusters[0], first.clusters[1]);
    EXPECT_NE(first.clusters[1], first.clusters[2]);
    EXPECT_NE(first.clusters[0], first.clusters[2]);
}

TEST(KMeansClustering, RepeatedEmbeddingsStillFillEveryCluster) {
    // Three voices, each heard ten times with the very same embedding. Whichever two start,
    // even two copies of one voice, two clusters come out.
    Rows embeddings;
    for (int i = 0; i < 30; ++i) {
        std::vector<double> row(3, 0.0);
        row[std::size_t(i % 3)] = 5.0;
        embeddings.push_back(row);
    }
    // Centroids are compared with rows of unit length, so the check below must use the normalised
    // rows, not the ones of length 5.
    const auto normalized = KMeansClustering::normalizeEmbeddings(embeddings);
    // Many seeds are tried so that the starting draws vary, including draws of two equal rows.
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        auto result = KMeansClustering::clusterWithCentroids(embeddings, 2, 100, seed);
        ASSERT_EQ(result.centroids.size(), 2u);
        // Both labels must occur; two equal centroids would send all rows to the lower index and
        // leave cluster 1 empty.
        EXPECT_NE(std::find(result.clusters.begin(), result.clusters.end(), 0), result.clusters.end());
        EXPECT_NE(std::find(result.clusters.begin(), result.clusters.end(), 1), result.clusters.end());
        EXPECT_EQ(result.clusters, KMeansClustering::assignToCentroids(normalized, result.centroids));
    }
}

TEST(KMeansClustering, LabelsAlwaysBelongToTheReturnedCentroids) {
    // Overlapping clouds need several iterations; limits of 1 and 2 stop right after an update.
    std::mt19937_64 generator(11);
    // Random rows without clear groups, unlike the separated ones above, so labels can change
    // between iterations.
    std::normal_distribution<double> normal;
    Rows embeddings(60, std::vector<double>(4));
    for (auto& row : embeddings) {
        for (auto& v : row) v = normal(generator);
    }
    const auto normalized = KMeansClustering::normalizeEmbeddings(embeddings);
    for (std::int64_t limit : {1, 2, 3, 100}) {
        for (std::uint64_t seed : {1u, 2u, 3u}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + ", seed " + std::to_string(seed));
            auto result = KMeansClustering::clusterWithCentroids(embeddings, 4, limit, seed);
            ASSERT_EQ(result.centroids.size(), 4u);
            // If the centroids moved after the last assignment, a row near a border could keep an
            // outdated label. Assigning again must therefore give the same labels at any of these
            // limits.
            EXPECT_EQ(result.clusters, KMeansClustering::assignToCentroids(normalized, result.centroids));
        }
    }
}

}  // namespace
