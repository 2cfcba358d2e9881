#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <vector>

#include "Sonvale/Shared/DiarizerError.hpp"
#include "Sonvale/Diarizer/Online/DiarizerManager.hpp"
#include "Tests/Sources/Sonvale/Diarizer/DiarizerTestModels.hpp"
#include "Tests/Support/AllocationWatch/LargeAllocationWatch.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using diarizertest::speakerAudio;
using diarizertest::Turn;
using sonvale::DiarizationResult;
using sonvale::DiarizerConfig;
using sonvale::DiarizerError;
using sonvale::DiarizerManager;
using sonvale::DiarizerModels;
using sonvale::Speaker;

constexpr double frameStep = 0.016875;

class OnlinePipeline : public ::testing::Test {
protected:
    DiarizerModels models() const {
        return DiarizerModels::load(world.segmentationBundle(), world.embeddingBundle());
    }
    std::unique_ptr<DiarizerManager> manager(DiarizerConfig config = DiarizerConfig::defaultConfig()) const {
        auto created = std::make_unique<DiarizerManager>(config);
        created->initialize(models());
        return created;
    }

    struct Expected {
        const char* speaker;
        double start;
        double end;
    };
    // Segment boundaries fall on the frame grid: within one frame of the planted turn.
    static void expectSegments(const DiarizationResult& result, const std::vector<Expected>& expected) {
        ASSERT_EQ(result.segments.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& segment = result.segments[i];
            EXPECT_EQ(segment.speakerId, expected[i].speaker) << i;
            EXPECT_NEAR(segment.startTimeSeconds, expected[i].start, frameStep + 1e-4) << i;
            EXPECT_NEAR(segment.endTimeSeconds, expected[i].end, frameStep + 1e-4) << i;
            EXPECT_EQ(segment.embedding.size(), 256u) << i;
        }
    }

    testsupport::ScratchFolder scratch;
    diarizertest::SpeakerWorld world{scratch.path()};
};

TEST_F(OnlinePipeline, KnownVoicesKeepTheirIdsAcrossChunksAndCalls) {
    // 25 s: chunks at 0, 10 and 20 s (the last holds 5 s and is padded). Speaker 7 and 9
    // take different local slots in different chunks.
    const auto audio = speakerAudio(25, {{0.5, 4, 7}, {5, 9, 9}, {10.5, 14, 9}, {15, 19.5, 7}, {20, 23, 11}});
    auto diarizer = manager();
    const auto result = diarizer->performCompleteDiarization(audio, 16000, 100.0);
    expectSegments(result, {{"1", 100.5, 104}, {"2", 105, 109}, {"2", 110.5, 114}, {"1", 115, 119.5}, {"3", 120, 123}});
    EXPECT_FALSE(result.speakerDatabase);
    EXPECT_FALSE(result.timings);
    // Quality: activity ÷ run length × min(5 ÷ 10, 1); one run per speaker per chunk.
    EXPECT_NEAR(result.segments[0].qualityScore, 0.5f, 1e-5);

    // A later call continues the same database.
    const auto again = diarizer->performCompleteDiarization(speakerAudio(10, {{1, 6, 11}, {6, 9, 7}}), 16000, 200.0);
    expectSegments(again, {{"3", 201, 206}, {"1", 206, 209}});
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 3);
}

TEST_F(OnlinePipeline, SeededSpeakersAreRecognisedAndNewIdsGoAboveThem) {
    auto diarizer = manager();
    std::vector<float> bob(256, 0.0f);
    bob[9] = 1.0f;
    std::vector<float> other(256, 0.0f);
    other[50] = 1.0f;
    diarizer->initializeKnownSpeakers({Speaker("5", "Bob", bob), Speaker("12", "Other", other)});
    // Seeding again with the same id skips it and keeps the numbering above both.
    diarizer->initializeKnownSpeakers({Speaker("5", "Imposter", other)});
    const auto result = diarizer->performCompleteDiarization(speakerAudio(10, {{0, 4, 9}, {5, 9, 7}}));
    expectSegments(result, {{"5", 0, 4}, {"13", 5, 9}});
    EXPECT_EQ(diarizer->speakerManager().getSpeaker("5")->name, "Bob");
}

