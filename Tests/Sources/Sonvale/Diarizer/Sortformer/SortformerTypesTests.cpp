/*
 * Checks the value types around the Sortformer diarizer without loading a model or audio. The
 * configuration tests follow a duration in seconds through its conversion to whole frames and
 * back, including the inputs that must be refused. The state test compares a fresh streaming state
 * with one after cleanup, and the chunk test reads predictions inside and outside the stored
 * frames. The last test pins the error texts, which the refusal test also relies on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Sortformer/SortformerChunkResult.hpp"
#include "Sonvale/Diarizer/Core/SortformerError.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerPostProcessingConfig.hpp"
#include "Sonvale/Diarizer/Sortformer/SortformerStreamingState.hpp"

namespace {

using sonvale::SortformerChunkResult;
using sonvale::SortformerConfig;
using sonvale::SortformerError;
using sonvale::SortformerPostProcessingConfig;
using sonvale::SortformerStreamingState;

TEST(SortformerPostProcessingConfig, DefaultsAndFrameInitializer) {
    const SortformerPostProcessingConfig c;
    EXPECT_EQ(c, SortformerPostProcessingConfig::defaultConfig());
    EXPECT_FLOAT_EQ(c.onsetThreshold, 0.5f);
    EXPECT_FLOAT_EQ(c.offsetThreshold, 0.5f);
    EXPECT_EQ(c.onsetPadFrames + c.offsetPadFrames + c.minFramesOn + c.minFramesOff, 0);
    EXPECT_FALSE(c.maxStoredFrames.has_value());
    EXPECT_EQ(c.numSpeakers, 4);
    EXPECT_FLOAT_EQ(c.frameDurationSeconds, 0.08f);
    // The frame constructor does no range check, so a negative pad is accepted here and kept as
    // given.
    const SortformerPostProcessingConfig d(0.6f, 0.4f, -1, 2, 3, 4, 50);
    EXPECT_EQ(d.onsetPadFrames, -1);  // stored unchanged
    EXPECT_EQ(d.maxStoredFrames, 50);
}

TEST(SortformerPostProcessingConfig, SecondsBecomeFramesRoundedHalfAwayFromZero) {
    struct Case {
        float seconds;
        std::int64_t frames;
    };
    // At 0.08 s per frame, 0.2 s is 2.5 frames and becomes 3, while -0.2 s is -2.5 and becomes -3.
    // Rounding half to even would give 2 and -2, and truncation would turn 0.04 s (half a frame)
    // into 0 instead of 1.
    const Case cases[] = {{0.1f, 1}, {0.2f, 3}, {0.04f, 1}, {0.0f, 0}, {-0.2f, -3}, {0.24f, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto config = SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, c.seconds, c.seconds, c.seconds,
                                                                         c.seconds, std::nullopt);
        EXPECT_EQ(config.onsetPadFrames, c.frames);
        EXPECT_EQ(config.offsetPadFrames, c.frames);
        EXPECT_EQ(config.minFramesOn, c.frames);
        EXPECT_EQ(config.minFramesOff, c.frames);
    }
    SortformerPostProcessingConfig config;
    config.setOnsetPadSeconds(0.24f);
    EXPECT_EQ(config.onsetPadFrames, 3);
    // The seconds are computed back from the stored frames: 3 x 0.08 = 0.24. A duration that is no
    // multiple of 0.08 therefore comes back changed; 0.1 s is stored as 1 frame, which is 0.08 s.
    EXPECT_NEAR(config.onsetPadSeconds(), 0.24f, 1e-6);
    config.setOffsetPadSeconds(0.16f);
    config.setMinDurationOn(0.4f);
    config.setMinDurationOff(0.08f);
    EXPECT_EQ(config.offsetPadFrames, 2);
    EXPECT_EQ(config.minFramesOn, 5);
    EXPECT_EQ(config.minFramesOff, 1);
    EXPECT_NEAR(config.minDurationOn(), 0.4f, 1e-6);
}

TEST(SortformerPostProcessingConfig, SecondsThatAreNoNumberOrTooLargeAreRefused) {
    // 1e30 is finite, but divided by 0.08 it is far above the largest 64-bit integer, about
    // 9.2e18. Converting such a float to an integer is undefined in C++, so the check has to come
    // before the conversion.
    const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         1e30f, -1e30f};
    for (float seconds : bad) {
        SCOPED_TRACE(seconds);
        try {
            // The onset pad of 0 passes, so the message must name the offset pad, the argument
            // that was refused.
            SortformerPostProcessingConfig::fromSeconds(0.5f, 0.5f, 0, seconds);
            ADD_FAILURE() << "accepted";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.errorCase(), SortformerError::Case::configurationError);
            EXPECT_EQ(std::string(error.what()),
                      "Configuration error: offsetPadSeconds must be a finite number of seconds within the frame range");
        }
        // Four different frame counts make it visible if a setter writes its field before it
        // refuses the value.
        SortformerPostProcessingConfig config(0.5f, 0.5f, 1, 2, 3, 4);
        EXPECT_THROW(config.setOnsetPadSeconds(seconds), SortformerError);
        EXPECT_THROW(config.setOffsetPadSeconds(seconds), SortformerError);
        EXPECT_THROW(config.setMinDurationOn(seconds), SortformerError);
        EXPECT_THROW(config.setMinDurationOff(seconds), SortformerError);
        EXPECT_EQ(config, SortformerPostProcessingConfig(0.5f, 0.5f, 1, 2, 3, 4));  // unchanged
    }
}

TEST(SortformerStreamingState, FreshStateAndCleanup) {
    SortformerStreamingState state(SortformerConfig::defaultConfig());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    EXPECT_TRUE(state.spkcache.empty());
    EXPECT_TRUE(state.fifo.empty());
    // Room for 219 x 512 = 112128 floats here and 46 x 512 = 23552 in the fifo is reserved up
    // front, so filling them to that size does not reallocate. The test asks for at least that
    // much because a vector may reserve more.
    EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
    EXPECT_GE(state.fifo.capacity(), (40u + 6u) * 512u);
    EXPECT_FALSE(state.spkcachePreds.has_value());
    EXPECT_FALSE(state.fifoPreds.has_value());
    state.fifo.assign(512, 1.0f);
    state.fifoLength = 1;
    state.fifoPreds = std::vector<float>(4, 0.5f);
    state.silenceFrameCount = 3;
    state.cleanup();
    // Cleanup leaves this vector with no elements, not with 512 zeros, so a cleaned state differs
    // from a freshly constructed one.
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_TRUE(state.fifo.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_FALSE(state.fifoPreds.has_value());
    EXPECT_EQ(state.silenceFrameCount, 0);
}

TEST(SortformerChunkResult, LookupsAreZeroOutsideTheResult) {
    // Two confirmed frames of four speakers start at frame 100, followed by one tentative frame,
    // hence the tentative start at 102. Values lie frame by frame: speaker 3 in frame 1 is at
    // index 1 x 4 + 3 = 7, which holds 0.8.
    const SortformerChunkResult result(100, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}, 2, {0.9f, 0, 0, 0}, 1);
    EXPECT_EQ(result.tentativeStartFrame(), 102);
    struct Case {
        std::int64_t speaker, frame;
        float confirmed, tentative;
    };
    // Speaker 4 in frame 0 would land on index 4, a valid slot that belongs to speaker 0 of frame
    // 1. The speaker therefore has to be checked by itself; a check of the final index alone would
    // return 0.5 here.
    const Case cases[] = {{0, 0, 0.1f, 0.9f}, {3, 1, 0.8f, 0}, {4, 0, 0, 0}, {0, 2, 0, 0}, {-1, 0, 0, 0}, {0, -1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.speaker) + "/" + std::to_string(c.frame));
        EXPECT_FLOAT_EQ(result.getSpeakerPrediction(c.speaker, c.frame, 4), c.confirmed);
        EXPECT_FLOAT_EQ(result.getTentativePrediction(c.speaker, c.frame, 4), c.tentative);
    }
}

TEST(SortformerError, Descriptions) {
    const std::pair<SortformerError, std::string> cases[] = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x"},
        {SortformerError::invalidState("x"), "Invalid state: x"},
        {SortformerError::configurationError("x"), "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(std::string(error.what()), text);
}

}  // namespace
