#pragma once
// The first clustering stage of the whole-file diarizer: centroid-linkage agglomerative
// clustering of the L2-normalised embeddings, cut where the Euclidean distance between unit
// vectors matches the configured cosine-similarity threshold. Never fails: problems are
// logged and answered with one cluster per embedding.

#include <cstdint>
#include <vector>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

struct AHCClustering {
    AppLogger logger{"OfflineAHC"};

    /// n labels numbered 0, 1, 2, ... in order of first appearance.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;

    /// The n × d row-major rows, each scaled to unit length (a zero row stays zero).
    static std::vector<double> normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                 std::size_t dimension);
    /// The distance between unit vectors of cosine similarity t; NaN gives infinity, values
    /// outside [-1, 1] are clamped (with a debug line).
    double convertThresholdToDistance(double threshold) const;
    /// Cuts the linkage matrix top-down: each largest subtree whose root merge is at most the
    /// distance becomes one cluster.
    static std::vector<std::int64_t> assignmentsFromDendrogram(const std::vector<double>& linkage, std::int64_t count,
                                                               double distanceThreshold);
    /// Renumbers labels by first appearance.
    static std::vector<std::int64_t> remapClusterIds(const std::vector<std::int64_t>& labels);
};

}  // namespace sonvale
