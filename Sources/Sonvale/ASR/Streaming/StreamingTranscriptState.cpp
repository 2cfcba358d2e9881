/*
 * Scores a window's text, decides whether that score confirms, and folds the text into running
 * transcripts. The scoring and the decision are pure functions, so the caller carries their
 * results into apply, which alone adds text. Joining skips empty pieces, so no stray spaces
 * appear.
 */
#include "Sonvale/ASR/Streaming/StreamingTranscriptState.hpp"

#include <cmath>
#include <numeric>

namespace sonvale {

namespace {

bool isBlank(const std::string& text) {
    return text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

void appendJoined(std::string& joined, const std::string& text) {
    if (text.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += text;
}

}  // namespace

StreamingTranscriptState::Confidence StreamingTranscriptState::windowConfidence(const std::string& text,
                                                                                std::size_t tokenCount,
                                                                                const std::vector<float>& confidences) {
    if (isBlank(text)) return {0.1f, false};
    if (confidences.empty() || confidences.size() != tokenCount) return {0.5f, true};
    const float mean = std::accumulate(confidences.begin(), confidences.end(), 0.0f) / float(confidences.size());
    // NaN must be caught here, because std::max(NaN, 0.1f) would return NaN.
    if (std::isnan(mean) || mean > 1.0f) return {1.0f, false};
    return {std::max(mean, 0.1f), false};
}

bool StreamingTranscriptState::shouldConfirm(const StreamingAsrConfig& config, float confidence,
                                             std::int64_t totalReceived) {
    const double seconds = double(totalReceived) / double(StreamingAsrConfig::sampleRate);
    // Widening matters at the edge: 0.9f becomes about 0.89999998 and misses a double threshold of
    // 0.9.
    return config.confirmationThreshold <= double(confidence) && config.minContextForConfirmation <= seconds;
}

void StreamingTranscriptState::apply(const std::string& windowText, bool confirmed) {
    // Promotion must precede the overwrite below. After "a", "b" (confirmed) and "c"
    // (unconfirmed), confirmed_ is "a", volatile_ "c" and windowTexts_ "a b c".
    if (confirmed) appendJoined(confirmed_, volatile_);
    volatile_ = windowText;
    appendJoined(windowTexts_, windowText);
}

std::string StreamingTranscriptState::joinedTranscripts() const {
    std::string joined = confirmed_;
    appendJoined(joined, volatile_);
    return joined;
}

std::string StreamingTranscriptState::allWindowTexts() const { return windowTexts_; }

void StreamingTranscriptState::reset() {
    volatile_.clear();
    confirmed_.clear();
    windowTexts_.clear();
}

}  // namespace sonvale
