#pragma once
// Re-clusters embeddings to an exact count with k-means on unit vectors. Its random choices
// (the initial centroids, refills of empty clusters) come from a small seeded generator, so a
// given seed reproduces a result exactly.

#include <cstdint>
#include <optional>
#include <vector>

namespace sonvale {

struct KMeansClustering {
    /// A 64-bit linear congruential generator: state × 6364136223846793005 +
    /// 1442695040888963407, returning the whole new state.
    struct SeededRNG {
        std::uint64_t state;
        explicit SeededRNG(std::uint64_t seed) : state(seed) {}
        std::uint64_t next();
        /// Uniform in [0, bound) for bound >= 1, by multiply-and-reject.
        std::uint64_t next(std::uint64_t bound);
    };

    struct Result {
        std::vector<std::int64_t> clusters;
        std::vector<std::vector<double>> centroids;
    };

    /// Labels 0 ... k−1 and centroids. The labels always belong to the returned centroids:
    /// when the iteration limit is reached, the embeddings are assigned once more to the last
    /// update. Without a seed, the generator starts from the system's secure random source.
    /// Never fails.
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters,
                                       std::int64_t maxIterations, std::optional<std::uint64_t> seed = std::nullopt);

    /// Each embedding divided by its norm when the norm exceeds 1e-10.
    static std::vector<std::vector<double>> normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings);
    /// Index of the nearest centroid of each embedding (lower index on ties; centroids of
    /// another length are never chosen; 0 when none can be).
    static std::vector<std::int64_t> assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                       const std::vector<std::vector<double>>& centroids);
};

}  // namespace sonvale
