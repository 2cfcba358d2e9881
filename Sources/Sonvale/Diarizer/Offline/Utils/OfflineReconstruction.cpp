/*
 * Turns per-window speaker weights and cluster labels into a time line of speaker segments.
 * buildSegments adds the windows onto one frame grid, where each frame gets a summed activity per
 * cluster and an averaged speaker count; the count decides how many of the strongest clusters
 * speak there, and consecutive frames become runs. The runs pass through mergeSegments and then
 * sanitize, which hands them to excludeOverlaps when exclusive segments are configured. Merging
 * comes before the length filter, so fragments too short alone can survive by joining a neighbour.
 * buildSpeakerDatabase stands apart and works from a segment list alone.
 */
#include "Sonvale/Diarizer/Offline/Utils/OfflineReconstruction.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>

#include "Platform/DSP/Vector.hpp"
#include "Platform/Numeric/WholeNumbers.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"

namespace sonvale {

namespace {

float clampUnit(float value) { return std::clamp(value, 0.0f, 1.0f); }

// Stable, so segments with the same start keep the order they came in; excludeOverlaps gives
// disputed time to the earlier one in the list.
void sortByStart(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) {
        return a.startTimeSeconds < b.startTimeSeconds;
    });
}

// One unbroken run of frames of a cluster. A run is opened with its first frame already counted,
// so the mean scoreSum / frameCount never divides by zero.
struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
};

}  // namespace

