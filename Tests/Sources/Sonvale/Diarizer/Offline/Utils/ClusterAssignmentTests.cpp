/*
 * Checks the steps that turn embeddings into speaker labels: choosing training rows, computing
 * centroids, giving each embedding a centroid and laying the labels out as a window-by-speaker
 * matrix. Every step is a static call fed with hand-made input, so no test relies on another
 * step's result. The numbers are small enough to work out by hand and are compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Sonvale/Diarizer/Offline/Utils/ClusterAssignment.hpp"

namespace {

using sonvale::ClusterAssignment;
using sonvale::TimedEmbedding;
using sonvale::VBxOutput;
using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

TimedEmbedding embeddingAt(std::int64_t chunk, std::int64_t speaker, float first = 1) {
    TimedEmbedding e;
    e.chunkIndex = chunk;
    e.speakerIndex = speaker;
    e.embedding256 = {first, 2};
    return e;
}

TEST(ClusterAssignment, TrainingUsesTheFiniteEmbeddings) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_EQ(ClusterAssignment::selectTrainingEmbeddings({embeddingAt(0, 0), embeddingAt(0, 1, nan), embeddingAt(1, 0)}),
              (std::vector<std::size_t>{0, 2}));
    // With no finite embedding at all, every index comes back instead of none; only empty input
    // gives an empty selection.
    EXPECT_EQ(ClusterAssignment::selectTrainingEmbeddings({embeddingAt(0, 0, nan), embeddingAt(0, 1, inf)}),
              (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(ClusterAssignment::selectTrainingEmbeddings({}).empty());
}

TEST(ClusterAssignment, CentroidsComeFromTheActiveClustersOrTheLabels) {
    const Rows training{{1, 0}, {0, 1}, {1, 1}};
    VBxOutput vbx;
    // Rows are training embeddings, columns are clusters. Column 1 is dropped for its tiny pi, so
    // the second centroid comes from column 2: (0.5 × (0, 1) + 0.5 × (1, 1)) / 1 = (0.5, 1).
    vbx.gamma = {{1, 0, 0}, {0, 0, 0.5}, {0, 0, 0.5}};
    vbx.pi = {0.6, 1e-8, 0.4};
    auto centroids = ClusterAssignment::computeCentroids(training, vbx, {0, 1, 1});
    EXPECT_EQ(centroids, (Rows{{1, 0}, {0.5, 1}}));

    vbx.pi = {0.6, 1e-7, 0.4};  // exactly the floor: inactive
    vbx.gamma = {{1, 0.3, 0}, {0, 0.3, 0}, {0, 0.4, 0}};
    // Column 2 is active but its weights sum to zero: it keeps its place as a zero row rather than
    // dividing 0 by 0.
    EXPECT_EQ(ClusterAssignment::computeCentroids(training, vbx, {}), (Rows{{1, 0}, {0, 0}}));  // a weightless column

    vbx.wasAdjusted = true;
    vbx.centroids = {{9, 9}};
    // Adjusted centroids are returned as they are, whatever gamma and pi hold.
    EXPECT_EQ(ClusterAssignment::computeCentroids(training, vbx, {}), (Rows{{9, 9}}));

    // Without gamma the labels group the rows, in ascending label order: label 1 has row 1 alone,
    // label 3 averages rows 0 and 2 to (1, 0.5). A label list of the wrong length gives no
    // centroids.
    EXPECT_EQ(ClusterAssignment::computeCentroids(training, VBxOutput{}, {3, 1, 3}), (Rows{{0, 1}, {1, 0.5}}));
    EXPECT_TRUE(ClusterAssignment::computeCentroids(training, VBxOutput{}, {3, 1}).empty());
    EXPECT_TRUE(ClusterAssignment::computeCentroids({}, vbx, {}).empty());
    EXPECT_EQ(ClusterAssignment::computeFallbackCentroids(training), (Rows{{2.0 / 3, 2.0 / 3}}));
    EXPECT_TRUE(ClusterAssignment::computeFallbackCentroids({}).empty());
}

TEST(ClusterAssignment, EveryEmbeddingGoesToItsMostSimilarCentroid) {
    const Rows centroids{{1, 0}, {0, 2}, {1, 1}};
    // Similarity ignores length. By plain dot product {5, 0.1} would go to centroid 2 (5.1 against
    // 5) and {2, 2.1} to centroid 1 (4.2 against 4.1). A zero vector falls to index 0.
    EXPECT_EQ(ClusterAssignment::assignEmbeddings({{5, 0.1}, {0.1, 3}, {2, 2.1}, {0, 0}}, centroids),
              (Labels{0, 1, 2, 0}));
    EXPECT_EQ(ClusterAssignment::assignEmbeddings({{1, 1}}, {{1, 0}, {0, 1}}), (Labels{0}));  // tie: lower index
    EXPECT_EQ(ClusterAssignment::assignEmbeddings({{1, 1}, {2, 3}}, {}), (Labels{0, 0}));
    EXPECT_TRUE(ClusterAssignment::assignEmbeddings({}, centroids).empty());
}

TEST(ClusterAssignment, TheWindowBySpeakerMatrixKeepsTheLastValidAssignment) {
    sonvale::SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    const std::vector<TimedEmbedding> embeddings{embeddingAt(0, 0), embeddingAt(1, 2), embeddingAt(1, 2),
                                                 embeddingAt(2, 0), embeddingAt(0, 3), embeddingAt(0, 1)};
    // The second embedding at (1, 2) overwrites the first, 0 becoming 1. Window 2, speaker 3 and
    // cluster 5 are out of range and are skipped, so their slots, where they exist, stay at -2,
    // the mark for no assignment.
    auto matrix = ClusterAssignment::buildChunkAssignments(segmentation, embeddings, {1, 0, 1, 0, 0, 5}, 2);
    EXPECT_EQ(matrix, (std::vector<Labels>{{1, -2, -2}, {-2, -2, 1}}));
}

}  // namespace
