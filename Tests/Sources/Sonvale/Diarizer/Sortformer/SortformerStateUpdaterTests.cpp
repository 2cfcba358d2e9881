#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Sortformer/SortformerTestSupport.hpp"

namespace {

using sonvale::SortformerConfig;
using sonvale::SortformerError;
using sonvale::SortformerStateUpdater;
using sonvale::SortformerStreamingState;
using namespace sortformertest;

constexpr float inf = std::numeric_limits<float>::infinity();

// Chunks of 2 core frames without context, a FIFO of 2, a cache of 8 with 1 silence slot per
// speaker: every chunk after the first moves 2 frames into the cache.
SortformerConfig smallConfig() {
    return SortformerConfig(/*chunkLen*/ 2, /*chunkLeftContext*/ 0, /*chunkRightContext*/ 0, /*fifoLen*/ 2,
                            /*spkcacheLen*/ 8, /*spkcacheUpdatePeriod*/ 2, /*silenceThreshold*/ 0.2f,
                            /*spkcacheSilFramesPerSpk*/ 1);
}

// Predictions of one inference: tagged rows for cache and FIFO frames, then the chunk's rows.
std::vector<float> inferencePredictions(const SortformerStreamingState& state, std::int64_t chunkFrames,
                                        std::int64_t firstChunkFrame) {
    auto values = taggedPredictions(0, state.spkcacheLength + state.fifoLength);
    auto chunk = taggedPredictions(firstChunkFrame, chunkFrames);
    values.insert(values.end(), chunk.begin(), chunk.end());
    return values;
}

TEST(SortformerStateUpdater, FirstChunkOfAStreamFillsTheFifoWithItsCore) {
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const auto preds = taggedPredictions(0, 13);
    const auto result = updater.streamingUpdate(state, embeddingsOf(idsFrom(0, 13)), preds, 0, 7);

    EXPECT_EQ(result.confirmed, std::vector<float>(preds.begin(), preds.begin() + 6 * n));
    EXPECT_EQ(result.tentative, std::vector<float>(preds.begin() + 6 * n, preds.end()));
    EXPECT_EQ(result.confirmedFrameCount(), 6);
    EXPECT_EQ(result.tentativeFrameCount(), 7);
    EXPECT_EQ(state.fifoLength, 6);
    EXPECT_EQ(idsOf(state.fifo), idsFrom(0, 6));
    ASSERT_TRUE(state.fifoPreds.has_value());
    EXPECT_EQ(*state.fifoPreds, result.confirmed);
    EXPECT_EQ(state.spkcacheLength, 0);
    EXPECT_FALSE(state.spkcachePreds.has_value());
}

TEST(SortformerStateUpdater, FifoOverflowMovesAtLeastTheUpdatePeriodIntoTheCache) {
    struct Case {
        const char* name;
        SortformerConfig config;
        int chunks;
        std::int64_t fifoLength;
        std::int64_t cacheLength;
    };
    const Case cases[] = {
        {"default, before overflow", SortformerConfig::defaultConfig(), 6, 36, 0},
        {"default, first overflow at 42", SortformerConfig::defaultConfig(), 7, 11, 31},
        {"low latency, before overflow", SortformerConfig::nvidiaLowLatency(), 31, 186, 0},
        {"low latency, first overflow at 192", SortformerConfig::nvidiaLowLatency(), 32, 48, 144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStateUpdater updater(c.config);
        SortformerStreamingState state(c.config);
        for (int k = 0; k < c.chunks; ++k) {
            // One left-context frame (except on the first chunk) and 7 look-ahead frames.
            const std::int64_t left = k == 0 ? 0 : 1;
            const float first = static_cast<float>(6 * k - left);
            const auto preds = inferencePredictions(state, left + 13, 6 * k - left);
            updater.streamingUpdate(state, embeddingsOf(idsFrom(first, left + 13)), preds, left, 7);
        }
        EXPECT_EQ(state.fifoLength, c.fifoLength);
        EXPECT_EQ(state.spkcacheLength, c.cacheLength);
        // Core frames only, in stream order: the cache holds the oldest, the FIFO the newest.
        EXPECT_EQ(idsOf(state.spkcache), idsFrom(0, c.cacheLength));
        EXPECT_EQ(idsOf(state.fifo), idsFrom(static_cast<float>(c.cacheLength), c.fifoLength));
        EXPECT_FALSE(state.spkcachePreds.has_value());
        ASSERT_TRUE(state.fifoPreds.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(state.fifoPreds->size()), c.fifoLength * n);
    }
}

// A cache capacity below zero (set on a copy, or let through by a negative silence-slot count)
// holds nothing: compression empties the cache instead of recording a negative length that
// the next update would index with.
TEST(SortformerStateUpdater, ANegativeCacheCapacityKeepsTheCacheEmpty) {
    SortformerConfig onACopy = smallConfig();
    onACopy.spkcacheLen = -1;
    const struct {
        const char* name;
        SortformerConfig config;
    } cases[] = {
        {"capacity -1 on a copy", onACopy},
        {"negative silence slots", SortformerConfig(/*chunkLen*/ 2, /*chunkLeftContext*/ 0, /*chunkRightContext*/ 0,
                                                    /*fifoLen*/ 2, /*spkcacheLen*/ -10, /*spkcacheUpdatePeriod*/ 2,
                                                    /*silenceThreshold*/ 0.2f, /*spkcacheSilFramesPerSpk*/ -2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStateUpdater updater(c.config);
        SortformerStreamingState state(c.config);
        for (int k = 0; k < 4; ++k) {
            SCOPED_TRACE(k);
            const auto preds = inferencePredictions(state, 2, 2 * k);
            updater.streamingUpdate(state, embeddingsOf(idsFrom(static_cast<float>(2 * k), 2)), preds, 0, 0);
            ASSERT_EQ(state.spkcacheLength, 0);
            EXPECT_TRUE(state.spkcache.empty());
            EXPECT_EQ(state.fifoLength, 2);
            EXPECT_EQ(idsOf(state.fifo), idsFrom(static_cast<float>(2 * k), 2));
        }
    }
}

TEST(SortformerStateUpdater, FifoPredictionsAreRefreshedFromEachInference) {
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    updater.streamingUpdate(state, embeddingsOf(idsFrom(0, 13)), taggedPredictions(0, 13), 0, 7);
    // The second inference sees the 6 FIFO frames differently: their rows are replaced.
    std::vector<float> preds = taggedPredictions(100, 6);
    const auto chunk = taggedPredictions(5, 14);
    preds.insert(preds.end(), chunk.begin(), chunk.end());
    updater.streamingUpdate(state, embeddingsOf(idsFrom(5, 14)), preds, 1, 7);
    auto expected = taggedPredictions(100, 6);
    const auto core = taggedPredictions(6, 6);
    expected.insert(expected.end(), core.begin(), core.end());
    EXPECT_EQ(*state.fifoPreds, expected);
}

TEST(SortformerStateUpdater, ShortArraysFailWithTheirMessageAndKeepTheEmbeddings) {
    const SortformerConfig config = SortformerConfig::defaultConfig();
    struct Case {
        const char* name;
        int predsMissing;  // values cut from the end of the predictions
        bool fifoPredsUnchanged;
        std::string message;
    };
    // After one chunk: cache 0, FIFO 6; the next chunk has 1 + 6 + 7 frames: 20 frames of
    // predictions (80 values), the core ending at value 52.
    const Case cases[] = {
        {"one value short of the look-ahead", 1, false,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: 80 > 79"},
        {"ending inside the core", 30, false,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 52 > 50"},
        {"not even the FIFO frames", 60, true,
         "Insufficient preds length: Not enough predictions for FIFO in streaming update: 24 > 20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStateUpdater updater(config);
        SortformerStreamingState state(config);
        updater.streamingUpdate(state, embeddingsOf(idsFrom(0, 13)), taggedPredictions(0, 13), 0, 7);
        const auto before = state;
        auto preds = taggedPredictions(200, 20);
        preds.resize(preds.size() - static_cast<std::size_t>(c.predsMissing));
        try {
            updater.streamingUpdate(state, embeddingsOf(idsFrom(5, 14)), preds, 1, 7);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::insufficientPredsLength);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        EXPECT_EQ(state.fifo, before.fifo);
        EXPECT_EQ(state.fifoLength, before.fifoLength);
        EXPECT_EQ(state.spkcacheLength, before.spkcacheLength);
        // Only the FIFO predictions may have been refreshed, never grown.
        ASSERT_TRUE(state.fifoPreds.has_value());
        EXPECT_EQ(state.fifoPreds->size(), before.fifoPreds->size());
        if (c.fifoPredsUnchanged) {
            EXPECT_EQ(*state.fifoPreds, *before.fifoPreds);
        }
    }
}

TEST(SortformerStateUpdater, ContextsLongerThanTheChunkAreRefused) {
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    try {
        updater.streamingUpdate(state, embeddingsOf(idsFrom(0, 5)), taggedPredictions(0, 13), 0, 7);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.errorCase(), SortformerError::Case::insufficientChunkLength);
        EXPECT_EQ(std::string(error.what()),
                  "Insufficient chunk length: Not enough chunk embeddings for streaming update: 3584 > 2560");
    }
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_TRUE(state.fifo.empty());
}

TEST(SortformerStateUpdater, SilentFramesLeavingTheFifoUpdateTheMeanSilenceEmbedding) {
    const SortformerConfig config = SortformerConfig::defaultConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Prediction sums 0.19 (silent), 0.2 (not: the comparison is strict), 0.0 (silent).
    const std::vector<float> preds = {0.1f, 0.09f, 0, 0, 0, 0.2f, 0, 0, 0, 0, 0, 0};
    updater.updateSilenceProfile(state, embeddingsOf({2, 100, 4}), preds, 3);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(D, 3.0f));
    updater.updateSilenceProfile(state, embeddingsOf({50}), preds, 0);
    EXPECT_EQ(state.silenceFrameCount, 2);
}

TEST(SortformerStateUpdater, LogPredScoresMatchTheReferenceTable) {
    // Reference: tools/sortformer_cache_scores_reference.py
    SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    const std::vector<float> preds = {0.9f, 0.1f, 0.25f, 0.8f, 0.0f, 0.6f, 1.0f, 0.3f};
    const std::vector<float> expected = {-1.19155f,  -3.753418f, -3.571096f,  -1.309333f,
                                         -3.352407f, -1.560648f, -0.5798185f, -2.813411f};
    const auto scores = updater.getLogPredScores(preds, 2);
    ASSERT_EQ(scores.size(), expected.size());
    for (std::size_t i = 0; i < scores.size(); ++i) EXPECT_NEAR(scores[i], expected[i], 2e-6) << i;
}

TEST(SortformerStateUpdater, LowScoresAreDisabled) {
    SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    // Speaker 0 over three frames; the other speakers silent (always disabled).
    const std::vector<float> preds = {0.9f, 0, 0, 0, 0.9f, 0, 0, 0, 0.5f, 0, 0, 0};
    const std::vector<float> scores = {1.0f, 0, 0, 0, -0.5f, 0, 0, 0, 2.0f, 0, 0, 0};
    struct Case {
        std::int64_t minPosScores;
        std::vector<float> speaker0;
    };
    // One positive frame: with minPosScores 1 the non-positive one goes, with 2 it stays.
    // A prediction of exactly 0.5 is inactive.
    const Case cases[] = {{1, {1.0f, -inf, -inf}}, {2, {1.0f, -0.5f, -inf}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.minPosScores);
        const auto result = updater.disableLowScores(preds, scores, 3, c.minPosScores);
        for (std::int64_t f = 0; f < 3; ++f) {
            EXPECT_EQ(result[f * n], c.speaker0[f]) << f;
            for (std::int64_t s = 1; s < n; ++s) EXPECT_EQ(result[f * n + s], -inf);
        }
    }
}

// A model can hand back NaN probabilities. Such a frame says nothing about who speaks, so it
// never represents a speaker in the cache: its scores are disabled like those of an inactive
// frame, and no NaN reaches the ordering of the candidates or the cache's predictions.
TEST(SortformerStateUpdater, NaNPredictionsNeverRepresentASpeaker) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    // Frame 0: speaker 1 NaN, speaker 0 active; frame 1: speaker 0 NaN.
    const std::vector<float> preds = {0.9f, nan, 0, 0, nan, 0, 0, 0};
    const std::vector<float> scores = {1.0f, 1.0f, 0, 0, 1.0f, 1.0f, 0, 0};
    const auto result = updater.disableLowScores(preds, scores, 2, 0);
    EXPECT_EQ(result[1], -inf);
    EXPECT_EQ(result[4], -inf);
    EXPECT_EQ(result[0], 1.0f);

    // Through compression: speaker 0 speaks in frames 0 and 1, speaker 1's predictions are
    // NaN in frames 6 to 9. Only speaker 0's frames and the silence slots are filled; the
    // slots left over hold the mean silence embedding (0 here).
    const SortformerConfig config = smallConfig();
    SortformerStateUpdater small(config);
    SortformerStreamingState state(config);
    state.spkcacheLength = 10;
    state.spkcache = embeddingsOf(idsFrom(0, 10));
    std::vector<float> cachePreds(10 * n, 0.0f);
    for (std::int64_t f = 0; f < 2; ++f) cachePreds[f * n] = 0.9f;
    for (std::int64_t f = 6; f < 10; ++f) cachePreds[f * n + 1] = nan;
    state.spkcachePreds = cachePreds;
    small.compressSpkcache(state);
    ASSERT_EQ(state.spkcacheLength, 8);
    ASSERT_TRUE(state.spkcachePreds.has_value());
    for (float p : *state.spkcachePreds) EXPECT_FALSE(std::isnan(p));
    for (float id : idsOf(state.spkcache)) EXPECT_LT(id, 2.0f);
}

TEST(SortformerStateUpdater, BoostGoesToEachSpeakersBestFramesWithTiesToTheEarlierFrame) {
    SortformerStateUpdater updater(SortformerConfig::defaultConfig());
    const float b = 2 * SortformerStateUpdater::boostUnit;
    // Frame-major, 4 frames: speaker 0 ties at 2 in frames 0, 2 and 3; speaker 1 has one
    // eligible frame; speaker 2 is flat; speaker 3's best are the last two.
    std::vector<float> scores = {2, -inf, 0, 3,  1, -inf, 0, -1,  2, 0.5f, 0, 5,  2, -inf, 0, 4};
    updater.boostTopKScores(scores, 4, 2, 2.0f);
    const std::vector<float> expected = {2 + b, -inf, 0 + b, 3,  1, -inf, 0 + b, -1,
                                         2 + b, 0.5f + b, 0, 5 + b,  2, -inf, 0, 4 + b};
    EXPECT_EQ(scores, expected);
    EXPECT_FLOAT_EQ(b, 1.3862944f);
}

TEST(SortformerStateUpdater, TopKIndicesAreSortedSlotsWithTiesToTheFirstCandidate) {
    // One silence frame per speaker: with 3 frames, frame 2 counts as silence.
    SortformerStateUpdater updater(smallConfig());
    // Keys s*3+f: speaker 0: 0.9, 0.9, 0.2; speaker 1: -inf, 0.3, 0.3; speaker 2: 0.5, -inf,
    // 0.7; speaker 3: 0.1, 0.1, -inf.
    const std::vector<float> scores = {0.9f, -inf, 0.5f, 0.1f, 0.9f, 0.3f, -inf, 0.1f, 0.2f, 0.3f, 0.7f, -inf};
    struct Case {
        std::int64_t k;
        std::vector<std::int64_t> indices;
        std::vector<bool> disabled;
    };
    const Case cases[] = {
        // Keys 0, 1, 8, 6 and, of the tie at 0.3, key 4 (before 5); sorted 0, 1, 4, 6, 8.
        {5, {0, 1, 1, 0, 0}, {false, false, false, false, true}},
        // Every candidate: -inf ones and the slots beyond 12 are unfilled, at the end.
        {14,
         {0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0},
         {false, false, true, false, true, false, true, false, false, true, true, true, true, true}},
        {0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const auto result = updater.getTopKIndices(scores, 3, c.k);
        EXPECT_EQ(result.indices, c.indices);
        EXPECT_EQ(result.isDisabled, c.disabled);
    }
}

TEST(SortformerStateUpdater, CompressionKeepsEachSpeakersBestFramesAndItsSilenceSlots) {
    const SortformerConfig config = smallConfig();  // cache 8, 1 silence slot: budget 1 per speaker
    SortformerStateUpdater updater(config);
    struct Case {
        const char* name;
        std::vector<std::pair<std::int64_t, float>> speaker0, speaker1, speaker3;  // (frame, probability)
        std::vector<float> slotIds;  // -1: the mean silence embedding, zero predictions
    };
    const Case cases[] = {
        // Scores ln(2p) (+0.05 for frames 8 and 9, the newest), each speaker's best frame
        // boosted by ln 2: frames 2, 9 and 5 win, then frame 0. Speaker 2 never speaks and
        // keeps only its silence slot.
        {"four speakers' frames compete",
         {{0, 0.9f}, {1, 0.8f}, {2, 0.95f}},
         {{5, 0.9f}, {6, 0.7f}},
         {{9, 0.9f}},
         {0, 2, -1, 5, -1, -1, 9, -1}},
        // One active frame: the slots without a finite-scored candidate come last.
        {"one frame of speech", {{3, 0.9f}}, {}, {}, {3, -1, -1, -1, -1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SortformerStreamingState state(config);
        state.spkcache = embeddingsOf(idsFrom(0, 10));
        state.spkcacheLength = 10;
        std::vector<float> preds(10 * n, 0.0f);
        for (auto [f, p] : c.speaker0) preds[f * n + 0] = p;
        for (auto [f, p] : c.speaker1) preds[f * n + 1] = p;
        for (auto [f, p] : c.speaker3) preds[f * n + 3] = p;
        state.spkcachePreds = preds;
        state.meanSilenceEmbedding.assign(D, -1.0f);

        updater.compressSpkcache(state);

        EXPECT_EQ(state.spkcacheLength, 8);
        ASSERT_EQ(state.spkcache.size(), 8u * D);
        EXPECT_EQ(idsOf(state.spkcache), c.slotIds);
        ASSERT_TRUE(state.spkcachePreds.has_value());
        ASSERT_EQ(state.spkcachePreds->size(), 8u * n);
        for (std::size_t j = 0; j < c.slotIds.size(); ++j) {
            for (std::int64_t s = 0; s < n; ++s) {
                const float expected = c.slotIds[j] < 0 ? 0.0f : preds[static_cast<std::int64_t>(c.slotIds[j]) * n + s];
                EXPECT_EQ((*state.spkcachePreds)[j * n + s], expected) << "slot " << j << " speaker " << s;
            }
        }
    }
}

TEST(SortformerStateUpdater, FirstCacheOverflowTakesTheCachePredictionsOfThisInference) {
    const SortformerConfig config = smallConfig();
    SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    // Chunk k holds frames 2k and 2k+1. Speaker k % 4 speaks in chunk k's frames, as this
    // inference sees them; the cache frames are seen with the same speakers.
    auto speakerRows = [](std::int64_t firstFrame, std::int64_t frames) {
        std::vector<float> values(static_cast<std::size_t>(frames * n), 0.0f);
        for (std::int64_t i = 0; i < frames; ++i) values[i * n + ((firstFrame + i) / 2) % n] = 0.9f;
        return values;
    };
    for (std::int64_t k = 0; k < 6; ++k) {
        const std::int64_t c = state.spkcacheLength;
        const std::int64_t q = state.fifoLength;
        auto preds = speakerRows(0, c);
        const auto fifo = speakerRows(c, q);
        const auto chunk = speakerRows(2 * k, 2);
        preds.insert(preds.end(), fifo.begin(), fifo.end());
        preds.insert(preds.end(), chunk.begin(), chunk.end());
        updater.streamingUpdate(state, embeddingsOf(idsFrom(static_cast<float>(2 * k), 2)), preds, 0, 0);
        if (k < 5) {
            EXPECT_EQ(state.spkcacheLength, 2 * k) << k;
            EXPECT_FALSE(state.spkcachePreds.has_value()) << k;
        }
    }
    // Cache 8 + 2 leaving frames = 10 > 8: compressed with predictions of frames 0..9.
    EXPECT_EQ(state.spkcacheLength, 8);
    EXPECT_EQ(state.fifoLength, 2);
    EXPECT_EQ(idsOf(state.fifo), idsFrom(10, 2));
    ASSERT_TRUE(state.spkcachePreds.has_value());
    ASSERT_EQ(state.spkcachePreds->size(), 8u * n);
    // Each speaker's best frame (speaker 0's newest, frame 8, boosted for recency) and its
    // silence slot, which holds the mean silence embedding (zeros: no frame left silent).
    EXPECT_EQ(idsOf(state.spkcache), (std::vector<float>{8, 0, 2, 0, 4, 0, 6, 0}));
    const std::vector<std::int64_t> slotFrames = {8, -1, 2, -1, 4, -1, 6, -1};
    for (std::size_t j = 0; j < slotFrames.size(); ++j) {
        const auto row = slotFrames[j] < 0 ? std::vector<float>(n, 0.0f) : speakerRows(slotFrames[j], 1);
        for (std::int64_t s = 0; s < n; ++s) EXPECT_EQ((*state.spkcachePreds)[j * n + s], row[s]) << j;
    }
}

TEST(SortformerStateUpdater, SigmoidOfEveryValue) {
    const auto values = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 2.0f, -2.0f});
    ASSERT_EQ(values.size(), 3u);
    EXPECT_FLOAT_EQ(values[0], 0.5f);
    EXPECT_FLOAT_EQ(values[1], 1.0f / (1.0f + std::exp(-2.0f)));
    EXPECT_FLOAT_EQ(values[1] + values[2], 1.0f);
}

}  // namespace
