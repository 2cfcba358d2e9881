/*
 * Refines an initial clustering with variational Bayes: each speaker is a Gaussian model, and each
 * frame holds a share (gamma) in every speaker. refine prepares psi, the flat feature matrix and a
 * one-hot start from the initial labels, then runVBx alternates between fitting the speaker models
 * and recomputing the shares until the evidence bound settles. refine then takes the largest share
 * of each frame as its label. refineWithConstraints runs refine first and replaces its labels with
 * a k-means result only when the number of speakers with enough weight falls outside the bounds.
 */
#include "Sonvale/Diarizer/Offline/Clustering/VBxClustering.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/Diarizer/Offline/Clustering/KMeansClustering.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

constexpr double logTwoPi = 1.8378770664093453;

// Negative values are refused too; cast to std::size_t they would become huge sizes.
bool fits32(std::int64_t value) { return value >= 0 && value <= std::numeric_limits<std::int32_t>::max(); }

// Divides a row by its sum; a sum that is not a positive finite number makes it uniform.
void normalizeRow(double* row, std::size_t c) {
    double sum = 0;
    for (std::size_t j = 0; j < c; ++j) sum += row[j];
    // The negated test also catches a NaN sum, and a row of zeros becomes 1/c everywhere.
    if (!(sum > 0) || !std::isfinite(sum)) {
        std::fill(row, row + c, 1.0 / double(c));
        return;
    }
    for (std::size_t j = 0; j < c; ++j) row[j] /= sum;
}

}  // namespace

