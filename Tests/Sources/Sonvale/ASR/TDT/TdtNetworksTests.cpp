// The wrapper over the recogniser's networks: the preprocessor's input, the prediction
// network run in place on a decoder state, the joint's outputs, and the errors of each.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/ML/DictionaryFeatureProvider.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Sonvale/Shared/Arrays/MLArrayCache.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::ASRError;
using sonvale::TdtDecoderState;
using sonvale::TdtNetworks;
using Names = TdtNetworks::Names;

ASRError::Case errorCase(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const ASRError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no ASRError";
    return ASRError::Case::processingFailed;
}

TEST(TdtNetworks, PreprocessorInputHoldsTheSamplesAndTheLength) {
    const std::vector<float> samples{0.25f, -0.5f, 1.0f};
    const ml::DictionaryFeatureProvider input = TdtNetworks::preprocessorInput(samples, 2);
    EXPECT_EQ(input.featureNames(), (std::vector<std::string>{"audio_length", "audio_signal"}));
    const ml::MultiArray audio = TdtNetworks::preprocessorAudio(input);
    EXPECT_EQ(audio.shape(), (ml::Shape{1, 3}));
    EXPECT_EQ(audio.toFloatVector(), samples);
    EXPECT_EQ(input.multiArray(Names::audioLength)->int32Value(0), 2);
    sonvale::sharedMLArrayCache().returnArray(audio);

    const ml::DictionaryFeatureProvider whole = TdtNetworks::preprocessorInput(samples, std::nullopt);
    EXPECT_EQ(whole.multiArray(Names::audioLength)->int32Value(0), 3);
    sonvale::sharedMLArrayCache().returnArray(TdtNetworks::preprocessorAudio(whole));
}

// The synthetic prediction network answers h_out = h_in + 1, c_out = the token, and a
// projection holding the token and the run count. The new state goes into the other of two
// buffer pairs, which then becomes the state's: the pairs take turns, nothing is copied back.
TEST(TdtNetworks, ThePredictionNetworkAlternatesTwoStateBuffers) {
    testsupport::ScratchFolder scratch;
    const auto decoder = ml::Model::load(testsupport::asr::writeDecoderBundle(scratch.path()));
    TdtNetworks networks(std::nullopt, std::nullopt, decoder, std::nullopt);
    TdtDecoderState state = TdtDecoderState::make();
    const ml::MultiArray ownHidden = state.hiddenState;
    const ml::MultiArray ownCell = state.cellState;

    std::optional<ml::MultiArray> firstProjection;
    std::optional<ml::MultiArray> otherHidden;
    for (int run = 1; run <= 4; ++run) {
        const std::optional<ml::MultiArray> projection = networks.runPredictionNetwork(40 + run, state);
        ASSERT_TRUE(projection);
        EXPECT_EQ(projection->value(0), 40 + run);
        EXPECT_EQ(projection->value(1), run);
        EXPECT_EQ(state.hiddenState.value(1279), run);
        EXPECT_EQ(state.cellState.value(0), 40 + run);
        // Odd runs leave the state in the second pair, even runs back in its own.
        const bool own = run % 2 == 0;
        EXPECT_EQ(state.hiddenState.isSameObject(ownHidden), own) << run;
        EXPECT_EQ(state.cellState.isSameObject(ownCell), own) << run;
        if (!own) {
            if (!otherHidden) otherHidden = state.hiddenState;
            EXPECT_TRUE(state.hiddenState.isSameObject(*otherHidden)) << "the second pair is made once";
        }
        // One projection array serves every run.
        if (!firstProjection) firstProjection = projection;
        EXPECT_TRUE(projection->isSameObject(*firstProjection));
    }
    // Running the network leaves the rest of the state to the search.
    EXPECT_FALSE(state.lastToken);
    EXPECT_FALSE(state.predictorOutput);
}

