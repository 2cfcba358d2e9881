#pragma once
// Where one inference pass looks in its model input, and what it adds to what it reports.
// Written with designated initialisers at the call site:
//   recognizer.executeMLInferenceWithTimings(padded, state, {.originalLength = 16640, .isLastChunk = true});

#include <optional>

namespace sonvale {

struct DecodingWindow {
    /// Samples at the start of the model input that count as audio; absent: all of them.
    /// Read by the inference pass (the preprocessor's audio length), not by the decoder.
    std::optional<int> originalLength = std::nullopt;
    /// Encoder frames that hold audio. Absent: the inference pass takes
    /// ASRConstants::calculateEncoderFrames(originalLength), the decoder every frame.
    std::optional<int> actualAudioFrames = std::nullopt;
    /// Frames of left context at the start of the input; decoding starts after them.
    int contextFrameAdjustment = 0;
    /// No audio follows: the decoder flushes pending tokens and leaves no time jump.
    bool isLastChunk = false;
    /// Added to every frame index the decoder reports.
    int globalFrameOffset = 0;
    /// The next call carries on where this input ends, and nothing decodes its last frames
    /// again: a token whose duration reaches past the last frame is emitted, as an unbroken
    /// decode would emit it, instead of being dropped for a later input to find.
    bool continuedAtEnd = false;
};

}  // namespace sonvale
