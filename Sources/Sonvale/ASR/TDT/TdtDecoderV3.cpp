/*
 * Turns encoder frames into tokens by a greedy search in which each joint decision gives a token
 * and the number of frames to move on. Blanks only move time; a token is recorded and fed to the
 * prediction network, whose projection is cached in the decoder state for the next joint step. Run
 * wraps these network steps for one call, filling the step arrays in place before the joint
 * network runs. decodeWithTimings() picks the start frame, searches up to the last valid frame,
 * flushes after a last chunk, and stores in the state where the next call resumes.
 */
#include "Sonvale/ASR/TDT/TdtDecoderV3.hpp"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <cstring>
#include <limits>

#include "Platform/DSP/Vector.hpp"
#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/EncoderFrameView.hpp"
#include "Sonvale/ASR/TDT/MultiArrayExtensions.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace sonvale {

namespace {

constexpr std::int64_t projectionSize = ASRConstants::decoderHiddenSize;

bool strideFitsInt32(std::int64_t value) {
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

}  // namespace

// The two network steps the search is built from, over one call's wrapper and state.
class TdtDecoderV3::Run {
public:
    // Run keeps references to the decoder's duration bins, the view, the networks and the state,
    // so it must not outlive the call that made it. The step arrays are fetched once and refilled
    // for each joint evaluation.
    Run(const TdtDecoderV3& decoder, const EncoderFrameView& view, TdtNetworks& networks, TdtDecoderState& state)
        : durationBins_(decoder.config_.tdtConfig.durationBins),
          view_(view),
          networks_(networks),
          state_(state),
          encoderStep_(networks.encoderStep()),
          decoderStep_(networks.decoderStep()),
          // Aligned arrays may pad their rows: frames are written with the array's own stride.
          encoderStepStride_(encoderStep_.strides()[1]),
          encoderStepPointer_(encoderStep_.data<float>()) {}

    // Runs the prediction network on a token; the new LSTM state is written straight into
    // the state's arrays. Returns its projection.
    ml::MultiArray runDecoder(int token) {
        std::optional<ml::MultiArray> projection = networks_.runPredictionNetwork(token, state_);
        if (!projection) throw ASRError::processingFailed("Invalid decoder output");
        return *projection;
    }

    // The prediction network's output for the next joint step: the cached one, or a run on
    // the token (used for this step only, not cached).
    ml::MultiArray projection(int tokenToFeed) {
        // The cache belongs to the last token fed, so using it avoids feeding that token twice,
        // which would move the LSTM state on again.
        if (state_.predictorOutput) return *state_.predictorOutput;
        return runDecoder(tokenToFeed);
    }

    JointDecision joint(std::int64_t frame, const ml::MultiArray& projection) {
        populatePreparedDecoderProjection(projection, decoderStep_);
        return jointOnFrame(frame);
    }

