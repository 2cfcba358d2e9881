/*
 * Turns per-frame speaker probabilities into segments with absolute frame numbers. A chunk is
 * scanned in two passes: its confirmed frames advance the per-speaker state, then its look-ahead
 * starts from that state but leaves it untouched, so the same frames can be scanned again once
 * confirmed. A segment closed by the confirmed pass is final if no later chunk could join it;
 * otherwise it settles, shown as tentative, until a later confirmed pass moves it over. Both
 * passes number their frames from numFrames_, so the moment it advances matters.
 */
#include "Sonvale/Diarizer/Sortformer/SortformerTimeline.hpp"

#include <algorithm>

#include "Sonvale/Diarizer/Sortformer/SortformerIndexing.hpp"

namespace sonvale {

namespace {

void eraseId(std::vector<SortformerSegment>& list, const UUID& id) {
    std::erase_if(list, [&](const SortformerSegment& segment) { return segment.id == id; });
}

}  // namespace

SortformerTimeline::SortformerTimeline(const SortformerPostProcessingConfig& config)
    : config_(config),
      segments_(toSize(config.numSpeakers)),
      tentativeSegments_(toSize(config.numSpeakers)),
      activeSpeakers_(toSize(config.numSpeakers), false),
      activeStarts_(toSize(config.numSpeakers), 0),
      recentSegments_(toSize(config.numSpeakers)),
      settlingSegments_(toSize(config.numSpeakers)) {}

SortformerTimeline::SortformerTimeline(std::span<const float> allPredictions,
                                       const SortformerPostProcessingConfig& config, bool isComplete)
    : SortformerTimeline(config) {
    const auto frames = static_cast<std::int64_t>(allPredictions.size()) / config_.numSpeakers;
    // Must run while numFrames_ is still 0, because the scan numbers its frames from there; raised
    // first, a 500-frame recording would be numbered from 500.
    updateSegments(allPredictions, frames, true, true);
    framePredictions_.assign(allPredictions.begin(), allPredictions.end());
    numFrames_ = frames;
    trimPredictions();
    if (isComplete) finalize();
}

void SortformerTimeline::addChunk(const SortformerChunkResult& chunk) {
    const std::int64_t n = config_.numSpeakers;
    // Never read past what the result holds, whatever its counts claim.
    const std::int64_t frames =
        std::min<std::int64_t>(chunk.frameCount, static_cast<std::int64_t>(chunk.speakerPredictions.size()) / n);
    const std::int64_t tentativeFrames = std::min<std::int64_t>(
        chunk.tentativeFrameCount, static_cast<std::int64_t>(chunk.tentativePredictions.size()) / n);

    framePredictions_.insert(framePredictions_.end(), chunk.speakerPredictions.begin(),
                             chunk.speakerPredictions.begin() + std::max<std::int64_t>(frames, 0) * n);
    tentativePredictions_.assign(chunk.tentativePredictions.begin(),
                                 chunk.tentativePredictions.begin() + std::max<std::int64_t>(tentativeFrames, 0) * n);
    // Drops the previous look-ahead's segments but keeps the settling ones, whose frames are
    // already confirmed and will not be scanned again. This comes first because the confirmed pass
    // then edits the list.
    for (std::size_t s = 0; s < tentativeSegments_.size(); ++s) tentativeSegments_[s] = settlingSegments_[s];

    updateSegments(chunk.speakerPredictions, frames, true, false);
    // Has to sit between the two passes: with 100 frames before and 6 confirmed now, the first
    // pass numbers its frames 100 to 105 and the look-ahead starts at 106.
    numFrames_ += std::max<std::int64_t>(frames, 0);
    updateSegments(tentativePredictions_, tentativeFrames, false, true);
    trimPredictions();
}

void SortformerTimeline::finalize() {
    framePredictions_.insert(framePredictions_.end(), tentativePredictions_.begin(), tentativePredictions_.end());
    numFrames_ += numTentative();
    tentativePredictions_.clear();
    for (std::size_t s = 0; s < segments_.size(); ++s) {
        auto& confirmed = segments_[s];
        confirmed.insert(confirmed.end(), tentativeSegments_[s].begin(), tentativeSegments_[s].end());
        tentativeSegments_[s].clear();
        // Needs no copy: a settling segment is also in the tentative list just appended, either as
        // itself or inside a longer one that the look-ahead joined to it.
        settlingSegments_[s].clear();
        // The segment still open at the end of the look-ahead was listed without a length test and
        // comes last, so only the back is checked.
        if (!confirmed.empty() && confirmed.back().length() < config_.minFramesOn) confirmed.pop_back();
    }
    trimPredictions();
}

void SortformerTimeline::reset() { *this = SortformerTimeline(config_); }

float SortformerTimeline::probability(std::int64_t speaker, std::int64_t frame) const {
    const std::int64_t n = config_.numSpeakers;
    const auto stored = static_cast<std::int64_t>(framePredictions_.size()) / n;
    if (speaker < 0 || speaker >= n || frame < 0 || frame >= numFrames_ || frame >= stored) return 0;
    return framePredictions_[toSize(frame * n + speaker)];
}

float SortformerTimeline::tentativeProbability(std::int64_t speaker, std::int64_t frame) const {
    const std::int64_t n = config_.numSpeakers;
    if (speaker < 0 || speaker >= n || frame < 0 || frame >= numTentative()) return 0;
    return tentativePredictions_[toSize(frame * n + speaker)];
}

void SortformerTimeline::updateSegments(std::span<const float> predictions, std::int64_t frames, bool isFinalized,
                                        bool addTrailingTentative) {
    if (frames <= 0) return;
    const std::int64_t n = config_.numSpeakers;
    const std::int64_t B = numFrames_;
    const std::int64_t padOn = config_.onsetPadFrames;
    const std::int64_t padOff = config_.offsetPadFrames;
    const std::int64_t minOn = config_.minFramesOn;
    const std::int64_t minOff = config_.minFramesOff;
    // An onset in a later chunk starts at B + frames - padOn at the earliest. With B 100, 10
    // frames, padOn 2, padOff 3 and minOff 4 the horizon is 101: a segment ending at 100 is at
    // least 8 frames away from the next start at 108, too far to be joined.
    const std::int64_t horizon = isFinalized ? B + frames - (padOn + padOff + minOff) : 0;
    const std::int64_t trailingEnd = B + frames + padOff;
    if (isFinalized) confirmSettledSegments(horizon);

    for (std::int64_t s = 0; s < n; ++s) {
        bool active = activeSpeakers_[toSize(s)];
        std::int64_t start = activeStarts_[toSize(s)];
        std::optional<RecentSegment> recent = recentSegments_[toSize(s)];
        auto p = [&](std::int64_t i) { return predictions[toSize(i * n + s)]; };

        for (std::int64_t i = 0; i < frames; ++i) {
            // Between the two thresholds the state holds. With onset 0.5 and offset 0.4, the
            // values 0.6, 0.45 and 0.3 open a segment, keep it open and close it.
            if (!active) {
                while (i < frames && !(p(i) > config_.onsetThreshold)) ++i;
                if (i == frames) break;
                const std::int64_t candidate = std::max<std::int64_t>(0, B + i - padOn);
                // The gap is measured between padded edges and can be negative: an end at 53 and a
                // start at 51 give -2, which joins even with minOff 0.
                if (recent && candidate - recent->end <= minOff) {
                    // A short gap: the previous segment goes on, and only the copy that
                    // its closing emitted leaves the lists.
                    removeEmitted(s, recent->emittedId, isFinalized);
                    start = recent->start;
                } else {
                    start = candidate;
                }
                active = true;
            } else if (p(i) < config_.offsetThreshold) {
                const std::int64_t end = B + i + padOff;
                // The length includes the padding. A segment that fails the test vanishes, and
                // recent keeps the one before it. A joined segment passes again, since it has the
                // old start and a later end.
                if (end - start > minOn) {
                    RecentSegment closed{start, end, {}};
                    emit(s, start, end, isFinalized && end < horizon, isFinalized, closed);
                    recent = closed;
                }
                active = false;
            }
        }

        if (isFinalized) {
            activeSpeakers_[toSize(s)] = active;
            activeStarts_[toSize(s)] = start;
            recentSegments_[toSize(s)] = recent;
        }
        if (addTrailingTentative && active && start < trailingEnd) {
            tentativeSegments_[toSize(s)].emplace_back(s, start, trailingEnd, false, config_.frameDurationSeconds);
        }
    }
}

void SortformerTimeline::emit(std::int64_t speaker, std::int64_t start, std::int64_t end, bool confirmed,
                              bool fromFinalizingPass, RecentSegment& recent) {
    SortformerSegment segment(speaker, start, end, confirmed, config_.frameDurationSeconds);
    recent.emittedId = segment.id;
    if (confirmed) {
        segments_[toSize(speaker)].push_back(std::move(segment));
        return;
    }
    if (fromFinalizingPass) settlingSegments_[toSize(speaker)].push_back(segment);
    tentativeSegments_[toSize(speaker)].push_back(std::move(segment));
}

void SortformerTimeline::removeEmitted(std::int64_t speaker, const UUID& id, bool fromFinalizingPass) {
    eraseId(tentativeSegments_[toSize(speaker)], id);
    // A look-ahead pass only redraws the tentative view; what confirmed passes produced stays.
    if (!fromFinalizingPass) return;
    // The confirmed list must be searched too: a segment confirmed at the start of this pass, or
    // closed during it ahead of the horizon, can still be joined by an onset later in the same
    // pass.
    eraseId(segments_[toSize(speaker)], id);
    eraseId(settlingSegments_[toSize(speaker)], id);
}

void SortformerTimeline::confirmSettledSegments(std::int64_t horizon) {
    for (std::size_t s = 0; s < settlingSegments_.size(); ++s) {
        auto& settling = settlingSegments_[s];
        for (auto it = settling.begin(); it != settling.end();) {
            if (it->endFrame >= horizon) {
                ++it;
                continue;
            }
            eraseId(tentativeSegments_[s], it->id);
            it->isFinalized = true;
            segments_[s].push_back(std::move(*it));
            it = settling.erase(it);
        }
    }
}

void SortformerTimeline::trimPredictions() {
    if (!config_.maxStoredFrames) return;
    // Counted in values, not frames: a limit of 1000 frames with 4 speakers keeps the newest 4000
    // values. numFrames_ is left alone, so it can exceed the stored frames.
    const auto keep = toSize(std::max<std::int64_t>(*config_.maxStoredFrames, 0) * config_.numSpeakers);
    if (framePredictions_.size() > keep) {
        framePredictions_.erase(framePredictions_.begin(),
                                framePredictions_.begin() + static_cast<std::ptrdiff_t>(framePredictions_.size() - keep));
    }
}

}  // namespace sonvale
