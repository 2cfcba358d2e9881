#pragma once
// The stream's speaker timeline: confirmed predictions (optionally only the newest), the
// tentative look-ahead of the latest chunk, and per speaker the confirmed and tentative
// segments found with an onset/offset hysteresis, padded at both ends, dropped when too short
// and joined across short gaps.
//
// No lock of its own: the diarizer changes it only under its lock, and a reader who looks at
// it while the diarizer processes audio gets no consistent view.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Sortformer/SortformerChunkResult.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerSegment.hpp"

namespace sonvale {

class SortformerTimeline {
public:
    explicit SortformerTimeline(const SortformerPostProcessingConfig& config = {});
    /// A timeline over a whole recording's predictions at once; finalized when isComplete.
    SortformerTimeline(std::span<const float> allPredictions, const SortformerPostProcessingConfig& config,
                       bool isComplete);

    /// Appends a chunk's confirmed frames and replaces the tentative view with its look-ahead.
    void addChunk(const SortformerChunkResult& chunk);
    /// Ends the stream: everything tentative becomes part of the confirmed timeline.
    void finalize();
    /// Back to an empty timeline with the same configuration.
    void reset();

    /// Confirmed prediction of a stored frame. After the storage limit dropped old frames,
    /// frame 0 is the oldest stored one. 0 for a speaker or frame outside what is stored.
    float probability(std::int64_t speaker, std::int64_t frame) const;
    /// Prediction of a tentative frame (0 is the first after the confirmed ones); 0 outside.
    float tentativeProbability(std::int64_t speaker, std::int64_t frame) const;

    const SortformerPostProcessingConfig& config() const { return config_; }
    const std::vector<float>& framePredictions() const { return framePredictions_; }
    const std::vector<float>& tentativePredictions() const { return tentativePredictions_; }
    /// Confirmed frames of the stream so far (trimming does not reduce it).
    std::int64_t numFrames() const { return numFrames_; }
    std::int64_t numTentative() const {
        return static_cast<std::int64_t>(tentativePredictions_.size()) / config_.numSpeakers;
    }
    float duration() const { return config_.frameDurationSeconds * static_cast<float>(numFrames_); }
    float tentativeDuration() const {
        return config_.frameDurationSeconds * static_cast<float>(numFrames_ + numTentative());
    }
    /// Per speaker, in the order produced.
    const std::vector<std::vector<SortformerSegment>>& segments() const { return segments_; }
    const std::vector<std::vector<SortformerSegment>>& tentativeSegments() const { return tentativeSegments_; }

private:
    struct RecentSegment {
        std::int64_t start = 0;
        std::int64_t end = 0;
        UUID emittedId;  // the segment this closing put on a list
    };

    void updateSegments(std::span<const float> predictions, std::int64_t frames, bool isFinalized,
                        bool addTrailingTentative);
    void emit(std::int64_t speaker, std::int64_t start, std::int64_t end, bool confirmed, bool fromFinalizingPass,
              RecentSegment& recent);
    void removeEmitted(std::int64_t speaker, const UUID& id, bool fromFinalizingPass);
    void confirmSettledSegments(std::int64_t horizon);
    void trimPredictions();

    SortformerPostProcessingConfig config_;
    std::vector<float> framePredictions_;
    std::vector<float> tentativePredictions_;
    std::int64_t numFrames_ = 0;
    std::vector<std::vector<SortformerSegment>> segments_;
    std::vector<std::vector<SortformerSegment>> tentativeSegments_;
    std::vector<bool> activeSpeakers_;
    std::vector<std::int64_t> activeStarts_;
    // The last emitted segment of each speaker; none before the first, so that an early
    // onset never "continues" a segment that does not exist.
    std::vector<std::optional<RecentSegment>> recentSegments_;
    // Segments that a confirmed pass closed too near its end to call final (a continuation
    // in the next chunk may still extend them). They show among the tentative segments and
    // become confirmed once the stream has moved past them, so a new chunk never drops them.
    std::vector<std::vector<SortformerSegment>> settlingSegments_;
};

}  // namespace sonvale
