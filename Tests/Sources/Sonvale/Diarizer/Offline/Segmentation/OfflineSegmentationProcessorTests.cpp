/*
 * Checks how the processor cuts audio into overlapping windows, sends them to a model in batches
 * and turns class scores into log-probabilities and speaker weights. Each test registers a
 * scripted model, feeds it chosen audio and compares the output, the handler's chunks or the
 * thrown error with values worked out by hand. The model's log shows which windows were really
 * predicted, and its first entry is the warm-up call, which the tests have to allow for. Tests
 * that need several bundles put them in subfolders of the fixture's scratch folder.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/SyntheticOfflineModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using offlinetest::offlineError;
using offlinetest::ramp;

using sonvale::ArrayAudioSampleSource;
using sonvale::OfflineDiarizationError;
using sonvale::OfflineDiarizerConfig;
using sonvale::OfflineSegmentationProcessor;
using sonvale::SegmentationChunk;
using sonvale::SegmentationChunkContinuation;
using sonvale::SegmentationOutput;

// Windows of `window` seconds at 10 Hz: few samples, so every window can be checked whole.
OfflineDiarizerConfig smallConfig(double window = 1.0, double stepRatio = 0.2) {
    // Fields not set here keep their defaults. The default arguments give windows of 10 samples
    // that start 2 samples apart, and many expected numbers below rest on that.
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.sampleRate = 10;
    config.segmentation.windowDurationSeconds = window;
    config.segmentation.stepRatio = stepRatio;
    return config;
}

// GoogleTest builds a new fixture object for each test, so tests do not share a scratch member.
class OfflineSegmentationTest : public ::testing::Test {
protected:
    // Builds a processor and loads the model anew on each call, so two runs in one test share no
    // processor, though they do share the model's log. By default the handler is empty and the
    // token has no stop source, so a plain call hands out no chunks and cannot be cancelled.
    SegmentationOutput run(const offlinetest::SegmentationModel& model, const std::vector<float>& audio,
                           const OfflineDiarizerConfig& config,
                           const OfflineSegmentationProcessor::ChunkHandler& handler = {}, std::stop_token stop = {}) {
        OfflineSegmentationProcessor processor;
        return processor.process(ArrayAudioSampleSource(audio), model.load(), config, handler, stop);
    }

    testsupport::ScratchFolder scratch;
};

// A window starts at each multiple of the step below the sample count, even when less than a whole
// window is left. With 25 samples and a step of 2 the starts run from 0 to 24, which makes 13
// windows, and the last holds one sample and nine zeros. Audio of exactly one window therefore
// gives five windows, not one.
TEST_F(OfflineSegmentationTest, WindowsCoverTheAudioAtEveryStepAndArePaddedWithZeros) {
    struct Case {
        const char* name;
        double window;
        double stepRatio;
        std::int64_t samples;
        std::vector<std::int64_t> starts;
    };
    // In the last case a window has 5 samples and the step is 5 × 0.3 = 1.5, which must be cut to
    // 1. Rounding it up to 2 would give the starts 0 and 2 instead.
    const Case cases[] = {
        {"audio of exactly one window", 1.0, 0.2, 10, {0, 2, 4, 6, 8}},
        {"one sample", 1.0, 0.2, 1, {0}},
        {"two and a half windows", 1.0, 0.2, 25, {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24}},
        {"step of a whole window", 1.0, 1.0, 25, {0, 10, 20}},
        {"step of one sample", 1.0, 0.1, 4, {0, 1, 2, 3}},
        {"step truncated to one sample", 0.5, 0.3, 3, {0, 1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = smallConfig(c.window, c.stepRatio);
        const std::int64_t length = config.samplesPerWindow();
        // Each case needs its own folder, because the bundle's file name is the same for all of
        // these models.
        offlinetest::SegmentationModel model(scratch.path() / c.name, std::string("offline.seg.geometry.") + c.name,
                                             length, {.frames = 5});
        // The ramp holds no zero and no repeated value, so a window that is shifted by a sample or
        // padded too early cannot pass for the right one.
        const auto audio = ramp(c.samples);
        auto output = run(model, audio, config);

        // The two size checks are ASSERTs because the loop below indexes the offsets and the
        // windows by the number of expected starts.
        ASSERT_EQ(output.numChunks, static_cast<std::int64_t>(c.starts.size()));
        auto windows = model.log().rows();
        windows.erase(windows.begin());  // the warm-up's silence
        ASSERT_EQ(windows.size(), c.starts.size());
        for (std::size_t w = 0; w < c.starts.size(); ++w) {
            // Begins as silence and takes over just the samples that exist, so the rest is the
            // padding the model should have seen. For start 24 of 25 samples, index 0 becomes 25
            // and the other nine stay 0.
            std::vector<float> expected(static_cast<std::size_t>(length), 0.0f);
            for (std::int64_t i = 0; i < length && c.starts[w] + i < c.samples; ++i) {
                expected[static_cast<std::size_t>(i)] = audio[static_cast<std::size_t>(c.starts[w] + i)];
            }
            EXPECT_EQ(windows[w], expected) << "window " << w;
            // Offsets are in seconds: start sample 24 at 10 Hz is 2.4.
            EXPECT_DOUBLE_EQ(output.chunkOffsets[w], double(c.starts[w]) / 10.0);
        }
        EXPECT_EQ(output.numFrames, 5);
        EXPECT_EQ(output.numSpeakers, 3);
        // The window's length is shared evenly by its frames: 1.0 s over 5 frames is 0.2 s, and
        // the half-second window gives 0.1 s.
        EXPECT_DOUBLE_EQ(output.frameDuration, c.window / 5.0);
    }
}

TEST_F(OfflineSegmentationTest, ThirtyThreeWindowsRunAsBatchesOfThirtyTwoAndOne) {
    auto config = smallConfig(1.0, 0.1);  // one-sample steps
    // At a one-sample step 33 samples make 33 windows, the smallest count that overflows a batch
    // of 32. Silent audio is enough, since this test looks at counts and order and not at scores.
    offlinetest::SegmentationModel model(scratch.path(), "offline.seg.batches", 10);
    std::vector<std::int64_t> indices;
    auto output = run(model, std::vector<float>(33, 0.0f), config, [&](const SegmentationChunk& chunk) {
        indices.push_back(chunk.chunkIndex);
        return SegmentationChunkContinuation::proceed;
    });
    EXPECT_EQ(model.log().sizes(), (std::vector<std::int64_t>{1, 32, 1}));  // warm-up, then the two batches
    ASSERT_EQ(indices.size(), 33u);
    // Indices must run on across the batch boundary: the lone window of the second batch is number
    // 32, not 0 again.
    for (std::size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], std::int64_t(i));
    EXPECT_EQ(output.numChunks, 33);
}

TEST_F(OfflineSegmentationTest, ClassScoresBecomeLogProbabilitiesAndSpeakerActivities) {
    // Frames of one window win classes 0 ... 6 in turn.
    auto config = smallConfig(0.7, 1.0);
    // With 7 samples and 7 frames, frame f reads sample f, whose value f names the winning class,
    // so one window covers all seven classes.
    offlinetest::SegmentationModel model(scratch.path(), "offline.seg.classes", 7, {.frames = 7});
    auto output = run(model, {0, 1, 2, 3, 4, 5, 6}, config);
    ASSERT_EQ(output.numChunks, 1);
    const float e8 = std::exp(8.0f);
    // This is the softmax of one score of 8 and six of 0. As e^8 is about 2981, the winner gets
    // about 0.998 and each loser about 0.0003.
    const float winner = e8 / (e8 + 6.0f);  // the winning class's probability
    const float loser = 1.0f / (e8 + 6.0f);
    // A speaker's weight is the sum over the classes that contain that speaker. Speaker 0 belongs
    // to {0}, {0, 1} and {0, 2}, so it gets three loser shares when none of them wins, and the
    // winner's share plus two loser shares when one does.
    const std::vector<std::vector<float>> expected{
        {3 * loser, 3 * loser, 3 * loser},                  // class 0: nobody
        {winner + 2 * loser, 3 * loser, 3 * loser},         // {0}
        {3 * loser, winner + 2 * loser, 3 * loser},         // {1}
        {3 * loser, 3 * loser, winner + 2 * loser},         // {2}
        {winner + 2 * loser, winner + 2 * loser, 3 * loser},  // {0, 1}
        {winner + 2 * loser, 3 * loser, winner + 2 * loser},  // {0, 2}
        {3 * loser, winner + 2 * loser, winner + 2 * loser},  // {1, 2}
    };
    for (std::size_t f = 0; f < expected.size(); ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        for (std::size_t s = 0; s < 3; ++s) EXPECT_NEAR(output.speakerWeights[0][f][s], expected[f][s], 1e-5);
        // A frame's probabilities must add up to 1, which scores passed on without normalizing
        // would not do.
        float total = 0;
        for (float logProb : output.logProbs[0][f]) total += std::exp(logProb);
        EXPECT_NEAR(total, 1.0f, 1e-5);
        EXPECT_NEAR(output.logProbs[0][f][f], std::log(winner), 1e-5);
    }
}

// A constant added to all scores of a frame cancels out in the softmax. In frame 2 the shift adds
// 2 × 3.5 = 7, and 15 against 7 gives the same probabilities as 8 against 0, up to rounding.
TEST_F(OfflineSegmentationTest, ScoresShiftedPerFrameUnderEitherOutputNameGiveTheSameResult) {
    auto config = smallConfig();
    offlinetest::SegmentationModel plain(scratch.path() / "a", "offline.seg.plain", 10);
    offlinetest::SegmentationModel shifted(scratch.path() / "b", "offline.seg.shifted", 10,
                                           {.outputName = "log_probs", .shift = 3.5f});
    // With 10 samples and 5 frames, frame f reads sample 2f of its window, hence the values in
    // pairs. Window 0 yields the classes 1, 4, 0, 2, 6, and window 1, two samples further on,
    // yields 4, 0, 2, 6, 5.
    const std::vector<float> audio{1, 1, 4, 4, 0, 0, 2, 2, 6, 6, 5, 5, 3};
    auto a = run(plain, audio, config);
    auto b = run(shifted, audio, config);
    ASSERT_EQ(a.numChunks, b.numChunks);
    for (std::size_t w = 0; w < a.speakerWeights.size(); ++w) {
        for (std::size_t f = 0; f < a.speakerWeights[w].size(); ++f) {
            for (std::size_t s = 0; s < 3; ++s) {
                EXPECT_NEAR(a.speakerWeights[w][f][s], b.speakerWeights[w][f][s], 1e-4);
            }
            for (std::size_t c = 0; c < 7; ++c) EXPECT_NEAR(a.logProbs[w][f][c], b.logProbs[w][f][c], 1e-4);
        }
    }
}

TEST_F(OfflineSegmentationTest, AHandlerThatStopsSeesNoMoreWindowsWhileTheOutputStaysWhole) {
    auto config = smallConfig();
    offlinetest::SegmentationModel model(scratch.path(), "offline.seg.stop", 10);
    const auto audio = ramp(20);
    std::vector<SegmentationChunk> seen;
    // Stopping ends the callbacks, not the processing: chunks 0 to 3 arrive here, while all ten
    // windows (20 samples at a step of 2) still reach the output.
    auto output = run(model, audio, config, [&](const SegmentationChunk& chunk) {
        seen.push_back(chunk);
        return chunk.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    auto without = run(model, audio, config);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(output, without);
    EXPECT_EQ(output.numChunks, 10);
    for (const auto& chunk : seen) {
        // The chunk's index is also its position in the output's per-window lists.
        const auto k = static_cast<std::size_t>(chunk.chunkIndex);
        EXPECT_EQ(chunk.logProbs, output.logProbs[k]);
        EXPECT_EQ(chunk.speakerWeights, output.speakerWeights[k]);
        EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, output.chunkOffsets[k]);
        EXPECT_DOUBLE_EQ(chunk.frameDuration, 0.2);
    }
}

TEST_F(OfflineSegmentationTest, ModelAnswersThatDoNotFitFailClearly) {
    struct Case {
        const char* name;
        offlinetest::SegmentationScript script;
        std::int64_t samples;  // 3 samples at a 2-sample step: a batch of two windows
        std::string message;
    };
    // The first case needs two windows, because a rank-two answer is accepted for a batch of one.
    // The other two fail with a single window.
    const Case cases[] = {
        {"one window for a batch of two", {.rank = 2}, 3,
         "Segmentation model returned 1 windows for a batch of 2 (output shape [5, 7])"},
        {"half-precision scores", {.outputType = ml::MultiArrayDataType::float16}, 1,
         "Segmentation model output has element type float16, expected float32"},
        {"no frames", {.frames = 0}, 1, "Unexpected segmentation output shape [1, 0, 7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offlinetest::SegmentationModel model(scratch.path() / c.name, std::string("offline.seg.bad.") + c.name, 10,
                                             c.script);
        // An exception of another type would pass through offlineError and fail the test, so
        // reaching the next line already narrows the type down.
        auto error = offlineError([&] { run(model, ramp(c.samples), smallConfig()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::processingFailed);
        EXPECT_EQ(error->message(), c.message);
    }
}

// Three samples at a step of a whole window make one window, so an answer without a batch
// dimension is not ambiguous. Frame 0 reads a 1, class 1 is speaker 0 alone, and its weight is
// about 0.998.
TEST_F(OfflineSegmentationTest, ARankTwoOutputServesASingleWindowBatch) {
    offlinetest::SegmentationModel model(scratch.path(), "offline.seg.rank2", 10, {.rank = 2});
    auto output = run(model, {1, 1, 1}, smallConfig(1.0, 1.0));
    ASSERT_EQ(output.numChunks, 1);
    EXPECT_GT(output.speakerWeights[0][0][0], 0.99f);
}

TEST_F(OfflineSegmentationTest, OutputsWithoutAnArrayOrOfAnotherRankAreRefused) {
    struct Case {
        const char* name;
        ml::ProgramFunction program;
        std::string message;
    };
    const Case cases[] = {
        {"no array", [](ml::PredictionContext& context) { context.setOutput("label", std::string("x")); },
         "Segmentation model missing expected multiarray output. Available: [\"label\"]"},
        {"rank four",
         [](ml::PredictionContext& context) {
             context.outputArray("segments", {1, 1, 5, 7}, ml::MultiArrayDataType::float32);
         },
         "Unexpected segmentation output shape [1, 1, 5, 7]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("offline.seg.output.") + c.name;
        // Registered by hand, because SegmentationModel can answer just with an array of rank two
        // or three.
        testsupport::ScopedProgram program(name, c.program);
        // The description declares no outputs, so the "label" in the expected message has to come
        // from the prediction itself. The window range of 10 matches the 10 samples of
        // smallConfig.
        auto bundle = testsupport::writeModelBundle(
            scratch.path() / c.name, "Segmentation.mlmodelc", name,
            ml::ModelDescription::make({ml::FeatureDescription::rangedMultiArray("audio", {{1, 32}, {1, 1}, {10, 10}})},
                                       {}));
        OfflineSegmentationProcessor processor;
        auto error = offlineError(
            [&] { processor.process(ArrayAudioSampleSource({1.0f}), ml::Model::load(bundle), smallConfig()); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message(), c.message);
    }
}

TEST_F(OfflineSegmentationTest, NineClassesAreLoggedAndTheFirstEightServeTheSpeakers) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    offlinetest::SegmentationModel model(scratch.path(), "offline.seg.nine", 10, {.classes = 9});
    auto output = run(model, std::vector<float>(10, 8.0f), smallConfig(1.0, 1.0));  // class 8 wins: no speaker
    oslog::setSink(nullptr);
    bool logged = false;
    // Other records may have been captured too, so one match among them is enough.
    for (const auto& record : sink->records()) {
        logged |= record.category == "OfflineSegmentation" && record.type == oslog::LogType::error &&
                  record.message == "Segmentation model returned 9 classes but only 8 powerset entries available";
    }
    EXPECT_TRUE(logged);
    // The ninth class keeps its log-probability although no speaker draws on it. The other eight
    // classes together hold about 8 / (e^8 + 8), or 0.003, which bounds each speaker's weight well
    // below 0.01.
    EXPECT_EQ(output.logProbs[0][0].size(), 9u);
    for (float weight : output.speakerWeights[0][0]) EXPECT_LT(weight, 0.01f);
}

TEST_F(OfflineSegmentationTest, EmptyAudioAndCancellationEndTheCall) {
    offlinetest::SegmentationModel model(scratch.path(), "offline.seg.end", 10);
    auto empty = offlineError([&] { run(model, {}, smallConfig()); });
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->errorCase(), OfflineDiarizationError::Case::noSpeechDetected);

    std::stop_source source;
    std::int64_t handled = 0;
    // 100 samples at a step of 2 make 50 windows, so batches of 32 and 18 are due. The stop is
    // requested in the very first callback, with 31 windows of that batch still to be handed over.
    EXPECT_THROW(run(model, ramp(100), smallConfig(),
                     [&](const SegmentationChunk&) {
                         if (++handled == 1) source.request_stop();
                         return SegmentationChunkContinuation::proceed;
                     },
                     source.get_token()),
                 sonvale::CancellationError);
    EXPECT_EQ(handled, 32);  // the batch in hand is finished, the next one never predicted
    // One warm-up and one batch. The log also covers the empty run above, so the count shows that
    // empty audio is refused before any prediction, even the warm-up.
    EXPECT_EQ(model.log().sizes().size(), 2u);
}

}  // namespace
