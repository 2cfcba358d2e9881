/*
 * Covers the two ways a SortformerConfig is kept in range: the constructor quietly clamps some
 * fields, and validate() throws for values that are out of range. Fields can be written after
 * construction without any clamping, so validate() is what catches such changes. The presets are
 * shared objects returned by reference, and the tests check their derived frame counts, their
 * compatibility with each other and that they are built once.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "Sonvale/Diarizer/Core/SortformerConfig.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"

namespace {

using sonvale::SortformerConfig;

// Some of these values, such as numSpeakers, sampleRate and the mel settings, are not constructor
// parameters, yet the derived frame counts and durations depend on them.
TEST(SortformerConfig, DefaultsAndFixedFields) {
    const SortformerConfig c;
    EXPECT_EQ(c.numSpeakers, 4);
    EXPECT_EQ(c.preEncoderDims, 512);
    EXPECT_EQ(c.subsamplingFactor, 8);
    EXPECT_EQ(c.chunkLen, 6);
    EXPECT_EQ(c.chunkLeftContext, 1);
    EXPECT_EQ(c.chunkRightContext, 7);
    EXPECT_EQ(c.fifoLen, 40);
    EXPECT_EQ(c.spkcacheLen, 188);
    EXPECT_EQ(c.spkcacheUpdatePeriod, 31);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(c.debugMode);
    EXPECT_EQ(c.sampleRate, 16000);
    EXPECT_EQ(c.melWindow, 400);
    EXPECT_EQ(c.melStride, 160);
    EXPECT_EQ(c.melFeatures, 128);
    EXPECT_FLOAT_EQ(c.silenceThreshold, 0.2f);
    EXPECT_FLOAT_EQ(c.predScoreThreshold, 0.25f);
    EXPECT_FLOAT_EQ(c.scoresBoostLatest, 0.05f);
    EXPECT_FLOAT_EQ(c.strongBoostRate, 0.75f);
    EXPECT_FLOAT_EQ(c.weakBoostRate, 1.5f);
    EXPECT_FLOAT_EQ(c.minPosScoresRate, 0.5f);
    EXPECT_EQ(c.maxIndex, 99999);
    EXPECT_EQ(c, SortformerConfig::defaultConfig());
}

// The arguments convert freely between integer and float, so swapping 0.3f and 4 would still
// compile and silently store 0 silence frames. Neighbouring arguments therefore get different
// values, which makes a swap show up.
TEST(SortformerConfig, InitializerStoresEveryArgumentInItsParameterOrder) {
    // silenceThreshold comes before spkcacheSilFramesPerSpk among the parameters.
    const SortformerConfig c(10, 2, 3, 50, 200, 30, 0.3f, 4, 0.35f, 0.1f, 0.6f, 1.2f, 0.4f, true);
    EXPECT_EQ(c.chunkLen, 10);
    EXPECT_EQ(c.chunkLeftContext, 2);
    EXPECT_EQ(c.chunkRightContext, 3);
    EXPECT_EQ(c.fifoLen, 50);
    EXPECT_EQ(c.spkcacheLen, 200);
    EXPECT_EQ(c.spkcacheUpdatePeriod, 30);
    EXPECT_FLOAT_EQ(c.silenceThreshold, 0.3f);
    EXPECT_EQ(c.spkcacheSilFramesPerSpk, 4);
    EXPECT_FLOAT_EQ(c.predScoreThreshold, 0.35f);
    EXPECT_FLOAT_EQ(c.scoresBoostLatest, 0.1f);
    EXPECT_FLOAT_EQ(c.strongBoostRate, 0.6f);
    EXPECT_FLOAT_EQ(c.weakBoostRate, 1.2f);
    EXPECT_FLOAT_EQ(c.minPosScoresRate, 0.4f);
    EXPECT_TRUE(c.debugMode);
}

// chunkLen is raised to at least 1 first, because the limits of the update period use the clamped
// value. The cache needs (1 + silence frames) * 4 speakers, so 3 silence frames require 16 and 9
// require 40. The period is held between chunkLen and fifoLen + chunkLen, so 500 becomes 40 + 6 =
// 46 and 2 becomes 6.
TEST(SortformerConfig, InitializerClamps) {
    struct Row {
        const char* what;
        std::int64_t chunkLen, fifoLen, spkcacheLen, updatePeriod, silFrames;
        std::int64_t expectChunkLen, expectSpkcacheLen, expectUpdatePeriod;
    };
    // With this value both fifoLen + chunkLen and the cache minimum go beyond 64 bits. Signed
    // overflow is undefined behaviour in C++, so the results have to stop at the maximum instead
    // of wrapping.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    const std::vector<Row> rows{
        {"chunkLen 0 becomes 1, the period clamps against 1", 0, 40, 188, 0, 3, 1, 188, 1},
        {"negative chunkLen becomes 1", -5, 40, 188, 31, 3, 1, 188, 31},
        {"cache too small for reserved silence", 6, 40, 10, 31, 3, 6, 16, 31},
        {"cache large enough stays", 6, 40, 188, 31, 3, 6, 188, 31},
        {"cache sized by more silence frames", 6, 40, 0, 31, 9, 6, 40, 31},
        {"period above fifo + chunk", 6, 40, 188, 500, 3, 6, 188, 46},
        {"period below chunk", 6, 40, 188, 2, 3, 6, 188, 6},
        {"period within bounds", 6, 188, 188, 144, 3, 6, 188, 144},
        {"period against a clamped chunk", 0, 0, 188, 500, 3, 1, 188, 1},
        {"extreme values do not overflow", 6, max, max, max, max, 6, max, max},
    };
    for (const Row& r : rows) {
        SortformerConfig c(r.chunkLen, 1, 7, r.fifoLen, r.spkcacheLen, r.updatePeriod, 0.2f, r.silFrames);
        EXPECT_EQ(c.chunkLen, r.expectChunkLen) << r.what;
        EXPECT_EQ(c.spkcacheLen, r.expectSpkcacheLen) << r.what;
        EXPECT_EQ(c.spkcacheUpdatePeriod, r.expectUpdatePeriod) << r.what;
        EXPECT_EQ(c.fifoLen, r.fifoLen) << r.what << " (never clamped)";
    }
    // Contexts and thresholds are stored unchecked.
    SortformerConfig odd(6, -3, -4, -1, 188, 31, -0.5f);
    // Unlike chunkLen, these negative values survive construction, and it takes a call to
    // validate() to reject them.
    EXPECT_EQ(odd.chunkLeftContext, -3);
    EXPECT_EQ(odd.chunkRightContext, -4);
    EXPECT_EQ(odd.fifoLen, -1);
    EXPECT_FLOAT_EQ(odd.silenceThreshold, -0.5f);
}

TEST(SortformerConfig, PresetsAndDerivedValues) {
    struct Row {
        const char* name;
        // The rows refer to the presets instead of copying them, which works only while the
        // accessors return references to objects that outlive the table.
        const SortformerConfig& preset;
        std::int64_t chunkLen, left, right, fifo, cache, period, sil, melFrames, coreFrames;
    };
    // Mel frames are the whole window times the subsampling factor: (1 + 6 + 7) * 8 = 112, and (1
    // + 340 + 40) * 8 = 3048. Core frames leave out the contexts: 6 * 8 = 48 and 340 * 8 = 2720.
    const std::vector<Row> rows{
        {"default", SortformerConfig::defaultConfig(), 6, 1, 7, 40, 188, 31, 3, 112, 48},
        {"nvidiaLowLatency", SortformerConfig::nvidiaLowLatency(), 6, 1, 7, 188, 188, 144, 3, 112, 48},
        {"nvidiaHighLatency", SortformerConfig::nvidiaHighLatency(), 340, 1, 40, 40, 188, 340, 3, 3048, 2720},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.preset.chunkLen, r.chunkLen);
        EXPECT_EQ(r.preset.chunkLeftContext, r.left);
        EXPECT_EQ(r.preset.chunkRightContext, r.right);
        EXPECT_EQ(r.preset.fifoLen, r.fifo);
        EXPECT_EQ(r.preset.spkcacheLen, r.cache);
        EXPECT_EQ(r.preset.spkcacheUpdatePeriod, r.period);
        EXPECT_EQ(r.preset.spkcacheSilFramesPerSpk, r.sil);
        EXPECT_EQ(r.preset.chunkMelFrames(), r.melFrames);
        EXPECT_EQ(r.preset.coreFrames(), r.coreFrames);
        EXPECT_FLOAT_EQ(r.preset.frameDurationSeconds(), 0.08f);
        // Everything else keeps the default.
        EXPECT_FLOAT_EQ(r.preset.silenceThreshold, 0.2f);
        EXPECT_FLOAT_EQ(r.preset.minPosScoresRate, 0.5f);
        EXPECT_FALSE(r.preset.debugMode);
        EXPECT_TRUE(r.preset.isCompatible(r.preset));
    }
    // Compared exactly and not within a tolerance, so the value has to be the same float that this
    // expression gives.
    EXPECT_EQ(SortformerConfig::defaultConfig().frameDurationSeconds(), 8.0f * 160.0f / 16000.0f);
}

TEST(SortformerConfig, CompatibilityComparesWindowFifoAndCacheOnly) {
    const SortformerConfig& base = SortformerConfig::defaultConfig();
    EXPECT_FALSE(base.isCompatible(SortformerConfig::nvidiaLowLatency())) << "fifoLen 40 against 188";
    // FIFO and cache lengths are equal here, so the window alone makes the difference, 381 frames
    // against 14.
    EXPECT_FALSE(base.isCompatible(SortformerConfig::nvidiaHighLatency()));

    // These fields tune scoring and cache upkeep without changing the window, FIFO or cache
    // lengths, so changing them all at once must not affect compatibility. It is checked in both
    // directions because the relation should be symmetric.
    SortformerConfig same = base;
    same.spkcacheUpdatePeriod = 20;
    same.spkcacheSilFramesPerSpk = 1;
    same.predScoreThreshold = 0.9f;
    same.scoresBoostLatest = 0.0f;
    same.strongBoostRate = 0.1f;
    same.weakBoostRate = 0.2f;
    same.debugMode = true;
    EXPECT_TRUE(base.isCompatible(same));
    EXPECT_TRUE(same.isCompatible(base));

    SortformerConfig resplit = base;  // 2 + 4 + 8 = 14 frames, as 6 + 1 + 7
    resplit.chunkLen = 2;
    resplit.chunkLeftContext = 4;
    resplit.chunkRightContext = 8;
    EXPECT_TRUE(base.isCompatible(resplit));

    // Each copy departs in a single compared quantity: a window of 15 instead of 14, a FIFO of 39
    // instead of 40, a cache of 189 instead of 188. If one of the comparisons were dropped,
    // exactly one copy would wrongly pass.
    SortformerConfig longer = base;
    longer.chunkRightContext = 8;
    SortformerConfig fifo = base;
    fifo.fifoLen = 39;
    SortformerConfig cache = base;
    cache.spkcacheLen = 189;
    for (const SortformerConfig* other : {&longer, &fifo, &cache}) EXPECT_FALSE(base.isCompatible(*other));
}

TEST(SortformerConfig, PresetsAreBuiltOnce) {
    // Sized up front so that each thread writes only its own element and the vector never
    // reallocates while threads are running.
    std::vector<const SortformerConfig*> seen(6);
    {
        // A jthread joins in its destructor, so the end of this inner scope guarantees that all
        // writes are finished before the addresses are compared. Without the scope the loop below
        // would race with the threads.
        std::vector<std::jthread> threads;
        for (size_t i = 0; i < seen.size(); ++i) {
            threads.emplace_back([&seen, i] { seen[i] = &SortformerConfig::nvidiaHighLatency(); });
        }
    }
    for (const SortformerConfig* p : seen) EXPECT_EQ(p, seen[0]);
}

// The last configuration passes only thanks to the clamps: chunkLen 0 becomes 1, the cache grows
// from 0 to 16, and the period drops from 500 to 40 + 1 = 41. The clamps and validate() have to
// agree on these limits.
TEST(SortformerConfig, PresetsAndClampedValuesValidate) {
    for (const SortformerConfig* preset : {&SortformerConfig::defaultConfig(), &SortformerConfig::nvidiaLowLatency(),
                                           &SortformerConfig::nvidiaHighLatency()}) {
        EXPECT_NO_THROW(preset->validate());
    }
    // The clamps lift chunkLen, the cache and the update period into range.
    EXPECT_NO_THROW(SortformerConfig(0, 1, 7, 40, 0, 500).validate());
}

TEST(SortformerConfig, ValidateNamesTheFirstFieldOutOfRange) {
    struct Row {
        // A std::function is used because some rows capture a NaN or an infinity, and a capturing
        // lambda does not convert to a plain function pointer.
        std::function<void(SortformerConfig&)> change;
        std::string message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    // Each row spoils one field of a default configuration. The limits follow from the other
    // defaults: a cache of at least (1 + 3) * 4 = 16 and a period from 6 to 40 + 6 = 46. NaN needs
    // a check of its own, since comparing it with 0 is false and a plain test for negative values
    // would let it through.
    const std::vector<Row> rows{
        {[](SortformerConfig& c) { c.chunkLen = 0; }, "chunkLen must be >= 1, got 0"},
        {[](SortformerConfig& c) { c.chunkLeftContext = -1; }, "chunkLeftContext must be >= 0, got -1"},
        {[](SortformerConfig& c) { c.chunkRightContext = -2; }, "chunkRightContext must be >= 0, got -2"},
        {[](SortformerConfig& c) { c.fifoLen = -1; }, "fifoLen must be >= 0, got -1"},
        {[](SortformerConfig& c) { c.spkcacheSilFramesPerSpk = -1; }, "spkcacheSilFramesPerSpk must be >= 0, got -1"},
        {[](SortformerConfig& c) { c.spkcacheLen = 15; }, "spkcacheLen must be >= 16, got 15"},
        {[](SortformerConfig& c) { c.spkcacheUpdatePeriod = 5; }, "spkcacheUpdatePeriod must be >= 6, got 5"},
        {[](SortformerConfig& c) { c.spkcacheUpdatePeriod = 47; },
         "spkcacheUpdatePeriod must be <= fifoLen + chunkLen (46), got 47"},
        {[nan](SortformerConfig& c) { c.silenceThreshold = nan; },
         "silenceThreshold must be a finite number >= 0, got nan"},
        {[](SortformerConfig& c) { c.predScoreThreshold = -0.25f; },
         "predScoreThreshold must be a finite number >= 0, got -0.25"},
        {[infinity](SortformerConfig& c) { c.scoresBoostLatest = infinity; },
         "scoresBoostLatest must be a finite number >= 0, got inf"},
        {[](SortformerConfig& c) { c.strongBoostRate = -1.0f; },
         "strongBoostRate must be a finite number >= 0, got -1.0"},
        {[nan](SortformerConfig& c) { c.weakBoostRate = nan; }, "weakBoostRate must be a finite number >= 0, got nan"},
        {[](SortformerConfig& c) { c.minPosScoresRate = -0.5f; },
         "minPosScoresRate must be a finite number >= 0, got -0.5"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        SortformerConfig config;
        // The field is assigned directly, after the constructor has done its clamping, so the bad
        // value is still there when validate() runs.
        row.change(config);
        try {
            config.validate();
            // Reached only if nothing was thrown. Without it, a validate() that accepted the bad
            // value would let the row pass unnoticed.
            ADD_FAILURE() << "validate() accepted the configuration";
        } catch (const sonvale::SortformerError& error) {
            EXPECT_EQ(error.errorCase(), sonvale::SortformerError::Case::configurationError);
            EXPECT_EQ(std::string(error.what()), "Configuration error: " + row.message);
        }
    }
}

TEST(SortformerConfig, DescriptionListsEverySettableField) {
    // Fixed fields such as numSpeakers and melStride do not appear in the text. The order also
    // differs from the constructor's, with spkcacheSilFramesPerSpk and debugMode ahead of
    // silenceThreshold.
    EXPECT_EQ(SortformerConfig::nvidiaHighLatency().description(),
              "chunkLen=340 chunkLeftContext=1 chunkRightContext=40 fifoLen=40 spkcacheLen=188 "
              "spkcacheUpdatePeriod=340 spkcacheSilFramesPerSpk=3 debugMode=false silenceThreshold=0.2 "
              "predScoreThreshold=0.25 scoresBoostLatest=0.05 strongBoostRate=0.75 weakBoostRate=1.5 "
              "minPosScoresRate=0.5");
}

}  // namespace
