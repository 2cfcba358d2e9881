#pragma once
// What one processing call of the diarizer hands out.

#include <cstdint>
#include <vector>

namespace sonvale {

struct SortformerChunkResult {
    std::vector<float> speakerPredictions;    // confirmed, frameCount × numSpeakers, frame-major
    std::int64_t frameCount = 0;              // confirmed frames
    std::int64_t startFrame = 0;              // stream frame of the first confirmed frame
    std::vector<float> tentativePredictions;  // the look-ahead frames that follow, not yet final
    std::int64_t tentativeFrameCount = 0;

    SortformerChunkResult() = default;
    SortformerChunkResult(std::int64_t startFrame, std::vector<float> speakerPredictions, std::int64_t frameCount,
                          std::vector<float> tentativePredictions, std::int64_t tentativeFrameCount)
        : speakerPredictions(std::move(speakerPredictions)),
          frameCount(frameCount),
          startFrame(startFrame),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::int64_t tentativeStartFrame() const { return startFrame + frameCount; }

    /// 0 for an index outside the result.
    float getSpeakerPrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        return lookup(speakerPredictions, frameCount, speaker, frame, numSpeakers);
    }
    float getTentativePrediction(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const {
        return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
    }

private:
    static float lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker,
                        std::int64_t frame, std::int64_t numSpeakers) {
        if (speaker < 0 || frame < 0 || frame >= frames || speaker >= numSpeakers) return 0;
        const auto index = static_cast<std::size_t>(frame * numSpeakers + speaker);
        return index < values.size() ? values[index] : 0.0f;
    }
};

}  // namespace sonvale
