/*
 * Pins down the value types of the voice activity detector: their defaults, the two thresholds
 * derived from a segmentation config, the config's range checks, the conversion of segment times
 * to sample positions, and the texts of events and errors. The tests share no state. Those with
 * many inputs run a local table of cases in a loop, and SCOPED_TRACE puts the case's name or times
 * into a failure message. Comparisons are exact, so a change in rounding or in the order of
 * arithmetic fails here.
 */
#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Sonvale/VAD/VadTypes.hpp"

using namespace sonvale;

TEST(VadTypes, DefaultsMatchTheirDocumentedValues) {
    const auto config = VadConfig::defaultConfig();
    // Float fields are compared with f literals and double fields with plain ones. The suffix
    // matters under exact comparison: 0.85f widened to double is not equal to 0.85.
    EXPECT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);

    const auto segmentation = VadSegmentationConfig::defaultConfig();
    EXPECT_EQ(segmentation.minSpeechDuration, 0.15);
    EXPECT_EQ(segmentation.minSilenceDuration, 0.75);
    EXPECT_EQ(segmentation.maxSpeechDuration, 14.0);
    EXPECT_EQ(segmentation.speechPadding, 0.1);
    EXPECT_EQ(segmentation.silenceThresholdForSplit, 0.3f);
    EXPECT_FALSE(segmentation.negativeThreshold.has_value());
    EXPECT_EQ(segmentation.negativeThresholdOffset, 0.15f);
    EXPECT_EQ(segmentation.minSilenceAtMaxSpeech, 0.098);
    EXPECT_TRUE(segmentation.useMaxPossibleSilenceAtMaxSpeech);
    // validate() returns a message for a rejected config and an empty optional for an accepted
    // one, so the defaults must pass their own check.
    EXPECT_FALSE(segmentation.validate().has_value());

    const auto state = VadState::initial();
    // The lengths are part of what is checked: 128 zeros for the hidden and cell state, 64 for the
    // context.
    EXPECT_EQ(state.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(state.context, std::vector<float>(64, 0.0f));
    EXPECT_EQ(VadState::contextLength, 64);

    const auto stream = VadStreamState::initial();
    EXPECT_EQ(stream.modelState, VadState::initial());
    EXPECT_FALSE(stream.triggered);
    EXPECT_FALSE(stream.tempEndSample.has_value());
    EXPECT_EQ(stream.processedSamples, 0);
}

