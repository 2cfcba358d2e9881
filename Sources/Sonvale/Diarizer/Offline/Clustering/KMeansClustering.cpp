/*
 * Splits embeddings into a requested number of clusters by alternating assignment and averaging.
 * clusterWithCentroids answers the trivial cases first, then normalises the input, draws distinct
 * starting rows and repeats assignToCentroids and updateCentroids until the labels stop changing
 * or the limit is reached. One generator is passed through the starting draw and all refills, so
 * the order and number of draws are part of what a seed reproduces.
 */
#include "Sonvale/Diarizer/Offline/Clustering/KMeansClustering.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

namespace {

const AppLogger& logger() {
    static const AppLogger shared("KMeansClustering");
    return shared;
}

// From iteration 82 on, slow convergence is worth a warning.
constexpr std::int64_t slowIteration = 82;

std::uint64_t secureSeed() {
    std::random_device device;  // reads the kernel's random source
    // Each call of the device yields 32 bits, so two are joined to fill the 64-bit seed.
    return (std::uint64_t(device()) << 32) ^ std::uint64_t(device());
}

// Picks k different rows by shuffling all indices; k must not exceed n, which the caller ensures.
// Different rows can still hold equal values, so two centroids may start out identical.
std::vector<std::vector<double>> initializeCentroids(const std::vector<std::vector<double>>& normalized,
                                                     std::int64_t k, KMeansClustering::SeededRNG& rng) {
    const std::size_t n = normalized.size();
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // The shuffle runs over all n rows although only k are used. It makes n − 1 bounded draws
    // whatever k is; stopping at k would leave the generator in another state for later refills
    // and change the results of a given seed.
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const auto r = static_cast<std::size_t>(rng.next(n - i));
        if (r != 0) std::swap(order[i], order[i + r]);
    }
    std::vector<std::vector<double>> centroids;
    for (std::int64_t c = 0; c < k; ++c) centroids.push_back(normalized[order[std::size_t(c)]]);
    return centroids;
}

std::vector<std::vector<double>> updateCentroids(const std::vector<std::vector<double>>& normalized,
                                                 const std::vector<std::int64_t>& assignments, std::int64_t k,
                                                 std::size_t dimension, KMeansClustering::SeededRNG& rng) {
    std::vector<std::vector<double>> centroids(std::size_t(k), std::vector<double>(dimension, 0.0));
    std::vector<std::int64_t> counts(std::size_t(k), 0);
    for (std::size_t i = 0; i < normalized.size(); ++i) {
        const auto c = std::size_t(assignments[i]);
        counts[c] += 1;
        for (std::size_t j = 0; j < dimension && j < normalized[i].size(); ++j) centroids[c][j] += normalized[i][j];
    }
    for (std::size_t c = 0; c < std::size_t(k); ++c) {
        // An empty cluster has no mean, and its scale would be 1/0. It restarts at a randomly
        // drawn embedding, which may equal another centroid.
        if (counts[c] == 0) {
            centroids[c] = normalized[std::size_t(rng.next(normalized.size()))];
            continue;
        }
        const double scale = 1.0 / double(counts[c]);
        // The mean of unit vectors is used as it is and not scaled back to unit length, so
        // centroids are usually shorter than 1.
        for (auto& value : centroids[c]) value *= scale;
    }
    return centroids;
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
    // Unsigned arithmetic wraps modulo 2^64, which is the generator's modulus. The low bits of
    // such a generator repeat after short periods, so a plain remainder of the state would be a
    // poor way to draw an index.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state;
}

