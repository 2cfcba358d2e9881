#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "Platform/DSP/HalfFloat.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 8;

std::int32_t littleEndianInt32(const std::uint16_t* words) {
    std::uint32_t bits = static_cast<std::uint32_t>(words[0]) | (static_cast<std::uint32_t>(words[1]) << 16);
    std::int32_t value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const fs::path& contentsOf, Dimensions expected) {
    std::ifstream file(contentsOf, std::ios::binary | std::ios::ate);
    if (!file) {
        throw fs::filesystem_error("Cannot read the embedding table", contentsOf,
                                   std::error_code(errno ? errno : ENOENT, std::generic_category()));
    }
    byteCount_ = static_cast<std::size_t>(file.tellg());
    data_.resize((byteCount_ + 1) / 2);
    file.seekg(0);
    if (!file.read(reinterpret_cast<char*>(data_.data()), static_cast<std::streamsize>(byteCount_))) {
        throw fs::filesystem_error("Cannot read the embedding table", contentsOf,
                                   std::error_code(EIO, std::generic_category()));
    }
    if (byteCount_ < kHeaderBytes) throw Qwen3AsrError::invalidVocabulary();
    vocabSize_ = littleEndianInt32(data_.data());
    hiddenSize_ = littleEndianInt32(data_.data() + 2);
    if (vocabSize_ != expected.vocabSize) {
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                              std::to_string(expected.vocabSize));
    }
    if (hiddenSize_ != expected.hiddenSize) {
        throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                                              std::to_string(expected.hiddenSize));
    }
    const auto expectedBytes = static_cast<std::size_t>(kHeaderBytes + 2 * vocabSize_ * hiddenSize_);
    if (byteCount_ != expectedBytes) {
        throw Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " + std::to_string(expectedBytes) +
                                              ", got " + std::to_string(byteCount_));
    }
}

void EmbeddingWeights::embedding(std::int64_t tokenId, float* destination) const {
    const auto width = static_cast<std::size_t>(hiddenSize_);
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::fill_n(destination, width, 0.0f);
        return;
    }
    const std::uint16_t* row = data_.data() + kHeaderBytes / 2 + static_cast<std::size_t>(tokenId) * width;
    dsp::convertHalfToFloat(row, destination, width);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t tokenId) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    embedding(tokenId, row.data());
    return row;
}

std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const std::int32_t> tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (std::int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

}  // namespace sonvale
