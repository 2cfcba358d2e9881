#pragma once
// Everything the token-and-duration decoder needs to continue where its previous call
// stopped. The two LSTM arrays are handles: every copy of a state shares them, and the
// decoder writes new values into them in place; the other fields are copied by value.

#include <optional>

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

struct TdtDecoderState {
    /// LSTM layers of the prediction network.
    static constexpr int layerCount = 2;

    /// LSTM hidden state, float32 [2, 1, 640]: the decoder's "h_in" and "h_out".
    ml::MultiArray hiddenState;
    /// LSTM cell state, float32 [2, 1, 640]: "c_in" and "c_out".
    ml::MultiArray cellState;
    /// The last token the decoder emitted; absent in a fresh or reset state.
    std::optional<int> lastToken;
    /// The prediction network's "decoder" output cached for the next joint step.
    std::optional<ml::MultiArray> predictorOutput;
    /// How far the previous call ran past its valid frames (negative when it stopped
    /// early); absent in a fresh or reset state and after a last chunk.
    std::optional<int> timeJump;

    /// A fresh state: both arrays newly allocated (64-byte aligned) and zero. Throws the
    /// allocation error (ANEOptimizerError) when memory cannot be had.
    TdtDecoderState();

    /// A fresh state; a failed allocation stops the process with
    /// "Failed to allocate decoder state: " and the error.
    static TdtDecoderState make();

    /// Zeroes both arrays in place (they stay the same objects) and clears lastToken,
    /// predictorOutput and timeJump.
    void reset();

    /// Takes the provider's "h_out" and "c_out" multi-arrays as the new hidden and cell
    /// state, each only when present.
    void update(const ml::FeatureProvider& provider);
};

}  // namespace sonvale
