#pragma once
// Synthetic Qwen3 model sets for tests: an encoder whose output frames carry the mel column
// they were read from, a stateful decoder that records what each call was given and plays back
// planned token ids, a small embedding table whose rows carry their token id, and a
// vocabulary, written as a real model folder and loaded through the runtime.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Tests/Support/ModelBundles.hpp"

namespace qwen3test {

/// The Qwen3AsrError the action throws; a test failure when it throws none.
template <typename Action>
sonvale::Qwen3AsrError qwen3ErrorOf(Action action) {
    try {
        action();
    } catch (const sonvale::Qwen3AsrError& error) {
        return error;
    }
    ADD_FAILURE() << "no Qwen3AsrError";
    return sonvale::Qwen3AsrError::invalidVocabulary();
}

/// Row length and rows of the synthetic embedding table.
constexpr std::int64_t kWidth = 4;
constexpr std::int64_t kVocab = 1000;
inline sonvale::EmbeddingTableDimensions dimensions() { return {kVocab, kWidth}; }

/// The embedding row of a token of the synthetic table (zeros beyond it).
std::vector<float> embeddingRow(std::int64_t tokenId);
/// The encoder frame made from a mel value read at the frame's first column.
std::vector<float> encoderFrame(float melValue);

/// An embedding file: the header names these sizes, `rows` rows of kWidth-wide data follow
/// (row r from embeddingRow), then the file is cut or padded by `extraBytes`.
void writeEmbeddingFile(const std::filesystem::path& file, std::int32_t headerVocab, std::int32_t headerHidden,
                        std::int64_t rows, std::int64_t extraBytes = 0);

/// What one decoder call was given.
struct DecoderCall {
    std::int64_t length = 0;               // positions fed
    std::vector<std::vector<float>> hidden;  // one row per position
    std::vector<float> cosFirst, sinLast;    // the cos row of the first position, the sin row of the last
    std::vector<std::int64_t> maskShape;
    std::vector<float> mask;
    double callsBefore = 0;      // calls of this generation before this one (from the state)
    double positionsBefore = 0;  // positions fed before this one (from the state)
};

struct ModelSetOptions {
    /// Ids the decoder chooses, call after call of one generation; then 151645 (end).
    std::vector<std::int64_t> plan{};
    bool encoderWithoutFeatures = false;  // the encoder's output has another name
    std::int64_t encoderFrames = 13;      // frames of the encoder's output (13 for this model)
    bool decoderWithoutLogits = false;  // the decoder's output has another name
    /// Logits that are not numbers: "first" puts NaN at id 0 beside the planned id's 1,
    /// "all" makes every logit NaN; empty: none.
    std::string nanLogits{};
    /// Write ".mlpackage" folders instead of compiled bundles.
    bool packages = false;
    std::string vocabularyJson{};  // default: a small byte-level vocabulary
};

/// Registers the two programs for the object's lifetime and records the decoder's calls.
class Qwen3Programs {
public:
    Qwen3Programs();

    /// Writes a complete model folder: both models, the embedding table and "vocab.json".
    std::filesystem::path writeModelFolder(const std::filesystem::path& folder, const ModelSetOptions& options = {}) const;

    std::vector<DecoderCall> decoderCalls() const;
    int encoderCalls() const;
    void clear();

private:
    struct Recorder {
        mutable std::mutex mutex;  // programs record from the prediction's thread
        std::vector<DecoderCall> decoderCalls;
        int encoderCalls = 0;
    };
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    testsupport::ScopedProgram encoder_;
    testsupport::ScopedProgram decoder_;
};

}  // namespace qwen3test
