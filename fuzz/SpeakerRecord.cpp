// A stored speaker record (the JSON form of Speaker): read, written back and read again. A bad
// record is a DiarizerCodingError; a record that was read holds only values it can write, and
// what it writes reads back to the same speaker.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/Diarizer/Clustering/Speaker.hpp"
#include "Sonvale/Diarizer/Core/DiarizerCodingError.hpp"

namespace {

bool finite(const std::vector<float>& values) {
    for (float value : values) {
        if (!std::isfinite(value)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<sonvale::Speaker> speaker;
    try {
        speaker = sonvale::Speaker::fromJSON(text);
    } catch (const sonvale::DiarizerCodingError&) {
        return 0;
    }
    fuzzsupport::require(finite(speaker->currentEmbedding) && std::isfinite(speaker->duration),
                         "a read record holds a value that is not finite");
    for (const auto& entry : speaker->rawEmbeddings) {
        fuzzsupport::require(finite(entry.embedding), "a read raw embedding holds a value that is not finite");
    }
    const sonvale::Speaker again = sonvale::Speaker::fromJSON(speaker->toJSON());
    fuzzsupport::require(again.id() == speaker->id() && again.name == speaker->name &&
                             again.currentEmbedding == speaker->currentEmbedding && again.duration == speaker->duration &&
                             again.updateCount == speaker->updateCount && again.isPermanent == speaker->isPermanent &&
                             again.rawEmbeddings.size() == speaker->rawEmbeddings.size(),
                         "a written record reads back differently");
    for (std::size_t i = 0; i < again.rawEmbeddings.size(); ++i) {
        fuzzsupport::require(again.rawEmbeddings[i].segmentId == speaker->rawEmbeddings[i].segmentId &&
                                 again.rawEmbeddings[i].embedding == speaker->rawEmbeddings[i].embedding,
                             "a written raw embedding reads back differently");
    }
    return 0;
}
