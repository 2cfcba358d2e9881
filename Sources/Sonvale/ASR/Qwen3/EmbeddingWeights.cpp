/*
 * Loads a half-precision embedding table into one block of 16-bit words and serves its rows as
 * single-precision floats. The constructor settles the exact byte count from the expected
 * dimensions, checks the header against them, then reads the body and proves that the file ends
 * there. It either completes or throws, so the lookups need no check of the table itself, only of
 * the token id. The three lookups share one path: the pointer version converts, and the others
 * allocate for it.
 */
#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "Platform/DSP/HalfFloat.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"

namespace sonvale {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 8;

// The low word comes first: words 0x5180 and 0x0002 give 0x00025180 = 151936.
std::int32_t littleEndianInt32(const std::uint16_t* words) {
    std::uint32_t bits = static_cast<std::uint32_t>(words[0]) | (static_cast<std::uint32_t>(words[1]) << 16);
    std::int32_t value;
    // Copies the bit pattern, so 0xFFFFFFFF becomes -1, which the dimension checks then refuse
    // because expected sizes are at least 1.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

}  // namespace

EmbeddingWeights::EmbeddingWeights(const fs::path& contentsOf, Dimensions expected) {
    constexpr std::int64_t header64 = kHeaderBytes;
    // The tests for values below 1 come first, so the division never meets a zero. Dividing the
    // limit instead of multiplying the sizes keeps the check itself from overflowing, and makes
    // the byte count computed below safe to form.
    if (expected.vocabSize < 1 || expected.hiddenSize < 1 ||
        expected.vocabSize > (std::numeric_limits<std::int64_t>::max() - header64) / 2 / expected.hiddenSize) {
        throw std::invalid_argument("EmbeddingWeights: the expected dimensions name no table");
    }
    // The size a valid table has: nothing beyond it is ever read or allocated, whatever the
    // file's own size.
    const auto expectedBytes = static_cast<std::size_t>(header64 + 2 * expected.vocabSize * expected.hiddenSize);
    const auto readError = [&](int code) {
        return fs::filesystem_error("Cannot read the embedding table", contentsOf,
                                    std::error_code(code, std::generic_category()));
    };
    std::ifstream file(contentsOf, std::ios::binary);
    if (!file) throw readError(errno ? errno : ENOENT);

    std::uint16_t header[kHeaderBytes / 2] = {};
    file.read(reinterpret_cast<char*>(header), kHeaderBytes);
    if (file.bad()) throw readError(EIO);  // a folder, for one
    // A short read sets the stream's fail state but not bad(), so the count tells a truncated
    // header apart from a device error.
    if (static_cast<std::size_t>(file.gcount()) < kHeaderBytes) throw Qwen3AsrError::invalidVocabulary();
    vocabSize_ = littleEndianInt32(header);
    hiddenSize_ = littleEndianInt32(header + 2);
    if (vocabSize_ != expected.vocabSize) {
        throw Qwen3AsrError::generationFailed("Embedding vocab size " + std::to_string(vocabSize_) + " != config " +
                                              std::to_string(expected.vocabSize));
    }
    if (hiddenSize_ != expected.hiddenSize) {
        throw Qwen3AsrError::generationFailed("Embedding hidden size " + std::to_string(hiddenSize_) + " != config " +
                                              std::to_string(expected.hiddenSize));
    }
    const auto sizeMismatch = [&](std::uintmax_t got) {
        return Qwen3AsrError::generationFailed("Embedding file size mismatch: expected " +
                                               std::to_string(expectedBytes) + ", got " + std::to_string(got));
    };
    // A regular file tells its size: a wrong one is refused before the table is read.
    std::error_code sizeError;
    // The error-code overloads do not throw. If the kind or size cannot be found out, control
    // falls through to the measured read below.
    if (fs::is_regular_file(contentsOf, sizeError)) {
        const std::uintmax_t size = fs::file_size(contentsOf, sizeError);
        if (!sizeError && size != expectedBytes) throw sizeMismatch(size);
    }
    // Read the table, then one byte more to see that it ends there (a file without a size,
    // or one that changed since, is measured by what it gives).
    data_.assign(expectedBytes / 2, 0);
    // The stream is already past the header, so its words are put back by hand. Word offsets in
    // data_ then equal those in the file, which the row arithmetic relies on.
    std::copy_n(header, kHeaderBytes / 2, data_.begin());
    file.read(reinterpret_cast<char*>(data_.data() + kHeaderBytes / 2),
              static_cast<std::streamsize>(expectedBytes - kHeaderBytes));
    std::uintmax_t got = kHeaderBytes + static_cast<std::uintmax_t>(file.gcount());
    // The probe runs only after a full read. For a 3 x 4 table, 32 bytes are expected; a longer
    // stream reports 33, however much more it holds.
    if (got == expectedBytes) {
        char extra = 0;
        file.read(&extra, 1);
        got += static_cast<std::uintmax_t>(file.gcount());
    }
    // Tested before the count, so that a failing device is reported as a read error and not as a
    // file of the wrong size.
    if (file.bad()) throw readError(EIO);
    if (got != expectedBytes) {
        data_.clear();
        throw sizeMismatch(got);
    }
    byteCount_ = expectedBytes;
}

void EmbeddingWeights::embedding(std::int64_t tokenId, float* destination) const {
    const auto width = static_cast<std::size_t>(hiddenSize_);
    // The destination must hold hiddenSize floats even for an unknown id, because the zeros fill
    // the whole row.
    if (tokenId < 0 || tokenId >= vocabSize_) {
        std::fill_n(destination, width, 0.0f);
        return;
    }
    // Skips the four header words, then whole rows: with width 4, token 2 starts at word 4 + 2 * 4
    // = 12.
    const std::uint16_t* row = data_.data() + kHeaderBytes / 2 + static_cast<std::size_t>(tokenId) * width;
    dsp::convertHalfToFloat(row, destination, width);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t tokenId) const {
    std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
    embedding(tokenId, row.data());
    return row;
}

// An id outside the table still adds a row of zeros, so row i always belongs to tokenIds[i].
std::vector<std::vector<float>> EmbeddingWeights::embeddings(std::span<const std::int32_t> tokenIds) const {
    std::vector<std::vector<float>> rows;
    rows.reserve(tokenIds.size());
    for (std::int32_t id : tokenIds) rows.push_back(embedding(id));
    return rows;
}

}  // namespace sonvale
