#pragma once
// The last stage of the whole-file diarizer: lays every window's local-speaker activity onto
// one frame grid, estimates how many speakers talk in each frame, keeps that many of the
// most active global speakers, turns runs of frames into segments "S1", "S2", ..., joins
// near segments of a speaker, drops short ones and by default makes them exclusive.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Core/TimedSpeakerSegment.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "Sonvale/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

struct OfflineReconstruction {
    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    /// Segments sorted by start. Only speakers with activity in a frame are selected there
    /// (a speaker nobody heard is never given speech), and with `audioDurationSeconds` the
    /// grid and every segment end at the audio's end instead of the last window's zero
    /// padding. Never fails; degenerate segmentation gives no segments.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   std::optional<double> audioDurationSeconds = std::nullopt) const;

    /// Per speaker id, the mean embedding of its segments (each segment counted once).
    static std::map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments);

    /// Joins start-order neighbours of one speaker at most `gapThreshold` apart.
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                          double gapThreshold);
    /// Drops segments shorter than the shortest kept, then makes them exclusive when configured.
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    /// Later-starting segments lose their overlapped beginning; what is left too short goes.
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;
};

}  // namespace sonvale
