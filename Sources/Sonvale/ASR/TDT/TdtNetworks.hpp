#pragma once
// The recogniser's four networks behind one wrapper: it runs the preprocessor and the
// encoder, the prediction network and the joint network, and it is the only place that
// knows their feature names and builds their inputs. The search (TdtDecoderV3) and the
// manager call it and never name a tensor.
//
// The models are handles shared with their owner. A wrapper also holds the working arrays
// of one decoding call, made once and refilled in place on every step: the prediction
// network's input and a second pair of LSTM buffers, its projection, the joint's two inputs
// and three outputs. One wrapper serves one call on one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Platform/ML/PredictionOptions.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"

namespace sonvale {

class TdtNetworks {
public:
    /// The feature names of the exported networks.
    struct Names {
        // Preprocessor inputs (also offered to the encoder when the preprocessor lacks one).
        static constexpr std::string_view audioSignal = "audio_signal";   // float32 [1, n]
        static constexpr std::string_view audioLength = "audio_length";   // int32 [1]
        // Encoder outputs.
        static constexpr std::string_view encoder = "encoder";                // [1, 1024, T] or [1, T, 1024]
        static constexpr std::string_view encoderLength = "encoder_length";   // [1]
        // Prediction network.
        static constexpr std::string_view targets = "targets";              // int32 [1, 1], the token fed
        static constexpr std::string_view targetLength = "target_length";   // int32 [1], always 1
        static constexpr std::string_view hiddenIn = "h_in";                // float32 [2, 1, 640]
        static constexpr std::string_view cellIn = "c_in";
        static constexpr std::string_view hiddenOut = "h_out";
        static constexpr std::string_view cellOut = "c_out";
        static constexpr std::string_view projection = "decoder";           // [1, 640, 1] or [1, 1, 640]
        // Joint network.
        static constexpr std::string_view encoderStep = "encoder_step";     // float32 [1, 1024, 1]
        static constexpr std::string_view decoderStep = "decoder_step";     // float32 [1, 640, 1]
        static constexpr std::string_view tokenId = "token_id";             // one element
        static constexpr std::string_view tokenProbability = "token_prob";  // one element
        static constexpr std::string_view durationBin = "duration";         // one element: an index
    };

    /// Any model may be absent; running a network whose model is absent throws
    /// ASRError.notInitialized.
    TdtNetworks(std::optional<ml::Model> preprocessor, std::optional<ml::Model> encoder,
                std::optional<ml::Model> decoder, std::optional<ml::Model> joint);

    // --- Preprocessor and encoder -------------------------------------------------------

    /// The preprocessor's input: the samples as "audio_signal" float32 [1, n] (lent by the
    /// shared array cache; give it back with sharedMLArrayCache().returnArray once the
    /// prediction is done) and "audio_length" int32 [1] holding audioLength, or n when absent.
    static ml::DictionaryFeatureProvider preprocessorInput(std::span<const float> samples,
                                                           std::optional<int> audioLength);
    /// The audio array of such an input.
    static ml::MultiArray preprocessorAudio(const ml::DictionaryFeatureProvider& input);

    struct EncoderOutput {
        ml::MultiArray encoder;  // the frames, in either layout
        int length = 0;          // frames the encoder reports valid
    };
    /// Runs the preprocessor on the samples, then the encoder on its output (an encoder
    /// input the preprocessor does not produce is taken from the preprocessor's input).
    /// `stopToken` is tested before each network. Errors: ASRError.notInitialized without
    /// either model; ASRError.processingFailed for an encoder input found nowhere and for a
    /// missing or malformed encoder output; CancellationError; model errors unchanged. The
    /// lent audio array goes back to the cache however the call ends.
    EncoderOutput runPreprocessorAndEncoder(std::span<const float> samples, std::optional<int> audioLength,
                                            const std::stop_token& stopToken = {}) const;

    // --- Prediction network -----------------------------------------------------------

    /// Runs the prediction network on `token` from the state's LSTM arrays. The new LSTM
    /// values go into a second pair of buffers, which then becomes the state's: the two pairs
    /// take turns, so the network never writes over the arrays it reads and nothing is copied
    /// back. (A copy of the state taken before the run keeps the pair it had, whose values a
    /// later run overwrites: deepCopy() keeps a state's values.) Returns the network's
    /// projection when it produces one: one array of this wrapper, rewritten by every run.
    /// Model errors pass unchanged; after one the state keeps the arrays it had.
    std::optional<ml::MultiArray> runPredictionNetwork(int token, TdtDecoderState& state);

    // --- Joint network ----------------------------------------------------------------

    /// The joint's two inputs, which the search refills in place before each runJoint():
    /// one encoder frame, float32 [1, 1024, 1] (64-byte aligned, so its rows may be
    /// padded: write with its own stride), and the decoder step, float32 [1, 640, 1].
    const ml::MultiArray& encoderStep();
    const ml::MultiArray& decoderStep();

    /// What the joint answered, as numbers; the search gives them their meaning.
    struct JointOutput {
        /// The chosen token id; the most negative int for a NaN or out-of-range value.
        int token = 0;
        float probability = 0;
        /// An index into the duration bins; the most negative int as for token.
        int durationBin = 0;
    };
    /// Runs the joint on its two inputs and reads its answer out of the wrapper's own output
    /// arrays, which the runtime fills. Model errors pass unchanged.
    JointOutput runJoint();
    /// Reads the three one-element outputs of a joint result. ASRError.processingFailed
    /// "Joint decision output missing " + name, or "Joint decision returned unexpected
    /// tensor shapes" when an output has other than one element.
    static JointOutput readJointOutput(const ml::FeatureProvider& result);

    /// The provider's multi-array under key, else ASRError.processingFailed(errorMessage).
    static ml::MultiArray extractFeatureValue(const ml::FeatureProvider& provider, std::string_view key,
                                              const std::string& errorMessage);

    ~TdtNetworks();
    TdtNetworks(TdtNetworks&&) noexcept;
    TdtNetworks& operator=(TdtNetworks&&) noexcept;

private:
    const ml::Model& require(const std::optional<ml::Model>& model) const;
    void makePredictionArrays(const ml::Model& decoder);
    void makeJointArrays();

    std::optional<ml::Model> preprocessor_;
    std::optional<ml::Model> encoder_;
    std::optional<ml::Model> decoder_;
    std::optional<ml::Model> joint_;

    // The prediction network's input (the token and the state's arrays), refilled on every run.
    class PredictionInput;
    std::unique_ptr<PredictionInput> predictionInput_;
    // The two LSTM buffer pairs that take turns, each with the options that make a run
    // write into it (and the projection into projection_). Pair 0 is the one the state
    // brought; pair 1 is made on the first run.
    struct StateBuffers {
        ml::MultiArray hidden;
        ml::MultiArray cell;
        ml::PredictionOptions writeHere;
    };
    std::array<StateBuffers, 2> buffers_;
    // The projection's backing, when the network declares a projection.
    ml::MultiArray projection_;

    // The joint's inputs and outputs, made on the first joint step.
    class JointInput;
    std::unique_ptr<JointInput> jointInput_;
    ml::MultiArray tokenIdOutput_;
    ml::MultiArray probabilityOutput_;
    ml::MultiArray durationOutput_;
    ml::PredictionOptions jointOptions_;
};

}  // namespace sonvale
