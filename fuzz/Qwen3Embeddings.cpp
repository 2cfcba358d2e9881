// The second recogniser's token embedding table ("qwen3_asr_embeddings.bin": two 32-bit
// dimensions, then rows of half-precision values), checked against small expected dimensions
// and read row by row. A table of other dimensions or size is a Qwen3AsrError; a table it
// accepts gives each row as the file holds it, widened exactly.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"

namespace {

constexpr std::int64_t kRows = 16, kWidth = 8;

/// A half-precision value of the file, widened another way than the reader does.
double halfValue(const std::uint8_t* bytes) {
    const unsigned bits = bytes[0] | (unsigned(bytes[1]) << 8);
    const int exponent = int(bits >> 10) & 0x1F;
    const int fraction = int(bits & 0x3FF);
    double magnitude;
    if (exponent == 0) {
        magnitude = std::ldexp(fraction, -24);
    } else if (exponent == 31) {
        magnitude = fraction != 0 ? NAN : INFINITY;
    } else {
        magnitude = std::ldexp(fraction + 1024, exponent - 25);
    }
    return (bits & 0x8000) != 0 ? -magnitude : magnitude;
}

bool sameValue(float value, double expected) {
    return std::isnan(expected) ? std::isnan(value) : static_cast<double>(value) == expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzzsupport::scratch() / "qwen3" / "qwen3_asr_embeddings.bin";
    fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        const sonvale::EmbeddingWeights table(file, sonvale::EmbeddingTableDimensions{kRows, kWidth});
        fuzzsupport::require(size == static_cast<std::size_t>(8 + 2 * kRows * kWidth), "a table of another size accepted");
        for (std::int64_t id = 0; id < kRows; ++id) {
            const std::vector<float> row = table.embedding(id);
            fuzzsupport::require(row.size() == static_cast<std::size_t>(kWidth), "a row of another length");
            for (std::int64_t j = 0; j < kWidth; ++j) {
                fuzzsupport::require(sameValue(row[static_cast<std::size_t>(j)], halfValue(data + 8 + 2 * (id * kWidth + j))),
                                     "a row value other than the file's");
            }
        }
        for (std::int64_t id : {std::int64_t(-1), kRows, std::int64_t(1) << 40}) {
            fuzzsupport::require(table.embedding(id) == std::vector<float>(kWidth, 0.0f), "a row of zeros missing");
        }
        const std::vector<std::int32_t> ids = {3, 99, -7};
        const auto rows = table.embeddings(ids);
        fuzzsupport::require(rows.size() == ids.size(), "rows missing");
        fuzzsupport::require(rows[1] == std::vector<float>(kWidth, 0.0f), "a row beyond the table not zero");
    } catch (const sonvale::Qwen3AsrError&) {
    }
    return 0;
}
