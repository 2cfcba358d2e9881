#pragma once
// A synthetic streaming-diarizer model for tests, run through a real bundle folder. Its
// embeddings equal stream frame ids (every dimension of frame f holds f), so cache and FIFO
// frames can be told apart when they come back as inputs; its predictions are planted per
// stream frame and speaker. The id of the chunk's first core frame is one past the newest
// FIFO frame (0 for an empty FIFO), so the ids stay right across priming and overflow.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace sortformertest {

class PlantedModel {
public:
    struct Call {
        std::int64_t chunkLength = 0;     // "chunk_lengths"
        std::int64_t spkcacheLength = 0;  // "spkcache_lengths"
        std::int64_t fifoLength = 0;      // "fifo_lengths"
        std::int64_t firstFrame = 0;      // stream id of the chunk's first frame (left context included)
        bool zerosAfterChunk = true;      // "chunk" holds only zeros after its valid frames
        std::vector<float> fifoIds;       // ids of the valid FIFO frames
    };

    /// Registers the program under a name of its own and writes a bundle for it into folder.
    PlantedModel(const std::filesystem::path& folder,
                 const sonvale::SortformerConfig& config = sonvale::SortformerConfig::defaultConfig(),
                 const std::string& bundleName = "SortformerV2.mlmodelc");

    /// Probability of speaker s in stream frame f; 0 everywhere unless set.
    void plant(std::function<float(std::int64_t frame, std::int64_t speaker)> planted);
    /// The prediction with this 0-based index throws.
    void failAtCall(int call);
    /// Embeddings come out as 16-bit floats.
    void useHalfEmbeddings(bool half);

    std::vector<Call> calls() const;
    const std::filesystem::path& bundle() const { return bundle_; }
    ml::Model load() const;

    /// The planted probabilities of stream frames [first, first + count), frame-major.
    std::vector<float> plantedRows(std::int64_t first, std::int64_t count) const;

private:
    struct Script;
    std::shared_ptr<Script> script_;
    std::unique_ptr<testsupport::ScopedProgram> program_;
    std::filesystem::path bundle_;
};

}  // namespace sortformertest