std::uint64_t KMeansClustering::SeededRNG::next(std::uint64_t bound) {
    // The upper half of the 128-bit product is the result, so it depends mainly on the state's
    // high bits. With bound 10, a state of 2^63 + 1 gives 5 × 2^64 + 10, hence 5.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        // Equals 2^64 mod bound, 6 for a bound of 10. Products whose low half lies below it are
        // redrawn, which leaves each result equally many states. The division is only reached when
        // low < bound, so a bound of 0 does not divide by zero and returns 0.
        const std::uint64_t threshold = (0 - bound) % bound;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

std::vector<std::vector<double>> KMeansClustering::normalizeEmbeddings(
    const std::vector<std::vector<double>>& embeddings) {
    std::vector<std::vector<double>> result = embeddings;
    for (auto& row : result) {
        double squares = 0;
        for (double v : row) squares += v * v;
        const double norm = std::sqrt(squares);
        // Rows of almost no length, and rows whose norm is NaN, keep their values instead of being
        // blown up or divided by zero.
        if (norm > 1e-10) {
            for (auto& v : row) v /= norm;
        }
    }
    return result;
}

std::vector<std::int64_t> KMeansClustering::assignToCentroids(const std::vector<std::vector<double>>& embeddings,
                                                              const std::vector<std::vector<double>>& centroids) {
    std::vector<std::int64_t> labels(embeddings.size(), 0);
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        double best = std::numeric_limits<double>::infinity();
        std::int64_t chosen = -1;
        for (std::size_t c = 0; c < centroids.size(); ++c) {
            if (centroids[c].size() != embeddings[i].size()) continue;
            double distance = 0;
            for (std::size_t j = 0; j < embeddings[i].size(); ++j) {
                const double difference = embeddings[i][j] - centroids[c][j];
                distance += difference * difference;
            }
            // The first centroid of matching length is taken whatever its distance, even NaN, so
            // an embedding with NaN values still gets a valid index. The strict comparison then
            // settles ties for the lower index.
            if (chosen < 0 || distance < best) {
                best = distance;
                chosen = std::int64_t(c);
            }
        }
        labels[i] = chosen < 0 ? 0 : chosen;
    }
    return labels;
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                                                std::int64_t numClusters, std::int64_t maxIterations,
                                                                std::optional<std::uint64_t> seed) {
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t dimension = embeddings.front().size();
    // Here the labels are all 0 and the centroid list is empty, so callers cannot index centroids
    // by label without checking.
    if (dimension == 0 || numClusters <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    // With at least as many clusters as embeddings, each embedding is its own cluster. The
    // centroids are then the input rows without normalisation, and there are n of them even if
    // numClusters is larger.
    if (numClusters >= std::int64_t(n)) {
        Result all;
        all.clusters.resize(n);
        std::iota(all.clusters.begin(), all.clusters.end(), 0);
        all.centroids = embeddings;
        return all;
    }
    SeededRNG rng(seed ? *seed : secureSeed());
    const auto normalized = normalizeEmbeddings(embeddings);
    auto centroids = initializeCentroids(normalized, numClusters, rng);
    // Without an iteration nothing is assigned: every embedding keeps the starting label 0.
    if (maxIterations <= 0) return {std::vector<std::int64_t>(n, 0), std::move(centroids)};
    // No labelling yet: a first assignment that puts everything in cluster 0 (two starting
    // centroids drawn from identical embeddings) must not pass for convergence. The -1 never
    // leaves this function.
    std::vector<std::int64_t> previous(n, -1);
    for (std::int64_t iteration = 1; iteration <= maxIterations; ++iteration) {
        auto labels = assignToCentroids(normalized, centroids);
        // The centroids were computed from the previous labels, so equal labels mean that another
        // update would move no centroid that has members. Labels and centroids already belong
        // together here.
        if (labels == previous) return {std::move(labels), std::move(centroids)};
        // Must follow the convergence test: updating first would return centroids that the labels
        // were not assigned to.
        centroids = updateCentroids(normalized, labels, numClusters, dimension, rng);
        if (iteration >= slowIteration) {
            logger().warning("K-Means slow convergence at iteration " + std::to_string(iteration));
        }
        previous = std::move(labels);
    }
    // The limit was reached right after an update: label against the centroids returned, so
    // that labels and centroids describe the same clustering.
    return {assignToCentroids(normalized, centroids), std::move(centroids)};
}

}  // namespace sonvale
