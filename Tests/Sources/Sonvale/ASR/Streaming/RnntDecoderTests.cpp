// Greedy decoding with the end-of-utterance token over the synthetic decoder and joint
// programs: the joint answers from a plan by (chunk, frame), the decoder echoes what it was fed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EouSyntheticModels.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/Streaming/RnntDecoder.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::RnntDecoder;

// An encoder output [1, 8, frames] whose frame t carries the chunk in element 0 and t in element 1.
ml::MultiArray encoderOutput(int chunk, int frames) {
    ml::MultiArray output({1, eoutest::encoderWidth, frames}, ml::MultiArrayDataType::float32);
    for (int t = 0; t < frames; ++t) {
        // The chunk and frame written here are the key under which the joint looks up its planned
        // answer.
        output.setValue({0, 0, t}, chunk);
        output.setValue({0, 1, t}, t);
    }
    return output;
}

// The member order matters: the folder is written inside the scratch folder, and the decoder loads
// its models from that folder. Destruction runs the other way, so the decoder goes before the
// files.
struct Decoding {
    testsupport::ScratchFolder scratch;
    std::filesystem::path folder;
    RnntDecoder decoder;

    explicit Decoding(const eoutest::EouPlan& plan)
        : folder(eoutest::writeEouModelFolder(scratch / "models", plan)),
          decoder(ml::Model::load(folder / "decoder.mlmodelc"), ml::Model::load(folder / "joint_decision.mlmodelc")) {}

    std::vector<eoutest::JointCall> calls() const { return eoutest::jointCalls(folder); }
};

TEST(RnntDecoder, DecodesTheFramesOfTheRange) {
    // The valid length counts from the start of the output, not from the skipped frames: skip 1
    // with length 3 decodes frames 1 and 2, giving 11 and 12. Without a length, all frames after
    // the skip are decoded.
    struct Case {
        const char* name;
        int frames;
        int skipFrames;
        std::optional<int> validOutLen;
        std::vector<int> tokens;
        std::size_t jointCalls;
    };
    // Frame f answers token 10 + f, then blank: two joint calls per decoded frame.
    const std::vector<Case> cases{
        {"all frames", 4, 0, std::nullopt, {10, 11, 12, 13}, 8},
        {"valid length beyond the frames", 4, 0, 9, {10, 11, 12, 13}, 8},
        {"valid length below the frames", 4, 0, 2, {10, 11}, 4},
        {"skipping the first frame", 4, 1, 3, {11, 12}, 4},
        {"skip equal to the end", 4, 2, 2, {}, 0},
        {"skip beyond the frames", 4, 6, std::nullopt, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        eoutest::EouPlan plan;
        for (int f = 0; f < 4; ++f) plan.answers[{0, f}] = {10 + f};
        Decoding decoding(plan);
        const auto result = decoding.decoder.decodeWithEOU(
            encoderOutput(0, c.frames), {.skipFrames = c.skipFrames, .validOutLen = c.validOutLen});
        EXPECT_EQ(result.tokenIds, c.tokens);
        EXPECT_FALSE(result.eouDetected);
        // The call count shows that frames outside the range are not even put to the joint, rather
        // than decoded and dropped.
        EXPECT_EQ(decoding.calls().size(), c.jointCalls);
    }
}

TEST(RnntDecoder, BlankLeavesTheStateAndTwoTokensEndAFrame) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {eoutest::blank};
    plan.answers[{0, 1}] = {20, 21, 22};  // the third is never asked for
    plan.answers[{0, 2}] = {eoutest::blank};
    Decoding decoding(plan);
    EXPECT_EQ(decoding.decoder.decode(encoderOutput(0, 3), {}), (std::vector<int>{20, 21}));

    const auto calls = decoding.calls();
    // One call on frame 0, two on frame 1 and one on frame 2; asking for token 22 would make a
    // fifth.
    ASSERT_EQ(calls.size(), 4u);
    // Frame 0: a fresh decoder is fed the blank with zero state; the blank changes nothing,
    // and the decoder runs again on frame 1 with the same inputs.
    EXPECT_EQ(calls[0].fedToken, eoutest::blank);
    EXPECT_EQ(calls[0].decoderRuns, 0);
    EXPECT_EQ(calls[1].frame, 1);
    EXPECT_EQ(calls[1].fedToken, eoutest::blank);
    EXPECT_EQ(calls[1].decoderRuns, 0);
    // The second symbol of frame 1 sees the first one's token and state.
    EXPECT_EQ(calls[2].fedToken, 20);
    EXPECT_EQ(calls[2].decoderRuns, 1);
    // After two symbols, frame 2 is next.
    EXPECT_EQ(calls[3].frame, 2);
    EXPECT_EQ(calls[3].fedToken, 21);
    EXPECT_EQ(calls[3].decoderRuns, 2);
}