// Matrices are flat and row-major: features T × d, gamma T × c, models c × d. features must hold
// at least T × d values, while phi and initialGamma are padded or cut to size. With maxIterations
// at 0 or less, the result is the prepared start with equal weights and no elbos.
VBxClustering::RunResult VBxClustering::runVBx(const std::vector<double>& features, std::int64_t frameCount,
                                               std::int64_t dimension, std::vector<double> phi,
                                               std::vector<double> initialGamma, std::int64_t speakerCount,
                                               std::int64_t maxIterations, double epsilon, double Fa, double Fb,
                                               double smoothing) {
    if (!fits32(frameCount)) throw OfflineDiarizationError::processingFailed("VBx frame count exceeds supported range");
    if (!fits32(speakerCount)) {
        throw OfflineDiarizationError::processingFailed("VBx speaker count exceeds supported range");
    }
    if (!fits32(dimension)) {
        throw OfflineDiarizationError::processingFailed("VBx feature dimension exceeds supported range");
    }
    const auto T = std::size_t(frameCount), c = std::size_t(speakerCount), d = std::size_t(dimension);
    RunResult result;
    auto& gamma = result.gamma;
    gamma = std::move(initialGamma);
    gamma.resize(T * c, 0.0);
    for (std::size_t t = 0; t < T; ++t) {
        double* row = gamma.data() + t * c;
        // A softmax over the scaled row softens a hard start so that frames can still change
        // speaker. The row 1, 0 with smoothing 2 becomes 1 and 0.135, then 0.881 and 0.119.
        // Smoothing 0 makes every finite row uniform; a negative value skips the step and leaves
        // only normalizeRow.
        if (smoothing >= 0) {
            double maximum = -std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < c; ++j) maximum = std::max(maximum, row[j] * smoothing);
            double sum = 0;
            for (std::size_t j = 0; j < c; ++j) {
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
                // at least one term of a finite row is 1.
                row[j] = std::exp(row[j] * smoothing - maximum);
                sum += row[j];
            }
            if (!(sum > 0) || !std::isfinite(sum)) {
                std::fill(row, row + c, 1.0 / double(c));
            } else {
                for (std::size_t j = 0; j < c; ++j) row[j] /= sum;
            }
        }
        normalizeRow(row, c);
    }
    auto& pi = result.pi;
    pi.assign(c, 1.0 / double(c));
    phi.resize(d, 1.0);
    // A floor above zero keeps the square root below defined for zero or negative entries.
    for (auto& value : phi) value = std::max(value, 1e-12);
    std::vector<double> rho(T * d), G(T);
    // A frame whose features hold NaN or an infinity would make every speaker model NaN
    // through the sums over frames, and with them every responsibility: such a frame takes
    // no part in the models and keeps its initial responsibilities.
    std::vector<char> usable(T, 1);
    for (std::size_t t = 0; t < T; ++t) {
        usable[t] = dsp::allFinite(std::span<const double>(features).subspan(t * d, d));
        double squares = 0;
        for (std::size_t k = 0; k < d; ++k) {
            const double x = features[t * d + k];
            // Moving sqrt(phi) into the features lets the speaker models below have a standard
            // normal prior in each dimension.
            rho[t * d + k] = x * std::sqrt(phi[k]);
            squares += x * x;
        }
        // The log density of the frame under a standard normal distribution. It is the same for
        // all speakers, so it does not affect the shares, only the evidence.
        G[t] = -0.5 * (squares + double(d) * logTwoPi);
    }

    // Sets how strongly frames pull a model away from its prior: a larger Fa trusts the frames
    // more, a larger Fb the prior.
    const double ratio = Fa / Fb;
    std::vector<double> N(c), invL(c * d), alpha(c * d), q(c), logp(T * c), lpi(c), v(c);
    double previous = 0;
    for (std::int64_t ii = 0; ii < maxIterations; ++ii) {
        std::fill(N.begin(), N.end(), 0.0);
        for (std::size_t t = 0; t < T; ++t) {
            if (!usable[t]) continue;
            // N[j] is the soft number of frames speaker j holds, the sum of its shares.
            for (std::size_t j = 0; j < c; ++j) N[j] += gamma[t * c + j];
        }
        for (std::size_t j = 0; j < c; ++j) {
            for (std::size_t k = 0; k < d; ++k) {
                // invL is the posterior variance of the model, which shrinks as frames gather.
                // With ratio 0.2, N 20 and phi 0.5 the denominator is 3 and the variance 1/3; a
                // speaker without frames keeps the prior's variance 1.
                const double denominator = 1 + ratio * N[j] * phi[k];
                invL[j * d + k] = denominator <= 1e-12 ? 1e12 : 1 / denominator;
            }
        }
        std::fill(alpha.begin(), alpha.end(), 0.0);
        for (std::size_t t = 0; t < T; ++t) {
            if (!usable[t]) continue;
            for (std::size_t j = 0; j < c; ++j) {
                const double g = gamma[t * c + j];
                // At this point alpha is only the share-weighted sum of rho; it becomes the
                // posterior mean in the next loop.
                for (std::size_t k = 0; k < d; ++k) alpha[j * d + k] += g * rho[t * d + k];
            }
        }
        for (std::size_t j = 0; j < c; ++j) {
            q[j] = 0;
            for (std::size_t k = 0; k < d; ++k) {
                // alpha has to be scaled before q uses it. q[j] is then the expected squared
                // model, variance plus squared mean, weighted by phi.
                alpha[j * d + k] *= ratio * invL[j * d + k];
                q[j] += (invL[j * d + k] + alpha[j * d + k] * alpha[j * d + k]) * phi[k];
            }
            // Without the floor a weight of 0 would give a log of minus infinity and shut the
            // speaker out for good. The floor limits the penalty to about −18.4.
            lpi[j] = std::log(std::max(pi[j], 1e-8));
        }
        double evidence = 0;
        for (std::size_t t = 0; t < T; ++t) {
            if (!usable[t]) continue;
            double maximum = -std::numeric_limits<double>::infinity();
            for (std::size_t j = 0; j < c; ++j) {
                double dot = 0;
                for (std::size_t k = 0; k < d; ++k) dot += rho[t * d + k] * alpha[j * d + k];
                // The expected log likelihood of the frame under speaker j, scaled by Fa; the term
                // with q charges for the model's size and its uncertainty.
                logp[t * c + j] = Fa * (dot - 0.5 * q[j] + G[t]);
                v[j] = logp[t * c + j] + lpi[j];
                maximum = std::max(maximum, v[j]);
            }
            double sum = 0;
            // Log values may be far below what exp can represent. For −1000 and −1001, subtracting
            // the maximum gives 1 and 0.368 instead of two zeros, so the shares are 0.731 and
            // 0.269, and the evidence is −1000 + ln 1.368 ≈ −999.69.
            for (std::size_t j = 0; j < c; ++j) sum += std::exp(v[j] - maximum);
            if (sum > 0 && std::isfinite(sum)) {
                for (std::size_t j = 0; j < c; ++j) gamma[t * c + j] = std::exp(v[j] - maximum) / sum;
                evidence += maximum + std::log(sum);
            } else {
                for (std::size_t j = 0; j < c; ++j) gamma[t * c + j] = 1.0 / double(c);
                evidence += maximum;
            }
        }
        double total = 0;
        for (std::size_t j = 0; j < c; ++j) {
            pi[j] = 0;
            // The sum runs over all frames, so frames that are not usable add their initial shares
            // to the weights although they add nothing to N.
            for (std::size_t t = 0; t < T; ++t) pi[j] += gamma[t * c + j];
            total += pi[j];
        }
        if (total > 0 && std::isfinite(total)) {
            for (auto& p : pi) p /= total;
        } else {
            std::fill(pi.begin(), pi.end(), 1.0 / double(c));
        }
        double logInvL = 0, sumInvL = 0, sumAlpha = 0;
        for (std::size_t i = 0; i < c * d; ++i) {
            logInvL += std::log(invL[i]);
            sumInvL += invL[i];
            sumAlpha += alpha[i] * alpha[i];
        }
        // The second term is minus Fb times the divergence of the speaker models from their
        // standard normal prior. It is 0 for a model with variance 1 and mean 0, and negative
        // otherwise.
        const double elbo = evidence + (Fb / 2) * (logInvL - sumInvL - sumAlpha + double(d * c));
        result.elbos.push_back(elbo);
        // The first pass has nothing to compare with, as previous is still the placeholder 0. The
        // bound is stored before the test, so elbos holds one value per pass made. A NaN bound
        // never meets the test, and the loop then runs to its limit.
        if (ii > 0 && std::abs(elbo - previous) < epsilon) break;
        previous = elbo;
    }
    return result;
}

