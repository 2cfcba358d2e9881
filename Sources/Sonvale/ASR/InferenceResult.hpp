#pragma once
// The result of one inference pass of the recogniser (preprocessor, encoder, decoding).

#include "Sonvale/ASR/TDT/TdtHypothesis.hpp"

namespace sonvale {

struct InferenceResult {
    /// The decoded tokens, their frames and confidences.
    TdtHypothesis hypothesis;
    /// The frames the encoder reported valid.
    int encoderSequenceLength = 0;
};

}  // namespace sonvale
