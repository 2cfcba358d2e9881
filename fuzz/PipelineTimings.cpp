// Stage timings of a diarization run in their JSON form: read, written back and read again. A
// bad object is a DiarizerCodingError; what was read writes back to the same eight values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.hpp"
#include "Sonvale/Diarizer/Core/DiarizerCodingError.hpp"
#include "Sonvale/Diarizer/Core/PipelineTimings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::optional<sonvale::PipelineTimings> timings;
    try {
        timings = sonvale::PipelineTimings::fromJSON(text);
    } catch (const sonvale::DiarizerCodingError&) {
        return 0;
    }
    const auto again = sonvale::PipelineTimings::fromJSON(timings->toJSON());
    fuzzsupport::require(again == *timings, "written timings read back differently");
    timings->stagePercentages();
    timings->bottleneckStage();
    return 0;
}