// A run that fails leaves the state with the arrays and values it had.
TEST(TdtNetworks, AFailedRunLeavesTheStateAsItWas) {
    testsupport::ScratchFolder scratch;
    const auto decoder = ml::Model::load(testsupport::asr::writeDecoderBundle(scratch.path()));
    TdtNetworks networks(std::nullopt, std::nullopt, decoder, std::nullopt);
    TdtDecoderState state = TdtDecoderState::make();
    networks.runPredictionNetwork(7, state);
    const ml::MultiArray hidden = state.hiddenState;
    // A state array of the wrong shape makes the runtime refuse the input.
    TdtDecoderState broken = state;
    broken.cellState = ml::MultiArray({2, 1, 641}, ml::MultiArrayDataType::float32);
    EXPECT_THROW(networks.runPredictionNetwork(8, broken), ml::ModelError);
    EXPECT_TRUE(broken.hiddenState.isSameObject(hidden));
    EXPECT_EQ(hidden.value(0), 1);
}

TEST(TdtNetworks, ANetworkWithoutProjectionOrAMissingModelIsReported) {
    testsupport::ScratchFolder scratch;
    testsupport::asr::DecoderOptions options;
    options.omitProjection = true;
    const auto decoder = ml::Model::load(testsupport::asr::writeDecoderBundle(scratch.path(), options));
    TdtNetworks withoutProjection(std::nullopt, std::nullopt, decoder, std::nullopt);
    TdtDecoderState state = TdtDecoderState::make();
    EXPECT_FALSE(withoutProjection.runPredictionNetwork(3, state));
    EXPECT_EQ(state.cellState.value(0), 3);  // the state still advanced

    TdtNetworks none(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(errorCase([&] { none.runPredictionNetwork(0, state); }), ASRError::Case::notInitialized);
    EXPECT_EQ(errorCase([&] { none.runJoint(); }), ASRError::Case::notInitialized);
    EXPECT_EQ(errorCase([&] { none.runPreprocessorAndEncoder(std::vector<float>(16000), std::nullopt); }),
              ASRError::Case::notInitialized);
}

// The joint reads its inputs from the two arrays the search refills, and answers through
// the same output arrays on every run.
TEST(TdtNetworks, TheJointAnswersFromTheRefilledInputs) {
    testsupport::ScratchFolder scratch;
    testsupport::asr::JointOptions options;
    options.tokens = {{5, {10, 0.75f, 2}}, {6, {11, 0.5f, 3}}};
    options.trace = true;
    const auto joint = ml::Model::load(testsupport::asr::writeJointBundle(scratch.path(), options));
    TdtNetworks networks(std::nullopt, std::nullopt, std::nullopt, joint);

    struct Case {
        int code;
        int fed;
        TdtNetworks::JointOutput expected;
    };
    const std::vector<Case> cases{{5, 0, {10, 0.75f, 2}}, {6, 0, {11, 0.5f, 3}}, {5, 10, {8192, 1.0f, 1}}};
    for (const Case& row : cases) {
        networks.encoderStep().fill(0);
        networks.encoderStep().setValue(0, row.code);  // the frame code the encoder writes
        networks.decoderStep().fill(0);
        networks.decoderStep().setValue(0, row.fed);
        const TdtNetworks::JointOutput output = networks.runJoint();
        EXPECT_EQ(output.token, row.expected.token) << row.code << " " << row.fed;
        EXPECT_EQ(output.probability, row.expected.probability) << row.code << " " << row.fed;
        EXPECT_EQ(output.durationBin, row.expected.durationBin) << row.code << " " << row.fed;
    }
    EXPECT_EQ(testsupport::asr::jointCalls(joint).size(), cases.size());
}

TEST(TdtNetworks, ExtractFeatureValueNamesTheCallersMessage) {
    const ml::DictionaryFeatureProvider result{
        {std::string(Names::projection), ml::MultiArray({1, 640, 1}, ml::MultiArrayDataType::float32)},
        {"scalar", 1.5}};
    EXPECT_EQ(TdtNetworks::extractFeatureValue(result, Names::projection, "x").shape(), (ml::Shape{1, 640, 1}));
    for (const char* name : {"scalar", "missing"}) {
        try {
            TdtNetworks::extractFeatureValue(result, name, "Invalid decoder output");
            ADD_FAILURE() << name;
        } catch (const ASRError& error) {
            EXPECT_EQ(error.message(), "Invalid decoder output") << name;
        }
    }
}

}  // namespace
