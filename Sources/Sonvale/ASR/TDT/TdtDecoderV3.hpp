#pragma once
// Greedy token-and-duration search over the prediction network ("Decoder" model) and the
// joint network ("JointDecision" model), both run through TdtNetworks. Each joint step either emits a token or skips
// ahead by the predicted number of frames, so a silent stretch costs one joint evaluation
// per skip and no prediction-network run.
//
// The decoder only searches: it takes the networks' wrapper from its caller and keeps nothing
// between calls. What carries over from one call to the next lives in the caller's
// TdtDecoderState.

#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/ASR/Core/ASRConfig.hpp"
#include "Sonvale/ASR/TDT/DecodingWindow.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"
#include "Sonvale/ASR/TDT/TdtHypothesis.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Sonvale/Shared/AppLogger.hpp"

namespace sonvale {

class TdtDecoderV3 {
public:
    /// Prediction-network outputs after which the cached projection is dropped at the end
    /// of a call, so the next call feeds the token to the network again.
    static constexpr int projectionResetTokens[] = {7883, 7952, 7948};
    /// Start frame of a continuing call whose previous call ended exactly at its last frame
    /// and which has no left context: 2 s in.
    static constexpr int continuationStartFrame = 25;

    /// Reads only config.tdtConfig (for v2 models the caller has set blankId to 1024).
    explicit TdtDecoderV3(ASRConfig config);

    /// Decodes one encoder output.
    ///   encoderOutput           the encoder's frames, [1, 1024, T] or [1, T, 1024]
    ///   encoderSequenceLength   the frames the encoder reports valid
    ///   networks                runs the prediction and joint networks
    ///   decoderState            read and updated in place
    ///   window                  frames holding audio (absent: all), left context, whether
    ///                           this is the last chunk (flush, no time jump), the offset
    ///                           added to every emitted frame index, and whether the next
    ///                           call carries on at the end (a token whose duration reaches
    ///                           past the last frame is then emitted, not dropped);
    ///                           originalLength is not read
    ///   stopToken               tested once per joint step; a stop throws CancellationError
    /// Errors: ASRError.processingFailed for malformed arrays or model outputs; model runtime
    /// errors as they come. After an error the state holds the LSTM arrays and projection of
    /// its last successful prediction-network run, while lastToken and timeJump keep their
    /// values from before the call.
    TdtHypothesis decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                    TdtNetworks& networks, TdtDecoderState& decoderState,
                                    const DecodingWindow& window, const std::stop_token& stopToken = {});

    /// Copies the 640 values of a prediction-network projection ([1, 640, 1] or
    /// [1, 1, 640], any strides) into a float32 [1, 640, 1] destination. Throws
    /// ASRError.processingFailed naming the failed check.
    static void populatePreparedDecoderProjection(const ml::MultiArray& projection, const ml::MultiArray& decoderStep);

    /// durationBins[bin]; ASRError.processingFailed "Duration bin index out of range: " + bin.
    static int mapDurationBin(int bin, const std::vector<int>& durationBins);

    /// What one joint evaluation decided.
    struct JointDecision {
        int token = 0;
        /// The probability clamped to [0, 1]; 0 for NaN or infinity.
        float confidence = 0;
        /// Frames to advance: durationBins[bin].
        int duration = 0;
    };
    /// The decision of a joint output: its confidence and the duration of its bin. Throws
    /// ASRError.processingFailed for a duration bin outside durationBins.
    static JointDecision decide(const TdtNetworks::JointOutput& output, const std::vector<int>& durationBins);

    /// A probability as a confidence: NaN and infinities give 0, the rest is clamped to [0, 1].
    static float confidence(float probability);

    const AppLogger& logger() const { return logger_; }
    const ASRConfig& config() const { return config_; }

private:
    class Run;

    AppLogger logger_;
    ASRConfig config_;
};

}  // namespace sonvale