// With no explicit negative threshold it is the base minus the offset, but at least 0.01, and the
// speech threshold is the base. An explicit negative threshold is used as it stands, and the
// speech threshold becomes that value plus the offset, capped at 1; the base then plays no part.
TEST(VadTypes, ThresholdsFollowOneRule) {
    struct Case {
        const char* name;
        std::optional<float> negative;
        float offset;
        float base;
        float expectedNegative;
        float expectedSpeech;
    };
    // Traced by hand: "floor" gives 0.1 - 0.15 = -0.05, raised to 0.01. "explicit" gives 0.4 +
    // 0.15 = 0.55 although the base is 0.9. "explicit capped" gives 0.95 + 0.15 = 1.10, cut to
    // 1.0.
    const Case cases[] = {
        {"default", std::nullopt, 0.15f, 0.85f, 0.85f - 0.15f, 0.85f},
        {"floor", std::nullopt, 0.15f, 0.1f, 0.01f, 0.1f},
        {"equal to floor", std::nullopt, 0.0f, 0.01f, 0.01f, 0.01f},
        {"explicit", 0.4f, 0.15f, 0.9f, 0.4f, 0.4f + 0.15f},
        {"explicit low", 0.3f, 0.15f, 0.85f, 0.3f, 0.3f + 0.15f},
        {"explicit capped", 0.95f, 0.15f, 0.5f, 0.95f, 1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        config.negativeThreshold = c.negative;
        config.negativeThresholdOffset = c.offset;
        EXPECT_EQ(config.effectiveNegativeThreshold(c.base), c.expectedNegative);
        EXPECT_EQ(config.effectiveSpeechThreshold(c.base), c.expectedSpeech);
    }
    // The literal is the single-precision result of 0.85f - 0.15f, one step above 0.7f. Doing the
    // subtraction in double and rounding afterwards would not give the same value.
    EXPECT_EQ(VadSegmentationConfig{}.effectiveNegativeThreshold(0.85f), 0.70000005f);
}

TEST(VadTypes, ValidationRejectsEveryValueOutsideItsRange) {
    // The smallest float above 1, which shows that the upper limit of a threshold is inclusive and
    // has no tolerance.
    const float aboveOne = std::nextafter(1.0f, 2.0f);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        // A plain function pointer, to which lambdas convert only when they capture nothing. That
        // is why the two computed values arrive as arguments.
        void (*change)(VadSegmentationConfig&, float, double);
        const char* field;  // nullptr: accepted
    };
    // Each row changes a valid default config, so a rejection comes from the changed field. An
    // infinite maximum speech duration is accepted while the finite 1e300 is not. At 16000 samples
    // a second, 1e15 seconds would be 1.6e19 samples, above the signed 64-bit limit of about
    // 9.2e18; a year is about 5.0e11 and fits.
    const Case cases[] = {
        {"max speech zero", [](auto& c, float, double) { c.maxSpeechDuration = 0; }, "maxSpeechDuration"},
        {"max speech infinite", [](auto& c, float, double) { c.maxSpeechDuration = INFINITY; }, nullptr},
        {"max speech NaN", [](auto& c, float, double n) { c.maxSpeechDuration = n; }, "maxSpeechDuration"},
        {"negative threshold one", [](auto& c, float, double) { c.negativeThreshold = 1.0f; }, nullptr},
        {"negative threshold above one", [](auto& c, float a, double) { c.negativeThreshold = a; }, "negativeThreshold"},
        {"split threshold one", [](auto& c, float, double) { c.silenceThresholdForSplit = 1.0f; }, nullptr},
        {"split threshold above one", [](auto& c, float a, double) { c.silenceThresholdForSplit = a; }, "silenceThresholdForSplit"},
        {"min speech negative", [](auto& c, float, double) { c.minSpeechDuration = -0.01; }, "minSpeechDuration"},
        {"min silence NaN", [](auto& c, float, double n) { c.minSilenceDuration = n; }, "minSilenceDuration"},
        {"padding negative", [](auto& c, float, double) { c.speechPadding = -1; }, "speechPadding"},
        {"offset negative", [](auto& c, float, double) { c.negativeThresholdOffset = -0.1f; }, "negativeThresholdOffset"},
        {"split silence negative", [](auto& c, float, double) { c.minSilenceAtMaxSpeech = -1; }, "minSilenceAtMaxSpeech"},
        {"zeros", [](auto& c, float, double) { c.minSpeechDuration = c.minSilenceDuration = c.speechPadding = 0; }, nullptr},
        // Durations are counted in 64-bit samples: beyond that they cannot be used.
        {"max speech finite beyond counting", [](auto& c, float, double) { c.maxSpeechDuration = 1e300; }, "maxSpeechDuration"},
        {"min speech beyond counting", [](auto& c, float, double) { c.minSpeechDuration = 1e300; }, "minSpeechDuration"},
        {"min silence infinite", [](auto& c, float, double) { c.minSilenceDuration = INFINITY; }, "minSilenceDuration"},
        {"padding beyond counting", [](auto& c, float, double) { c.speechPadding = 1e15; }, "speechPadding"},
        {"split silence beyond counting", [](auto& c, float, double) { c.minSilenceAtMaxSpeech = 1e300; }, "minSilenceAtMaxSpeech"},
        {"a year of everything", [](auto& c, float, double) {
             c.minSpeechDuration = c.minSilenceDuration = c.maxSpeechDuration = c.speechPadding = c.minSilenceAtMaxSpeech = 31536000;
         }, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VadSegmentationConfig config;
        c.change(config, aboveOne, nan);
        const auto message = config.validate();
        if (!c.field) {
            // The streamed operand is evaluated only when the expectation fails, which is when a
            // message exists to dereference.
            EXPECT_FALSE(message.has_value()) << *message;
            EXPECT_NO_THROW(config.requireValid());
            continue;
        }
        // ASSERT rather than EXPECT, because the next line dereferences the message.
        ASSERT_TRUE(message.has_value());
        // rfind with position 0 can match only at the start, so this requires the message to begin
        // with the field's name.
        EXPECT_EQ(message->rfind(c.field, 0), 0u) << *message;
        EXPECT_THROW(config.requireValid(), std::invalid_argument);
    }
}

// Start and end are each multiplied by the rate and truncated on their own; the count is the
// difference of the two integers, 40000 - 16000 = 24000, not a truncated duration.
TEST(VadTypes, SegmentSampleConversionsTruncateEachSide) {
    const VadSegment segment{1.0, 2.5};
    EXPECT_EQ(segment.duration(), 1.5);
    EXPECT_EQ(segment.startSample(16000), 16000);
    EXPECT_EQ(segment.endSample(16000), 40000);
    EXPECT_EQ(segment.sampleCount(16000), 24000);
    // A time made by division converts back one sample lower: why positions stay integers
    // wherever exact samples matter.
    const VadSegment divided{8187.0 / 16000.0, 1.0};
    EXPECT_EQ(divided.startSample(16000), 8186);

    // Times no sample count can hold are clamped to the count's range (not a number is 0),
    // and so is a count whose difference would pass it.
    const double inf = std::numeric_limits<double>::infinity();
    const auto most = std::numeric_limits<std::int64_t>::max(), least = std::numeric_limits<std::int64_t>::min();
    struct Case {
        VadSegment segment;
        std::int64_t start, end, count;
    };
    // In the second row the end minus the start would pass the 64-bit range, so the count stays at
    // the maximum; the third row is the same at the minimum. In the last row only the end is
    // clamped, and the maximum less 8000 still fits.
    const Case cases[] = {
        {{std::nan(""), std::nan("")}, 0, 0, 0},
        {{-inf, inf}, least, most, most},
        {{1e300, -1e300}, most, least, least},
        {{0.5, inf}, 8000, most, most - 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.segment.startTime) + " " + testing::PrintToString(c.segment.endTime));
        EXPECT_EQ(c.segment.startSample(16000), c.start);
        EXPECT_EQ(c.segment.endSample(16000), c.end);
        EXPECT_EQ(c.segment.sampleCount(16000), c.count);
    }
}

TEST(VadTypes, EventsAndErrorsDescribeThemselves) {
    const VadStreamEvent end{VadStreamEvent::Kind::speechEnd, 10, std::nullopt};
    EXPECT_FALSE(end.isStart());
    EXPECT_TRUE(end.isEnd());
    const VadStreamEvent start{VadStreamEvent::Kind::speechStart, 0, 0.0};
    EXPECT_TRUE(start.isStart());
    EXPECT_FALSE(start.isEnd());

    // what() carries the fixed prefix and message() just the detail handed in.
    EXPECT_STREQ(VadError::modelProcessingFailed("x").what(), "Model processing failed: x");
    EXPECT_EQ(VadError::modelProcessingFailed("x").message(), "x");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    EXPECT_EQ(VadError::notInitialized().errorCase(), VadError::Case::notInitialized);
}
