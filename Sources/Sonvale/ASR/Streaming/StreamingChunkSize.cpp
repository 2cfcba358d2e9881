/*
 * Answers every size query from one constant table row, picked by the enumeration value; only the
 * repository is chosen by a switch.
 */
#include "Sonvale/ASR/Streaming/StreamingChunkSize.hpp"

namespace sonvale {

namespace {

struct Geometry {
    // Less shiftSamples, this gives the overlap between neighbouring chunks: 10080 - 5120 = 4960
    // samples for ms320.
    int chunkSamples;
    int melFrames;
    int validOutputLen;
    int shiftSamples;
    // Length of the whole chunk, not of the shift: 10080 samples / 16 per ms = 630.
    int durationMs;
    int preCacheSize;
    std::string_view modelSubdirectory;
};

// One row per case, in the order of the enumeration.
constexpr std::array<Geometry, StreamingChunkSize::caseCount> geometries{{
    {2560, 17, 2, 1280, 160, 16, "160ms"},
    {10080, 64, 4, 5120, 630, 9, "320ms"},
    {50928, 320, 20, 25600, 3183, 9, "1600ms"},
}};

// Unchecked index: ms320 has value 1 and reads the second row. A case added without its row would
// read zeros, since std::array fills missing rows silently.
const Geometry& geometry(StreamingChunkSize::Case value) { return geometries[static_cast<std::size_t>(value)]; }

}  // namespace

const std::array<StreamingChunkSize, StreamingChunkSize::caseCount>& StreamingChunkSize::allCases() {
    static constexpr std::array<StreamingChunkSize, caseCount> cases{ms160, ms320, ms1600};
    return cases;
}

int StreamingChunkSize::chunkSamples() const { return geometry(value_).chunkSamples; }
int StreamingChunkSize::melFrames() const { return geometry(value_).melFrames; }
int StreamingChunkSize::validOutputLen() const { return geometry(value_).validOutputLen; }
int StreamingChunkSize::shiftSamples() const { return geometry(value_).shiftSamples; }
int StreamingChunkSize::durationMs() const { return geometry(value_).durationMs; }
int StreamingChunkSize::preCacheSize() const { return geometry(value_).preCacheSize; }
std::string_view StreamingChunkSize::modelSubdirectory() const { return geometry(value_).modelSubdirectory; }

std::optional<Repo> StreamingChunkSize::repo() const {
    switch (value_) {
        case ms160: return Repo(Repo::parakeetEou160);
        case ms320: return Repo(Repo::parakeetEou320);
        case ms1600: return std::nullopt;
    }
    // Reached only by a value outside the enumeration.
    return std::nullopt;
}

}  // namespace sonvale
