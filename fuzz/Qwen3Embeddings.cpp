// The second recogniser's token embedding table ("qwen3_asr_embeddings.bin": two 32-bit
// dimensions, then rows of half-precision values), checked against small expected dimensions
// and read row by row. A table of other dimensions or size is a Qwen3AsrError.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.hpp"
#include "Sonvale/ASR/Qwen3/EmbeddingWeights.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = fuzzsupport::scratch() / "qwen3" / "qwen3_asr_embeddings.bin";
    fuzzsupport::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    try {
        const sonvale::EmbeddingWeights table(file, sonvale::EmbeddingTableDimensions{16, 8});
        for (std::int64_t id : {std::int64_t(-1), std::int64_t(0), std::int64_t(15), std::int64_t(16)}) {
            fuzzsupport::require(table.embedding(id).size() == 8, "a row of another length");
        }
        const std::vector<std::int32_t> ids = {3, 99, -7};
        fuzzsupport::require(table.embeddings(ids).size() == ids.size(), "rows missing");
    } catch (const sonvale::Qwen3AsrError&) {
    }
    return 0;
}
