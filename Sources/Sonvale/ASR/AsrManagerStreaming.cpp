// The recogniser's entry for the sliding-window streaming recogniser: one window at a time,
// decoded with the decoder state its audio source carries from the previous window, with
// the tokens that repeat what the caller has already accepted removed.

#include <algorithm>
#include <mutex>

#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"

namespace sonvale {

StreamingChunkResult AsrManager::transcribeStreamingChunk(const std::vector<float>& samples, AudioSource source,
                                                          const std::vector<int>& previousTokens, bool isLastChunk,
                                                          const std::stop_token& stopToken) {
    constexpr std::size_t modelSamples = ASRConstants::maxModelSamples;

    // The first window of an utterance is padded to whole encoder frames as a batch
    // transcription is, so the preprocessor counts those zeros as audio; later windows
    // count only their own samples.
    const std::size_t count = samples.size();
    const std::size_t audioLength =
        previousTokens.empty()
            ? static_cast<std::size_t>(ASRConstants::audioLengthPaddedToWholeFrames(static_cast<std::int64_t>(count)))
            : count;
    std::vector<float> window(std::max(audioLength, modelSamples), 0.0f);
    std::copy(samples.begin(), samples.end(), window.begin());

    // Windows of one source follow one another: each continues from the state the last one
    // left. The decoder writes the LSTM state into its arrays in place, so it works on arrays
    // of its own, and the source's state takes the result only when the window succeeds: a
    // failed window leaves it exactly as the last successful one did.
    std::lock_guard lock(stateMutex(source));
    TdtDecoderState& stored = stateFor(source);
    TdtDecoderState working = stored.deepCopy();
    InferenceResult inference = executeMLInferenceWithTimings(
        window, working, {.originalLength = static_cast<int>(audioLength), .isLastChunk = isLastChunk}, stopToken);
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

TokenSequenceDeduplication AsrManager::removeDuplicateTokenSequence(const std::vector<int>& previous,
                                                                    const std::vector<int>& current,
                                                                    int maxOverlap) const {
    return sonvale::removeDuplicateTokenSequence(previous, current, maxOverlap,
                                                 config_.tdtConfig.boundarySearchFrames, logger_);
}

}  // namespace sonvale
