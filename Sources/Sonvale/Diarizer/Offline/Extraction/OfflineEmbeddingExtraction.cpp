// The extraction loop of OfflineEmbeddingExtractor: masks per (window, local speaker), FBANK
// batches, embedding runs, PLDA batches and the summary logs.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <optional>
#include <string>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineModelOutput.hpp"
#include "Sonvale/Diarizer/Offline/Core/ProfilingOutput.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonvale/Shared/Arrays/ANEMemoryUtils.hpp"
#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/Signal/WeightInterpolation.hpp"

namespace sonvale {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }
// Returns 0 for a count of zero, so a run without accepted masks logs 0 instead of NaN.
double perItem(double total, std::int64_t count) { return count > 0 ? total / static_cast<double>(count) : 0.0; }

// Counters and durations of one extraction call, for its summary logs.
struct ExtractionTally {
    std::int64_t windowsQueued = 0;
    // One per window and speaker. Each evaluation that completes ends either in masksAccepted or
    // in emptyMasks, so those two add up to this.
    std::int64_t maskEvaluations = 0;
    std::int64_t masksAccepted = 0;
    // Counts returns to the full mask, and also rises when overlap exclusion is off and the full
    // mask itself is too light. Such a mask may still end up in emptyMasks.
    std::int64_t fallbackMasks = 0;
    std::int64_t emptyMasks = 0;
    std::int64_t fbankBatches = 0;
    std::int64_t pldaBatches = 0;
    std::int64_t embeddingsProjected = 0;
    // Sum of the chosen masks' weights before resampling; divided by masksAccepted it gives the
    // logged meanActiveFrames.
    double acceptedMaskWeight = 0;
    Clock::duration fbank{}, maskPreparation{}, resampling{}, embedding{}, plda{};
};

// Adds in double so that many small weights do not lose precision, and narrows only the total. An
// empty vector gives 0.
float sum(const std::vector<float>& values) {
    double total = 0;
    for (float v : values) total += v;
    return static_cast<float>(total);
}

}  // namespace

void OfflineEmbeddingExtractor::emitProfileLog(std::string_view message) {
    static const AppLogger profilingLogger("OfflineEmbedding");
    writeProfilingLine(message, profilingLogger);
}

// Wraps the samples as a source for the overload below. The temporary source lives until the call
// has returned, which is long enough because the work is synchronous.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const std::vector<float>& audio,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    return extractEmbeddings(ArrayAudioSampleSource(audio), segmentation, stop);
}

// Turns a finished segmentation into a stream and hands it to the streaming overload, so both ways
// of calling share one loop. The chunks are all queued before the loop starts, which means their
// weights are held twice for a while.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                                         const SegmentationOutput& segmentation,
                                                                         std::stop_token stop) const {
    AsyncStream<SegmentationChunk> stream;
    const double windowDuration = config.segmentation.windowDurationSeconds;
    for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
        const auto index = static_cast<std::size_t>(i);
        // Windows without weights are left out, but the others keep their original index, so
        // chunkIndex in the results still refers to the segmentation.
        if (index >= segmentation.speakerWeights.size() || segmentation.speakerWeights[index].empty()) continue;
        SegmentationChunk chunk;
        chunk.chunkIndex = i;
        // With 10-second windows, window 3 without a recorded offset is placed at 30 s.
        chunk.chunkOffsetSeconds = placedWindowOffset(
            index < segmentation.chunkOffsets.size() ? std::optional(segmentation.chunkOffsets[index]) : std::nullopt, i,
            windowDuration);
        chunk.frameDuration = segmentation.frameDuration;
        if (index < segmentation.logProbs.size()) chunk.logProbs = segmentation.logProbs[index];
        chunk.speakerWeights = segmentation.speakerWeights[index];
        stream.yield(std::move(chunk));
    }
    // Must come before the extraction: its loop stops only when next has nothing more to give, and
    // nobody else would end this stream.
    stream.finish();
    return extractEmbeddings(audioSource, stream, stop);
}

