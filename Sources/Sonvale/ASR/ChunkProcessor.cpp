#include "Sonvale/ASR/ChunkProcessor.hpp"

#include <algorithm>

#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/ResultConfidence.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace sonvale {

ChunkProcessor::ChunkProcessor(const StreamingAudioSampleSource& sampleSource, int64_t totalSamples, int sampleRate,
                               double overlapSeconds, int melContextSamples)
    : sampleSource_(sampleSource),
      totalSamples_(totalSamples),
      geometry_{sampleRate, overlapSeconds, melContextSamples},
      merger_{sampleRate, overlapSeconds} {}

ASRResult ChunkProcessor::process(Recognizer& recognizer, std::chrono::steady_clock::time_point startTime,
                                  const ProgressHandler& progressHandler, const std::stop_token& stopToken) const {
    TdtDecoderState decoderState = TdtDecoderState::make();
    // One window buffer serves every chunk: only one chunk of samples is ever in memory.
    std::vector<float> window;
    TokenRun merged;

    for (int64_t start = 0; start < totalSamples_; start += geometry_.strideSamples()) {
        checkCancellation(stopToken);
        const ChunkWindow chunk = geometry_.window(start, totalSamples_);
        if (chunk.start >= chunk.end) break;

        // No LSTM state, cached projection or time jump crosses a chunk boundary.
        decoderState.reset();

        // The window is the chunk with its context, zero-extended to the model input; a
        // context chosen so large (or so negative) that the read passes the model input gets
        // a window of its own length rather than a write past the buffer's end.
        window.assign(std::max<int64_t>(ASRConstants::maxModelSamples, chunk.readCount), 0.0f);
        sampleSource_.copySamples(window.data(), chunk.readStart, chunk.readCount);

        InferenceResult inference =
            recognizer.executeMLInferenceWithTimings(window, decoderState, chunk.decodingWindow(), stopToken);

        TokenRun run;
        const TdtHypothesis& hypothesis = inference.hypothesis;
        if (!hypothesis.ySequence.empty() && inference.encoderSequenceLength != 0) {
            if (hypothesis.ySequence.size() != hypothesis.timestamps.size() ||
                hypothesis.ySequence.size() != hypothesis.tokenConfidences.size()) {
                throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
            }
            run.reserve(hypothesis.ySequence.size());
            for (std::size_t i = 0; i < hypothesis.ySequence.size(); ++i) {
                run.push_back({hypothesis.ySequence[i], hypothesis.timestamps[i], hypothesis.tokenConfidences[i]});
            }
        }
        // Folding each run in as it arrives merges in the same order as merging the whole
        // list at the end, without holding every chunk's run twice.
        merged = merger_.mergeChunks(std::move(merged), run);

        if (chunk.isLastChunk) break;
        if (progressHandler) {
            progressHandler(std::clamp(double(chunk.end) / double(totalSamples_), 0.0, 1.0));
        }
    }

    if (merged.size() > 1) {
        std::stable_sort(merged.begin(), merged.end(),
                         [](const TimedToken& a, const TimedToken& b) { return a.timestamp < b.timestamp; });
    }
    return makeResult(recognizer, merged, startTime);
}

ASRResult ChunkProcessor::makeResult(const Recognizer& recognizer, const TokenRun& merged,
                                     std::chrono::steady_clock::time_point startTime) const {
    std::vector<int> tokenIds;
    std::vector<int> timestamps;
    std::vector<float> confidences;
    tokenIds.reserve(merged.size());
    timestamps.reserve(merged.size());
    confidences.reserve(merged.size());
    for (const TimedToken& token : merged) {
        tokenIds.push_back(token.token);
        timestamps.push_back(token.timestamp);
        confidences.push_back(token.confidence);
    }

    ASRResult result;
    result.text = recognizer.convertTokensToText(tokenIds);
    result.confidence = resultConfidence(result.text, confidences, tokenIds.size(), logger_);
    result.duration = double(totalSamples_) / double(recognizer.sampleRate());
    result.processingTime =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - startTime).count();
    result.tokenTimings = recognizer.createTokenTimings(tokenIds, timestamps, confidences);
    return result;
}

}  // namespace sonvale
