#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <span>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Sonvale/Diarizer/Sortformer/SortformerDiarizer.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerFeatureLoader.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerPlantedModel.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerTestSupport.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/HeapInUse.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::SortformerChunkResult;
using sonvale::SortformerConfig;
using sonvale::SortformerDiarizer;
using sonvale::SortformerError;
using sonvale::SortformerModels;
using sortformertest::n;
using sortformertest::PlantedModel;
using testsupport::heapInUse;

std::vector<float> silence(std::size_t samples) { return std::vector<float>(samples, 0.0f); }

// Three chunks: 200 mel frames, the last one's window (200 samples past its centre) complete.
constexpr std::size_t threeChunks = 199 * 160 + 200;

// Three speakers in turn over 10 s (121 frames): speaker 0 in frames 10..30, speaker 1 in
// 50..80, speaker 2 from 100 to the end; speaker 3 never.
float threeSpeakers(std::int64_t frame, std::int64_t speaker) {
    switch (speaker) {
        case 0: return frame >= 10 && frame <= 30 ? 0.9f : 0.05f;
        case 1: return frame >= 50 && frame <= 80 ? 0.8f : 0.05f;
        case 2: return frame >= 100 ? 0.7f : 0.05f;
        default: return 0.01f;
    }
}

// The frame id of each row as a probability, so that rows can be traced back.
float frameTag(std::int64_t frame, std::int64_t speaker) {
    return static_cast<float>(frame) / 1000.0f + static_cast<float>(speaker) / 10000.0f;
}

class SortformerDiarizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        model.plant(frameTag);
        diarizer.initialize(SortformerModels(SortformerConfig::defaultConfig(), model.load(), 0));
    }

    testsupport::ScratchFolder scratch;
    PlantedModel model{scratch.path()};
    SortformerDiarizer diarizer;
};

TEST_F(SortformerDiarizerTest, FirstResultNeedsOneFullChunkOfAudio) {
    EXPECT_FALSE(diarizer.processSamples(silence(16000)).has_value());
    EXPECT_TRUE(model.calls().empty());  // 16880 samples make the first chunk

    const auto result = diarizer.processSamples(silence(880));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->startFrame, 0);
    EXPECT_EQ(result->frameCount, 6);
    EXPECT_EQ(result->tentativeFrameCount, 7);
    EXPECT_EQ(result->speakerPredictions, model.plantedRows(0, 6));
    EXPECT_EQ(result->tentativePredictions, model.plantedRows(6, 7));

    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].chunkLength, 104);  // no left context: the rest of the chunk is zeros
    EXPECT_TRUE(calls[0].zerosAfterChunk);
    EXPECT_EQ(calls[0].spkcacheLength, 0);
    EXPECT_EQ(calls[0].fifoLength, 0);
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 6);
    EXPECT_EQ(diarizer.timeline()->numTentative(), 7);
    // 80 samples wait: 80 more complete the next hop without a new chunk.
    EXPECT_FALSE(diarizer.processSamples(silence(80)).has_value());
}

TEST_F(SortformerDiarizerTest, OneProcessCallHandlesEveryBufferedChunk) {
    diarizer.addAudio(silence(threeChunks));
    const auto result = diarizer.process();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->frameCount, 18);
    EXPECT_EQ(result->speakerPredictions, model.plantedRows(0, 18));
    EXPECT_EQ(result->tentativeFrameCount, 7);
    EXPECT_EQ(result->tentativePredictions, model.plantedRows(18, 7));

    const auto calls = model.calls();
    ASSERT_EQ(calls.size(), 3u);
    // Later chunks carry one frame (8 mel frames) of left context.
    EXPECT_EQ(calls[1].chunkLength, 112);
    EXPECT_EQ(calls[1].firstFrame, 5);
    EXPECT_EQ(calls[2].fifoIds, sortformertest::idsFrom(0, 12));
    EXPECT_EQ(diarizer.state().fifoLength, 18);
    EXPECT_EQ(sortformertest::idsOf(diarizer.state().fifo), sortformertest::idsFrom(0, 18));
    EXPECT_FALSE(diarizer.process().has_value());
}