// Moves data through two queues. Windows of audio gather until an FBANK batch is full; the flush
// then builds one mask per speaker, runs the embedding model for each usable mask and queues the
// embedding for PLDA. Results are appended only once their projection is there, in stream order
// and by speaker within a window. An exception from any stage after the warmup discards what was
// gathered so far.
std::vector<TimedEmbedding> OfflineEmbeddingExtractor::extractEmbeddings(
    const StreamingAudioSampleSource& audioSource, const AsyncStream<SegmentationChunk>& segmentationStream,
    std::stop_token stop) const {
    const std::int64_t windowSamples = windowSamples_;
    const std::int64_t fbankBatchLimit = std::min(modelBatchLimit_, maxModelBatch);
    // At least 1, because a negative size cast to size_t would become huge and the threshold would
    // never be reached. A configured batch size of 0 thus projects every embedding on its own.
    const auto pldaBatchSize =
        static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(modelBatchLimit_, config.embedding.batchSize)));
    const double windowDuration = config.segmentation.windowDurationSeconds;
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const bool excludeOverlap = config.embedding.excludeOverlap;

    std::vector<TimedEmbedding> result;
    std::vector<ml::MultiArray> fbankQueue;
    std::vector<OfflineChunkBatchInfo> fbankInfos;
    std::vector<std::vector<float>> pldaWaiting;
    std::vector<TimedEmbedding> pendingInfos;  // projections still to come
    // One buffer reused for all windows. The lower bound of 0 keeps a negative length from turning
    // into an enormous allocation.
    std::vector<float> windowBuffer(static_cast<std::size_t>(std::max<std::int64_t>(windowSamples, 0)));
    std::vector<float> speakerMajor;  // a window's weights, one speaker's frames after another
    // Interpolation coefficients by source frame count, so windows of equal length share one set
    // for the whole call.
    std::map<std::int64_t, WeightInterpolation::InterpolationCoefficients> resamplers;
    ExtractionTally tally;
    const std::int64_t totalSamples = audioSource.sampleCount();

    // Warming up is optional: a failure here is only logged, and a model that really does not work
    // will show it in its first real run.
    try {
        performEmbeddingWarmup();
    } catch (const std::exception& error) {
        logger.debug(std::string("Embedding warmup skipped due to error: ") + error.what());
    }

    // Projects the waiting embeddings and completes their records. pldaWaiting and pendingInfos
    // run in parallel, entry i of one belonging to entry i of the other, so they must be filled
    // and cleared together.
    const auto runPlda = [&] {
        const auto started = Clock::now();
        auto rhos = pldaTransform.transform(pldaWaiting, stop);
        tally.plda += Clock::now() - started;
        tally.embeddingsProjected += static_cast<std::int64_t>(rhos.size());
        tally.pldaBatches += 1;
        // Checked before any record is completed, since pairing by index would otherwise read past
        // the end or leave records without a projection.
        if (rhos.size() != pldaWaiting.size()) {
            throw OfflineDiarizationError::processingFailed("PldaRho batch size mismatch (expected " +
                                                            std::to_string(pldaWaiting.size()) + ", got " +
                                                            std::to_string(rhos.size()) + ")");
        }
        for (std::size_t i = 0; i < pendingInfos.size(); ++i) {
            pendingInfos[i].rho128 = std::move(rhos[i]);
            result.push_back(std::move(pendingInfos[i]));
        }
        pldaWaiting.clear();
        pendingInfos.clear();
    };

    // Computes the features of the queued windows, then works through their speakers. Embeddings
    // that do not fill a PLDA batch stay queued across flushes, so one PLDA batch can mix several
    // windows.
    const auto flushFbankBatch = [&] {
        // Lets the final call after the loop do nothing when the last window just completed a
        // batch, or when no window was queued.
        if (fbankQueue.empty()) return;
        const auto started = Clock::now();
        auto features = runFbankBatch(fbankQueue);
        tally.fbank += Clock::now() - started;
        tally.fbankBatches += 1;
        // features[q] is used below as the features of fbankInfos[q], so the counts must agree.
        if (features.size() != fbankQueue.size()) {
            throw OfflineDiarizationError::processingFailed("FBANK batch produced mismatched output count (" +
                                                            std::to_string(features.size()) + " vs " +
                                                            std::to_string(fbankQueue.size()) + ")");
        }
        for (std::size_t q = 0; q < fbankInfos.size(); ++q) {
            const auto& info = fbankInfos[q];
            const auto& rows = info.speakerWeights;
            const std::size_t frames = rows.size();
            // The first frame's row fixes the number of speakers for the whole window.
            const std::size_t speakers = frames ? rows.front().size() : 0;
            if (frames == 0 || speakers == 0) continue;
            // The least total weight an overlap-free mask needs, never below 1. A minimum of 0.1 s
            // with frames of 0.017 s gives 5.88, rounded up to 6. It is compared with a sum of
            // weights, so 12 frames of weight 0.5 reach it as well.
            float minFrames = 1;
            if (info.frameDuration > 0) {
                minFrames = static_cast<float>(
                    std::max(1.0, std::ceil(config.embedding.minSegmentDurationSeconds / info.frameDuration)));
            }
            // Rows shorter than the first count their missing speakers as silent; longer
            // rows' extra entries are ignored.
            speakerMajor.assign(frames * speakers, 0.0f);
            std::vector<bool> overlapped(frames, false);
            for (std::size_t f = 0; f < frames; ++f) {
                const auto& row = rows[f];
                // A frame holding a value that is not a number (model scores that did not
                // normalise) says nothing about who talks: it stays silent rather than
                // turning the whole mask's weight into NaN and losing the speaker's embedding.
                if (!dsp::allFinite(row)) continue;
                const std::size_t available = std::min(row.size(), speakers);
                int active = 0;
                for (std::size_t s = 0; s < available; ++s) {
                    // Transposes frame rows into one block per speaker, so that each mask is a
                    // contiguous slice. With 4 frames, speaker 2 at frame 1 goes to index 2 × 4 +
                    // 1 = 9.
                    speakerMajor[s * frames + f] = row[s];
                    if (row[s] > activityThreshold) ++active;
                }
                // A frame is overlapped when two or more speakers exceed the threshold; with
                // overlap exclusion off no frame is ever marked.
                overlapped[f] = excludeOverlap && active >= 2;
            }

            for (std::size_t s = 0; s < speakers; ++s) {
                tally.maskEvaluations += 1;
                const auto maskStart = Clock::now();
                std::vector<float> weights(speakerMajor.begin() + static_cast<std::ptrdiff_t>(s * frames),
                                           speakerMajor.begin() + static_cast<std::ptrdiff_t>((s + 1) * frames));
                // Written as a negation so that a NaN sum would count as empty too, which a plain
                // "<= 0" would miss.
                if (!(sum(weights) > 0)) {
                    tally.emptyMasks += 1;
                    tally.maskPreparation += Clock::now() - maskStart;
                    continue;
                }
                // A copy, because the untouched weights are needed again if too little remains
                // after the overlap is removed.
                std::vector<float> chosen = weights;
                if (excludeOverlap) {
                    for (std::size_t f = 0; f < frames; ++f) {
                        if (overlapped[f]) chosen[f] = 0;
                    }
                }
                // When the frames spoken alone weigh too little, the whole mask returns, overlap
                // included: a less pure embedding is preferred to none. With a minimum of 6, a
                // remainder of 4.5 falls back and one of 6 stays.
                if (!(sum(chosen) >= minFrames)) {
                    tally.fallbackMasks += 1;
                    chosen = std::move(weights);
                }
                const float chosenSum = sum(chosen);
                tally.maskPreparation += Clock::now() - maskStart;
                if (!(chosenSum > 0)) {
                    tally.emptyMasks += 1;
                    continue;
                }
                // A mask whose weights never rise above the activity threshold covers no
                // frame: it has no time span, so it is as empty as an all-zero one.
                std::int64_t startFrame = -1, endFrame = -1;
                // Finds the first and last frame above the threshold and ignores gaps between
                // them: active frames 3, 4 and 9 give the span 3 to 9.
                for (std::size_t f = 0; f < frames; ++f) {
                    if (chosen[f] > activityThreshold) {
                        if (startFrame < 0) startFrame = static_cast<std::int64_t>(f);
                        endFrame = static_cast<std::int64_t>(f);
                    }
                }
                if (startFrame < 0) {
                    tally.emptyMasks += 1;
                    continue;
                }

                const auto resampleStart = Clock::now();
                std::vector<float> resampled;
                // The embedding model takes weightFrameCount_ weights. A mask of that length is
                // copied rather than moved, since chosen itself is stored in the result further
                // down.
                if (static_cast<std::int64_t>(frames) == weightFrameCount_) {
                    resampled = chosen;
                } else {
                    auto it = resamplers.find(static_cast<std::int64_t>(frames));
                    // Coefficients depend only on the two lengths, so they are computed the first
                    // time a frame count appears and looked up afterwards.
                    if (it == resamplers.end()) {
                        it = resamplers
                                 .emplace(static_cast<std::int64_t>(frames),
                                          WeightInterpolation::InterpolationCoefficients(
                                              frames, static_cast<std::size_t>(weightFrameCount_)))
                                 .first;
                    }
                    resampled = it->second.interpolate(chosen);
                }
                tally.resampling += Clock::now() - resampleStart;
                // Interpolation can miss a very short stretch of speech, so the mask is tested
                // again; a mask without weight would give the model nothing to pool.
                if (resampled.empty() || !(sum(resampled) > 0)) {
                    tally.emptyMasks += 1;
                    continue;
                }

                const auto embeddingStart = Clock::now();
                auto weightsArray = prepareWeightsInput(resampled);
                // All speakers of a window share its features, so FBANK runs once per window while
                // the embedding model runs once per accepted mask.
                auto embedding = runEmbeddingModel(features[q], weightsArray);
                tally.embedding += Clock::now() - embeddingStart;

                tally.masksAccepted += 1;
                tally.acceptedMaskWeight += chosenSum;
                const double startTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(startFrame);
                // endFrame is inclusive, hence the added 1. With an offset of 10 s and frames of
                // 0.02 s, frames 3 to 9 span 10.06 s to 10.20 s.
                const double endTime = info.chunkOffsetSeconds + info.frameDuration * static_cast<double>(endFrame + 1);
                // Copied here, before the next statement moves the embedding into its record;
                // swapping the two would queue an emptied vector.
                pldaWaiting.push_back(embedding);
                pendingInfos.push_back(TimedEmbedding{info.chunkIndex, static_cast<std::int64_t>(s), startFrame, endFrame,
                                                      std::move(chosen), startTime, endTime, std::move(embedding),
                                                      {}});
                // Checked only after both queues have received their entry, and it may fire in the
                // middle of a window.
                if (pldaWaiting.size() >= pldaBatchSize) runPlda();
            }
        }
        // The loop above reads fbankInfos by reference, so the queues are cleared only once every
        // window is done.
        fbankQueue.clear();
        fbankInfos.clear();
    };

    while (auto next = segmentationStream.next()) {
        // Cancellation is noticed between windows here; runPlda also hands the token to the
        // projection.
        checkCancellation(stop);
        SegmentationChunk& chunk = *next;
        if (chunk.speakerWeights.empty()) continue;
        // A chunk without a usable frame duration spreads the window over its rows: 10 s over 500
        // rows gives 0.02 s. The check for empty weights above keeps the divisor from being zero.
        const double frameDuration = chunk.frameDuration > 0
                                         ? chunk.frameDuration
                                         : windowDuration / static_cast<double>(chunk.speakerWeights.size());
        const double chunkOffset = placedWindowOffset(chunk.chunkOffsetSeconds, chunk.chunkIndex, windowDuration);
        const double position = std::round(chunkOffset * sampleRate);
        // The limits are applied while the value is still a double, because converting one outside
        // the integer range is undefined. At 16000 samples a second, 1.5 s becomes 24000, a
        // negative position becomes 0 and one beyond the audio becomes totalSamples.
        const std::int64_t start = !(position > 0) ? 0
                                   : position >= static_cast<double>(totalSamples)
                                       ? totalSamples
                                       : static_cast<std::int64_t>(position);
        const std::int64_t end = std::min(totalSamples, start + windowSamples);
        // A window that starts at or after the end of the audio has no samples and yields no
        // embeddings.
        if (end <= start) continue;

        // Clears the previous window's audio, so whatever the source does not fill near the end of
        // the recording is silence rather than old samples.
        std::fill(windowBuffer.begin(), windowBuffer.end(), 0.0f);
        audioSource.copySamples(windowBuffer.data(), start, windowSamples);

        ml::MultiArray input;
        try {
            input = ANEMemoryUtils::createAlignedArray(fbankInputShape_, ml::MultiArrayDataType::float32, true);
        } catch (const std::exception&) {
            throw DiarizerError::memoryAllocationFailed();
        }
        // Takes the smallest of the real samples left, the model's audio length and the array's
        // capacity, so writeFloats stays within both the window and the array.
        const std::int64_t copied = std::min({end - start, audioSampleCount_, input.count()});
        writeFloats(input, 0, windowBuffer.data(), copied);

        tally.windowsQueued += 1;
        fbankQueue.push_back(std::move(input));
        // Keeps the resolved offset and frame duration, not the raw chunk values, so the flush
        // computes times from the same figures that placed the audio. The weights are moved, so
        // chunk must not be read for them afterwards.
        fbankInfos.push_back(OfflineChunkBatchInfo{chunk.chunkIndex, chunkOffset, frameDuration,
                                                   std::move(chunk.speakerWeights)});
        if (static_cast<std::int64_t>(fbankQueue.size()) >= fbankBatchLimit) flushFbankBatch();
    }
    // The order matters: flushing the last windows may queue more embeddings, which the PLDA run
    // after it then completes. That run needs its own check, since runPlda does not test for an
    // empty queue.
    flushFbankBatch();
    if (!pldaWaiting.empty()) runPlda();

    // Also keeps the mean below from dividing by zero.
    if (tally.masksAccepted == 0) {
        logger.debug("Embedding extractor produced no valid speaker masks");
    } else {
        logger.debug("Embedding masks generated: " + std::to_string(result.size()) + " (meanActiveFrames=" +
                     formatString("%.2f", tally.acceptedMaskWeight / static_cast<double>(tally.masksAccepted)) +
                     ", fallbackMasks=" + std::to_string(tally.fallbackMasks) +
                     ", emptyMasks=" + std::to_string(tally.emptyMasks) + ")");
    }
    // A call that had nothing to process leaves no timing line.
    if (tally.windowsQueued != 0 || tally.maskEvaluations != 0 || tally.embeddingsProjected != 0) {
        const double fbankMs = milliseconds(tally.fbank), maskMs = milliseconds(tally.maskPreparation),
                     resampleMs = milliseconds(tally.resampling), embeddingMs = milliseconds(tally.embedding),
                     pldaMs = milliseconds(tally.plda);
        const std::string timings =
            "Embedding timings: fbankTotal=" + formatString("%.2f", fbankMs) + "ms (perWindow=" +
            formatString("%.3f", perItem(fbankMs, tally.windowsQueued)) + "ms), maskPrepTotal=" +
            formatString("%.2f", maskMs) + "ms (perEval=" + formatString("%.3f", perItem(maskMs, tally.maskEvaluations)) +
            "ms), resampleTotal=" + formatString("%.2f", resampleMs) + "ms (perValid=" +
            formatString("%.3f", perItem(resampleMs, tally.masksAccepted)) + "ms), embeddingTotal=" +
            formatString("%.2f", embeddingMs) + "ms (perValid=" +
            formatString("%.3f", perItem(embeddingMs, tally.masksAccepted)) + "ms), pldaTotal=" +
            formatString("%.2f", pldaMs) + "ms (perValid=" + formatString("%.3f", perItem(pldaMs, tally.masksAccepted)) +
            "ms), batches(fbank=" + std::to_string(tally.fbankBatches) + ", plda=" + std::to_string(tally.pldaBatches) +
            ")";
        logger.debug(timings);
        // The same text goes to the debug log and, with the profiling prefix, to standard error.
        emitProfileLog(timings);
    }
    return result;
}

}  // namespace sonvale