TEST_F(OnlinePipeline, OverlappedFramesGiveNoEmbeddingAndShortRunsNoSegment) {
    auto diarizer = manager();
    // Speakers 7 and 9 only ever overlap: clean masks are empty, embeddings are zero and
    // fail the check, so nobody is assigned. Speaker 3 talks 0.9 s alone: too short to
    // found a speaker (and, at 53 frames, enough frames for an embedding).
    const auto result = diarizer->performCompleteDiarization(speakerAudio(10, {{1, 5, 709}, {6, 6.9, 3}}));
    EXPECT_TRUE(result.segments.empty());
    EXPECT_EQ(diarizer->speakerManager().speakerCount(), 0);

    // Overlap beside clean speech: the overlapped frames count towards both speakers' runs.
    const auto mixed = diarizer->performCompleteDiarization(speakerAudio(10, {{0, 3, 7}, {3, 4, 709}, {4, 8, 9}}));
    expectSegments(mixed, {{"1", 0, 4}, {"2", 3, 8}});
}

TEST_F(OnlinePipeline, LongChunksAreSplitIntoModelWindows) {
    DiarizerConfig config;
    config.chunkDuration = 20;
    auto diarizer = manager(config);
    const auto result =
        diarizer->performCompleteDiarization(speakerAudio(30, {{1, 5, 7}, {12, 18, 9}, {22, 26, 7}}), 16000, 0);
    // Speech after the first 10 s of each 20 s chunk is heard too.
    expectSegments(result, {{"1", 1, 5}, {"2", 12, 18}, {"1", 22, 26}});
}

