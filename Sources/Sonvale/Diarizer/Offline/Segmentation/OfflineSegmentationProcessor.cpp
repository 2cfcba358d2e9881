/*
 * Turns a recording into per-frame class log-probabilities and speaker activities by running a
 * model over evenly spaced windows. The process method first lists the window starts and runs one
 * warm-up prediction, then loops over batches: a reader fills the pooled input, the model
 * predicts, and each row of scores is normalised and multiplied by a speaker-by-class matrix.
 * Windows keep their start order throughout, because the reader, the chunk index and the output
 * vectors all advance together. Counters and timings gathered on the way feed only the log and
 * profiling lines written after the last batch.
 */
#include "Sonvale/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <limits>
#include <string>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineModelOutput.hpp"
#include "Sonvale/Diarizer/Offline/Core/ProfilingOutput.hpp"
#include "Sonvale/Shared/Arrays/ZeroCopyDiarizerFeatureProvider.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/NumberFormat.hpp"
#include "Sonvale/Shared/Signal/VDSPOperations.hpp"

namespace sonvale {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* inputName = "audio";
// Must equal the number of entries in powerset(), since class numbers capped with this value index
// that table directly.
constexpr std::size_t powersetSize = 8;
// Cumulative lower bounds, not bins. The length of this array also sizes the matching counters in
// the statistics.
constexpr std::array<double, 9> winningThresholds{0.5, 0.7, 0.8, 0.9, 0.95, 0.98, 0.99, 0.995, 0.999};

double milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

std::string listText(const std::vector<std::string>& names) {
    std::string text = "[";
    for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", \"" : "\"") + names[i] + "\"";
    return text + "]";
}

// What the segmentation counted about its frames; it changes no output.
struct SegmentationStatistics {
    std::array<std::int64_t, powersetSize> winningCounts{};
    std::array<double, powersetSize> probabilityTotals{};
    std::int64_t framesCounted = 0;
    // Frames whose total speech probability, one minus that of class 0, reaches the onset
    // threshold. This can differ from speechFrames, which looks only at the winning class.
    std::int64_t maskSpeechFrames = 0;
    std::int64_t speechFrames = 0;
    double winningSum = 0;
    // The infinities let the first speech frame set both extremes. They are printed only when
    // speechFrames is above zero, so they never reach the log.
    double winningMin = std::numeric_limits<double>::infinity();
    double winningMax = -std::numeric_limits<double>::infinity();
    std::array<std::int64_t, winningThresholds.size()> thresholdCounts{};
    double emptyClassSumOnSpeech = 0;
};

// Holds the window at the last start read, so that an overlapping next window reads only
// the samples it adds.
class WindowReader {
public:
    WindowReader(const StreamingAudioSampleSource& source, std::int64_t length, std::int64_t step)
        : source_(source), total_(source.sampleCount()), length_(length), step_(step),
          buffer_(static_cast<std::size_t>(length)) {}

    // Returns the samples from start on, padded with zeros past the end of the source. The result
    // refers to the internal buffer, so the next call overwrites it and callers must copy first.
    // The start has to lie below the sample total, or the count to copy would not be positive.
    const std::vector<float>& populateWindow(std::int64_t start) {
        float* data = buffer_.data();
        // The shortcut holds only for the window exactly one step after the last one. The check
        // for a previous window matters with a step of 1: a first call at start 0 would otherwise
        // match -1 + 1 and reuse a buffer that was never read.
        if (step_ < length_ && previousStart_ >= 0 && start == previousStart_ + step_) {
            const std::int64_t kept = length_ - step_;
            // With length 10 and step 4, the last 6 samples move to the front and 4 new ones are
            // read at start + 6. The two ranges may overlap, as they do here, hence memmove and
            // not memcpy.
            std::memmove(data, data + step_, static_cast<std::size_t>(kept) * sizeof(float));
            // Clears the old samples left in the tail, so that a window reaching past the end of
            // the recording finishes in silence and not in repeated audio.
            std::fill(data + kept, data + length_, 0.0f);
            const std::int64_t position = start + kept;
            // The kept part can already reach the end. With 5 samples, length 10 and step 4, the
            // window at 4 has its new part at position 10, so nothing is read and the zeros stand.
            if (position < total_) source_.copySamples(data + kept, position, std::min(total_ - position, step_));
        } else {
            std::fill(buffer_.begin(), buffer_.end(), 0.0f);
            source_.copySamples(data, start, std::min(total_ - start, length_));
        }
        previousStart_ = start;
        return buffer_;
    }

private:
    // Held by reference, so the source must outlive the reader.
    const StreamingAudioSampleSource& source_;
    std::int64_t total_;
    std::int64_t length_;
    std::int64_t step_;
    std::vector<float> buffer_;
    // Start of the window now in the buffer, or -1 before the first read.
    std::int64_t previousStart_ = -1;
};

}  // namespace