TEST_F(SortformerDiarizerTest, SmallPiecesConvertOnlyUntilOneChunkIsBuffered) {
    for (int i = 0; i < 20; ++i) diarizer.addAudio(silence(1600));  // 32000 samples
    auto first = diarizer.process();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->frameCount, 6);  // the rest waits as samples
    EXPECT_FALSE(diarizer.process().has_value());

    diarizer.addAudio(silence(1600));  // converts everything waiting: 210 mel frames in all
    auto second = diarizer.process();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->startFrame, 6);
    EXPECT_EQ(second->frameCount, 12);
    EXPECT_EQ(second->speakerPredictions, model.plantedRows(6, 12));
}

// Audio handed over in one long piece (a recording at once) needs room as long as the audio
// while it becomes mel frames. Kept afterwards in the buffers or the front end's scratch, that
// room would stay with the diarizer for good, however short the pieces that follow.
TEST_F(SortformerDiarizerTest, ALongPieceLeavesNoRoomOfItsLengthBehind) {
    using Run = std::function<void(SortformerDiarizer&, std::span<const float>)>;
    struct Case {
        const char* name;
        Run run;
    };
    const Case cases[] = {
        {"streamed in one piece", [](SortformerDiarizer& d, std::span<const float> audio) { d.processSamples(audio); }},
        {"added in one piece, then processed",
         [](SortformerDiarizer& d, std::span<const float> audio) {
             d.addAudio(audio);
             d.process();
         }},
        {"added in one piece, then reset",
         [](SortformerDiarizer& d, std::span<const float> audio) {
             d.addAudio(audio);
             d.reset();
         }},
        {"primed with", [](SortformerDiarizer& d, std::span<const float> audio) { d.primeWithAudio(audio); }},
        {"whole recording", [](SortformerDiarizer& d, std::span<const float> audio) { d.processComplete(audio); }},
    };
    // 5 minutes: 19 MB of samples, 15 MB of mel frames, 31 MB of the front end's spectra.
    const auto audio = silence(5 * 60 * 16000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerDiarizer fresh;
        fresh.initialize(SortformerModels(SortformerConfig::defaultConfig(), model.load(), 0));
        fresh.processSamples(silence(threeChunks));  // the room a stream usually takes
        const std::size_t before = heapInUse();
        c.run(fresh, audio);
        // What stays grows with the frames only: 16 bytes of predictions per 80 ms.
        EXPECT_LT(heapInUse(), before + 2 * 1024 * 1024);
    }
}

TEST_F(SortformerDiarizerTest, WholeRecordingMakesNineteenChunksAndAFinalTimeline) {
    model.plant(threeSpeakers);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> progress;
    std::vector<std::int64_t> framesSeenByCallback;
    const auto timeline = diarizer.processComplete(silence(160000), [&](std::int64_t done, std::int64_t total,
                                                                        std::int64_t chunks) {
        progress.emplace_back(done, total, chunks);
        // Reading the diarizer from the callback must not deadlock.
        framesSeenByCallback.push_back(diarizer.timeline()->numFrames() + diarizer.numFramesProcessed());
    });

    ASSERT_EQ(model.calls().size(), 19u);
    ASSERT_EQ(progress.size(), 19u);
    EXPECT_EQ(progress.front(), std::make_tuple(7680, 160000, 1));
    EXPECT_EQ(progress.back(), std::make_tuple(145920, 160000, 19));
    EXPECT_EQ(framesSeenByCallback.back(), 0);  // the new timeline comes only at the end

    EXPECT_EQ(diarizer.numFramesProcessed(), 121);
    EXPECT_EQ(timeline, diarizer.timeline());
    EXPECT_EQ(timeline->numFrames(), 121);
    EXPECT_FLOAT_EQ(timeline->duration(), 9.68f);
    EXPECT_EQ(timeline->numTentative(), 0);
    EXPECT_EQ(timeline->framePredictions(), model.plantedRows(0, 121));

    using Span = std::tuple<std::int64_t, std::int64_t, bool>;
    auto spans = [&](std::int64_t speaker) {
        std::vector<Span> result;
        for (const auto& s : timeline->segments()[speaker]) result.emplace_back(s.startFrame, s.endFrame, s.isFinalized);
        return result;
    };
    EXPECT_EQ(spans(0), (std::vector<Span>{{10, 31, true}}));
    EXPECT_EQ(spans(1), (std::vector<Span>{{50, 81, true}}));
    EXPECT_EQ(spans(2), (std::vector<Span>{{100, 121, false}}));  // open at the end of the recording
    EXPECT_TRUE(spans(3).empty());
    for (std::int64_t s = 0; s < n; ++s) EXPECT_TRUE(timeline->tentativeSegments()[s].empty());

    // The stream state is as the recording left it; whole-recording chunks use the rounded contexts.
    EXPECT_EQ(diarizer.state().fifoLength + diarizer.state().spkcacheLength, 114);
    EXPECT_EQ(model.calls()[1].chunkLength, 112);
    EXPECT_EQ(model.calls()[1].firstFrame, 5);
}