TEST_F(OnlinePipeline, ChunkGeometry) {
    struct Case {
        const char* name;
        float chunkDuration;
        float chunkOverlap;
        std::vector<Expected> expected;
    };
    const auto audio = speakerAudio(20, {{1, 4, 7}, {8, 12.5, 9}});
    // A run reaching a window's last frame ends 589 × 0.016875 = 9.939375 s after its start.
    const Case cases[] = {
        {"10.4 rounds to 10", 10.4f, 0, {{"1", 1, 4}, {"2", 8, 9.939375}, {"2", 10, 12.5}}},
        // 11 s chunks: a 10 s window and a 1 s one, whose 1 s turn is too short to keep.
        {"10.5 rounds to 11", 10.5f, 0, {{"1", 1, 4}, {"2", 8, 9.939375}, {"2", 11, 12.5}}},
        // A step of 8 s: the overlap is heard twice and both turns stay in the result.
        {"overlap 2", 10, 2, {{"1", 1, 4}, {"2", 8, 9.939375}, {"2", 8, 12.5}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        expectSegments(manager(config)->performCompleteDiarization(audio), c.expected);
    }
}

// 16 kHz audio at another rate, held: each 16 kHz sample spans 1 / 16000 s at that rate too.
std::vector<float> heldAtRate(const std::vector<float>& audio, std::int64_t sampleRate) {
    const auto frames = audio.size() * static_cast<std::size_t>(sampleRate) / 16000;
    std::vector<float> atRate(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        atRate[i] = audio[std::min(audio.size() - 1, i * 16000 / static_cast<std::size_t>(sampleRate))];
    }
    return atRate;
}

TEST_F(OnlinePipeline, AudioAtOtherRatesLandsOnTheSameTimeLine) {
    // The same 25 s at 8, 44.1 and 48 kHz: every turn keeps its place in seconds and its
    // speaker, as at 16 kHz.
    const auto audio = speakerAudio(25, {{0.5, 4, 7}, {5, 9, 9}, {12, 17, 7}, {21, 24.5, 11}});
    struct Case {
        std::int64_t sampleRate;
    };
    for (const Case c : {Case{8000}, Case{44100}, Case{48000}}) {
        SCOPED_TRACE(c.sampleRate);
        const auto result = manager()->performCompleteDiarization(heldAtRate(audio, c.sampleRate), c.sampleRate, 50.0);
        expectSegments(result, {{"1", 50.5, 54}, {"2", 55, 59}, {"1", 62, 67}, {"3", 71, 74.5}});
    }
}

// A recording at another rate is converted where it lies: nothing as large as the recording
// is allocated on its way to the models (its 16 kHz form is smaller), also when the caller
// hands over a part of a longer buffer.
TEST_F(OnlinePipeline, AudioAtOtherRatesIsConvertedWithoutACopyOfItsLength) {
    const auto audio = speakerAudio(25, {{0.5, 4, 7}, {5, 9, 9}, {12, 17, 7}, {21, 24.5, 11}});
    auto diarizer = manager();
    for (const std::int64_t sampleRate : {44100, 48000}) {
        SCOPED_TRACE(sampleRate);
        const auto recording = heldAtRate(audio, sampleRate);
        std::vector<float> longer(recording.size() + 1000, 0.0f);
        std::copy(recording.begin(), recording.end(), longer.begin() + 500);
        testsupport::LargeAllocationWatch watch(recording.size() * sizeof(float));
        const auto result = diarizer->performCompleteDiarization(
            std::span<const float>(longer).subspan(500, recording.size()), sampleRate, 50.0);
        EXPECT_EQ(watch.count(), 0u);
        EXPECT_EQ(result.segments.size(), 4u);
    }
}

TEST_F(OnlinePipeline, ChunkSettingsThatCannotAdvanceAreRefused) {
    struct Case {
        float chunkDuration;
        float chunkOverlap;
        std::int64_t sampleRate;
    };
    const Case cases[] = {{10, 10, 16000}, {0.4f, 0, 16000}, {10, 12, 16000}, {10, -1, 16000}, {10, 0, 0},
                          // No count of samples: the products would overflow (2^61 + 1 Hz times 10 s
                          // wrapped round to a positive chunk of about 4.6e18 samples).
                          {std::nanf(""), 0, 16000}, {1e30f, 0, 16000}, {10, 0, (std::int64_t{1} << 61) + 1},
                          {10, 1e30f, 16000}};
    diarizertest::embeddingCalls() = 0;
    for (const auto& c : cases) {
        DiarizerConfig config;
        config.chunkDuration = c.chunkDuration;
        config.chunkOverlap = c.chunkOverlap;
        try {
            manager(config)->performCompleteDiarization(speakerAudio(5, {{0, 5, 7}}), c.sampleRate);
            ADD_FAILURE() << c.chunkDuration << " " << c.chunkOverlap;
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.errorCase(), DiarizerError::Case::processingFailed);
            EXPECT_NE(std::string(error.what()).find("cannot advance"), std::string::npos) << error.what();
        }
    }
    EXPECT_EQ(diarizertest::embeddingCalls(), 0);
}

TEST_F(OnlinePipeline, DebugResultsAndEmptyAudio) {
    DiarizerConfig config;
    config.debugMode = true;
    auto diarizer = manager(config);
    diarizer->initializeKnownSpeakers({Speaker("4", "Seeded", std::vector<float>(256, 0.0625f))});
    const auto empty = diarizer->performCompleteDiarization({});
    EXPECT_TRUE(empty.segments.empty());
    ASSERT_TRUE(empty.timings);
    EXPECT_EQ(empty.timings->segmentationSeconds, 0);
    EXPECT_EQ(empty.timings->embeddingExtractionSeconds, 0);
    EXPECT_EQ(empty.timings->speakerClusteringSeconds, 0);
    ASSERT_TRUE(empty.speakerDatabase);
    EXPECT_EQ(empty.speakerDatabase->size(), 1u);

    // Silence costs segmentation only: no embedding prediction, no change to the database.
    diarizertest::embeddingCalls() = 0;
    EXPECT_TRUE(diarizer->performCompleteDiarization(speakerAudio(10, {})).segments.empty());
    EXPECT_EQ(diarizertest::embeddingCalls(), 0);

    const auto result = diarizer->performCompleteDiarization(speakerAudio(10, {{0, 5, 7}}));
    EXPECT_EQ(diarizertest::embeddingCalls(), 1);
    ASSERT_TRUE(result.speakerDatabase);
    EXPECT_EQ(result.speakerDatabase->size(), 2u);
    EXPECT_NEAR(result.speakerDatabase->at("5")[7], 1.0f, 1e-6);
    ASSERT_TRUE(result.timings);
    EXPECT_GT(result.timings->segmentationSeconds, 0);
    EXPECT_GE(result.timings->modelCompilationSeconds, 0);
}

TEST_F(OnlinePipeline, ModelsMustBeInstalled) {
    DiarizerManager diarizer(DiarizerConfig::defaultConfig());
    EXPECT_FALSE(diarizer.isAvailable());
    EXPECT_FALSE(diarizer.segmentationModel());
    for (int round = 0; round < 2; ++round) {
        try {
            diarizer.performCompleteDiarization(speakerAudio(2, {}));
            ADD_FAILURE();
        } catch (const DiarizerError& error) {
            EXPECT_EQ(std::string(error.what()), "Diarization system not initialized. Call initialize() first.");
        }
        EXPECT_THROW(diarizer.extractSpeakerEmbedding(speakerAudio(2, {})), DiarizerError);
        diarizer.initialize(models());
        EXPECT_TRUE(diarizer.isAvailable());
        EXPECT_NO_THROW(diarizer.performCompleteDiarization(speakerAudio(2, {})));
        diarizer.cleanup();
    }
    EXPECT_TRUE(diarizer.embeddingExtractor());  // kept through cleanup
    EXPECT_FLOAT_EQ(diarizer.speakerManager().speakerThreshold(), 1.2f * 0.7f);
    EXPECT_FLOAT_EQ(diarizer.speakerManager().embeddingThreshold(), 0.8f * 0.7f);
}

TEST_F(OnlinePipeline, WholeClipEmbedding) {
    auto diarizer = manager();
    const auto embedding = diarizer->extractSpeakerEmbedding(speakerAudio(3, {{0, 3, 9}}));
    ASSERT_EQ(embedding.size(), 256u);
    EXPECT_FLOAT_EQ(embedding[9], diarizertest::embeddingNorm);  // as the model gave it
    EXPECT_TRUE(diarizer->validateEmbedding(embedding));
    EXPECT_FALSE(diarizer->validateEmbedding(std::vector<float>(256, 0.0f)));
    EXPECT_TRUE(diarizer->validateAudio(std::vector<float>(8000, 0.5f)).issues ==
                std::vector<std::string>{"Audio too short (minimum 1 second)"});

    // A segmentation model that does not declare its frames cannot size the mask.
    testsupport::ScopedProgram silent("test.diarizer.undeclared", [](ml::PredictionContext&) {});
    const auto undeclared = testsupport::writeModelBundle(
        scratch.path() / "undeclared", "pyannote_segmentation.mlmodelc", "test.diarizer.undeclared",
        ml::ModelDescription::make({ml::FeatureDescription::multiArray("audio", {1, 1, 160000})}, {}));
    DiarizerManager bare(DiarizerConfig::defaultConfig());
    bare.initialize(DiarizerModels::load(undeclared, world.embeddingBundle()));
    try {
        bare.extractSpeakerEmbedding(speakerAudio(3, {{0, 3, 9}}));
        ADD_FAILURE();
    } catch (const DiarizerError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Processing failed: Cannot determine segmentation frame count from model output shape");
    }
}

}  // namespace
