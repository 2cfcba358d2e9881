/*
 * Scans each sufficiently active speaker's track for runs of active frames and turns the runs into
 * timed, scored segments. frameIsActive decides frame by frame, build tracks where a run starts,
 * and its closeRun lambda converts the frame range to seconds, filters it and appends the segment.
 * Segments are gathered speaker by speaker, so a final sort puts them in time order.
 */
#include "Sonvale/Diarizer/Online/TimedSegmentBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "Sonvale/Diarizer/Online/DiarizerManager.hpp"

namespace sonvale {
namespace {

// The bar for a speaker depends on whether another one exceeds activityThreshold in the same
// frame. The index must lie inside the frame, which build checks first.
bool frameIsActive(const std::vector<float>& frame, std::size_t speaker) {
    bool otherIsActive = false;
    for (std::size_t other = 0; other < frame.size(); ++other) {
        if (other != speaker && frame[other] > DiarizerManager::activityThreshold) otherIsActive = true;
    }
    const float threshold =
        otherIsActive ? DiarizerManager::overlappedActivityThreshold : DiarizerManager::activityThreshold;
    return frame[speaker] > threshold;
}

}  // namespace

std::vector<TimedSpeakerSegment> TimedSegmentBuilder::build() const {
    std::vector<TimedSpeakerSegment> segments;
    const auto frameCount = frames.size();
    const std::size_t speakers = activity.size();
    for (std::size_t s = 0; s < speakers; ++s) {
        if (activity[s] < minActiveFramesCount) continue;
        // The id and embedding lists may be shorter than activity; a speaker without both yields
        // no segments.
        const bool identified = s < speakerIds.size() && !speakerIds[s].empty() && s < embeddings.size();
        float normFactor = 1;
        if (identified) {
            float sumOfSquares = 0;
            for (float v : embeddings[s]) sumOfSquares += v * v;
            const float norm = std::sqrt(sumOfSquares);
            // Embedding length scales quality up to a cap: norm 5 gives 0.5, norm 10 or more gives
            // 1. NaN is tested first because std::min would pass it through.
            normFactor = std::isnan(norm) ? 1.0f : std::min(norm / 10.0f, 1.0f);
        }
        auto closeRun = [&](std::size_t start, std::size_t end) {
            const double startTime = static_cast<double>(start) * DiarizerManager::frameStepSeconds + windowOffset;
            const double endTime = static_cast<double>(end) * DiarizerManager::frameStepSeconds + windowOffset;
            // end is exclusive, so frames 10 to 14 arrive as 10 and 15 and last five steps.
            // Writing the test as a negated <= also drops NaN durations.
            if (!identified || !(minSpeechDuration <= static_cast<float>(endTime - startTime))) return;
            const float quality = activity[s] / static_cast<float>(end - start) * normFactor;
            segments.emplace_back(speakerIds[s], embeddings[s], static_cast<float>(startTime),
                                  static_cast<float>(endTime), quality);
        };
        std::optional<std::size_t> runStart;
        for (std::size_t f = 0; f < frameCount; ++f) {
            const bool active = s < frames[f].size() && frameIsActive(frames[f], s);
            if (active && !runStart) runStart = f;
            if (!active && runStart) {
                closeRun(*runStart, f);
                runStart.reset();
            }
        }
        // A run still active in the last frame has no inactive frame to close it, so it ends at
        // the window's end.
        if (runStart) closeRun(*runStart, frameCount);
    }
    std::stable_sort(segments.begin(), segments.end(), [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
    return segments;
}

}  // namespace sonvale
