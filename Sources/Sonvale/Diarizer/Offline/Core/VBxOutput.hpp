#pragma once
// The outcome of VBx clustering, possibly forced into the speaker-count bounds afterwards.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonvale {

struct VBxOutput {
    /// Per training embedding, the responsibility of each cluster.
    std::vector<std::vector<double>> gamma;
    /// Cluster weights.
    std::vector<double> pi;
    /// One row holding one cluster label per embedding.
    std::vector<std::vector<std::int64_t>> hardClusters;
    /// Cluster centroids when k-means corrected the count; empty otherwise.
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;
    /// Evidence lower bound after each iteration.
    std::vector<double> elbos;
    /// Whether the cluster count was forced into the speaker-count bounds.
    bool wasAdjusted = false;
    /// The count before that correction.
    std::optional<std::int64_t> originalClusterCount;

    friend bool operator==(const VBxOutput&, const VBxOutput&) = default;
};

}  // namespace sonvale