TEST_F(SortformerDiarizerTest, WholeRecordingDebugLine) {
    SortformerConfig config = SortformerConfig::defaultConfig();
    config.debugMode = true;
    SortformerDiarizer debugging(config);
    debugging.initialize(SortformerModels(config, model.load(), 0));
    testing::internal::CaptureStdout();
    debugging.processComplete(silence(160000));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[DEBUG] Phase 2 complete: diarizerChunks=19, totalProbs=484, totalFrames=121\n");
}

TEST_F(SortformerDiarizerTest, WholeRecordingShorterThanOneHopIsEmptyAndFinal) {
    diarizer.processSamples(silence(17000));
    const auto timeline = diarizer.processComplete(silence(159));
    EXPECT_EQ(timeline->numFrames(), 0);
    EXPECT_EQ(timeline->numTentative(), 0);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.state().fifoLength, 0);
}

TEST_F(SortformerDiarizerTest, ACallbackThatStartsAnotherOperationIsRefused) {
    std::optional<std::string> refusal;
    diarizer.processComplete(silence(32000), [&](std::int64_t, std::int64_t, std::int64_t) {
        try {
            diarizer.reset();
        } catch (const SortformerError& error) {
            refusal = error.what();
        }
    });
    EXPECT_EQ(refusal, "Invalid state: another operation was started from within a progress callback");
    EXPECT_EQ(diarizer.numFramesProcessed(), 25);
}

TEST_F(SortformerDiarizerTest, AFailingChunkStillCommitsTheChunksBeforeIt) {
    model.failAtCall(1);
    diarizer.addAudio(silence(threeChunks));
    EXPECT_THROW(diarizer.process(), std::runtime_error);
    // The first chunk advanced the state: its frames reach the timeline and the count.
    EXPECT_EQ(diarizer.numFramesProcessed(), 6);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 6);
    EXPECT_EQ(diarizer.timeline()->framePredictions(), model.plantedRows(0, 6));
    EXPECT_EQ(diarizer.timeline()->tentativePredictions(), model.plantedRows(6, 7));
    EXPECT_EQ(diarizer.state().fifoLength, 6);

    // The failed chunk's frames are gone; the next one continues the count.
    const auto next = diarizer.process();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->startFrame, 6);
    EXPECT_EQ(next->frameCount, 6);
}

TEST_F(SortformerDiarizerTest, PrimingKeepsTheSpeakersAndEmptiesTheRest) {
    hubtest::LogCapture logs;
    diarizer.primeWithAudio(silence(threeChunks));
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer.timeline()->numTentative(), 0);
    const auto primed = diarizer.state();
    EXPECT_EQ(primed.fifoLength, 18);
    EXPECT_TRUE(logs.has("Primed with 32040 samples (2.0s), spkcache=0, fifo=18", "SortformerDiarizerPipeline"));

    // The first chunk after priming starts at the first new sample: it has no left
    // context, so its first frame is a core frame and the FIFO stays gapless.
    const auto result = diarizer.processSamples(silence(16880));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->startFrame, 0);
    EXPECT_EQ(result->frameCount, 6);
    const auto calls = model.calls();
    EXPECT_EQ(calls.back().chunkLength, 104);
    EXPECT_EQ(calls.back().firstFrame, 18);
    EXPECT_EQ(result->speakerPredictions, model.plantedRows(18, 6));
    EXPECT_EQ(sortformertest::idsOf(diarizer.state().fifo), sortformertest::idsFrom(0, 24));
}