TEST(RnntDecoder, EndOfUtteranceStopsAtOnceAndTheNextCallResumesFromTheStateBeforeIt) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {30};
    plan.answers[{0, 1}] = {eoutest::eou};
    plan.answers[{1, 0}] = {31};
    Decoding decoding(plan);
    const auto first = decoding.decoder.decodeWithEOU(encoderOutput(0, 3), {});
    // The end-of-utterance token sets the flag but is not among the tokens. The flag belongs to
    // one call: the next result has it false again.
    EXPECT_EQ(first, (RnntDecoder::DecodeResult{{30}, true}));
    const auto second = decoding.decoder.decodeWithEOU(encoderOutput(1, 1), {});
    EXPECT_EQ(second, (RnntDecoder::DecodeResult{{31}, false}));

    const auto calls = decoding.calls();
    // Token 30 and a blank on frame 0, the end of utterance on frame 1, then 31 and a blank in
    // chunk 1. Had the end-of-utterance step advanced the state, call 3 would see token 1024 and
    // two runs.
    ASSERT_EQ(calls.size(), 5u) << "frame 2 of the first output is never decoded";
    EXPECT_EQ(calls[3].chunk, 1);
    EXPECT_EQ(calls[3].fedToken, 30) << "the end-of-utterance step did not advance the state";
    EXPECT_EQ(calls[3].decoderRuns, 1);
}

TEST(RnntDecoder, ResetStateFeedsTheBlankWithZeroStates) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {7, 8};
    Decoding decoding(plan);
    decoding.decoder.decode(encoderOutput(0, 1), {});
    decoding.decoder.resetState();
    decoding.decoder.decode(encoderOutput(1, 1), {});
    const auto calls = decoding.calls();
    // Tokens 7 and 8 fill frame 0 in two calls, and chunk 1 has no plan, so it answers blank at
    // once. Without the reset, call 2 would be fed 8 after two runs.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].fedToken, RnntDecoder::blankId);
    EXPECT_EQ(calls[2].decoderRuns, 0);
}

TEST(RnntDecoder, StateSnapshotRestoresLastTokenAndLstmState) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {4, 5};
    plan.answers[{1, 0}] = {6};
    plan.answers[{2, 0}] = {6};
    Decoding decoding(plan);
    decoding.decoder.decode(encoderOutput(0, 1), {});
    // The snapshot has to keep its values while the decoder runs on through chunk 1; if it shared
    // arrays that the decoding overwrites, restoring it would bring back the later state.
    const RnntDecoder::State before = decoding.decoder.state();
    decoding.decoder.decode(encoderOutput(1, 1), {});
    decoding.decoder.restoreState(before);
    decoding.decoder.decode(encoderOutput(2, 1), {});
    const auto calls = decoding.calls();
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4].chunk, 2);
    // Call 2 opens chunk 1 and call 4 opens chunk 2, both fed token 5 after two runs. Without the
    // restore, call 4 would be fed 6 after three.
    EXPECT_EQ(calls[4].fedToken, calls[2].fedToken);
    EXPECT_EQ(calls[4].decoderRuns, calls[2].decoderRuns);
}

