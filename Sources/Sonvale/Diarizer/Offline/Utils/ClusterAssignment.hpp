#pragma once
// From clustering results to what the reconstruction needs: which embeddings train the
// clustering, one centroid per final speaker, every embedding's nearest centroid by cosine
// similarity, and the window-by-local-speaker matrix of those assignments.

#include <cstdint>
#include <vector>

#include "Sonvale/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Sonvale/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "Sonvale/Diarizer/Offline/Core/VBxOutput.hpp"

namespace sonvale {

struct ClusterAssignment {
    using Rows = std::vector<std::vector<double>>;

    /// A cell of the chunk-assignment matrix that no embedding reached.
    static constexpr std::int64_t unassigned = -2;
    /// Clusters of at most this weight get no centroid.
    static constexpr double activeWeightFloor = 1e-7;

    /// Indices of the embeddings whose 256 values are all finite; every index when none is.
    static std::vector<std::size_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
    /// k-means centroids of an adjusted run; else the responsibility-weighted mean of each
    /// active cluster; else the means per initial label.
    static Rows computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                                 const std::vector<std::int64_t>& initialClusters);
    /// The mean of each label's rows, labels in ascending order; none when the counts differ.
    static Rows computeCentroidsFromClusters(const Rows& embeddings, const std::vector<std::int64_t>& clusters);
    /// The mean of all rows, or nothing for no rows.
    static Rows computeFallbackCentroids(const Rows& embeddings);
    /// The index of each row's most cosine-similar centroid (lower index on ties; 0 when there
    /// are no centroids).
    static std::vector<std::int64_t> assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids);
    /// numChunks × numSpeakers centroid indices, `unassigned` where no embedding landed.
    static std::vector<std::vector<std::int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                        const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                        const std::vector<std::int64_t>& assignments,
                                                                        std::int64_t clusterCount);
};

}  // namespace sonvale
