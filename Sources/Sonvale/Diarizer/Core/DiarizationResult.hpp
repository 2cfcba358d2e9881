#pragma once
// The outcome of one diarization call: the speaker turns and, when the producer fills
// them, each known speaker's main embedding and the stage timings.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Core/PipelineTimings.hpp"
#include "Sonvale/Diarizer/Core/TimedSpeakerSegment.hpp"

namespace sonvale {

struct DiarizationResult {
    /// In the producer's order (online: chunk by chunk, each chunk's turns by start time).
    std::vector<TimedSpeakerSegment> segments;
    /// Speaker id to its current main embedding.
    std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
    std::optional<PipelineTimings> timings;

    DiarizationResult() = default;
    DiarizationResult(std::vector<TimedSpeakerSegment> segments,
                      std::optional<std::map<std::string, std::vector<float>>> speakerDatabase = std::nullopt,
                      std::optional<PipelineTimings> timings = std::nullopt)
        : segments(std::move(segments)), speakerDatabase(std::move(speakerDatabase)), timings(std::move(timings)) {}
};

}  // namespace sonvale