VBxOutput VBxClustering::refine(const std::vector<std::vector<double>>& rhoFeatures,
                                const std::vector<std::int64_t>& initialClusters) const {
    const std::size_t T = rhoFeatures.size();
    if (T == 0) return {};
    const std::size_t d = rhoFeatures.front().size();
    if (d == 0) {
        logger.error("VBx received empty feature vectors");
        return {};
    }
    std::vector<double> phi = psi;
    // The scaling needs one psi value per feature; all ones weight the dimensions equally.
    if (phi.size() != d) {
        logger.warning("PLDA psi dimension (" + std::to_string(psi.size()) + ") mismatches rho dimension (" +
                       std::to_string(d) + "); falling back to identity");
        phi.assign(d, 1.0);
    }
    // Every speaker model is scaled by psi: one NaN or infinity (models installed by a caller
    // who read psi elsewhere) would turn every responsibility uniform and merge all speakers
    // into the first.
    const auto odd = std::find_if(phi.begin(), phi.end(), [](double value) { return !std::isfinite(value); });
    if (odd != phi.end()) {
        logger.warning("PLDA psi value " + std::to_string(odd - phi.begin()) +
                       " is not a finite number; falling back to identity");
        phi.assign(d, 1.0);
    }
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t label : initialClusters) histogram[label] += 1;
    // The number of distinct initial labels fixes the number of speaker columns. VBx can empty a
    // column but never adds one. Without labels there is a single column.
    const auto c = std::max<std::size_t>(histogram.size(), 1);
    std::string counts;
    for (const auto& [label, count] : histogram) counts += (counts.empty() ? "" : ", ") + std::to_string(count);
    logger.debug("VBx warm start clusters: " + std::to_string(c) + " histogram: [" + counts + "]");

    std::vector<double> features(T * d, 0.0);
    for (std::size_t t = 0; t < T; ++t) {
        // Rows of another length than the first are cut or padded with zeros to d values.
        std::copy_n(rhoFeatures[t].begin(), std::min(rhoFeatures[t].size(), d), features.begin() + std::ptrdiff_t(t * d));
    }
    std::vector<double> initial(T * c, 0.0);
    if (initialClusters.empty()) {
        std::fill(initial.begin(), initial.end(), 1.0 / double(c));
    } else {
        for (std::size_t i = 0; i < initialClusters.size() && i < T; ++i) {
            // Labels should run from 0 without gaps, as AHCClustering::cluster numbers them. The
            // clamp keeps others inside the matrix but can join them: 0, 5 and 7 make three
            // columns, and both 5 and 7 land in column 2. Frames beyond the end of initialClusters
            // keep a zero row, which runVBx turns uniform.
            const auto column = std::clamp<std::int64_t>(initialClusters[i], 0, std::int64_t(c) - 1);
            initial[i * c + std::size_t(column)] = 1;
        }
    }
    RunResult run;
    try {
        run = runVBx(features, std::int64_t(T), std::int64_t(d), phi, initial, std::int64_t(c), config.vbx.maxIterations,
                     config.vbx.convergenceTolerance, config.clustering.warmStartFa, config.clustering.warmStartFb,
                     initSmoothing);
    } catch (const std::exception& error) {
        logger.error(std::string("VBx failed to prepare BLAS arguments: ") + error.what());
        // runVBx received its own copy of initial, so the unsmoothed start is still intact and the
        // initial clustering stands, with equal weights and no elbos.
        run = {initial, std::vector<double>(c, 1.0 / double(c)), {}};
    }

    VBxOutput output;
    output.gamma.resize(T);
    std::vector<std::int64_t> labels(T, 0);
    for (std::size_t t = 0; t < T; ++t) {
        output.gamma[t].assign(run.gamma.begin() + std::ptrdiff_t(t * c), run.gamma.begin() + std::ptrdiff_t((t + 1) * c));
        std::size_t best = 0;
        for (std::size_t j = 1; j < c; ++j) {
            // The strict comparison gives ties to the lower column, so a uniform row is labelled
            // 0.
            if (output.gamma[t][j] > output.gamma[t][best]) best = j;
        }
        labels[t] = std::int64_t(best);
    }
    output.pi = run.pi;
    output.hardClusters = {labels};
    // Counts the starting columns, including those that lost their weight; activeClusterCount
    // tells how many are still in use.
    output.numClusters = std::int64_t(c);
    output.elbos = run.elbos;
    if (output.pi.empty()) {
        logger.debug("VBx mixture weights unavailable");
    } else {
        const auto [low, high] = std::minmax_element(output.pi.begin(), output.pi.end());
        logger.debug("VBx mixture weights – min: " + shortestString(*low) + ", max: " + shortestString(*high) +
                     ", count: " + std::to_string(c));
    }
    return output;
}

