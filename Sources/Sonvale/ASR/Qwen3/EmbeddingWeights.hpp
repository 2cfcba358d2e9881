#pragma once
// The decoder's token embedding table in half precision ("qwen3_asr_embeddings.bin"): a
// little-endian header of two signed 32-bit integers (rows V, row length H), then V x H
// half-precision values, row-major. Read whole and kept in memory; rows are widened to single
// precision only when asked for. Immutable after construction: any thread may read it.

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "Sonvale/ASR/Qwen3/Qwen3AsrConfig.hpp"

namespace sonvale {

/// The table dimensions an embedding file must declare. The model's own are the defaults;
/// tests check the same rules on small tables.
struct EmbeddingTableDimensions {
    std::int64_t vocabSize = Qwen3AsrConfig::vocabSize;
    std::int64_t hiddenSize = Qwen3AsrConfig::hiddenSize;
};

class EmbeddingWeights {
public:
    using Dimensions = EmbeddingTableDimensions;

    /// Reads and checks the file, in this order: a read error (a folder, for one) is thrown as
    /// std::filesystem::filesystem_error; fewer than 8 bytes gives Qwen3AsrError
    /// invalidVocabulary; a header naming other dimensions, or a byte count other than
    /// 8 + 2 V H, gives Qwen3AsrError generationFailed naming both numbers. Nothing past the
    /// size of a valid table is read or allocated: a regular file of another size is refused
    /// from its size (named in full), anything else once it gives one byte more. Expected
    /// dimensions below 1, or too large to count in bytes, throw std::invalid_argument.
    explicit EmbeddingWeights(const std::filesystem::path& contentsOf, Dimensions expected = {});

    std::int64_t vocabSize() const { return vocabSize_; }
    std::int64_t hiddenSize() const { return hiddenSize_; }
    /// The file's size in bytes.
    std::size_t byteCount() const { return byteCount_; }

    /// The row of this id widened to single precision; hiddenSize zeros for an id outside 0 ..< vocabSize.
    std::vector<float> embedding(std::int64_t tokenId) const;
    /// Writes the row into hiddenSize floats of the caller; allocates nothing.
    void embedding(std::int64_t tokenId, float* destination) const;
    /// One row per id, in order.
    std::vector<std::vector<float>> embeddings(std::span<const std::int32_t> tokenIds) const;

private:
    std::int64_t vocabSize_ = 0;
    std::int64_t hiddenSize_ = 0;
    std::size_t byteCount_ = 0;
    // The whole file as 16-bit words (the header's two integers are its first four words),
    // so the half-precision rows are read in their own type.
    std::vector<std::uint16_t> data_;
};

}  // namespace sonvale
