#pragma once
// The text side of the streaming recogniser, with no threads and no models: a window's
// confidence, whether it confirms, and the two transcripts it updates.
//
// Every window's text becomes the new volatile text; a confirmed window first promotes the
// previous volatile text to the confirmed transcript, so the confirmed transcript trails by
// one window. Every window's text (after vocabulary replacements) is also kept in order, so
// that text replaced as volatile before it could be confirmed is not lost from the final text.

#include <cstddef>
#include <string>
#include <vector>

#include "Sonvale/ASR/Streaming/StreamingAsrConfig.hpp"

namespace sonvale {

class StreamingTranscriptState {
public:
    struct Confidence {
        float value = 0;
        /// True when the text is not empty but the confidences did not cover every token.
        bool confidencesMissing = false;
    };

    /// 0.1 for a text that is empty once trimmed; else the mean of the confidences when
    /// there is one per token (NaN or above 1 gives 1.0, below 0.1 gives 0.1); else 0.5.
    static Confidence windowConfidence(const std::string& text, std::size_t tokenCount,
                                       const std::vector<float>& confidences);
    /// The threshold is met (compared in double precision) and the stream has delivered
    /// at least the minimum context in total.
    static bool shouldConfirm(const StreamingAsrConfig& config, float confidence, std::int64_t totalReceived);

    /// Records a window's text: promotes the volatile text when confirmed, then makes the
    /// window's text the volatile text.
    void apply(const std::string& windowText, bool confirmed);

    const std::string& volatileTranscript() const { return volatile_; }
    const std::string& confirmedTranscript() const { return confirmed_; }
    /// The non-empty ones of the confirmed and volatile transcripts, joined by one space.
    std::string joinedTranscripts() const;
    /// The non-empty texts of every window so far, in order, joined by one space.
    std::string allWindowTexts() const;

    void reset();

private:
    std::string volatile_;
    std::string confirmed_;
    std::string windowTexts_;  // joined as they arrive, so the final text costs nothing
};

}  // namespace sonvale
