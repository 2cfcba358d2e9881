/*
 * Runs greedy transducer decoding as a nested loop: for each selected encoder frame, the
 * prediction network runs on the committed token and state, and the joint network scores its
 * result against that frame. The committed state is lastToken_, hState_ and cState_; it moves
 * forward only when a token is emitted, so a blank leaves it as it was. The small helpers shape
 * the inputs and pick the outputs of each round. Snapshots and resets work on the same three
 * members, which must always change together.
 */
#include "Sonvale/ASR/Streaming/RnntDecoder.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "Sonvale/ASR/Core/ASRError.hpp"

namespace sonvale {

namespace {

// Returns a reference into `outputs`, so the provider must outlive its use. An absent output, one
// without an array and an empty array handle all end in the same error.
const ml::MultiArray& requiredOutput(const ml::DictionaryFeatureProvider& outputs, std::string_view model,
                                     std::string_view name) {
    const ml::FeatureValue* value = outputs.find(name);
    const ml::MultiArray* array = value ? value->multiArrayPointer() : nullptr;
    if (!array || !*array) {
        throw ASRError::processingFailed("Missing " + std::string(model) + " output " + std::string(name));
    }
    return *array;
}

// The contents are not set here; the constructor fills both arrays through resetState.
ml::MultiArray stateArray() {
    return ml::MultiArray({1, 1, RnntDecoder::hiddenSize}, ml::MultiArrayDataType::float32);
}

}  // namespace

RnntDecoder::RnntDecoder(ml::Model decoderModel, ml::Model jointModel)
    : decoderModel_(std::move(decoderModel)),
      jointModel_(std::move(jointModel)),
      hState_(stateArray()),
      cState_(stateArray()) {
    resetState();
}

void RnntDecoder::resetState() {
    hState_.fill(0);
    cState_.fill(0);
    lastToken_ = blankId;
}

RnntDecoder::State RnntDecoder::state() const { return State{hState_.clone(), cState_.clone(), lastToken_}; }

// Cloning keeps the in-place zeroing of resetState away from the caller's snapshot, which can
// therefore be restored more than once.
void RnntDecoder::restoreState(const State& state) {
    hState_ = state.hState.clone();
    cState_ = state.cState.clone();
    lastToken_ = state.lastToken;
}

RnntDecoder::DecodeResult RnntDecoder::decodeWithEOU(const ml::MultiArray& encoderOutput, const FrameRange& range) {
    if (!encoderOutput || encoderOutput.shape().size() < 3) {
        throw ASRError::processingFailed("Encoder output has fewer than three dimensions");
    }
    const std::int64_t hidden = encoderOutput.shape()[1];
    const std::int64_t frames = encoderOutput.shape()[2];
    // Clamping keeps the loop inside the array: with 20 frames, a validOutLen of 25 still ends at
    // 20. A skipFrames of 4 with a validOutLen of 3 decodes nothing and returns an empty result.
    const std::int64_t end = range.validOutLen ? std::min<std::int64_t>(frames, *range.validOutLen) : frames;

    DecodeResult result;
    for (std::int64_t t = std::max(0, range.skipFrames); t < end; ++t) {
        // Extracted once per frame: both symbol steps of the frame read it.
        const ml::MultiArray encoderStep = extractEncoderStep(encoderOutput, t, hidden);
        // The bound guarantees progress even if the joint never answers blank. The second round
        // already sees the token and state of the first.
        for (int symbol = 0; symbol < maxSymbolsPerStep; ++symbol) {
            const auto decoded = decoderModel_.prediction(prepareDecoderInput(lastToken_, hState_, cState_));
            const ml::MultiArray decoderStep = sliceDecoderStep(requiredOutput(decoded, "decoder", "decoder"));
            const ml::MultiArray& hOut = requiredOutput(decoded, "decoder", "h_out");
            const ml::MultiArray& cOut = requiredOutput(decoded, "decoder", "c_out");

            const auto joint = jointModel_.prediction(ml::DictionaryFeatureProvider{
                {"encoder_step", encoderStep}, {"decoder_step", decoderStep}});
            const ml::MultiArray& tokenArray = requiredOutput(joint, "joint", "token_id");
            if (tokenArray.count() < 1) throw ASRError::processingFailed("Empty joint output token_id");
            const double answer = tokenArray.value(0);
            // A joint whose token output is a float may answer NaN or a number past any token:
            // such an answer would otherwise be fed back to the decoder as a token.
            if (!(answer >= 0 && answer <= blankId)) {
                // The negated test also catches NaN, for which both comparisons are false. 1026 is
                // still accepted, 1027 ends here. Checking first also keeps the integer cast below
                // in range.
                throw ASRError::processingFailed("Joint output token_id is not a token: " + std::to_string(answer));
            }
            const auto token = static_cast<std::int32_t>(answer);

            if (token == eouId) {
                // The state stays as before this step: the utterance ended, nothing was emitted.
                result.eouDetected = true;
                // Tokens gathered earlier in this call are returned too, and the remaining frames
                // stay undecoded. Starting afresh afterwards takes a call to resetState.
                return result;
            }
            // hOut and cOut are dropped here, so the next frame repeats the prediction with the
            // same inputs.
            if (token == blankId) break;
            result.tokenIds.push_back(token);
            lastToken_ = token;
            // hOut has absorbed the previous token, not the one just emitted; that one is fed in
            // with this state next round. Updating only one of the three would pair a token with
            // the wrong history.
            hState_ = hOut;
            cState_ = cOut;
        }
    }
    return result;
}

std::vector<int> RnntDecoder::decode(const ml::MultiArray& encoderOutput, const FrameRange& range) {
    return decodeWithEOU(encoderOutput, range).tokenIds;
}

ml::MultiArray RnntDecoder::extractEncoderStep(const ml::MultiArray& encoderOutput, std::int64_t timeIndex,
                                               std::int64_t hiddenDim) const {
    ml::MultiArray step({1, hiddenDim, 1}, ml::MultiArrayDataType::float32);
    float* out = step.data<float>();
    const ml::Shape& strides = encoderOutput.strides();
    // Strides allow for padded rows: with strides[2] = 1 and strides[1] = 16, channel 2 of frame 3
    // is read at 3 + 2 * 16 = 35.
    const std::int64_t base = timeIndex * strides[2];
    if (encoderOutput.dataType() == ml::MultiArrayDataType::float32) {
        const float* in = encoderOutput.data<float>();
        for (std::int64_t i = 0; i < hiddenDim; ++i) out[i] = in[base + i * strides[1]];
    } else {
        const std::int64_t frames = encoderOutput.shape()[2];
        // This index is built from the shape rather than the strides: with 10 frames, channel 2 of
        // frame 3 is element 2 * 10 + 3 = 23.
        for (std::int64_t i = 0; i < hiddenDim; ++i) out[i] = encoderOutput.floatValue(i * frames + timeIndex);
    }
    return step;
}

ml::DictionaryFeatureProvider RnntDecoder::prepareDecoderInput(std::int32_t lastToken, const ml::MultiArray& h,
                                                               const ml::MultiArray& c) const {
    ml::MultiArray targets({1, 1}, ml::MultiArrayDataType::int32);
    // After a reset this is blankId, which thus serves as the start symbol of a sequence.
    targets.data<std::int32_t>()[0] = lastToken;
    ml::MultiArray targetLength({1}, ml::MultiArrayDataType::int32);
    targetLength.data<std::int32_t>()[0] = 1;
    return ml::DictionaryFeatureProvider{
        {"targets", targets}, {"target_length", targetLength}, {"h_in", h}, {"c_in", c}};
}

// Keeps only the last position of a three-dimensional output with several positions. For shape [1,
// 640, 2], feature 3 comes from element 3 * 2 + 1 = 7. Other shapes pass through unchanged.
ml::MultiArray RnntDecoder::sliceDecoderStep(const ml::MultiArray& decoderOutput) {
    const ml::Shape& shape = decoderOutput.shape();
    if (shape.size() != 3 || shape[2] < 2) return decoderOutput;
    const std::int64_t features = shape[1];
    const std::int64_t last = shape[2] - 1;
    ml::MultiArray step({1, features, 1}, ml::MultiArrayDataType::float32);
    float* out = step.data<float>();
    for (std::int64_t d = 0; d < features; ++d) out[d] = decoderOutput.floatValue(d * shape[2] + last);
    return step;
}

}  // namespace sonvale