// speakerWeights[j][w][k] is the weight of local speaker k in frame w of window j, and
// hardClusters[j][k] is that speaker's global cluster, an index into centroids. The two must agree
// on j and k.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, std::optional<double> audioDurationSeconds) const {
    const double c = segmentation.frameDuration;
    const std::int64_t F = segmentation.numFrames;
    // Written as !(c > 0) so that a NaN frame duration is refused too; later steps divide by c.
    if (segmentation.numChunks <= 0 || F <= 0 || !(c > 0)) return {};
    // At least one cluster, so label 0 still yields segments "S1" when there are no centroids;
    // their embedding is then empty.
    const auto K = std::max<std::size_t>(1, centroids.size());
    const auto windows = std::min<std::size_t>(std::size_t(segmentation.numChunks), segmentation.speakerWeights.size());
    // A window without a usable start is placed where the embedding extraction put its
    // embeddings; a NaN start would otherwise land its frames outside the grid.
    const auto offsetOf = [&](std::size_t j) {
        return placedWindowOffset(j < segmentation.chunkOffsets.size() ? std::optional(segmentation.chunkOffsets[j])
                                                                        : std::nullopt,
                                  std::int64_t(j), config.segmentation.windowDurationSeconds);
    };

    // Windows without weights count here as well. With c = 0.5 s and 20 frames, a window at 5 s
    // covers up to 15 s and asks for 30 frames.
    double covered = 0;
    for (std::size_t j = 0; j < std::size_t(segmentation.numChunks); ++j) {
        covered = std::max(covered, offsetOf(j) + c * double(F));
    }
    // Counted in doubles and bounded by the audio before becoming a frame count: a window
    // recorded far beyond the audio must not become a frame count no integer holds.
    double gridFrames = std::max(1.0, std::ceil(covered / c));
    // The audio can only shorten the grid, never lengthen it. At c = 0.5 s, 12.3 s of audio gives
    // 25 frames.
    if (audioDurationSeconds && *audioDurationSeconds > 0) {
        gridFrames = std::clamp(std::ceil(*audioDurationSeconds / c), 1.0, gridFrames);
    }
    // Tested before the cast, because converting a double outside the integer's range is undefined
    // behaviour.
    if (!numeric::truncatesToInt64(gridFrames)) {
        logger.error("Segmentation windows reach " + shortestString(covered) + " s; no speaker segments built");
        return {};
    }
    const auto T = std::int64_t(gridFrames);
    // The last frame may reach past the audio: 25 frames of 0.5 s end at 12.5 s, but segments of
    // 12.3 s of audio are cut at 12.3 s.
    const double gridEnd = audioDurationSeconds && *audioDurationSeconds > 0
                               ? std::min(*audioDurationSeconds, double(T) * c)
                               : double(T) * c;
    const auto frames = std::size_t(T);

    // Both tables are flat, with cluster g of frame t at t * K + g. contributors counts only
    // windows that heard the cluster, whereas covering counts each usable window row on the frame,
    // silent or not.
    std::vector<double> activity(frames * K, 0.0), contributors(frames * K, 0.0);
    std::vector<double> localSum(frames, 0.0), covering(frames, 0.0);
    std::vector<double> windowActivity(K);
    for (std::size_t j = 0; j < windows; ++j) {
        const auto& weights = segmentation.speakerWeights[j];
        if (weights.empty()) continue;
        static const std::vector<std::int64_t> none;
        // A window without labels gives no cluster any activity, but its rows still count towards
        // the number of speakers in the frame.
        const auto& labels = j < hardClusters.size() ? hardClusters[j] : none;
        const double offset = offsetOf(j);
        for (std::size_t w = 0; w < weights.size(); ++w) {
            // Window frames snap to the nearest grid frame: frame 3 of a window at 1.2 s with c =
            // 0.5 s lies at 2.7 / 0.5 = 5.4 and lands in frame 5.
            const double position = std::round((offset + c * double(w)) / c);
            // Frames past the grid's end are the last window's zero padding beyond the audio:
            // folded into the last frame they would average its speech with silence.
            if (position > double(T - 1)) continue;
            // Positions before the grid's start are folded into frame 0, which also keeps the
            // unsigned cast valid.
            const auto t = std::size_t(std::max(position, 0.0));
            const auto& row = weights[w];
            std::fill(windowActivity.begin(), windowActivity.end(), 0.0);
            // A row holding a value that is not a number (a model frame whose scores did not
            // normalise) says nothing about who talks: summed in, it would wipe out the
            // speaker count of every window sharing the frame. The frame is left to the
            // other windows that cover it.
            if (!dsp::allFinite(row)) continue;
            // The sum takes in every local speaker, also those without a cluster, since it
            // estimates how many people talk and not who they are.
            double rowSum = 0;
            for (float value : row) rowSum += value;
            for (std::size_t k = 0; k < std::min(labels.size(), row.size()); ++k) {
                const auto label = labels[k];
                if (label < 0 || label >= std::int64_t(K)) continue;
                // Local speakers of one window that share a cluster contribute their maximum, not
                // their sum: 0.6 and 0.8 count as 0.8, so a voice split in two does not outrank
                // others.
                windowActivity[std::size_t(label)] = std::max(windowActivity[std::size_t(label)], double(row[k]));
            }
            localSum[t] += rowSum;
            covering[t] += 1;
            for (std::size_t g = 0; g < K; ++g) {
                if (windowActivity[g] > 0) {
                    activity[t * K + g] += windowActivity[g];
                    contributors[t * K + g] += 1;
                }
            }
        }
    }

    const auto maxCount = std::min<std::int64_t>(segmentation.numSpeakers, std::int64_t(K));
    std::map<std::int64_t, std::int64_t> histogram;
    std::vector<std::vector<std::size_t>> selected(frames);
    std::vector<std::size_t> order(K);
    for (std::size_t t = 0; t < frames; ++t) {
        if (covering[t] <= 0) continue;
        // The mean number of speakers over the covering windows, rounded and then limited to what
        // can be selected. In the default rounding mode halves go to the even number, so means of
        // 1.5 and 2.5 both give 2.
        const auto count = std::clamp<std::int64_t>(std::int64_t(std::nearbyint(localSum[t] / covering[t])), 0,
                                                    std::max<std::int64_t>(maxCount, 0));
        histogram[count] += 1;
        if (count == 0) continue;
        std::iota(order.begin(), order.end(), 0);
        // Ranks by summed activity, so a cluster heard by more windows gains weight. Equal sums
        // keep the lower cluster index first.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::size_t a, std::size_t b) { return activity[t * K + a] > activity[t * K + b]; });
        for (std::size_t i = 0; i < std::size_t(count) && i < K; ++i) {
            if (!(activity[t * K + order[i]] > 0)) break;  // nobody else was heard here
            selected[t].push_back(order[i]);
        }
    }
    // Maps a speaker count to the number of frames that had it; frames no window covered are left
    // out.
    if (!histogram.empty()) {
        std::string text = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [count, number] : histogram) {
            text += (first ? "" : ", ") + std::to_string(count) + ":" + std::to_string(number);
            first = false;
        }
        logger.debug(text);
    }

    std::vector<TimedSpeakerSegment> segments;
    // Closes a run into a segment. The end is cut to the grid's end first, and a run with nothing
    // left is dropped. Cluster 0 becomes "S1", and the run's mean activity becomes the quality
    // score.
    const auto emit = [&](std::size_t cluster, const Accumulator& run, double end) {
        end = std::min(end, gridEnd);
        if (!(run.start < end)) return;
        std::vector<float> embedding;
        if (cluster < centroids.size()) embedding.assign(centroids[cluster].begin(), centroids[cluster].end());
        segments.emplace_back("S" + std::to_string(cluster + 1), std::move(embedding), float(run.start), float(end),
                              clampUnit(float(run.scoreSum / double(run.frameCount))));
    };
    std::map<std::size_t, Accumulator> open;
    for (std::size_t t = 0; t < frames; ++t) {
        const double frameStart = double(t) * c;
        const auto& chosen = selected[t];
        // Runs of clusters no longer chosen are closed before this frame is added, so they end
        // where the frame starts. erase returns the next iterator, hence no step in that branch.
        for (auto it = open.begin(); it != open.end();) {
            if (std::find(chosen.begin(), chosen.end(), it->first) == chosen.end()) {
                emit(it->first, it->second, frameStart);
                it = open.erase(it);
            } else {
                ++it;
            }
        }
        for (std::size_t g : chosen) {
            // Averaged over the windows that heard the cluster: an activity of 1.5 from 2 windows
            // scores 0.75, however many silent windows cover the frame.
            const double averaged = contributors[t * K + g] > 0 ? activity[t * K + g] / contributors[t * K + g] : 0.0;
            // try_emplace leaves an existing run untouched, so a run keeps its first start and is
            // extended below.
            auto [it, opened] = open.try_emplace(g, Accumulator{frameStart, frameStart + c, averaged, 1});
            if (!opened) {
                it->second.end = frameStart + c;
                it->second.scoreSum += averaged;
                it->second.frameCount += 1;
            }
        }
    }
    // Runs that last to the final frame have no later frame to close them.
    for (const auto& [cluster, run] : open) emit(cluster, run, run.end);

    const double gap = std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Only direct neighbours in start order are compared. With S1 at 0–2 s, S2 at 1–3 s and S1 at
