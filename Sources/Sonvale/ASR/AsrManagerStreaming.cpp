// The recogniser's entry for the sliding-window streaming recogniser: one window at a time,
// decoded with the decoder state its audio source carries from the previous window, with
// the tokens that repeat what the caller has already accepted removed.

#include <algorithm>
#include <mutex>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/ChunkGeometry.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"

namespace sonvale {

StreamingChunkResult AsrManager::transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                          const std::vector<int>& previousTokens, bool isLastChunk,
                                                          std::optional<int> contextFrames, bool continuedAtEnd,
                                                          const std::stop_token& stopToken) {
    constexpr std::size_t modelSamples = ASRConstants::maxModelSamples;

    // Windows of one source follow one another: each continues from the state the last one
    // left. The decoder writes the LSTM state into its arrays in place, so it works on arrays
    // of its own, and the source's state takes the result only when the window succeeds: a
    // failed window leaves it exactly as the last successful one did.
    std::lock_guard lock(stateMutex(source));
    TdtDecoderState& stored = stateFor(source);
    TdtDecoderState working = stored.deepCopy();
    // Decoding resumes after the window's left context, which earlier windows decoded. The
    // decoder takes a time jump of 0 with no context frames as a continuation 2 s into the
    // window, which suits only a left context of exactly 2 s; a window known to have none
    // starts at frame 0, as a state without a time jump does.
    const int leftContextFrames = std::max(0, contextFrames.value_or(0));
    if (contextFrames && leftContextFrames == 0 && working.timeJump == 0) working.timeJump.reset();
    // The last window flushes its pending tokens instead.
    const bool windowContinuedAtEnd = continuedAtEnd && !isLastChunk;

    const std::size_t count = samples.size();
    InferenceResult inference;
    if (count <= modelSamples) {
        // The first window of an utterance is padded to whole encoder frames as a batch
        // transcription is, so the preprocessor counts those zeros as audio; later windows
        // count only their own samples.
        const std::size_t audioLength =
            previousTokens.empty()
                ? static_cast<std::size_t>(
                      ASRConstants::audioLengthPaddedToWholeFrames(static_cast<std::int64_t>(count)))
                : count;
        std::vector<float> window(std::max(audioLength, modelSamples), 0.0f);
        std::copy(samples.begin(), samples.end(), window.begin());
        inference = executeMLInferenceWithTimings(
            window, working,
            {.originalLength = static_cast<int>(audioLength), .contextFrameAdjustment = leftContextFrames,
             .isLastChunk = isLastChunk, .continuedAtEnd = windowContinuedAtEnd},
            stopToken);
    } else {
        inference = decodeLongStreamingWindow(samples, working, isLastChunk, leftContextFrames, windowContinuedAtEnd,
                                              stopToken);
    }
    stored.copyValues(working);

    TdtHypothesis& hypothesis = inference.hypothesis;
    StreamingChunkResult result{std::move(hypothesis.ySequence), std::move(hypothesis.timestamps),
                                std::move(hypothesis.tokenConfidences), inference.encoderSequenceLength};
    if (previousTokens.empty() || result.tokens.empty()) return result;

    TokenSequenceDeduplication deduplicated = removeDuplicateTokenSequence(
        previousTokens, result.tokens, TokenSequenceDeduplication::streamingMaxOverlap);
    const auto dropFront = [removed = std::size_t(deduplicated.removedCount)](auto& values) {
        values.erase(values.begin(), values.begin() + std::ptrdiff_t(std::min(values.size(), removed)));
    };
    dropFront(result.timestamps);
    dropFront(result.confidences);
    result.tokens = std::move(deduplicated.deduped);
    return result;
}

InferenceResult AsrManager::decodeLongStreamingWindow(std::span<const float> samples, TdtDecoderState& state,
                                                      bool isLastChunk, int contextFrames, bool continuedAtEnd,
                                                      const std::stop_token& stopToken) const {
    // The preprocessor takes at most maxModelSamples, while a window with generous context
    // can be far longer. Such a window is decoded in consecutive passes that each fit,
    // cut as the chunked path cuts (each pass after the first re-reads one frame of audio
    // the decoder skips, so the mel front end sees what precedes it), but without overlap
    // and with the window's state carried from pass to pass: the window reads as one
    // continuous decode, and its frame overshoot lands in the next pass's frames.
    // One set of models serves every pass, as it serves every chunk of a long transcription.
    const ModelSet set = models();
    const ChunkGeometry geometry{.overlapSeconds = 0};
    const auto total = static_cast<std::int64_t>(samples.size());
    InferenceResult whole;
    std::vector<float> buffer;
    // Where decoding resumes, in the window's frames: after the left context, which earlier
    // windows decoded, and the time jump past it. Passes that end before it are skipped, and
    // the first pass decoded starts there.
    const std::int64_t resumeFrame = std::int64_t(contextFrames) + std::max(0, state.timeJump.value_or(0));
    bool resuming = contextFrames > 0;
    for (std::int64_t start = 0; start < total; start += geometry.strideSamples()) {
        ChunkWindow pass = geometry.window(start, total);
        // The next pass starts on the frame after this one's last (re-reading only that
        // frame, for the mel front end), so a token this pass dropped on its last frames
        // would be lost: this pass keeps it. The window's last pass is continued only as
        // the window is.
        const bool lastPass = pass.isLastChunk;
        pass.isLastChunk = lastPass && isLastChunk;
        if (resuming) {
            if (resumeFrame * ASRConstants::samplesPerEncoderFrame >= pass.end) continue;
            pass.contextFrameAdjustment = contextFrames - pass.globalFrameOffset;
            resuming = false;
        }
        buffer.assign(std::max<std::int64_t>(ASRConstants::maxModelSamples, pass.readCount), 0.0f);
        std::copy_n(samples.begin() + pass.readStart, pass.readCount, buffer.begin());

        DecodingWindow decoding = pass.decodingWindow();
        decoding.continuedAtEnd = !lastPass || continuedAtEnd;
        InferenceResult inference = runInference(set, buffer, state, decoding, stopToken);
        TdtHypothesis& part = inference.hypothesis;
        TdtHypothesis& joined = whole.hypothesis;
        joined.ySequence.insert(joined.ySequence.end(), part.ySequence.begin(), part.ySequence.end());
        joined.timestamps.insert(joined.timestamps.end(), part.timestamps.begin(), part.timestamps.end());
        joined.tokenConfidences.insert(joined.tokenConfidences.end(), part.tokenConfidences.begin(),
                                       part.tokenConfidences.end());
        whole.encoderSequenceLength = pass.globalFrameOffset + inference.encoderSequenceLength;
    }
    return whole;
}

TokenSequenceDeduplication AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                    const std::vector<int>& current,
                                                                    int maxOverlap) const {
    return sonvale::removeDuplicateTokenSequence(previous, current, maxOverlap,
                                                 config_.tdtConfig.boundarySearchFrames, logger_);
}

}  // namespace sonvale
