/*
 * Links clustering results back to the windows and local speakers they came from. Training rows
 * are picked first, centroids are averaged from them, each embedding is matched to a centroid, and
 * the matches are laid out as a matrix. A speaker is identified by its position in the centroid
 * list, so that list must keep its order between the matching and the matrix. The functions share
 * no state and return new containers.
 */
#include "Sonvale/Diarizer/Offline/Utils/ClusterAssignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>

#include "Platform/DSP/Vector.hpp"

namespace sonvale {

namespace {

// Scales a row to length 1, so that a dot product of two such rows is their cosine similarity: (3,
// 4) becomes (0.6, 0.8). An all-zero row stays as it is, which avoids a division by zero and makes
// it score 0 everywhere.
void normalizeInPlace(std::vector<double>& row) {
    double squares = 0;
    for (double v : row) squares += v * v;
    if (squares > 0 || std::isnan(squares)) {
        const double scale = 1.0 / std::sqrt(squares);
        for (auto& v : row) v *= scale;
    }
}

}  // namespace

std::vector<std::size_t> ClusterAssignment::selectTrainingEmbeddings(
    const std::vector<TimedEmbedding>& timedEmbeddings) {
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < timedEmbeddings.size(); ++i) {
        if (dsp::allFinite(timedEmbeddings[i].embedding256)) kept.push_back(i);
    }
    // When no embedding is fully finite, all indices are returned, so the result is empty only for
    // empty input.
    if (!kept.empty() || timedEmbeddings.empty()) return kept;
    std::vector<std::size_t> all(timedEmbeddings.size());
    std::iota(all.begin(), all.end(), 0);
    return all;
}

ClusterAssignment::Rows ClusterAssignment::computeCentroids(const Rows& trainingEmbeddings, const VBxOutput& vbxOutput,
                                                            const std::vector<std::int64_t>& initialClusters) {
    if (trainingEmbeddings.empty()) return {};
    const std::size_t d = trainingEmbeddings.front().size();
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) return vbxOutput.centroids;
    Rows centroids;
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        // The shorter of the two lengths bounds the loop, so training rows without
        // responsibilities are left out.
        const std::size_t rows = std::min(trainingEmbeddings.size(), vbxOutput.gamma.size());
        for (std::size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            // Written as a negated comparison so that a NaN weight is skipped too.
            if (!(vbxOutput.pi[k] > activeWeightFloor)) continue;
            std::vector<double> sum(d, 0.0);
            double weight = 0;
            for (std::size_t i = 0; i < rows; ++i) {
                const auto& gammaRow = vbxOutput.gamma[i];
                const double g = k < gammaRow.size() ? gammaRow[k] : 0.0;
                if (!(g > 0)) continue;
                // Responsibilities act as weights: values 2 and 6 with 0.75 and 0.25 give (1.5 +
                // 1.5) / 1 = 3.
                for (std::size_t j = 0; j < d; ++j) sum[j] += g * trainingEmbeddings[i][j];
                weight += g;
            }
            if (weight > 0) {
                for (auto& v : sum) v /= weight;
            }
            // Skipped clusters leave no gap. With weights 0.6, 1e-9 and 0.4, cluster 2 becomes
            // centroid 1, so centroid positions are not the cluster numbers of the VBx output.
            centroids.push_back(std::move(sum));
        }
    }
    if (!centroids.empty()) return centroids;
    return computeCentroidsFromClusters(trainingEmbeddings, initialClusters);
}

ClusterAssignment::Rows ClusterAssignment::computeCentroidsFromClusters(const Rows& embeddings,
                                                                        const std::vector<std::int64_t>& clusters) {
    if (embeddings.empty() || embeddings.size() != clusters.size()) return {};
    const std::size_t d = embeddings.front().size();
    // The ordered map fixes the centroid order and tolerates gaps in the labels: for labels 5, 2,
    // 5, centroid 0 belongs to label 2 and centroid 1 to label 5.
    std::map<std::int64_t, std::pair<std::vector<double>, std::int64_t>> sums;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
        // Inserts a zero sum the first time a label appears and otherwise finds the existing
        // entry. The references then update it in place.
        auto& [sum, count] = sums.try_emplace(clusters[i], std::vector<double>(d, 0.0), 0).first->second;
        for (std::size_t j = 0; j < d; ++j) sum[j] += embeddings[i][j];
        count += 1;
    }
    Rows centroids;
    for (auto& [label, entry] : sums) {
        for (auto& v : entry.first) v /= double(entry.second);
        centroids.push_back(std::move(entry.first));
    }
    return centroids;
}

ClusterAssignment::Rows ClusterAssignment::computeFallbackCentroids(const Rows& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> mean(embeddings.front().size(), 0.0);
    for (const auto& row : embeddings) {
        for (std::size_t j = 0; j < mean.size(); ++j) mean[j] += row[j];
    }
    const double scale = 1.0 / double(embeddings.size());
    for (auto& v : mean) v *= scale;
    return {mean};
}

std::vector<std::int64_t> ClusterAssignment::assignEmbeddings(const Rows& embeddingFeatures, const Rows& centroids) {
    if (embeddingFeatures.empty()) return {};
    if (centroids.empty()) return std::vector<std::int64_t>(embeddingFeatures.size(), 0);
    Rows unitCentroids = centroids;
    for (auto& centroid : unitCentroids) normalizeInPlace(centroid);
    std::vector<std::int64_t> assignments;
    assignments.reserve(embeddingFeatures.size());
    // Taken by value on purpose, because the row is normalised in place and the input must stay
    // unchanged.
    for (auto row : embeddingFeatures) {
        normalizeInPlace(row);
        std::int64_t best = 0;
        // Starting below every possible score lets negative similarities compete: of -0.9 and
        // -0.2, the second wins.
        double bestScore = -std::numeric_limits<double>::infinity();
        for (std::size_t c = 0; c < unitCentroids.size(); ++c) {
            double score = 0;
            if (!row.empty() && unitCentroids[c].size() == row.size()) {
                for (std::size_t j = 0; j < row.size(); ++j) score += row[j] * unitCentroids[c][j];
            }
            if (score > bestScore) {
                bestScore = score;
                best = std::int64_t(c);
            }
        }
        assignments.push_back(best);
    }
    return assignments;
}

std::vector<std::vector<std::int64_t>> ClusterAssignment::buildChunkAssignments(
    const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& timedEmbeddings,
    const std::vector<std::int64_t>& assignments, std::int64_t clusterCount) {
    // Negative counts become 0 before the cast, which would otherwise turn them into huge sizes.
    const auto chunks = std::size_t(std::max<std::int64_t>(segmentation.numChunks, 0));
    const auto speakers = std::size_t(std::max<std::int64_t>(segmentation.numSpeakers, 0));
    std::vector<std::vector<std::int64_t>> matrix(chunks, std::vector<std::int64_t>(speakers, unassigned));
    const std::size_t count = std::min(timedEmbeddings.size(), assignments.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto c = timedEmbeddings[i].chunkIndex, s = timedEmbeddings[i].speakerIndex;
        const auto a = assignments[i];
        // Embeddings outside the matrix, or with an assignment that is no valid centroid index,
        // are skipped and leave their cell untouched.
        if (c < 0 || std::size_t(c) >= chunks || s < 0 || std::size_t(s) >= speakers || a < 0 || a >= clusterCount) {
            continue;
        }
        // If two embeddings share a window and speaker, the later one in the list wins.
        matrix[std::size_t(c)][std::size_t(s)] = a;
    }
    return matrix;
}

}  // namespace sonvale
