/*
 * Turns optional speaker counts into a range that the number of embeddings can satisfy, settling
 * the maximum first because the minimum gives way to it.
 */
#include "Sonvale/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

namespace {
const AppLogger& constraintsLogger() {
    static const AppLogger shared("SpeakerCountConstraints");
    return shared;
}
}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t numEmbeddings,
                                                         std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    std::int64_t maximum = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : numEmbeddings;
    // The outer max comes last so that even zero embeddings, or a negative request, give 1. A
    // request for 8 speakers with 5 embeddings becomes 5.
    maximum = std::max<std::int64_t>(std::min(maximum, numEmbeddings), 1);
    std::int64_t minimum = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    minimum = std::max<std::int64_t>(std::min(minimum, numEmbeddings), 1);
    // Cannot happen with an exact count, which gives both bounds the same value. With 10
    // embeddings, a minimum of 4 and a maximum of 2 end as 2 and 2.
    if (maximum < minimum) {
        constraintsLogger().warning("minSpeakers (" + std::to_string(minimum) + ") > maxSpeakers (" + std::to_string(maximum) +
                         "); clamping minSpeakers to " + std::to_string(maximum));
        minimum = maximum;
    }
    SpeakerCountConstraints constraints;
    constraints.minSpeakers = minimum;
    constraints.maxSpeakers = maximum;
    // Bounds that meet, also through clipping, count as an exact request.
    if (minimum == maximum) constraints.numSpeakers = minimum;
    constraintsLogger().debug("Resolved constraints: numSpeakers=" +
                   (constraints.numSpeakers ? std::to_string(*constraints.numSpeakers) : std::string("nil")) +
                   ", min=" + std::to_string(minimum) + ", max=" + std::to_string(maximum));
    return constraints;
}

}  // namespace sonvale
