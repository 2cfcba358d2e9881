#pragma once
// The online diarizer's settings. Times are seconds; the chunk length and overlap are
// rounded to whole seconds by the pipeline before use.

#include <cstdint>
#include <string>

namespace sonvale {

struct DiarizerConfig {
    /// Base cosine-distance threshold: the speaker database matches below 1.2 × this and
    /// updates a speaker's voice below 0.8 × this.
    float clusteringThreshold = 0.7f;
    /// Seconds: the shortest speech that may create a new speaker, and the shortest segment produced.
    float minSpeechDuration = 1.0f;
    /// Seconds: handed to the speaker database, which keeps it for callers.
    float minEmbeddingUpdateDuration = 2.0f;
    /// Seconds: carried for callers; the online pipeline does not read it.
    float minSilenceGap = 0.5f;
    /// Carried for callers; the online pipeline does not read it.
    std::int64_t numClusters = -1;
    /// Segmentation frames: clean speech needed for an embedding (at least this many frames)
    /// and activity needed for an assignment (more than this many).
    float minActiveFramesCount = 10.0f;
    /// When set, results carry the speaker database and the stage timings.
    bool debugMode = false;
    /// Seconds of audio per processing chunk.
    float chunkDuration = 10.0f;
    /// Seconds shared by consecutive chunks.
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaultConfig() { return {}; }

    /// One line for logs: every field as "name=value".
    std::string description() const;

    friend bool operator==(const DiarizerConfig&, const DiarizerConfig&) = default;
};

}  // namespace sonvale