    // Same decoder step as the previous joint evaluation, another frame.
    JointDecision jointOnFrame(std::int64_t frame) {
        // Replaces the encoder half of the input only; decoderStep_ must still hold the projection
        // from an earlier joint().
        view_.copyFrame(frame, encoderStepPointer_, encoderStepStride_);
        return decide(networks_.runJoint(), durationBins_);
    }

private:
    const std::vector<int>& durationBins_;
    const EncoderFrameView& view_;
    TdtNetworks& networks_;
    TdtDecoderState& state_;
    const ml::MultiArray encoderStep_;
    const ml::MultiArray decoderStep_;
    const std::int64_t encoderStepStride_;
    float* const encoderStepPointer_;
};

TdtDecoderV3::TdtDecoderV3(ASRConfig config) : logger_("TDT"), config_(std::move(config)) {}

TdtHypothesis TdtDecoderV3::decodeWithTimings(const ml::MultiArray& encoderOutput, int encoderSequenceLength,
                                              TdtNetworks& networks, TdtDecoderState& decoderState,
                                              const DecodingWindow& window, const std::stop_token& stopToken) {
    const TdtConfig& tdt = config_.tdtConfig;
    const int actualAudioFrames = window.actualAudioFrames.value_or(encoderSequenceLength);
    const int contextFrameAdjustment = window.contextFrameAdjustment;
    const bool isLastChunk = window.isLastChunk;
    const int globalFrameOffset = window.globalFrameOffset;
    auto emptyHypothesis = [&] {
        TdtHypothesis hypothesis;
        hypothesis.decState = decoderState;
        return hypothesis;
    };
    // Returns before the view is built, so an input this short is not checked for shape or type.
    // The state is left as it was.
    if (encoderSequenceLength < 2) return emptyHypothesis();

    const EncoderFrameView view(encoderOutput, encoderSequenceLength);

    int t = 0;
    // Without a time jump, decoding starts right after the left context. Otherwise the jump shifts
    // that point: a jump of -2 with 10 context frames starts at 8, and a jump of 3 with none
    // starts at 3. A sum below zero starts at frame 0.
    if (!decoderState.timeJump) {
        t = contextFrameAdjustment;
    } else if (*decoderState.timeJump == 0 && contextFrameAdjustment == 0) {
        t = continuationStartFrame;
    } else {
        t = std::max(0, *decoderState.timeJump + contextFrameAdjustment);
    }
    const int frameCount = std::min(actualAudioFrames, encoderSequenceLength);
    if (t >= frameCount) return emptyHypothesis();
    auto frameAt = [frameCount](int time) { return static_cast<std::int64_t>(std::min(frameCount - 1, time)); };

    Run run(*this, view, networks, decoderState);
    const int blank = tdt.blankId;

    // A state with neither a token nor a cached projection starts from zeroed LSTM values
    // and the network's answer to the blank token.
    if (!decoderState.lastToken && !decoderState.predictorOutput) {
        decoderState.hiddenState.fill(0);
        decoderState.cellState.fill(0);
        // Caching this answer lets the first joint step use it without running the network on the
        // blank again.
        decoderState.predictorOutput = run.runDecoder(blank);
    }

    TdtHypothesis hypothesis;
    // Keeps the three result lists equal in length and adds the confidence to the score. It then
    // feeds the token to the prediction network, which also updates the LSTM state, so the next
    // joint step sees a projection that includes this token.
    auto emit = [&](int token, float confidence, int frame) {
        hypothesis.ySequence.push_back(token);
        hypothesis.timestamps.push_back(frame + globalFrameOffset);
        hypothesis.tokenConfidences.push_back(confidence);
        hypothesis.score += confidence;
        hypothesis.lastToken = token;
        decoderState.predictorOutput = run.runDecoder(token);
    };

    int emittedTokens = 0;
    // Counts the tokens emitted on lastEmissionFrame; -1 there means that no frame is being
    // counted.
    int symbolsOnFrame = 0;
    int lastEmissionFrame = -1;
    std::optional<int> lastToken = decoderState.lastToken;
    int timeAfterLoop = t;

    while (t < frameCount) {
        checkCancellation(stopToken);
        JointDecision step = run.joint(frameAt(t), run.projection(lastToken.value_or(blank)));
        int duration = step.duration;
        // A blank must move at least one frame, or the loop would evaluate the same input forever.
        // A token may stay on its frame once: after a first token with duration 0 on frame 5, a
        // second with duration 0 there is given duration 1.
        if (step.token == blank) {
            duration = std::max(1, duration);
        } else if (duration == 0 && t == lastEmissionFrame && symbolsOnFrame > 0) {
            duration = 1;
        }

        // Skip blank frames with the same projection: the prediction network does not run.
        while (step.token == blank && t + duration < frameCount) {
            t += duration;
            // Asked again here because a long run of blanks stays in this inner loop without
            // returning to the outer check.
            checkCancellation(stopToken);
            step = run.jointOnFrame(frameAt(t));
            // Duration 0 may stand for a token found here, since skipping blanks has just moved to
            // a new frame.
            duration = step.token == blank ? std::max(1, step.duration) : step.duration;
        }

        if (t + duration >= frameCount) {
            // Dropped unless no later input will decode this frame again; either way the next
            // call starts past the token's duration.
            if (window.continuedAtEnd && step.token != blank && emittedTokens < tdt.maxTokensPerChunk) {
                ++emittedTokens;
                emit(step.token, step.confidence, t);
                lastToken = step.token;
            }
            t += duration;
            timeAfterLoop = t;
            break;
        }

        // Only tokens other than blank get here: a blank leaves the skip loop when its duration
        // reaches frameCount, and the branch above then ends the search. The token over the limit
        // is not emitted, but its duration still counts towards where the next call starts.
        if (++emittedTokens > tdt.maxTokensPerChunk) {
            timeAfterLoop = t + duration;
            break;
        }
        emit(step.token, step.confidence, t);
        lastToken = step.token;

        bool forceAdvance = false;
        if (t == lastEmissionFrame) {
            // The limit on symbols per frame is reached by the token just emitted, so that token
            // is kept and only the time step changes.
            if (++symbolsOnFrame >= tdt.maxSymbolsPerStep) {
                forceAdvance = true;
            } else {
                t += duration;
            }
        } else if (tdt.maxSymbolsPerStep <= 1) {
            forceAdvance = true;
        } else {
            symbolsOnFrame = 1;
            lastEmissionFrame = t;
            t += duration;
        }
        if (forceAdvance) {
            symbolsOnFrame = 0;
            lastEmissionFrame = -1;
            // Goes one frame further than the duration asks: from frame 5 with duration 1 to frame
            // 7. The cap keeps the last valid frame in the search.
            t = std::min(frameCount - 1, t + duration + 1);
        }
        timeAfterLoop = t;
    }

    // Nothing follows the last chunk: give tokens still pending on its final frames a chance.
    if (isLastChunk && tdt.maxSymbolsPerStep >= 1) {
        // timeAfterLoop may lie beyond the audio when the last duration overran it, so frames and
        // timestamps taken from it are clamped below.
        int flushTime = timeAfterLoop;
        int consecutiveBlanks = 0;
        // Matters only while no projection is cached; once a token is emitted here, its own
        // projection is used.
        int tokenToFeed = lastToken.value_or(blank);
        const auto lastReadable = static_cast<int>(view.count - 1);
        // Bounded twice: by the number of joint steps, and by a run of blanks that a token sets
        // back to zero.
        for (int step = 0; step < tdt.maxSymbolsPerStep && consecutiveBlanks < tdt.consecutiveBlankLimit; ++step) {
            checkCancellation(stopToken);
            ml::MultiArray projection = run.projection(tokenToFeed);
            int frame = 0;
            // Probes the flush position, the last valid frame and the one before it in turn. With
            // 50 valid and readable frames and flushTime 51, the first three steps read frames 49,
            // 49 and 48.
            switch (step % 3) {
                case 0: frame = std::min(lastReadable, flushTime); break;
                case 1: frame = std::min(lastReadable, frameCount - 1); break;
                default: frame = std::min(lastReadable, std::max(0, frameCount - 2)); break;
            }
            JointDecision decision = run.joint(frame, projection);
            if (decision.token != blank) {
                emit(decision.token, decision.confidence, std::min(frameCount - 1, flushTime));
                consecutiveBlanks = 0;
                tokenToFeed = decision.token;
            } else {
                ++consecutiveBlanks;
            }
            // Moves on at least one frame but never past frameCount: from 51 with 50 valid frames
            // it returns to 50, which the next use clamps to a readable frame.
            flushTime = std::min(frameCount, flushTime + std::max(1, decision.duration));
        }
    }
    if (isLastChunk) decoderState.predictorOutput.reset();

    decoderState.lastToken = lastToken;
    // For these tokens the next call finds no cached projection and feeds lastToken to the network
    // again. As lastToken is set, the LSTM values are not zeroed at its start.
    if (lastToken && std::find(std::begin(projectionResetTokens), std::end(projectionResetTokens), *lastToken) !=
                         std::end(projectionResetTokens)) {
        decoderState.predictorOutput.reset();
    }
    // With 100 valid frames, a token on frame 98 with duration 4 ends at 102 and leaves a jump of
    // 2, so a next call without context skips two frames. Stopping at frame 90 on the token limit
    // leaves -10.
    decoderState.timeJump = isLastChunk ? std::nullopt : std::optional<int>(timeAfterLoop - frameCount);
    hypothesis.decState = decoderState;
    return hypothesis;
}

// Writes one projection, shaped [1, 1, 640] or [1, 640, 1], into the joint network's [1, 640, 1]
// input. Shapes, types and bounds are checked before the first write, so a rejected projection
// leaves the input untouched.
void TdtDecoderV3::populatePreparedDecoderProjection(const ml::MultiArray& projection,
                                                     const ml::MultiArray& decoderStep) {
    const ml::Shape& shape = projection.shape();
    if (shape.size() != 3) {
        throw ASRError::processingFailed("Invalid decoder projection rank: " + ml::MultiArray::shapeText(shape));
    }
    if (shape[0] != 1) {
        throw ASRError::processingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    if (projection.dataType() != ml::MultiArrayDataType::float32) {
        throw ASRError::processingFailed(std::string("Unsupported decoder projection type: ") +
                                         ml::name(projection.dataType()));
    }
    if (decoderStep.dataType() != ml::MultiArrayDataType::float32 ||
        decoderStep.shape() != ml::Shape{1, projectionSize, 1}) {
        throw ASRError::processingFailed("Prepared decoder step shape mismatch: " + shapeString(decoderStep));
    }
    std::size_t hiddenAxis = 0;
    if (shape[2] == projectionSize) {
        hiddenAxis = 2;
    } else if (shape[1] == projectionSize) {
        hiddenAxis = 1;
    } else {
        throw ASRError::processingFailed("Decoder projection hidden size mismatch: " +
                                         ml::MultiArray::shapeText(shape));
    }
    const std::size_t timeAxis = hiddenAxis == 2 ? 1 : 2;
    // Exactly one time step is accepted, because the copy below follows the hidden axis alone.
    if (shape[timeAxis] != 1) {
        throw ASRError::processingFailed("Decoder projection time axis must be 1: " + ml::MultiArray::shapeText(shape));
    }
    const std::int64_t destinationStride = decoderStep.strides()[1];
    if (!strideFitsInt32(destinationStride)) {
        throw ASRError::processingFailed("Decoder destination stride exceeds supported range");
    }

    const ml::Shape& strides = projection.strides();
    const std::int64_t hiddenStride = strides[hiddenAxis];
    std::int64_t start = 0;
    for (std::size_t axis : {std::size_t{0}, timeAxis}) {
        if (strides[axis] < 0) start += strides[axis] * (shape[axis] - 1);
    }
    // The reach is checked against the memory the array spans, not its element count: an
    // array with padded rows legitimately reaches past count() elements.
    const std::int64_t reach = (projectionSize - 1) * hiddenStride;
    const std::int64_t lowest = start + std::min<std::int64_t>(0, reach);
    const std::int64_t highest = start + std::max<std::int64_t>(0, reach);
    if (lowest < 0 || highest >= projection.storageExtent()) {
        throw ASRError::processingFailed("Decoder projection stride exceeds buffer bounds");
    }

    const float* source = projection.data<const float>() + start;
    float* destination = decoderStep.data<float>();
    if (hiddenStride == 1 && destinationStride == 1) {
        std::memmove(destination, source, static_cast<std::size_t>(projectionSize) * sizeof(float));
        return;
    }
    if (!strideFitsInt32(hiddenStride)) throw ASRError::processingFailed("Decoder projection stride exceeds supported range");
    if (hiddenStride > 0 && destinationStride > 0) {
        dsp::stridedCopy(source, static_cast<std::size_t>(hiddenStride), destination,
                         static_cast<std::size_t>(destinationStride), static_cast<std::size_t>(projectionSize));
        return;
    }
    cblas_scopy(static_cast<int>(projectionSize), source, static_cast<int>(hiddenStride), destination,
                static_cast<int>(destinationStride));
}

// Translates the network's bin index into frames: with bins {0, 2, 4}, index 1 means 2 frames. An
// index outside the list throws, since no duration could be derived from it.
int TdtDecoderV3::mapDurationBin(int bin, const std::vector<int>& durationBins) {
    if (bin < 0 || static_cast<std::size_t>(bin) >= durationBins.size()) {
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(bin));
    }
    return durationBins[static_cast<std::size_t>(bin)];
}

TdtDecoderV3::JointDecision TdtDecoderV3::decide(const TdtNetworks::JointOutput& output,
                                                const std::vector<int>& durationBins) {
    return JointDecision{output.token, confidence(output.probability), mapDurationBin(output.durationBin, durationBins)};
}

float TdtDecoderV3::confidence(float probability) {
    // Tested before the clamp, which would let NaN through and turn positive infinity into full
    // confidence. Both become 0, so the score that sums these values stays finite; 1.2 becomes 1.
    if (!std::isfinite(probability)) return 0;
    return std::clamp(probability, 0.0f, 1.0f);
}

}  // namespace sonvale
