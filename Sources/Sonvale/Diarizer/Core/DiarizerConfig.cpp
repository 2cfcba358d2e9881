/*
 * Renders the online diarizer's settings as one line of text for logs.
 */
#include "Sonvale/Diarizer/Core/DiarizerConfig.hpp"

#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

std::string DiarizerConfig::description() const {
    // The fields are listed by hand, so a setting added to the struct takes part in operator== by
    // itself but is logged only once it is added here.
    return "clusteringThreshold=" + shortestString(clusteringThreshold) +
           " minSpeechDuration=" + shortestString(minSpeechDuration) +
           " minEmbeddingUpdateDuration=" + shortestString(minEmbeddingUpdateDuration) +
           " minSilenceGap=" + shortestString(minSilenceGap) + " numClusters=" + std::to_string(numClusters) +
           " minActiveFramesCount=" + shortestString(minActiveFramesCount) +
           " debugMode=" + (debugMode ? "true" : "false") + " chunkDuration=" + shortestString(chunkDuration) +
           " chunkOverlap=" + shortestString(chunkOverlap);
}

}  // namespace sonvale
