#pragma once
// Greedy RNN-Transducer decoding over the frames of one streaming-encoder output, with an
// end-of-utterance token that stops decoding at once. The prediction network ("decoder", one
// LSTM layer of 640 units) and the joint network (which answers the chosen token id) are the
// two models it runs; its state (last token, hidden and cell state) carries over from call to
// call, so the chunks of a stream decode as one token sequence.
//
// This file is the only place that knows the two networks' feature names.
// Not synchronised: its owner makes one call at a time.

#include <cstdint>
#include <optional>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

namespace sonvale {

class RnntDecoder {
public:
    struct DecodeResult {
        std::vector<int> tokenIds;
        /// The end-of-utterance token ended the decoding.
        bool eouDetected = false;
        bool operator==(const DecodeResult&) const = default;
    };

    /// Which frames of the encoder output to decode.
    struct FrameRange {
        /// Position of the output in the stream; decoding does not use it.
        int timeOffset = 0;
        /// First frame decoded.
        int skipFrames = 0;
        /// Frames [0, validOutLen) are valid; all frames when absent.
        std::optional<int> validOutLen;
    };

    /// The prediction network's state, detached from the decoder (its arrays are copies).
    struct State {
        ml::MultiArray hState;
        ml::MultiArray cState;
        std::int32_t lastToken = 0;
    };

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr int maxSymbolsPerStep = 2;
    static constexpr int hiddenSize = 640;
    static constexpr int layers = 1;

    /// Keeps both models and starts from the reset state.
    RnntDecoder(ml::Model decoderModel, ml::Model jointModel);

    /// Zeroes the hidden and cell state in place; the last token becomes the blank.
    void resetState();

    /// Decodes the frames of `encoderOutput` ([1, H, T], read through its strides). Up to
    /// maxSymbolsPerStep tokens per frame; a blank moves to the next frame; the
    /// end-of-utterance token returns at once without advancing the state. Prediction errors
    /// pass through unchanged; a model without one of the expected outputs, or an encoder
    /// output of fewer than three dimensions, throws ASRError (processingFailed). After a
    /// failure the state keeps every update made before the failing step.
    DecodeResult decodeWithEOU(const ml::MultiArray& encoderOutput, const FrameRange& range);
    /// The same decoding, tokens only.
    std::vector<int> decode(const ml::MultiArray& encoderOutput, const FrameRange& range);

    /// A copy of the current state, to go back to with restoreState.
    State state() const;
    void restoreState(const State& state);

    const ml::Model& decoderModel() const { return decoderModel_; }
    const ml::Model& jointModel() const { return jointModel_; }

private:
    ml::MultiArray extractEncoderStep(const ml::MultiArray& encoderOutput, std::int64_t timeIndex,
                                      std::int64_t hiddenDim) const;
    ml::DictionaryFeatureProvider prepareDecoderInput(std::int32_t lastToken, const ml::MultiArray& h,
                                                      const ml::MultiArray& c) const;
    static ml::MultiArray sliceDecoderStep(const ml::MultiArray& decoderOutput);

    ml::Model decoderModel_;
    ml::Model jointModel_;
    ml::MultiArray hState_;
    ml::MultiArray cState_;
    std::int32_t lastToken_ = blankId;
};

}  // namespace sonvale
