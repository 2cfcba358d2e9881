#pragma once
// Writes a run's embeddings, their PLDA vectors and final clusters to a JSON file: one
// compact array, one object per embedding in extraction order.

#include <cstdint>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Offline/Core/TimedEmbedding.hpp"

namespace sonvale {

struct EmbeddingExport {
    /// Writes the array to `path`. Non-finite values are written as null, so an odd value
    /// never costs the whole export. The file is written beside its destination under a
    /// temporary name and renamed over it when complete, so a reader never sees half a file
    /// and a failed write leaves any earlier export as it was. A failure throws
    /// OfflineDiarizationError.exportFailed naming the path and the reason.
    static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings,
                                 const std::vector<std::int64_t>& assignments, const std::string& path);

    /// The JSON text written: keys "chunkIndex", "speakerIndex", "startFrame", "endFrame",
    /// "startTime", "endTime", "embedding256", "rho128", "cluster" (−1 without an assignment).
    static std::string encode(const std::vector<TimedEmbedding>& embeddings,
                              const std::vector<std::int64_t>& assignments);
};

}  // namespace sonvale