// A chunk that fails while priming must not leave the chunks primed before it in the stream:
// the next result still starts at frame 0 and the timeline holds no priming audio.
TEST_F(SortformerDiarizerTest, FailedPrimingLeavesNoPrimingAudioInTheStream) {
    model.failAtCall(1);
    EXPECT_THROW(diarizer.primeWithAudio(silence(32000)), std::runtime_error);
    EXPECT_EQ(diarizer.numFramesProcessed(), 0);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer.timeline()->numTentative(), 0);
    EXPECT_TRUE(diarizer.timeline()->framePredictions().empty());
    EXPECT_EQ(diarizer.state().fifoLength, 6);  // what the first chunk heard stays, as after priming

    const auto result = diarizer.processSamples(silence(16880));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->startFrame, 0);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 6);
    EXPECT_EQ(model.calls().back().chunkLength, 104);  // starts at the first new sample
}

TEST_F(SortformerDiarizerTest, ResetRestartsTheStreamButNotTheFrameCount) {
    diarizer.processSamples(silence(16880 + 7 * 7680));  // 8 chunks: 48 frames
    ASSERT_EQ(diarizer.numFramesProcessed(), 48);
    diarizer.reset();
    EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    EXPECT_EQ(diarizer.state().fifoLength, 0);
    const auto result = diarizer.processSamples(silence(16880));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->startFrame, 48);
    EXPECT_EQ(diarizer.timeline()->numFrames(), 6);
    EXPECT_EQ(model.calls().back().chunkLength, 104);
}

// `call` throws the SortformerError of `errorCase` with exactly `message`.
template <class Call>
void expectSortformerError(const char* name, Call call, SortformerError::Case errorCase, const std::string& message) {
    SCOPED_TRACE(name);
    try {
        call();
        ADD_FAILURE() << "accepted";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), errorCase);
        EXPECT_EQ(std::string(error.what()), message);
    }
}

// A NaN or infinite sample (a capture device's glitch) would reach the FIFO and the speaker
// cache through its chunk's embeddings and so every later inference. Each way in refuses such
// a piece before any of it is buffered, and the stream goes on as if it had never come.
TEST_F(SortformerDiarizerTest, APieceHoldingANonFiniteSampleIsRefusedAndTheStreamGoesOn) {
    using Feed = std::function<void(SortformerDiarizer&, std::span<const float>)>;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        float bad;
        Feed feed;
    } cases[] = {
        {"addAudio", nan, [](SortformerDiarizer& d, std::span<const float> s) { d.addAudio(s); }},
        {"processSamples", infinity, [](SortformerDiarizer& d, std::span<const float> s) { d.processSamples(s); }},
        {"primeWithAudio", -infinity, [](SortformerDiarizer& d, std::span<const float> s) { d.primeWithAudio(s); }},
        {"processComplete", nan, [](SortformerDiarizer& d, std::span<const float> s) { d.processComplete(s); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerDiarizer stream;
        stream.initialize(SortformerModels(SortformerConfig::defaultConfig(), model.load(), 0));
        ASSERT_TRUE(stream.processSamples(silence(16880)).has_value());  // frames 0..5 heard

        std::vector<float> piece = silence(threeChunks);
        piece[20000] = c.bad;
        expectSortformerError(c.name, [&] { c.feed(stream, piece); }, SortformerError::Case::invalidAudioData,
                              "Invalid audio data provided.");

        const auto next = stream.processSamples(silence(7680));
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->startFrame, 6);
        EXPECT_EQ(next->frameCount, 6);
        EXPECT_EQ(next->speakerPredictions, model.plantedRows(6, 6));
        EXPECT_EQ(sortformertest::idsOf(stream.state().fifo), sortformertest::idsFrom(0, 12));
    }
}

