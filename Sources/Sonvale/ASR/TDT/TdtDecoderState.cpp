/*
 * Creates, clears and copies the state that the decoder carries between calls. The constructor
 * lets an allocation error through, while make(), and deepCopy() through it, ends the process
 * instead. reset() and copyValues() write into the arrays the state already has, so other handles
 * to these arrays see the new values too.
 */
#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Sonvale/ASR/Core/ASRConstants.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Arrays/ANEOptimizer.hpp"

namespace sonvale {

namespace {

const ml::Shape& stateShape() {
    static const ml::Shape shape{TdtDecoderState::layerCount, 1, ASRConstants::decoderHiddenSize};
    return shape;
}

[[noreturn]] void stopProcess(const std::string& message) {
    AppLogger("TdtDecoderState").fault(message);
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace

TdtDecoderState::TdtDecoderState()
    : hiddenState(ANEOptimizer::createANEAlignedArray(stateShape(), ml::MultiArrayDataType::float32)),
      cellState(ANEOptimizer::createANEAlignedArray(stateShape(), ml::MultiArrayDataType::float32)) {
    // Aligned allocation leaves the contents undefined.
    hiddenState.fill(0);
    cellState.fill(0);
}

TdtDecoderState TdtDecoderState::make() {
    try {
        return TdtDecoderState();
    } catch (const std::exception& error) {
        stopProcess(std::string("Failed to allocate decoder state: ") + error.what());
    }
}

void TdtDecoderState::reset() {
    hiddenState.fill(0);
    cellState.fill(0);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

TdtDecoderState TdtDecoderState::deepCopy() const {
    TdtDecoderState copy = make();
    copy.copyValues(*this);
    return copy;
}

void TdtDecoderState::copyValues(const TdtDecoderState& other) {
    // Copying a state onto itself must stop here: the reset of predictorOutput below would
    // otherwise discard the very projection that is to be cloned.
    if (this == &other) return;
    hiddenState.copyValues(other.hiddenState);
    cellState.copyValues(other.cellState);
    lastToken = other.lastToken;
    predictorOutput.reset();
    // The second test treats an optional that holds an empty array handle like an absent
    // projection, so clone() is called on a real array.
    if (other.predictorOutput && *other.predictorOutput) predictorOutput = other.predictorOutput->clone();
    timeJump = other.timeJump;
}

}  // namespace sonvale
