// Offline segmentation: a hysteresis state machine over the chunk probabilities, splitting
// of over-long segments at the best silence inside them, padding and clamping. Positions
// stay integer sample counts until the very end, so audio slices cover exactly the samples
// their ranges were made from.

#include <algorithm>
#include <cmath>
#include <limits>

#include "Sonvale/VAD/VadManager.hpp"

namespace sonvale {

namespace {

/// A silence inside an open segment that may serve as a split point.
struct CandidateSilence {
    std::int64_t start;     // sample where the silence began
    std::int64_t duration;  // samples from start until speech resumed
    float minProbability;   // lowest chunk probability during the silence
};

/// The candidate to split at: the longest among those quiet enough (the earliest of
/// equals); failing that the longest of all, or the most recent one.
std::optional<CandidateSilence> chooseSplit(const std::vector<CandidateSilence>& candidates,
                                            const VadSegmentationConfig& config) {
    auto longest = [](auto first, auto last, auto qualifies) {
        std::optional<CandidateSilence> best;
        for (auto it = first; it != last; ++it) {
            if (qualifies(*it) && (!best || it->duration > best->duration)) best = *it;
        }
        return best;
    };
    const auto quiet = longest(candidates.begin(), candidates.end(), [&](const CandidateSilence& c) {
        return c.minProbability <= config.silenceThresholdForSplit;
    });
    if (quiet || candidates.empty()) return quiet;
    if (config.useMaxPossibleSilenceAtMaxSpeech) {
        return longest(candidates.begin(), candidates.end(), [](const CandidateSilence&) { return true; });
    }
    return candidates.back();
}

}  // namespace

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples, const VadSegmentationConfig& config) {
    config.requireValid();
    const auto results = process(samples);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<VadSegment> segments;
    for (const auto& range : segmentSampleRanges(results, totalSamples, config)) {
        segments.push_back({static_cast<double>(range.start) / sampleRate, static_cast<double>(range.end) / sampleRate});
    }
    return segments;
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config) {
    config.requireValid();
    const auto results = process(samples);
    std::vector<std::vector<float>> slices;
    for (const auto& range : segmentSampleRanges(results, static_cast<std::int64_t>(samples.size()), config)) {
        slices.emplace_back(samples.begin() + range.start, samples.begin() + range.end);
    }
    return slices;
}

std::vector<VadManager::SampleRange> VadManager::segmentSampleRanges(const std::vector<VadResult>& results,
                                                                     std::int64_t totalSamples,
                                                                     const VadSegmentationConfig& config) const {
    config.requireValid();
    if (results.empty() || totalSamples <= 0) return {};
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    const float threshold = config.effectiveSpeechThreshold(config_.defaultThreshold);
    auto ranges = detectSpeechSampleRanges(probabilities, totalSamples, threshold, config);
    for (auto& range : ranges) {
        range.start = std::clamp<std::int64_t>(range.start, 0, totalSamples);
        range.end = std::clamp<std::int64_t>(range.end, range.start, totalSamples);
    }
    return ranges;
}