std::int64_t VBxClustering::activeClusterCount(const VBxOutput& output) {
    // A column counts only when its weight is strictly above the floor, so speakers that VBx has
    // drained drop out although their columns remain.
    return std::int64_t(std::count_if(output.pi.begin(), output.pi.end(), [](double p) { return p > activeWeightFloor; }));
}

VBxOutput VBxClustering::refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                               const std::vector<std::vector<double>>& trainingEmbeddings,
                                               const std::vector<std::int64_t>& initialClusters,
                                               const std::optional<SpeakerCountConstraints>& constraints,
                                               std::optional<std::uint64_t> seed) const {
    VBxOutput output = refine(rhoFeatures, initialClusters);
    // An empty gamma means that refine had no frames or no feature values, so there is nothing to
    // re-cluster.
    if (!constraints || output.gamma.empty()) return output;
    const std::int64_t active = activeClusterCount(output);
    if (active >= constraints->minSpeakers && active <= constraints->maxSpeakers) return output;
    // Aims for the nearest bound: with bounds 2 to 4, 6 active speakers become 4 and 1 becomes 2.
    const std::int64_t target = active < constraints->minSpeakers ? constraints->minSpeakers : constraints->maxSpeakers;
    logger.info("Speaker count " + std::to_string(active) + " outside bounds [" +
                std::to_string(constraints->minSpeakers) + ", " + std::to_string(constraints->maxSpeakers) +
                "]; re-clustering to " + std::to_string(target));
    // Works on trainingEmbeddings, not on the rho features, so the new labels follow the rows of
    // trainingEmbeddings. Passing a seed makes this step repeatable.
    auto kmeans = KMeansClustering::clusterWithCentroids(trainingEmbeddings, target, 100, seed);
    output.hardClusters = {kmeans.clusters};
    output.centroids = kmeans.centroids;
    output.numClusters = target;
    // gamma, pi and elbos still describe the VBx run, so after an adjustment their columns do not
    // match the new labels. wasAdjusted lets callers tell the two cases apart.
    output.wasAdjusted = true;
    output.originalClusterCount = active;
    return output;
}

}  // namespace sonvale
