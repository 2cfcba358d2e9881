#pragma once
// Everything the token-and-duration decoder needs to continue where its previous call
// stopped. The two LSTM arrays are handles: a copy of a state shares them, the other fields
// are copied by value. A run of the prediction network writes the new values into a second
// pair of arrays, which then becomes the state's (the pairs take turns): a copy taken
// earlier keeps the older pair, whose values later runs overwrite. deepCopy() keeps a
// state's values.

#include <optional>

#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

struct TdtDecoderState {
    /// LSTM layers of the prediction network.
    static constexpr int layerCount = 2;

    /// LSTM hidden state, float32 [2, 1, 640]: the prediction network's hidden input and output.
    ml::MultiArray hiddenState;
    /// LSTM cell state, float32 [2, 1, 640]: its cell input and output.
    ml::MultiArray cellState;
    /// The last token the decoder emitted; absent in a fresh or reset state.
    std::optional<int> lastToken;
    /// The prediction network's projection cached for the next joint step.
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

    /// A state of its own with this state's values: new LSTM arrays holding copies of the
    /// values, a copy of the cached projection, the same scalars. Nothing it does reaches
    /// this state, and the reverse. Fails as make() does.
    TdtDecoderState deepCopy() const;

    /// Takes the other state's values without taking its arrays: the LSTM values are copied
    /// into this state's own arrays (the same objects as before), the cached projection is
    /// copied into a new array, the scalars are copied.
    void copyValues(const TdtDecoderState& other);
};

}  // namespace sonvale