OfflineSegmentationProcessor::OfflineSegmentationProcessor() : logger("OfflineSegmentation") {}

const std::vector<std::vector<int>>& OfflineSegmentationProcessor::powerset() {
    // The position in the table is the model's class number. The first entry, the empty set, is
    // the class for no speaker, and the statistics rely on it being class 0.
    static const std::vector<std::vector<int>> table{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}};
    return table;
}

void OfflineSegmentationProcessor::emitProfileLog(std::string_view message) {
    static const AppLogger profilingLogger("OfflineSegmentation");
    writeProfilingLine(message, profilingLogger);
}

SegmentationOutput OfflineSegmentationProcessor::process(const StreamingAudioSampleSource& audioSource,
                                                         const ml::Model& segmentationModel,
                                                         const OfflineDiarizerConfig& config,
                                                         const ChunkHandler& chunkHandler, std::stop_token stop) {
    const std::int64_t totalSamples = audioSource.sampleCount();
    if (totalSamples <= 0) throw OfflineDiarizationError::noSpeechDetected();
    const std::int64_t windowLength = config.samplesPerWindow();
    const std::int64_t step = config.samplesPerStep();
    if (windowLength < 1) {
        // validate() refuses such settings; a caller that skipped it gets the same answer.
        throw OfflineDiarizationError::invalidConfiguration("segmentation window holds no whole sample");
    }
    const double sampleRate = static_cast<double>(config.segmentation.sampleRate);
    const double windowDuration = config.segmentation.windowDurationSeconds;
    const float onset = config.segmentation.speechOnsetThreshold;

    std::vector<std::int64_t> starts;
    // Rounds the division up to get the exact number of starts: 100 samples with a step of 40 give
    // 139 / 40 = 3, for the starts 0, 40 and 80.
    starts.reserve(static_cast<std::size_t>((totalSamples + step - 1) / step));
    // A window starts wherever at least one sample remains, so the last windows may be partly
    // padding and a recording shorter than one window still gets one.
    for (std::int64_t start = 0; start < totalSamples; start += step) starts.push_back(start);
    logger.debug("Offline segmentation: chunkSize=" + std::to_string(windowLength) + ", stepSize=" +
                 std::to_string(step) + ", totalSamples=" + std::to_string(totalSamples));

    // Warm-up: takes the model's first-call cost before anything is timed.
    try {
        auto warmup = memoryOptimizer.getPooledBuffer("offline_segmentation_warmup_" + std::to_string(windowLength),
                                                      {1, 1, windowLength}, ml::MultiArrayDataType::float32);
        warmup.fill(0);
        (void)segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{inputName, warmup}}));
    } catch (const std::exception& error) {
        // A failed warm-up is not fatal. The first real prediction runs outside this try block, so
        // an error there reaches the caller.
        logger.debug(std::string("Segmentation warmup skipped due to error: ") + error.what());
    }
    checkCancellation(stop);

    // One row per speaker and one column per class, with 1 where the class contains the speaker.
    // Row 0 has ones at classes 1, 4, 5 and 7, so multiplying by the class probabilities sums
    // every class in which speaker 0 talks.
    std::vector<std::vector<float>> membership(speakersPerWindow, std::vector<float>(powersetSize, 0.0f));
    for (std::size_t cls = 0; cls < powersetSize; ++cls) {
        for (int speaker : powerset()[cls]) membership[static_cast<std::size_t>(speaker)][cls] = 1.0f;
    }

    SegmentationOutput output;
    output.numSpeakers = speakersPerWindow;
    SegmentationStatistics stats;
    // Lives across batches, so the first window of a batch can also reuse the overlap with the
    // last window of the batch before.
    WindowReader reader(audioSource, windowLength, step);
    // An empty handler counts as already stopped, since calling an empty std::function would
    // throw.
    bool handlerActive = static_cast<bool>(chunkHandler);
    std::int64_t chunkIndex = 0;
    std::int64_t framesPerWindow = 0;
    Clock::duration prepareTotal{}, predictionTotal{};
    std::int64_t windowsPredicted = 0;

    // Seventy windows, for example, run as batches of 32, 32 and 6.
    for (std::size_t batchStart = 0; batchStart < starts.size(); batchStart += maxWindowsPerBatch) {
        const auto n = static_cast<std::int64_t>(
            std::min<std::size_t>(static_cast<std::size_t>(maxWindowsPerBatch), starts.size() - batchStart));
        const auto prepareStart = Clock::now();
        // The key carries both the batch size and the window length, so the shorter last batch
        // asks for a buffer under its own name instead of one shaped for 32 windows.
        auto input = memoryOptimizer.getPooledBuffer(
            "offline_segmentation_audio_" + std::to_string(n) + "_" + std::to_string(windowLength),
            {n, 1, windowLength}, ml::MultiArrayDataType::float32);
        // Windows are requested in ascending order, which the reader needs to reuse overlaps. Each
        // one fills its whole slot, padding included, so nothing from an earlier use of the pooled
        // buffer remains.
        for (std::int64_t i = 0; i < n; ++i) {
            const auto& window = reader.populateWindow(starts[batchStart + static_cast<std::size_t>(i)]);
            writeFloats(input, i * windowLength, window.data(), windowLength);
        }
        prepareTotal += Clock::now() - prepareStart;

        checkCancellation(stop);
        const auto predictionStart = Clock::now();
        auto result = segmentationModel.prediction(ZeroCopyDiarizerFeatureProvider({{inputName, input}}));
        predictionTotal += Clock::now() - predictionStart;
        windowsPredicted += n;

        // Looks for the two known output names first, then takes the first output that is a
        // multiarray under any name.
        std::optional<ml::MultiArray> scores = result.multiArray("segments");
        if (!scores) scores = result.multiArray("log_probs");
        if (!scores) {
            for (const auto& name : result.featureNames()) {
                if ((scores = result.multiArray(name))) break;
            }
        }
        if (!scores) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model missing expected multiarray output. Available: " + listText(result.featureNames()));
        }
        const auto& shape = scores->shape();
        std::int64_t outputWindows = 0, frames = 0, classes = 0;
        // A rank-2 output is read as a single window and therefore passes the batch check below
        // only when the batch holds one window. Any other rank leaves the zeros in place and is
        // rejected.
        if (shape.size() == 2) {
            outputWindows = 1;
            frames = shape[0];
            classes = shape[1];
        } else if (shape.size() == 3) {
            outputWindows = shape[0];
            frames = shape[1];
            classes = shape[2];
        }
        if (outputWindows < 1 || frames < 1 || classes < 1) {
            throw OfflineDiarizationError::processingFailed("Unexpected segmentation output shape " +
                                                            ml::MultiArray::shapeText(shape));
        }
        // Every window of the batch must come back: converting only some would shift every
        // later window's index and lose the others silently.
        if (outputWindows != n) {
            throw OfflineDiarizationError::processingFailed(
                "Segmentation model returned " + std::to_string(outputWindows) + " windows for a batch of " +
                std::to_string(n) + " (output shape " + ml::MultiArray::shapeText(shape) + ")");
        }
        // Only logged, not thrown. The surplus classes still take part in the normalisation and
        // appear in the log-probabilities, but add nothing to the speaker activities.
        if (classes > static_cast<std::int64_t>(powersetSize)) {
            logger.error("Segmentation model returned " + std::to_string(classes) + " classes but only " +
                         std::to_string(powersetSize) + " powerset entries available");
        }
        const auto values = readFloatOutput(*scores, outputWindows * frames * classes, "Segmentation model output");
        framesPerWindow = frames;
        const double frameDuration = windowDuration / static_cast<double>(frames);
        const auto usedClasses = std::min<std::size_t>(static_cast<std::size_t>(classes), powersetSize);

        // Shared by all frames of the batch and zeroed for each one. With fewer than eight
        // classes, the remaining entries stay 0 and contribute nothing to the matrix product.
        std::vector<float> probabilities(powersetSize);
        for (std::int64_t w = 0; w < n; ++w) {
            const std::int64_t startSample = starts[batchStart + static_cast<std::size_t>(w)];
            const double offset = static_cast<double>(startSample) / sampleRate;
            output.chunkOffsets.push_back(offset);
            std::vector<std::vector<float>> logProbs(static_cast<std::size_t>(frames));
            std::vector<std::vector<float>> weights(static_cast<std::size_t>(frames));
            for (std::int64_t f = 0; f < frames; ++f) {
                // Scores lie window by window, then frame by frame. With 10 frames and 7 classes,
                // window 1, frame 2 starts at (10 + 2) * 7 = 84.
                const float* x = values.data() + (w * frames + f) * classes;
                const std::span<const float> row(x, static_cast<std::size_t>(classes));
                std::size_t winner = 0;
                for (std::size_t c = 1; c < row.size(); ++c) {
                    // The strict comparison leaves a tie with the lower class, so equal scores for
                    // silence and a speaker count as silence.
                    if (row[c] > row[winner]) winner = c;
                }
                const float lse = VDSPOperations::logSumExp(row);
                auto& logRow = logProbs[static_cast<std::size_t>(f)];
                logRow.resize(row.size());
                std::fill(probabilities.begin(), probabilities.end(), 0.0f);
                for (std::size_t c = 0; c < row.size(); ++c) {
                    // Subtracting the log of the summed exponentials makes the probabilities add
                    // up to 1. Two classes scored 0 and 0 have a sum of ln 2, about 0.693, and get
                    // -0.693 each, a probability of 0.5. Scores that are already log-probabilities
                    // have a sum near 0 and hardly change.
                    logRow[c] = row[c] - lse;
                    if (c < powersetSize) probabilities[c] = std::exp(logRow[c]);
                }
                // With probabilities of 0.2 for no speaker, 0.5 for {0} and 0.3 for {0, 1}, the
                // activities are 0.8, 0.3 and 0. Speakers may overlap, so the three values need
                // not add up to 1.
                auto activity = VDSPOperations::matrixVectorMultiply(membership, probabilities);
                // Rounding in the exponentials and sums can carry a value slightly above 1, and
                // the chunk promises the range [0, 1].
                for (auto& value : activity) value = std::clamp(value, 0.0f, 1.0f);
                weights[static_cast<std::size_t>(f)] = std::move(activity);

                // Statistics.
                const std::size_t capped = std::min(winner, powersetSize - 1);
                stats.winningCounts[capped] += 1;
                for (std::size_t c = 0; c < usedClasses; ++c) stats.probabilityTotals[c] += probabilities[c];
                stats.framesCounted += 1;
                // Speech can reach the onset even when class 0 wins: 0.4 for silence and 0.3 each
                // for two speakers give 0.6, although silence is the largest single class.
                const float speech = std::clamp(1.0f - probabilities[0], 0.0f, 1.0f);
                if (speech >= onset) stats.maskSpeechFrames += 1;
                if (!powerset()[capped].empty()) {
                    const double winning = probabilities[capped];
                    stats.speechFrames += 1;
                    stats.winningSum += winning;
                    stats.winningMin = std::min(stats.winningMin, winning);
                    stats.winningMax = std::max(stats.winningMax, winning);
                    for (std::size_t t = 0; t < winningThresholds.size(); ++t) {
                        // A winning probability of 0.96 raises the counters for 0.5, 0.7, 0.8, 0.9
                        // and 0.95, so the counts never increase along the list.
                        if (winning >= winningThresholds[t]) stats.thresholdCounts[t] += 1;
                    }
                    stats.emptyClassSumOnSpeech += probabilities[0];
                }
            }

            if (chunkIndex == 0) {
                std::string counts = "[";
                for (std::int64_t s = 0; s < speakersPerWindow; ++s) {
                    std::int64_t active = 0;
                    for (const auto& frameWeights : weights) {
                        if (frameWeights[static_cast<std::size_t>(s)] >= onset) ++active;
                    }
                    counts += (s ? ", " : "") + std::to_string(active);
                }
                logger.debug("Chunk 0 speaker frame counts: " + counts + "]");
            }
            if (handlerActive) {
                // The chunk receives copies of both tables, because the originals are moved into
                // the output just below. Handing them over after that move would give the handler
                // empty data.
                SegmentationChunk chunk{chunkIndex, offset, frameDuration, logProbs, weights};
                // Stopping silences the handler for the rest of this call only. The loop goes on,
                // so the returned output still covers every window.
                if (chunkHandler(chunk) == SegmentationChunkContinuation::stop) handlerActive = false;
            }
            output.logProbs.push_back(std::move(logProbs));
            output.speakerWeights.push_back(std::move(weights));
            ++chunkIndex;
        }
        // Cancellation is seen between batches and before each prediction, so a request made
        // during a prediction takes effect once that prediction and its conversion are done.
        checkCancellation(stop);
    }

    if (output.logProbs.empty()) {
        throw OfflineDiarizationError::processingFailed("Segmentation produced no analysis windows");
    }
    output.numChunks = static_cast<std::int64_t>(output.logProbs.size());
    output.numFrames = framesPerWindow;
    // Uses the frame count of the last batch, the same one reported as numFrames.
    output.frameDuration = windowDuration / static_cast<double>(framesPerWindow);

    if (stats.framesCounted > 0) {
        const auto counted = static_cast<double>(stats.framesCounted);
        const std::int64_t speechWinners = stats.framesCounted - stats.winningCounts[0];
        logger.debug("Segmentation histogram: speechFrames=" + std::to_string(speechWinners) + " totalFrames=" +
                     std::to_string(stats.framesCounted) + " speechRatio=" +
                     formatString("%.3f", static_cast<double>(speechWinners) / counted) + " avgNonSpeechProb=" +
                     formatString("%.3f", stats.probabilityTotals[0] / counted));
        const std::int64_t gridFrames = framesPerWindow * output.numChunks;
        // Frames are counted in every window that covers them. With a step shorter than the
        // window, the seconds shown here therefore add up overlapping audio and can exceed the
        // length of the recording.
        logger.debug("Segmentation mask speech frames = " + std::to_string(stats.maskSpeechFrames) + " / " +
                     std::to_string(gridFrames) + " (ratio=" +
                     formatString("%.3f", gridFrames > 0 ? static_cast<double>(stats.maskSpeechFrames) / gridFrames : 0.0) +
                     ", speechSeconds≈" +
                     formatString("%.1f", static_cast<double>(stats.maskSpeechFrames) * output.frameDuration) + "s)");
    }
    if (stats.speechFrames > 0) {
        const auto count = static_cast<double>(stats.speechFrames);
        logger.debug("Winning speaker probability stats: count=" + std::to_string(stats.speechFrames) + ", avg=" +
                     formatString("%.3f", stats.winningSum / count) + ", min=" + formatString("%.3f", stats.winningMin) +
                     ", max=" + formatString("%.3f", stats.winningMax));
        std::string distribution = "Winning probability distribution ";
        for (std::size_t t = 0; t < winningThresholds.size(); ++t) {
            distribution += (t ? ", ≥" : "≥") + formatString("%.3f", winningThresholds[t]) + ":" +
                            std::to_string(stats.thresholdCounts[t]);
        }
        logger.debug(distribution);
        logger.debug("Empty-class probability on speech frames: avg=" +
                     formatString("%.3f", stats.emptyClassSumOnSpeech / count));
    }
    // The totals cover filling the input and running the model. The warm-up and the conversion of
    // scores are in neither.
    if (windowsPredicted > 0) {
        const double prepareMs = milliseconds(prepareTotal);
        const double predictionMs = milliseconds(predictionTotal);
        const auto windows = static_cast<double>(windowsPredicted);
        const std::string timings = "Segmentation timings: windows=" + std::to_string(windowsPredicted) +
                                    " prepareTotal=" + formatString("%.2f", prepareMs) + "ms (perWindow=" +
                                    formatString("%.4f", prepareMs / windows) + "ms) predictionTotal=" +
                                    formatString("%.2f", predictionMs) + "ms (perWindow=" +
                                    formatString("%.4f", predictionMs / windows) + "ms)";
        logger.debug(timings);
        emitProfileLog(timings);
    }
    return output;
}

}  // namespace sonvale