TEST(SortformerDiarizer, EveryProcessingCallNeedsModels) {
    testsupport::ScratchFolder scratch;
    PlantedModel model(scratch.path());
    SortformerDiarizer diarizer;
    EXPECT_FALSE(diarizer.isAvailable());
    auto expectRefused = [](const char* name, auto call) {
        expectSortformerError(name, call, SortformerError::Case::notInitialized,
                              "Sortformer diarizer not initialized. Call initialize() first.");
    };
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "never initialized" : "cleaned up");
        expectRefused("process", [&] { diarizer.process(); });
        expectRefused("processSamples", [&] { diarizer.processSamples(silence(20000)); });
        expectRefused("primeWithAudio", [&] { diarizer.primeWithAudio(silence(20000)); });
        expectRefused("processComplete", [&] { diarizer.processComplete(silence(20000)); });
        EXPECT_TRUE(model.calls().empty());
        diarizer.initialize(SortformerModels(SortformerConfig::defaultConfig(), model.load(), 0));
        EXPECT_TRUE(diarizer.isAvailable());
        diarizer.cleanup();
        EXPECT_FALSE(diarizer.isAvailable());
        EXPECT_TRUE(diarizer.state().meanSilenceEmbedding.empty());
    }
}

// Chunks are cut from the buffered mel frames by the core and context lengths: a negative
// context would read in front of the buffer or drop more frames than it holds, an empty core
// would divide by zero in the whole-recording loader. Such a geometry is refused before any
// chunk is cut: nothing reaches the model or the timeline.
TEST(SortformerDiarizer, AChunkGeometryThatCannotBeCutIsRefused) {
    struct Case {
        const char* name;
        std::int64_t chunkLen, left, right;
        const char* message;
    };
    const Case cases[] = {
        {"left context -10", 6, -10, 7, "chunkLeftContext must be >= 0, got -10"},
        {"right context -1", 6, 1, -1, "chunkRightContext must be >= 0, got -1"},
        {"empty core", 0, 1, 7, "chunkLen must be >= 1, got 0"},
    };
    testsupport::ScratchFolder scratch;
    PlantedModel model(scratch.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerConfig config;
        config.chunkLen = c.chunkLen;  // settable on a copy, past the initializer's clamps
        config.chunkLeftContext = c.left;
        config.chunkRightContext = c.right;
        SortformerDiarizer diarizer(config);
        diarizer.initialize(SortformerModels(SortformerConfig::defaultConfig(), model.load(), 0));
        const std::string expected = std::string("Configuration error: ") + c.message;
        auto expectRefused = [&](const char* name, auto call) {
            expectSortformerError(name, call, SortformerError::Case::configurationError, expected);
        };
        expectRefused("processSamples", [&] { diarizer.processSamples(silence(48000)); });
        expectRefused("process", [&] { diarizer.process(); });
        expectRefused("primeWithAudio", [&] { diarizer.primeWithAudio(silence(48000)); });
        expectRefused("processComplete", [&] { diarizer.processComplete(silence(48000)); });
        expectRefused("feature loader", [&] { sonvale::SortformerFeatureLoader(config, silence(48000)); });
        EXPECT_TRUE(model.calls().empty());
        EXPECT_EQ(diarizer.numFramesProcessed(), 0);
        EXPECT_EQ(diarizer.timeline()->numFrames(), 0);
    }
}

TEST(SortformerDiarizer, InitializesFromALocalModelPackage) {
    testsupport::ScratchFolder scratch;
    PlantedModel model(scratch.path(), SortformerConfig::defaultConfig(), "Sortformer.mlpackage");
    SortformerDiarizer diarizer;
    hubtest::LogCapture logs;
    diarizer.initialize(model.bundle());
    EXPECT_TRUE(diarizer.isAvailable());
    EXPECT_TRUE(logs.has("Initializing Sortformer diarizer (combined pipeline mode)", "SortformerDiarizerPipeline"));
    EXPECT_EQ(logs.countStartingWith("Sortformer initialized in ", "SortformerDiarizerPipeline"), 1u);
    EXPECT_TRUE(logs.has("Compiling main model...", "SortformerModels"));
    EXPECT_TRUE(diarizer.processSamples(silence(16880)).has_value());

    SortformerDiarizer other;
    EXPECT_ANY_THROW(other.initialize(scratch.path() / "Missing.mlpackage"));
    EXPECT_FALSE(other.isAvailable());
}

}  // namespace
