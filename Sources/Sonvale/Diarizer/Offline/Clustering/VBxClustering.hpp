#pragma once
// The second clustering stage of the whole-file diarizer: variational Bayes refinement of the
// agglomerative labels on the PLDA vectors (responsibilities per embedding, speaker weights,
// evidence lower bound per iteration; no speaker-transition model), then the speaker-count
// check against the caller's bounds with a k-means fallback. Never fails: problems are
// logged and answered with fallbacks.

#include <cstdint>
#include <optional>
#include <vector>

#include "Sonvale/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonvale/Diarizer/Offline/Core/VBxOutput.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

struct VBxClustering {
    /// Speakers whose weight in pi is at most this carry no speech of their own.
    static constexpr double activeWeightFloor = 1e-7;
    /// Softmax sharpness applied to the one-hot warm start.
    static constexpr double initSmoothing = 7.0;

    OfflineDiarizerConfig config;
    /// The PLDA across-class variances, one per rho dimension. A psi of another length, or
    /// holding NaN or an infinity, is replaced by ones (with a warning).
    std::vector<double> psi;
    AppLogger logger{"OfflineVBx"};

    struct RunResult {
        std::vector<double> gamma;  // T × c, row-major
        std::vector<double> pi;
        std::vector<double> elbos;
    };

    VBxOutput refine(const std::vector<std::vector<double>>& rhoFeatures,
                     const std::vector<std::int64_t>& initialClusters) const;

    /// refine, then the count check. The count checked is that of the speakers that keep
    /// weight after the refinement (pi above activeWeightFloor), not the warm start's: a
    /// speaker the refinement emptied is no speaker. Outside the bounds the training
    /// embeddings are re-clustered with k-means to the nearest allowed count, from `seed`
    /// when given.
    VBxOutput refineWithConstraints(const std::vector<std::vector<double>>& rhoFeatures,
                                    const std::vector<std::vector<double>>& trainingEmbeddings,
                                    const std::vector<std::int64_t>& initialClusters,
                                    const std::optional<SpeakerCountConstraints>& constraints,
                                    std::optional<std::uint64_t> seed = std::nullopt) const;

    /// The update equations. Throws OfflineDiarizationError.processingFailed when T, c or d
    /// does not fit a 32-bit signed integer.
    static RunResult runVBx(const std::vector<double>& features, std::int64_t frameCount, std::int64_t dimension,
                            std::vector<double> phi, std::vector<double> initialGamma, std::int64_t speakerCount,
                            std::int64_t maxIterations, double epsilon, double Fa, double Fb, double smoothing);

    /// Speakers of the output whose weight exceeds activeWeightFloor.
    static std::int64_t activeClusterCount(const VBxOutput& output);
};

}  // namespace sonvale
