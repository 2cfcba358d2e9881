#include "Sonvale/ASR/TDT/TdtDecoderState.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "Sonvale/ASR/ASRConstants.hpp"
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

void TdtDecoderState::update(const ml::FeatureProvider& provider) {
    if (auto value = provider.featureValue("h_out")) {
        if (auto array = value->multiArrayValue(); array && *array) hiddenState = *array;
    }
    if (auto value = provider.featureValue("c_out")) {
        if (auto array = value->multiArrayValue(); array && *array) cellState = *array;
    }
}

}  // namespace sonvale
