#pragma once
// What the streaming recogniser publishes after each window: the window's text and tokens,
// whether it confirmed, and its confidence. A window that could not be processed (or input
// the recogniser had to refuse) is published too, as an update carrying the error and no text.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/ASR/Streaming/StreamingAsrError.hpp"
#include "Sonvale/ASR/TokenTiming.hpp"

namespace sonvale {

struct StreamingTranscriptionUpdate {
    /// This window's text (after vocabulary rescoring), not the whole transcript.
    std::string text;
    bool isConfirmed = false;
    /// 0.1 ... 1.0, or 0.5 when token confidences were missing.
    float confidence = 0;
    std::chrono::system_clock::time_point timestamp;
    /// Tokens this window added to the transcript.
    std::vector<int> tokenIds;
    /// On the stream's time line; empty when token, frame and confidence counts differed.
    std::vector<TokenTiming> tokenTimings;
    /// Set on an update that reports a failure instead of a window's text.
    std::optional<StreamingAsrError> error;

    /// The token texts of tokenTimings, in order.
    std::vector<std::string> tokens() const {
        std::vector<std::string> texts;
        texts.reserve(tokenTimings.size());
        for (const TokenTiming& timing : tokenTimings) texts.push_back(timing.token);
        return texts;
    }
};

}  // namespace sonvale
