// The end-of-utterance recogniser when a chunk fails, when callers overlap and when a
// callback misbehaves: a chunk either completes or leaves everything as it was.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "EouSyntheticModels.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::StreamingChunkSize;
using sonvale::StreamingEouAsrManager;

// Each failure runs in two shapes that must end in the same state: chunk 0 done, chunk 1 still
// buffered and one partial delivered. An empty process call then retries chunk 1, and the recorded
// encoder and joint calls show what state it started from.
TEST(StreamingEouAsrManagerRecovery, AFailedChunkLeavesCachesDecoderTokensAndAudioForTheRetry) {
    struct Case {
        const char* name;
        void (*fail)(eoutest::EouPlan&);
        const char* message;
    };
    const std::vector<Case> cases{
        {"encoder prediction error", [](eoutest::EouPlan& plan) { plan.failingEncoderCalls = {1}; },
         "planned encoder failure"},
        {"encoder without encoded_output", [](eoutest::EouPlan& plan) { plan.encoderCallsWithoutOutput = {1}; },
         "ASR processing failed: Missing encoder output"},
        // Chunk 0 asks three times (token, blank; blank on frame 1): call 4 is chunk 1's
        // second question, after token 4 moved the decoder state.
        {"joint prediction error", [](eoutest::EouPlan& plan) { plan.failingJointCalls = {4}; },
         "planned joint failure"},
    };
    for (const Case& c : cases) {
        for (const bool oneCall : {false, true}) {
            SCOPED_TRACE(c.name);
            // In one call the failed chunk follows one that succeeded in the same call.
            SCOPED_TRACE(oneCall ? "both chunks in one call" : "one call per chunk");
            testsupport::ScratchFolder scratch;
            eoutest::EouPlan plan;
            // Chunk 0 yields token 3 and chunk 1 token 4, which appear in the text as w3 and w4.
            plan.tokenUnlessFed[{0, 0}] = 3;
            plan.tokenUnlessFed[{1, 0}] = 4;
            // The failure has to be in the plan before the model folder is written from it.
            c.fail(plan);
            const auto folder = eoutest::writeEouModelFolder(scratch / "160ms", plan);
            StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
            manager.loadModels(folder);
            std::vector<std::string> partials;
            manager.setPartialCallback([&](const std::string& text) { partials.push_back(text); });

            // These 2560 samples are exactly one chunk. It advances by 1280, so 1280 samples stay
            // buffered as the overlap for chunk 1.
            if (!oneCall) manager.process(eoutest::monoBuffer(eoutest::ramp(2560)));
            try {
                // Both shapes reach the same point: 3840 - 1280 = 2560 in one call, or 1280 + 1280
                // = 2560 in two. The second argument of ramp continues the signal where the first
                // call stopped.
                manager.process(eoutest::monoBuffer(oneCall ? eoutest::ramp(3840) : eoutest::ramp(1280, 2560)));
                ADD_FAILURE() << "no error";
            } catch (const std::exception& error) {
                EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
            }
            EXPECT_EQ(manager.bufferedSampleCount(), 2560u) << "the failed chunk stays at the front";
            EXPECT_EQ(partials, std::vector<std::string>{"w3"});
            // The failed attempt may have asked the joint model something already, so the count
            // marks where the retry's calls begin.
            const std::size_t jointCallsBefore = eoutest::jointCalls(folder).size();

            // The retry sees the caches the first chunk left, not those of the failed attempt.
            manager.process(eoutest::monoBuffer({}));
            const auto calls = eoutest::encoderCalls(folder);
            // Chunk 0, the failed attempt and the retry: the failed encoder call is recorded as
            // well.
            ASSERT_EQ(calls.size(), 3u);
            EXPECT_EQ(calls[2].chunk, 1);
            // The synthetic caches go up by one with each chunk, so 1 means the state after chunk
            // 0. Caches kept from the failed attempt would not match.
            EXPECT_EQ(calls[2].preCache, 1.0f);
            EXPECT_EQ(calls[2].cacheLastChannel, 1.0f);
            EXPECT_EQ(calls[2].cacheLastTime, 1.0f);
            EXPECT_EQ(calls[2].audioSignal, calls[1].audioSignal);

            // The decoder resumes from the state after chunk 0 (last token 3, one run).
            const auto joints = eoutest::jointCalls(folder);
            ASSERT_GT(joints.size(), jointCallsBefore);
            EXPECT_EQ(joints[jointCallsBefore].chunk, 1);
            EXPECT_EQ(joints[jointCallsBefore].fedToken, 3);
            EXPECT_EQ(joints[jointCallsBefore].decoderRuns, 1);
            EXPECT_EQ(partials, (std::vector<std::string>{"w3", "w3 w4"}));
            EXPECT_EQ(manager.finish(), "w3 w4") << "no token of the failed attempt is kept, none lost";
        }
    }
}

