#pragma once
// A synthetic prediction network and joint network loaded from bundles in a scratch
// folder, and one call of the decoder over an encoder output whose frame f carries the
// code f (so the joint's plan is written by frame index).

#include <numeric>
#include <vector>

#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/Core/ASRConfig.hpp"
#include "Sonvale/ASR/TDT/TdtDecoderV3.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace tdttest {

using testsupport::asr::EncoderLayout;
using testsupport::asr::JointStep;

constexpr int blank = 8192;

/// Where one decoding call looks.
struct Call {
    int frames = 10;           // length of the encoder output's time axis
    int sequenceLength = -1;   // encoderSequenceLength; -1: frames
    int actualFrames = -1;     // actualAudioFrames; -1: frames
    int adjustment = 0;        // contextFrameAdjustment
    bool last = false;         // isLastChunk
    int offset = 0;            // globalFrameOffset
    bool continued = false;    // continuedAtEnd
    EncoderLayout layout = EncoderLayout::hiddenMajor;
};

inline std::vector<int> frameIndices(int count) {
    std::vector<int> codes(static_cast<std::size_t>(count));
    std::iota(codes.begin(), codes.end(), 0);
    return codes;
}

inline testsupport::asr::JointOptions traced(testsupport::asr::JointOptions options) {
    options.trace = true;
    return options;
}

class DecoderHarness {
public:
    explicit DecoderHarness(const testsupport::asr::JointOptions& joint = {},
                            const testsupport::asr::DecoderOptions& decoder = {})
        : decoderModel(ml::Model::load(testsupport::asr::writeDecoderBundle(scratch.path() / "models", decoder))),
          jointModel(ml::Model::load(testsupport::asr::writeJointBundle(scratch.path() / "models", traced(joint)))) {}

    sonvale::TdtHypothesis decode(sonvale::TdtDecoderState& state, const Call& call = {},
                                  const sonvale::ASRConfig& config = sonvale::ASRConfig::defaultConfig(),
                                  const std::stop_token& stop = {}) {
        auto encoder = testsupport::asr::encoderOutputForCodes(frameIndices(call.frames), call.layout);
        sonvale::TdtDecoderV3 decoder(config);
        sonvale::TdtNetworks networks = this->networks();
        return decoder.decodeWithTimings(encoder, call.sequenceLength < 0 ? call.frames : call.sequenceLength, networks,
                                         state, window(call), stop);
    }

    /// The wrapper over the two loaded networks, as the manager builds it for one call.
    sonvale::TdtNetworks networks(std::optional<ml::Model> joint = std::nullopt) const {
        return sonvale::TdtNetworks(std::nullopt, std::nullopt, decoderModel, joint ? *joint : jointModel);
    }

    static sonvale::DecodingWindow window(const Call& call) {
        return sonvale::DecodingWindow{.actualAudioFrames = call.actualFrames < 0 ? call.frames : call.actualFrames,
                                       .contextFrameAdjustment = call.adjustment,
                                       .isLastChunk = call.last,
                                       .globalFrameOffset = call.offset,
                                       .continuedAtEnd = call.continued};
    }

    std::vector<testsupport::asr::JointCall> calls() const { return testsupport::asr::jointCalls(jointModel); }

    /// The frames the joint was asked about, in order.
    std::vector<int> visitedFrames() const {
        std::vector<int> frames;
        for (const auto& call : calls()) frames.push_back(call.frameInPass);
        return frames;
    }

    testsupport::ScratchFolder scratch;  // first: the models live in it
    ml::Model decoderModel;
    ml::Model jointModel;
};

/// The default configuration with one change applied.
template <typename Change>
sonvale::ASRConfig configWith(Change change) {
    auto config = sonvale::ASRConfig::defaultConfig();
    change(config.tdtConfig);
    return config;
}

}  // namespace tdttest