TEST(RnntDecoder, ReadsTheLastDecoderStepAndAStridedEncoderOutput) {
    eoutest::EouPlan plan;
    plan.decoderSteps = 3;  // the decoder output [1, 640, 3]: only step 2 holds the data
    plan.answers[{5, 0}] = {40};
    plan.answers[{5, 1}] = {41};
    Decoding decoding(plan);

    // [1, 8, 2] laid out time-major in memory: element (0, i, t) at t * 8 + i.
    std::vector<float> memory(16, 0.0f);
    for (int t = 0; t < 2; ++t) {
        memory[static_cast<std::size_t>(t * 8)] = 5;
        memory[static_cast<std::size_t>(t * 8 + 1)] = static_cast<float>(t);
    }
    // The strides say that neighbouring elements of a frame are 1 apart and frames 8 apart.
    // Reading the memory as contiguous [1, 8, 2] would take frame 1's chunk from index 1, which
    // holds 0 instead of 5.
    const ml::MultiArray strided(memory.data(), {1, 8, 2}, ml::MultiArrayDataType::float32, {16, 1, 8});
    EXPECT_EQ(decoding.decoder.decode(strided, {}), (std::vector<int>{40, 41}));
    const auto calls = decoding.calls();
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(calls[2].frame, 1);
    // The earlier steps hold -7, so a decoder reading the first step would show -7 here.
    EXPECT_EQ(calls[2].fedToken, 40) << "the decoder's last step, not its first";
}

// A missing output, or a joint answer that is no token (negative, past blank, past the int32
// range), fails the call as a processing error, and nothing of it reaches the decoder's state.
TEST(RnntDecoder, MalformedModelOutputsAreProcessingErrorsLeavingTheState) {
    struct Case {
        const char* what;
        eoutest::EouPlan plan;
        const char* message;
    };
    // Each helper builds a plan with a single defect, so the message checked below can come from
    // that defect alone.
    const auto omitting = [](const char* output) {
        eoutest::EouPlan plan;
        plan.omittedDecoderOutputs = {output};
        return plan;
    };
    const auto answering = [](int token) {
        eoutest::EouPlan plan;
        plan.answers[{0, 0}] = {token};
        return plan;
    };
    for (const Case& c : std::vector<Case>{
             {"decoder", omitting("decoder"), "ASR processing failed: Missing decoder output decoder"},
             {"h_out", omitting("h_out"), "ASR processing failed: Missing decoder output h_out"},
             {"c_out", omitting("c_out"), "ASR processing failed: Missing decoder output c_out"},
             {"negative token", answering(-1), "ASR processing failed: Joint output token_id is not a token: -1.000000"},
             {"past blank", answering(eoutest::blank + 1),
              "ASR processing failed: Joint output token_id is not a token: 1027.000000"},
             {"past every token", answering(2000000000),
              "ASR processing failed: Joint output token_id is not a token: 2000000000.000000"}}) {
        SCOPED_TRACE(c.what);
        Decoding decoding(c.plan);
        try {
            decoding.decoder.decode(encoderOutput(0, 1), {});
            // Reached only when decoding returns normally, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "no error";
        } catch (const sonvale::ASRError& error) {
            EXPECT_EQ(error.errorCase(), sonvale::ASRError::Case::processingFailed);
            EXPECT_STREQ(error.what(), c.message);
        }
        // A fresh decoder's last token is the blank, so any other value would mean that the failed
        // step had been taken over.
        EXPECT_EQ(decoding.decoder.state().lastToken, eoutest::blank);
    }
    // The plan is sound here; the encoder output itself is at fault, having two dimensions and so
    // no frame axis.
    Decoding decoding(eoutest::EouPlan{});
    EXPECT_THROW(decoding.decoder.decode(ml::MultiArray({1, 8}, ml::MultiArrayDataType::float32), {}),
                 sonvale::ASRError);
}

TEST(RnntDecoder, PredictionErrorsPassThroughKeepingEarlierUpdates) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {9};
    // Call 0 yields token 9, and call 1, the second symbol of the same frame, fails.
    plan.failingJointCalls = {1};
    Decoding decoding(plan);
    // The model's own error type arrives, not an ASRError. Token 9 is lost to the caller with the
    // exception but stays in the decoder's state.
    EXPECT_THROW(decoding.decoder.decode(encoderOutput(0, 2), {}), ml::ModelError);
    decoding.decoder.decode(encoderOutput(1, 1), {});
    const auto calls = decoding.calls();
    // The failed call is recorded as well, so the first call of chunk 1 is number 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].fedToken, 9) << "the token before the failing step stays the last token";
}

}  // namespace
