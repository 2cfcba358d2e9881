/*
 * Groups embeddings by building a centroid-linkage dendrogram and cutting it at a distance.
 * cluster normalises the rows into one flat matrix, has fastcluster fill the linkage matrix, turns
 * the similarity threshold into a distance and walks the tree from the root. The walk hands out
 * labels in tree order, so remapClusterIds has to come last to number them by input order.
 */
#include "Sonvale/Diarizer/Offline/Clustering/AHCClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "Sonvale/Diarizer/Offline/FastClusterWrapper/FastClusterWrapper.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t d = embeddingFeatures.front().size();
    // Vectors without values cannot be told apart, so they all share cluster 0.
    if (d == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};

    const auto flat = normalizeFeatures(embeddingFeatures, d);
    // n embeddings take n − 1 merges, each a row of four values; the cut reads the two children
    // (columns 0 and 1) and the height (column 2).
    std::vector<double> linkage(4 * n - 4, 0.0);
    const std::int32_t status = fastcluster_compute_centroid_linkage(flat.data(), n, d, linkage.data(), linkage.size());
    if (status != fastclusterSuccess) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        // The labels 0 ... n−1 are already in order of first appearance and need no remapping.
        std::vector<std::int64_t> separate(n);
        std::iota(separate.begin(), separate.end(), 0);
        return separate;
    }
    const double distance = convertThresholdToDistance(threshold);
    return remapClusterIds(assignmentsFromDendrogram(linkage, static_cast<std::int64_t>(n), distance));
}

std::vector<double> AHCClustering::normalizeFeatures(const std::vector<std::vector<double>>& features,
                                                     std::size_t dimension) {
    std::vector<double> flat(features.size() * dimension, 0.0);
    for (std::size_t i = 0; i < features.size(); ++i) {
        const auto& row = features[i];
        // The first embedding sets the dimension: shorter rows are padded with zeros, longer ones
        // cut, and the norm covers only the part kept.
        const std::size_t length = std::min(row.size(), dimension);
        double squares = 0;
        for (std::size_t k = 0; k < length; ++k) squares += row[k] * row[k];
        // Written as a negation so that a NaN sum is skipped as well as a zero one; the row then
        // stays zero in flat.
        if (!(squares > 0)) continue;
        const double scale = 1.0 / std::sqrt(squares);
        for (std::size_t k = 0; k < length; ++k) flat[i * dimension + k] = row[k] * scale;
    }
    return flat;
}

double AHCClustering::convertThresholdToDistance(double threshold) const {
    // An infinite distance is at least as large as any merge height, so the whole tree becomes one
    // cluster.
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    double t = threshold;
    if (std::abs(t) > 1) {
        logger.debug("Clustering threshold " + shortestString(t) + " outside cosine range; clamping to [-1, 1]");
        t = std::clamp(t, -1.0, 1.0);
    }
    // Unit vectors of cosine similarity t lie sqrt(2 − 2t) apart: 0.6 gives sqrt(0.8) ≈ 0.894, 1
    // gives 0 and −1 gives 2.
    const double x = t < 1 ? 2 - 2 * std::max(t, -1.0) : 0.0;
    return std::sqrt(std::max(x, 0.0));
}

std::vector<std::int64_t> AHCClustering::assignmentsFromDendrogram(const std::vector<double>& linkage,
                                                                   std::int64_t count, double distanceThreshold) {
    if (count <= 0) return {};
    if (count == 1) return {0};
    const auto n = static_cast<std::size_t>(count);
    if (linkage.size() < 4 * (n - 1)) return remapClusterIds(std::vector<std::int64_t>(n, 0));
    // Node ids below n are embeddings, and id n + r is the merge in row r. Values that cannot be a
    // node id become −1, which both walks skip, so a malformed row cannot index outside the
    // matrix.
    const auto child = [&](std::size_t row, int column) -> std::int64_t {
        const double value = linkage[4 * row + std::size_t(column)];
        if (!std::isfinite(value) || value < 0 || value >= double(2 * n - 1)) return -1;
        return static_cast<std::int64_t>(value);
    };
    std::vector<std::int64_t> labels(n, -1);
    std::int64_t nextLabel = 0;
    // Gives one label to all leaves under root. The explicit stack keeps a chain-shaped tree, up
    // to n − 1 merges deep, off the call stack.
    const auto labelSubtree = [&](std::int64_t root, std::int64_t label) {
        std::vector<std::int64_t> pending{root};
        while (!pending.empty()) {
            const std::int64_t node = pending.back();
            pending.pop_back();
            if (node < 0) continue;
            if (node < count) {
                if (labels[std::size_t(node)] < 0) labels[std::size_t(node)] = label;
                continue;
            }
            const auto row = std::size_t(node) - n;
            pending.push_back(child(row, 0));
            pending.push_back(child(row, 1));
        }
    };
    // The last merge is the root: for n = 4 the rows 0 to 2 are nodes 4 to 6, and the walk starts
    // at 6.
    std::vector<std::int64_t> stack{static_cast<std::int64_t>(2 * n - 2)};
    while (!stack.empty()) {
        const std::int64_t node = stack.back();
        stack.pop_back();
        if (node < 0) continue;
        if (node < count) {
            if (labels[std::size_t(node)] < 0) labels[std::size_t(node)] = nextLabel++;
            continue;
        }
        const auto row = std::size_t(node) - n;
        const double height = linkage[4 * row + 2];
        // Centroid linkage can place a merge lower than one beneath it. The cut therefore stops at
        // the first node from the top that is within the distance and does not look at the heights
        // below. A NaN height fails the comparison and splits the node.
        if (distanceThreshold >= height) {
            labelSubtree(node, nextLabel++);
        } else {
            stack.push_back(child(row, 0));
            stack.push_back(child(row, 1));
        }
    }
    // Embeddings the walk did not reach, because a child id was rejected, each get a cluster of
    // their own.
    for (auto& label : labels) {
        if (label < 0) label = nextLabel++;
    }
    return labels;
}

std::vector<std::int64_t> AHCClustering::remapClusterIds(const std::vector<std::int64_t>& labels) {
    std::unordered_map<std::int64_t, std::int64_t> mapping;
    std::vector<std::int64_t> result;
    result.reserve(labels.size());
    for (std::int64_t label : labels) {
        // mapping.size() is read before the insertion, so a new label gets the next free number
        // and a known one keeps its own: 5, 2, 5, 7 becomes 0, 1, 0, 2.
        auto [it, inserted] = mapping.emplace(label, static_cast<std::int64_t>(mapping.size()));
        result.push_back(it->second);
    }
    return result;
}

}  // namespace sonvale