// 2.1–4 s, nothing is joined, because S2 stands between the two.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                                      double gapThreshold) {
    if (segments.empty()) return {};
    sortByStart(segments);
    std::vector<TimedSpeakerSegment> merged;
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& next = segments[i];
        if (next.speakerId == current.speakerId &&
            double(next.startTimeSeconds) - double(current.endTimeSeconds) <= gapThreshold) {
            const float d1 = current.endTimeSeconds - current.startTimeSeconds;
            const float d2 = next.endTimeSeconds - next.startTimeSeconds;
            // Weighted by duration: 2 s at 0.9 and 1 s at 0.6 give 2.4 / 3 = 0.8. Two segments of
            // no length fall back to the plain mean.
            const float quality = d1 + d2 > 0 ? (d1 * current.qualityScore + d2 * next.qualityScore) / (d1 + d2)
                                              : (current.qualityScore + next.qualityScore) / 2;
            // The maximum keeps the end from moving back when the next segment lies inside the
            // current one. The joined segment keeps the embedding of its first part.
            current = TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                          std::max(current.endTimeSeconds, next.endTimeSeconds), clampUnit(quality));
        } else {
            merged.push_back(std::move(current));
            current = next;
        }
    }
    merged.push_back(std::move(current));
    return merged;
}

std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(std::vector<TimedSpeakerSegment> segments) const {
    sortByStart(segments);
    // The stricter of the two minimums applies, and a segment of exactly that length is kept.
    const auto shortest = float(std::max(config.embedding.minSegmentDurationSeconds, config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    for (auto& segment : segments) {
        if (segment.endTimeSeconds - segment.startTimeSeconds >= shortest) kept.push_back(std::move(segment));
    }
    return config.postProcessing.exclusiveSegments ? excludeOverlaps(kept) : kept;
}

// Expects segments sorted by start. Each kept segment ends later than the one before it, so
// comparing with the last kept one is enough.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const auto shortest = float(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> kept;
    for (const auto& s : segments) {
        const float u = kept.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, kept.back().endTimeSeconds);
        // Drops segments wholly covered by the last kept one, and those trimming leaves too short.
        // A dropped segment does not move the boundary for the next.
        if (!(s.endTimeSeconds > u) || s.endTimeSeconds - u < shortest) continue;
        const float length = s.endTimeSeconds - s.startTimeSeconds;
        // Quality shrinks with the share that remains: a segment at 4–10 s trimmed to start at 6 s
        // keeps 4 / 6, so 0.9 becomes 0.6.
        const float ratio = length > 0 ? (s.endTimeSeconds - u) / length : 1.0f;
        kept.emplace_back(s.speakerId, s.embedding, u, s.endTimeSeconds, clampUnit(s.qualityScore * ratio));
    }
    return kept;
}

// Sums embeddings per speaker and divides by the number of segments, whatever their length. The
// first segment fixes the vector's size, and the mean is not normalised again.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) {
    std::map<std::string, std::pair<std::vector<float>, std::int64_t>> sums;
    for (const auto& segment : segments) {
        auto [it, inserted] = sums.try_emplace(segment.speakerId, segment.embedding, 1);
        if (inserted) continue;
        auto& [sum, count] = it->second;
        for (std::size_t i = 0; i < sum.size() && i < segment.embedding.size(); ++i) sum[i] += segment.embedding[i];
        count += 1;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [id, entry] : sums) {
        const float scale = 1.0f / float(entry.second);
        for (auto& v : entry.first) v *= scale;
        database.emplace(id, std::move(entry.first));
    }
    return database;
}

}  // namespace sonvale
