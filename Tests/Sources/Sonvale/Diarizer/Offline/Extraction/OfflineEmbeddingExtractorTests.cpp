/*
 * Drives the embedding extractor with small synthetic models and checks what reaches the models
 * and what comes back. Segmentation windows go in, either as a finished output or through a
 * stream; each active speaker of a window becomes a weight mask, the window's audio goes through
 * the fbank and embedding models, and the embeddings are projected to rho vectors in batches. The
 * synthetic models write sums of their inputs into the embedding, so a test can read the mask and
 * samples back out of a record. Shape negotiation, window placement, log lines, failures and
 * cancellation are checked along the way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/SyntheticOfflineModels.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using offlinetest::offlineError;
using offlinetest::ramp;

using sonvale::AsyncStream;
using sonvale::OfflineDiarizationError;
using sonvale::OfflineDiarizerConfig;
using sonvale::OfflineEmbeddingExtractor;
using sonvale::PLDATransform;
using sonvale::SegmentationChunk;
using sonvale::SegmentationOutput;
using sonvale::TimedEmbedding;
using Rows = std::vector<std::vector<float>>;

// One-second windows at 10 Hz (10 samples) over five segmentation frames of 0.2 s; a mask
// needs 2 frames of clean speech.
OfflineDiarizerConfig smallConfig() {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.sampleRate = 10;
    config.segmentation.windowDurationSeconds = 1.0;
    config.embedding.minSegmentDurationSeconds = 0.4;
    return config;
}

// Frames are counted from the first window only, so a later window may be empty, as one test
// needs. Each frame row must hold three activities, because the speaker count is fixed at 3.
// Offsets may be fewer than the windows.
SegmentationOutput segmentationOf(std::vector<Rows> windows, std::vector<double> offsets, double frameDuration = 0.2) {
    SegmentationOutput output;
    // Both counts have to be read before windows is moved into the output two steps further down.
    output.numChunks = static_cast<std::int64_t>(windows.size());
    output.numFrames = windows.empty() ? 0 : static_cast<std::int64_t>(windows.front().size());
    output.numSpeakers = 3;
    output.speakerWeights = std::move(windows);
    output.chunkOffsets = std::move(offsets);
    output.frameDuration = frameDuration;
    return output;
}

class OfflineEmbeddingExtractorTest : public ::testing::Test {
protected:
    // Builds a full extractor around the given fbank and embedding models and the fixture's
    // projection model. The psi list is left empty because no test here reads it. Missing features
    // make the constructor throw, so errors surface from this call.
    OfflineEmbeddingExtractor makeExtractor(const offlinetest::EmbeddingModels& models,
                                            const OfflineDiarizerConfig& config = smallConfig()) {
        return OfflineEmbeddingExtractor(models.fbank(), models.embedding(), PLDATransform(plda.load(), {}), config);
    }

    // Declared before plda, whose initializer already needs the folder's path; members are built
    // in this order and destroyed in the reverse one.
    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    // Shared by every extractor a test makes, so its log holds the projection batches of all of
    // them together.
    offlinetest::PldaModel plda{scratch.path() / "plda", "offline.extract.plda"};
};

// Each case gives the two model inputs and a configured batch size, then lists the sizes the
// extractor must settle on. The fbank input shape and the number of audio samples are separate
// results: a model that takes 320000 samples still gets windows of 160000.
TEST_F(OfflineEmbeddingExtractorTest, ShapesAreSettledFromTheModelDescriptions) {
    using FD = ml::FeatureDescription;
    struct Case {
        const char* name;
        FD audio;
        FD weights;
        // The configured value, which ends up between 1 and 32 in modelBatchLimit: 0 becomes 1,
        // 100 becomes 32, and 16 stays 16.
        std::int64_t batchSize;
        std::int64_t audioSampleCount;
        ml::Shape fbankInputShape;
        std::int64_t weightFrameCount;
        ml::Shape weightInputShape;
        std::int64_t modelBatchLimit;
    };
    // In "open last dimension" the zeros are filled: {1, 16000, 0} becomes {1, 16000, 16000} and
    // {1, 0, 300} becomes {1, 1, 300}. With nothing usable, {0, 0} becomes {1, 1} while the sample
    // count falls back to 160000 and the weights to 589 frames. Of the enumerated shapes, the
    // first listed one, also the smaller, is used.
    const Case cases[] = {
        {"declared window", FD::multiArray("audio", {1, 1, 160000}), FD::multiArray("weights", {1, 589}), 32, 160000,
         {1, 1, 160000}, 589, {1, 589}, 32},
        {"longer input", FD::multiArray("audio", {1, 1, 320000}), FD::multiArray("weights", {1, 100}), 0, 160000,
         {1, 1, 320000}, 100, {1, 100}, 1},
        {"open last dimension", FD::multiArray("audio", {1, 16000, 0}), FD::multiArray("weights", {1, 0, 300}), 100,
         16000, {1, 16000, 16000}, 300, {1, 1, 300}, 32},
        {"nothing usable", FD::multiArray("audio", {0, 0}), FD::multiArray("weights", {}), 16, 160000, {1, 1},
         589, {1, 589}, 16},
        {"enumerated shapes", FD::enumeratedMultiArray("audio", {{1, 1, 8000}, {1, 1, 16000}}),
         FD::enumeratedMultiArray("weights", {{1, 200}, {1, 400}}), 32, 8000, {1, 1, 8000}, 200, {1, 200}, 32},
    };
    // One configuration serves all cases, since only its batch size changes between them.
    auto config = OfflineDiarizerConfig::defaultConfig();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Folder and program name both carry the case name, which keeps the models of one case
        // apart from those of the next.
        offlinetest::EmbeddingModels models(scratch.path() / c.name, std::string("offline.shapes.") + c.name,
                                            {.audioInput = c.audio, .weightsInput = c.weights});
        config.embedding.batchSize = c.batchSize;
        auto extractor = makeExtractor(models, config);
        EXPECT_EQ(extractor.audioSampleCount(), c.audioSampleCount);
        EXPECT_EQ(extractor.fbankInputShape(), c.fbankInputShape);
        EXPECT_EQ(extractor.weightFrameCount(), c.weightFrameCount);
        EXPECT_EQ(extractor.weightInputShape(), c.weightInputShape);
        EXPECT_EQ(extractor.modelBatchLimit(), c.modelBatchLimit);
    }
    // This line belongs to the first case, "declared window". It can still be found after the loop
    // because the capture is not cleared between cases.
    EXPECT_TRUE(logs.has("Offline embedding configured with FBANK input audio[1×1×160000] → fbank_features; "
                         "embedding consumes fbank_features + weights[1×589] (frames=589), maxBatch=32, "
                         "output=embedding",
                         "OfflineEmbedding"));
}

// Positive dimensions stay as they are. Others take the fallback at the same position, or the
// fallback's last value when it is shorter, and become 1 if that gives nothing positive. An empty
// shape takes over the whole fallback.
TEST_F(OfflineEmbeddingExtractorTest, ShapeRulesFillWhatTheModelLeavesOpen) {
    struct Case {
        ml::Shape shape;
        ml::Shape fallback;
        ml::Shape expected;
    };
    // In the second case {0, 5, -1} with fallback {7} keeps the 5 and fills both ends with 7, the
    // last one by repeating the fallback's final value. In the first, the fallback's own 0 turns
    // into 1.
    const Case cases[] = {
        {{}, {2, 0}, {2, 1}},
        {{0, 5, -1}, {7}, {7, 5, 7}},
        {{0, 3}, {}, {1, 3}},
        {{4, 0, 0}, {1, 2}, {4, 2, 2}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(c.shape, c.fallback), c.expected);
    }

    ml::MultiArrayConstraint ranges;
    ranges.shapeConstraint.type = ml::ShapeConstraintType::range;
    ranges.shapeConstraint.sizeRangeForDimension = {{0, -1}, {3, 5}, {-1, 4}};
    // From a range only the first number counts: 0, 3 and -1 leave just the 3 usable, and the
    // fallback 9 fills both sides, the third position by repetition.
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(ranges, {9, 9}), (ml::Shape{9, 3, 9}));
    // The hint is 3, the only positive first number among the three ranges.
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(ranges), 3);
    // Ranges do not settle an element count, so the fallback 11 comes back, just as 12 does when
    // there is no constraint at all.
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(&ranges, 11), 11);
    EXPECT_EQ(OfflineEmbeddingExtractor::resolveElementCount(nullptr, 12), 12);

    ml::MultiArrayConstraint bare;
    bare.shape = {};
    EXPECT_EQ(OfflineEmbeddingExtractor::sanitizedShape(bare, {0, 5}), (ml::Shape{1, 5}));
    // Zero is the answer when no dimension gives a hint, so callers must not take it for a size.
    EXPECT_EQ(OfflineEmbeddingExtractor::dimensionHint(bare), 0);
}

// The constructor checks the features one after another and throws at the first one missing. The
// second case lacks both the fbank output and the weights input, and only the fbank output may be
// named.
TEST_F(OfflineEmbeddingExtractorTest, AModelWithoutAFeatureGivesNoExtractorAndNamesTheFirstMissing) {
    struct Case {
        const char* name;
        offlinetest::EmbeddingScript script;
        std::string message;
    };
    offlinetest::EmbeddingScript noAudio;
    // The input is a proper multiarray under another name, which shows that features are looked up
    // by name and not by type or position.
    noAudio.audioInput = ml::FeatureDescription::multiArray("samples", {1, 1, 10});
    const Case cases[] = {
        {"no audio input", noAudio, "FBANK model is missing `audio` multiarray input; required for offline pipeline"},
        {"no fbank output and no weights", {.fbankOutput = false, .weightsInputPresent = false},
         "FBANK model missing `fbank_features` multiarray output"},
        {"no features input", {.featuresInput = false}, "Embedding model missing `fbank_features` multiarray input"},
        {"no weights input", {.weightsInputPresent = false}, "Embedding model missing `weights` multiarray input"},
        {"no embedding output", {.embeddingOutput = false}, "Embedding model missing `embedding` multiarray output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        offlinetest::EmbeddingModels models(scratch.path() / c.name, std::string("offline.missing.") + c.name, c.script);
        // The extractor itself is thrown away; only the error from its constructor matters here.
        auto error = offlineError([&] { makeExtractor(models); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->errorCase(), OfflineDiarizationError::Case::modelNotLoaded);
        EXPECT_EQ(error->message(), c.message);
        auto errors = logs.messagesOfType(oslog::LogType::error, "OfflineEmbedding");
        ASSERT_FALSE(errors.empty());
        // The capture keeps the errors of earlier cases too, so the newest entry is the one to
        // compare with this case.
        EXPECT_EQ(errors.back(), c.message);
    }
}

// Runs the same two windows with overlap excluded and kept. A speaker's mask first loses the
// frames shared with others; if too little is left, the full mask is used again, and a speaker
// without real activity gets no record.
TEST_F(OfflineEmbeddingExtractorTest, MasksSkipOverlapFallBackWhenTooShortAndIgnoreInactiveSpeakers) {
    // Speaker 0 talks in all five frames and speaker 2 joins in the last two. Excluding overlap
    // leaves speaker 0 frames 0 to 2, enough for a mask, but leaves speaker 2 nothing, so speaker
    // 2 falls back to frames 3 and 4.
    const Rows window0{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 1}, {1, 0, 1}};
    // Speaker 1's 0.0005 counts as inactive and gives no record, while speaker 0's 0.5 is kept as
    // a fractional weight and not rounded to 1.
    const Rows window1{{0.5f, 0.0005f, 0}, {0.5f, 0.0005f, 0}, {0.5f, 0.0005f, 0}, {0.5f, 0.0005f, 0},
                       {0.5f, 0.0005f, 0}};
    const auto audio = ramp(12);
    struct Expected {
        // endFrame is inclusive, so a time range ends one frame later: endFrame 2 gives 3 × 0.2 =
        // 0.6 s, and endFrame 4 in the window at 0.2 s gives 1.2 s.
        std::int64_t chunk, speaker, startFrame, endFrame;
        std::vector<float> weights;
        double startTime, endTime;
        float fbankSum;
    };
    struct Case {
        bool excludeOverlap;
        std::vector<Expected> records;
        std::string summary;
    };
    const float sum0 = 55.0f;                           // samples 1 ... 10
    const float sum1 = 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11 + 12;  // the window at 0.2 s: samples 3 ... 12
    // meanActiveFrames averages the weight sums: (3 + 2 + 2.5) / 3 = 2.50 with overlap excluded,
    // and (5 + 2 + 2.5) / 3 = 3.17 with it kept. The three empty masks are speaker 1 in the first
    // window and speakers 1 and 2 in the second.
    const Case cases[] = {
        {true,
         {{0, 0, 0, 2, {1, 1, 1, 0, 0}, 0.0, 0.6, sum0},
          {0, 2, 3, 4, {0, 0, 0, 1, 1}, 0.6, 1.0, sum0},
          {1, 0, 0, 4, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 0.2, 1.2, sum1}},
         "Embedding masks generated: 3 (meanActiveFrames=2.50, fallbackMasks=2, emptyMasks=3)"},
        {false,
         {{0, 0, 0, 4, {1, 1, 1, 1, 1}, 0.0, 1.0, sum0},
          {0, 2, 3, 4, {0, 0, 0, 1, 1}, 0.6, 1.0, sum0},
          {1, 0, 0, 4, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, 0.2, 1.2, sum1}},
         "Embedding masks generated: 3 (meanActiveFrames=3.17, fallbackMasks=1, emptyMasks=3)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.excludeOverlap);
        // Without this, the summary of the first case would still be in the capture while the
        // second is checked.
        logs.clear();
        offlinetest::EmbeddingModels models(scratch.path() / std::to_string(c.excludeOverlap),
                                            "offline.masks." + std::to_string(c.excludeOverlap));
        auto config = smallConfig();
        config.embedding.excludeOverlap = c.excludeOverlap;
        auto extractor = makeExtractor(models, config);
        auto records = extractor.extractEmbeddings(audio, segmentationOf({window0, window1}, {0.0, 0.2}));
        // Must stop the test on a mismatch, since the loop below indexes both lists with the same
        // i.
        ASSERT_EQ(records.size(), c.records.size());
        for (std::size_t i = 0; i < records.size(); ++i) {
            SCOPED_TRACE(i);
            const auto& r = records[i];
            const auto& e = c.records[i];
            EXPECT_EQ(r.chunkIndex, e.chunk);
            EXPECT_EQ(r.speakerIndex, e.speaker);
            EXPECT_EQ(r.startFrame, e.startFrame);
            EXPECT_EQ(r.endFrame, e.endFrame);
            EXPECT_EQ(r.frameWeights, e.weights);
            // Times are sums of multiples of 0.2, which binary floating point cannot hold exactly,
            // hence the tiny tolerance.
            EXPECT_NEAR(r.startTime, e.startTime, 1e-12);
            EXPECT_NEAR(r.endTime, e.endTime, 1e-12);
            ASSERT_EQ(r.embedding256.size(), 256u);
            float weightSum = 0;
            for (float w : e.weights) weightSum += w;
            // The synthetic embedding carries its inputs: element 0 is the sum of the mask
            // weights, element 1 the sum of the window's samples, and element 2 the first active
            // frame.
            EXPECT_FLOAT_EQ(r.embedding256[0], weightSum);
            EXPECT_FLOAT_EQ(r.embedding256[1], e.fbankSum);
            EXPECT_FLOAT_EQ(r.embedding256[2], float(e.startFrame));
            ASSERT_EQ(r.rho128.size(), 128u);
            // The synthetic projection doubles its input, so this ties each rho vector to the
            // embedding in the same record and would show rows swapped between batches.
            EXPECT_DOUBLE_EQ(r.rho128[0], 2.0 * double(r.embedding256[0]));
        }
        EXPECT_TRUE(logs.has(c.summary, "OfflineEmbedding")) << ::testing::PrintToString(logs.messages("OfflineEmbedding"));
    }
}

// Speakers 1 and 2 have only zeros and one NaN, so they must yield no record. Speaker 0 keeps its
// four good frames.
TEST_F(OfflineEmbeddingExtractorTest, AFrameWithoutNumbersIsSilentAndCostsNoMask) {
    // The model's scores for the last frame did not normalise: every activity there is NaN.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Rows window{{1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {1, 0, 0}, {nan, nan, nan}};
    offlinetest::EmbeddingModels models(scratch.path() / "nan", "offline.masks.nan");
    auto extractor = makeExtractor(models);
    const auto records = extractor.extractEmbeddings(ramp(10), segmentationOf({window}, {0.0}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].speakerIndex, 0);
    EXPECT_EQ(records[0].endFrame, 3);
    // The NaN has become a weight of 0. Had it reached the model, the weight sum checked next
    // would be NaN instead of 4.
    EXPECT_EQ(records[0].frameWeights, (std::vector<float>{1, 1, 1, 1, 0}));
    EXPECT_FLOAT_EQ(records[0].embedding256[0], 4.0f);
}

// 33 windows with three active speakers give 99 records, enough to cross the batch limit of 32 in
// both the window and the projection batches.
TEST_F(OfflineEmbeddingExtractorTest, ThirtyThreeWindowsOfThreeSpeakersKeepWindowThenSpeakerOrder) {
    offlinetest::EmbeddingModels models(scratch.path(), "offline.many");
    auto extractor = makeExtractor(models);
    std::vector<Rows> windows;
    std::vector<double> offsets;
    for (int w = 0; w < 33; ++w) {
        windows.push_back(Rows(5, {0.9f, 0.8f, 0.7f}));
        // The last window starts at 3.2 s and ends at 4.2 s, well inside the 5 s of audio, so none
        // is dropped for lack of samples.
        offsets.push_back(0.1 * w);
    }
    auto records = extractor.extractEmbeddings(ramp(50), segmentationOf(windows, offsets));
    ASSERT_EQ(records.size(), 99u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        // Records run window by window with the speakers inside each: record 7 is window 2,
        // speaker 1.
        EXPECT_EQ(records[i].chunkIndex, std::int64_t(i / 3));
        EXPECT_EQ(records[i].speakerIndex, std::int64_t(i % 3));
    }
    // The warm-up's one row before every projection call, then batches of 32 and the rest.
    EXPECT_EQ(plda.log().sizes(), (std::vector<std::int64_t>{1, 32, 1, 32, 1, 32, 1, 3}));
    bool summarised = false;
    for (const auto& message : logs.messages("OfflineEmbedding")) {
        // Only the batch counts are compared, as the measured times differ from run to run. 33
        // windows need two fbank batches, and 99 embeddings need four projections.
        summarised |= message.rfind("Embedding timings: ", 0) == 0 &&
                      message.find("batches(fbank=2, plda=4)") != std::string::npos;
    }
    EXPECT_TRUE(summarised);
}

// Feeds hand-made chunks through the stream to test where a window's samples are taken from. A
// window past the end is padded with zeros, one without any samples is dropped, and an unusable
// offset or frame duration is replaced by a computed one.
TEST_F(OfflineEmbeddingExtractorTest, WindowsArePlacedByOffsetAndCutAtTheEndOfTheAudio) {
    offlinetest::EmbeddingModels models(scratch.path(), "offline.place");
    auto extractor = makeExtractor(models);
    const Rows active(5, {1, 0, 0});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    AsyncStream<SegmentationChunk> stream;
    stream.yield({0, 0.3, 0.2, {}, active});    // samples 4 ... 13 of 15 (counting from 1, each holds its number)
    stream.yield({1, 1.2, 0.2, {}, active});    // from sample 13: 3 samples and 7 zeros
    stream.yield({2, 1.5, 0.2, {}, active});    // starts at the end: nothing
    stream.yield({3, 9.0, 0.2, {}, active});    // starts past the end: nothing
    stream.yield({1, nan, 0.0, {}, active});    // placed at index 1 × 1 s, frames of 1 s / 5
    stream.yield({4, 0.0, 0.2, {}, {}});        // no frames: skipped
    // The extractor reads until the stream ends, and this is what ends it; the chunks yielded
    // before are still delivered.
    stream.finish();
    auto records = extractor.extractEmbeddings(sonvale::ArrayAudioSampleSource(ramp(15)), stream);

    auto inputs = models.fbankLog().rows();
    // The first logged row is the warm-up and no window, so it has to go before the rows can be
    // compared with the expected ones.
    inputs.erase(inputs.begin());  // the warm-up's silence
    // The third row is the chunk with the NaN offset: index 1 at 1 s per window starts at sample
    // 11, which leaves five samples and five zeros.
    const Rows expectedInputs{{4, 5, 6, 7, 8, 9, 10, 11, 12, 13},
                              {13, 14, 15, 0, 0, 0, 0, 0, 0, 0},
                              {11, 12, 13, 14, 15, 0, 0, 0, 0, 0}};
    EXPECT_EQ(inputs, expectedInputs);
    // Windows 2 and 3 name an active speaker but have no audio, and the last chunk has audio but
    // no frames, so three of the six chunks give a record.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_NEAR(records[0].startTime, 0.3, 1e-12);
    EXPECT_NEAR(records[1].startTime, 1.2, 1e-12);
    EXPECT_NEAR(records[2].startTime, 1.0, 1e-12);
    EXPECT_NEAR(records[2].endTime, 2.0, 1e-12);  // five frames of 0.2 s
}

// Three windows come with a single offset. The first uses it, the empty second is skipped, and the
// third starts at its index times the window length, 2 × 1 s.
TEST_F(OfflineEmbeddingExtractorTest, AFinishedSegmentationWithoutAllOffsetsPlacesTheRestByIndex) {
    offlinetest::EmbeddingModels models(scratch.path(), "offline.offsets");
    auto extractor = makeExtractor(models);
    const Rows active(5, {1, 0, 0});
    auto segmentation = segmentationOf({active, {}, active}, {0.5});
    auto records = extractor.extractEmbeddings(ramp(40), segmentation);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].chunkIndex, 0);
    EXPECT_NEAR(records[0].startTime, 0.5, 1e-12);
    // The index stays that of the window in the segmentation; skipping the empty one does not
    // renumber those after it.
    EXPECT_EQ(records[1].chunkIndex, 2);
    EXPECT_NEAR(records[1].startTime, 2.0, 1e-12);
}

// An empty segmentation returns no records and leaves only a log message, while a run with one
// mask also writes a single timings line to standard error.
TEST_F(OfflineEmbeddingExtractorTest, NothingToExtractWritesNoTimings) {
    offlinetest::EmbeddingModels models(scratch.path(), "offline.empty");
    auto extractor = makeExtractor(models);
    std::vector<std::string> console;
    // The writer holds a reference to console, so it must be taken out again before this function
    // returns.
    oslog::setStandardErrorWriter([&](std::string_view bytes) {
        console.emplace_back(bytes);
        return 0;
    });
    auto records = extractor.extractEmbeddings(ramp(10), SegmentationOutput{});
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(logs.has("Embedding extractor produced no valid speaker masks", "OfflineEmbedding"));
    EXPECT_TRUE(console.empty());

    extractor.extractEmbeddings(ramp(10), segmentationOf({Rows(5, {1, 0, 0})}, {0.0}));
    // Removed before the next assertion, because a failing ASSERT leaves the function at once and
    // would leave the writer pointing at a destroyed vector.
    oslog::setStandardErrorWriter(nullptr);
    ASSERT_EQ(console.size(), 1u);
    EXPECT_EQ(console[0].rfind("[Profiling] Embedding timings: fbankTotal=", 0), 0u);
    EXPECT_EQ(console[0].back(), '\n');
}

// Each failure must come out of extractEmbeddings as an exception with its own message, with no
// partial list of records returned.
TEST_F(OfflineEmbeddingExtractorTest, FailuresEndTheWholeCall) {
    // An embedding of another element type is refused, not misread.
    offlinetest::EmbeddingModels halfModels(scratch.path() / "half", "offline.fail.half",
                                            {.embeddingType = ml::MultiArrayDataType::float16});
    auto half = makeExtractor(halfModels);
    auto typeError = offlineError([&] { half.extractEmbeddings(ramp(10), segmentationOf({Rows(5, {1, 0, 0})}, {0})); });
    ASSERT_TRUE(typeError);
    EXPECT_EQ(typeError->message(), "Embedding model embedding output has element type float16, expected float32");

    // An embedding of another width fails in the projection.
    offlinetest::EmbeddingModels narrowModels(scratch.path() / "narrow", "offline.fail.narrow", {.embeddingWidth = 64});
    auto narrow = makeExtractor(narrowModels);
    auto widthError =
        offlineError([&] { narrow.extractEmbeddings(ramp(10), segmentationOf({Rows(5, {1, 0, 0})}, {0})); });
    ASSERT_TRUE(widthError);
    EXPECT_EQ(widthError->message(), "Expected 256-dim embeddings, got 64");

    offlinetest::EmbeddingModels models(scratch.path() / "plain", "offline.fail.plain");
    auto extractor = makeExtractor(models);
    // The segmentation's own failure comes through unchanged.
    AsyncStream<SegmentationChunk> failing;
    // One good window comes before the failure, so the error has to win over work that was already
    // accepted.
    failing.yield({0, 0.0, 0.2, {}, Rows(5, {1, 0, 0})});
    failing.finish(std::make_exception_ptr(OfflineDiarizationError::processingFailed("segmentation broke")));
    auto streamError = offlineError([&] { extractor.extractEmbeddings(sonvale::ArrayAudioSampleSource(ramp(10)), failing); });
    ASSERT_TRUE(streamError);
    EXPECT_EQ(streamError->message(), "segmentation broke");

    // A stop is noticed when the next window arrives.
    std::stop_source source;
    AsyncStream<SegmentationChunk> live;
    live.yield({0, 0.0, 0.2, {}, Rows(5, {1, 0, 0})});
    // The stop is requested while the window is already waiting in the stream, so the extractor
    // must look at the token and not just at the stream's state.
    source.request_stop();
    // Ends the stream from a second thread so that the extractor cannot wait forever. It is
    // declared after live and joins on destruction, so the stream outlives the thread that uses
    // it.
    std::jthread producer([&] { live.finish(); });
    EXPECT_THROW(extractor.extractEmbeddings(sonvale::ArrayAudioSampleSource(ramp(10)), live, source.get_token()),
                 sonvale::CancellationError);
}

}  // namespace