TEST(StreamingEouAsrManagerRecovery, OverlappingProcessCallsNeverSeeTheSameChunkTwice) {
    testsupport::ScratchFolder scratch;
    eoutest::EouPlan plan;
    // The first encoder call waits a while for a second call to overlap it; one never
    // comes while calls are serialised.
    plan.firstCallWaitMs = 300;
    const auto folder = eoutest::writeEouModelFolder(scratch / "160ms", plan);
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(folder);

    std::atomic<bool> firstStarted = false;
    std::jthread first([&] {
        // Set just before process is called, so the second thread starts close to the first one's
        // encoder call. The checks below do not depend on which of them gets in first.
        firstStarted = true;
        manager.process(eoutest::monoBuffer(eoutest::ramp(2560)));
    });
    while (!firstStarted) std::this_thread::yield();
    std::jthread second([&] { manager.process(eoutest::monoBuffer(eoutest::ramp(2560, 2560))); });
    first.join();
    second.join();

    // 5120 samples in either order: chunks at 0, 1280 and 2560, each once, caches chained.
    const auto calls = eoutest::encoderCalls(folder);
    ASSERT_EQ(calls.size(), 3u);
    // Only the indices are compared, because either half of the ramp may have been buffered first.
    // The index follows the caches, so a chunk run on stale caches would repeat a number.
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].chunk, static_cast<int>(i));
    // 5120 samples less three advances of 1280.
    EXPECT_EQ(manager.bufferedSampleCount(), 1280u);
}

TEST(StreamingEouAsrManagerRecovery, CallbacksThatCallBackInOrThrowDoNotStopTheChunk) {
    testsupport::ScratchFolder scratch;
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {3};
    plan.answers[{1, 0}] = {4};
    const auto folder = eoutest::writeEouModelFolder(scratch / "160ms", plan);
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(folder);
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    manager.setPartialCallback([&](const std::string& text) {
        // Reading the sample count is allowed inside the callback, while process is refused. The
        // counts 3840 and 2560 show that a chunk's samples are dropped only after its callback has
        // run.
        seen.push_back(text + " / " + std::to_string(manager.bufferedSampleCount()));
        try {
            // The refused call must not buffer its ten samples either; otherwise the final count
            // would be above 1280.
            manager.process(eoutest::monoBuffer(eoutest::ramp(10)));
        } catch (const sonvale::ASRError& error) {
            errors.push_back(error.what());
        }
        // The exception must not leave the outer process call, which still has the second chunk to
        // run.
        throw std::runtime_error("callback failure");
    });
    manager.process(eoutest::monoBuffer(eoutest::ramp(3840)));
    EXPECT_EQ(seen, (std::vector<std::string>{"w3 / 3840", "w3 w4 / 2560"}));
    EXPECT_EQ(errors, std::vector<std::string>(2, "ASR processing failed: StreamingEouAsrManager called from its own callback"));
    EXPECT_EQ(eoutest::encoderCalls(folder).size(), 2u) << "each chunk ran once despite the throwing callback";
    EXPECT_EQ(manager.bufferedSampleCount(), 1280u);
    // The tokens were kept although the callback that announced them threw.
    EXPECT_EQ(manager.finish(), "w3 w4");
}

TEST(StreamingEouAsrManagerRecovery, AnEncoderOutputWithFramesButNoElementsFailsTheChunk) {
    testsupport::ScratchFolder scratch;
    eoutest::EouPlan plan;
    plan.encoderBatch = 0;  // [0, 8, 3]: three frames of eight features claimed, none held
    const auto folder = eoutest::writeEouModelFolder(scratch / "160ms", plan);
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(folder);
    try {
        manager.process(eoutest::monoBuffer(eoutest::ramp(2560)));
        ADD_FAILURE() << "no error";
    } catch (const sonvale::ASRError& error) {
        // The frame dimension alone looks valid, so the check has to consider the element count, 0
        // * 8 * 3 = 0, before any frame is read.
        EXPECT_EQ(std::string(error.what()), "ASR processing failed: Encoder output [0, 8, 3] holds no frames");
    }
    EXPECT_TRUE(eoutest::jointCalls(folder).empty()) << "no frame was read";
    EXPECT_EQ(manager.bufferedSampleCount(), 2560u) << "the chunk stays for a retry";
}

}  // namespace