std::vector<VadManager::SampleRange> VadManager::detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          std::int64_t audioLengthSamples,
                                                                          float threshold,
                                                                          const VadSegmentationConfig& config) {
    if (probabilities.empty()) return {};
    const std::int64_t length = audioLengthSamples;
    const float negativeThreshold = config.effectiveNegativeThreshold(threshold);
    const std::int64_t minSpeech = samplesFromSeconds(config.minSpeechDuration);
    const std::int64_t padding = samplesFromSeconds(config.speechPadding);
    // Twice the longest accepted padding is close to the bottom of the 64-bit range, so it is
    // compared before it is taken off: a subtraction below it would wrap round.
    const std::int64_t maxSpeech = [&] {
        if (std::isinf(config.maxSpeechDuration)) return std::numeric_limits<std::int64_t>::max();
        const std::int64_t room = samplesFromSeconds(config.maxSpeechDuration) - chunkSize;
        return room > 2 * padding ? room - 2 * padding : std::int64_t{0};
    }();
    const std::int64_t minSilence = samplesFromSeconds(config.minSilenceDuration);
    const std::int64_t minSplitSilence = samplesFromSeconds(config.minSilenceAtMaxSpeech);

    bool open = false;
    std::int64_t segmentStart = 0;
    // Where the pending silence began; noSilence without one (positions are never negative).
    constexpr std::int64_t noSilence = -1;
    std::int64_t silenceStart = noSilence;
    float lowestSilence = 0;
    std::vector<CandidateSilence> candidates;
    std::vector<SampleRange> ranges;

    auto appendRange = [&](std::int64_t end) {
        if (segmentStart < end && end - segmentStart >= minSpeech) ranges.push_back({segmentStart, std::min(end, length)});
    };
    auto close = [&] {
        open = false;
        silenceStart = noSilence;
        lowestSilence = 0;
    };

    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        const float p = probabilities[i];
        const std::int64_t position = static_cast<std::int64_t>(i) * chunkSize;
        const bool speech = p >= threshold;  // false for NaN

        if (speech) {
            if (silenceStart != noSilence) {
                const std::int64_t silence = position - silenceStart;
                if (silence > minSplitSilence) candidates.push_back({silenceStart, silence, lowestSilence});
            }
            if (!open) {
                open = true;
                segmentStart = position;
                silenceStart = noSilence;
                lowestSilence = 0;
                continue;
            }
            silenceStart = noSilence;
            lowestSilence = 0;
        } else if (!open) {
            continue;
        }

        // Too long: cut at the best silence inside the segment, or here when there is none.
        if (position - segmentStart > maxSpeech) {
            const auto split = chooseSplit(candidates, config);
            appendRange(split ? split->start : position);
            candidates.clear();
            if (!split) {
                close();
                continue;
            }
            const std::int64_t nextStart = split->start + split->duration;
            if (nextStart >= position) {
                close();
                continue;
            }
            segmentStart = nextStart;
            silenceStart = noSilence;
            lowestSilence = 0;
        }

        // Silence: only a probability below the negative threshold starts or extends it.
        if (!(p < negativeThreshold)) continue;
        if (silenceStart == noSilence) {
            silenceStart = position;
            lowestSilence = p;
        } else {
            lowestSilence = std::min(lowestSilence, p);
        }
        if (position - silenceStart >= minSilence) {
            appendRange(silenceStart);
            close();
            candidates.clear();
        }
    }
    if (open && segmentStart < length && length - segmentStart >= minSpeech) ranges.push_back({segmentStart, length});

    // Padding: neighbours closer than two paddings meet halfway. Every end lies at or before
    // the audio's end, and the room left there is what an end may move by, so an audio
    // length near the top of the 64-bit range cannot make the sum wrap round.
    auto extendEnd = [length](SampleRange& range, std::int64_t shift) {
        range.end += std::min(shift, length - range.end);
    };
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (k == 0) ranges[k].start = std::max<std::int64_t>(0, ranges[k].start - padding);
        if (k + 1 < ranges.size()) {
            const std::int64_t gap = ranges[k + 1].start - ranges[k].end;
            const std::int64_t shift = gap < 2 * padding ? gap / 2 : padding;
            extendEnd(ranges[k], shift);
            ranges[k + 1].start = std::max<std::int64_t>(0, ranges[k + 1].start - shift);
        } else {
            extendEnd(ranges[k], padding);
        }
    }
    std::vector<SampleRange> kept;
    for (auto range : ranges) {
        range.start = std::clamp<std::int64_t>(range.start, 0, length);
        range.end = std::clamp<std::int64_t>(range.end, range.start, length);
        if (range.end > range.start) kept.push_back(range);
    }
    return kept;
}

}  // namespace sonvale
