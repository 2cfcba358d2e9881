/*
 * Pins down the plain values around the streaming recogniser: how a configuration turns seconds
 * into sample counts at 16 kHz, how errors word themselves, and where an update takes its token
 * texts from. No audio or model is involved. The configuration's seconds can be overwritten after
 * construction, so the tests look at presets and constructors first, and then at the conversion to
 * samples, where unusable values are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Sonvale/ASR/Streaming/StreamingAsrConfig.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrError.hpp"
#include "Sonvale/ASR/Streaming/StreamingTranscriptionUpdate.hpp"

namespace {

using sonvale::AudioSource;
using sonvale::StreamingAsrConfig;
using sonvale::StreamingAsrError;

TEST(StreamingAsrConfig, PresetsAndConstructorsGiveTheirFieldsAndSampleCounts) {
    struct Row {
        const char* name;
        StreamingAsrConfig config;
        // The order must match the vector built in the loop below. The doubles are compared
        // exactly, so a row repeats the very literals it passes in.
        std::vector<double> fields;  // chunk, hypothesis, left, right, min context, threshold
        std::vector<std::int64_t> samples;  // chunk, left, right
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The custom and threshold-first rows fit a hypothesis chunk of half the chunk, capped at 1 s:
    // a chunk of 1 s gives 0.5, while 4 s would give 2 and gives 1. Sample counts are seconds
    // times 16000, so 15 s is 240000.
    const std::vector<Row> rows{
        {"default", StreamingAsrConfig::defaultConfig(), {15, 2, 10, 2, 10, 0.85}, {240000, 160000, 32000}},
        {"streaming", StreamingAsrConfig::streaming(), {11, 1, 2, 2, 10, 0.80}, {176000, 32000, 32000}},
        {"custom 4 s", StreamingAsrConfig::custom(4, 0.9), {4, 1, 10, 2, 10, 0.9}, {64000, 160000, 32000}},
        {"custom 1 s", StreamingAsrConfig::custom(1, 0.9), {1, 0.5, 10, 2, 10, 0.9}, {16000, 160000, 32000}},
        {"threshold first", StreamingAsrConfig(0.7, 8.0), {8, 1, 10, 2, 10, 0.7}, {128000, 160000, 32000}},
        {"truncated", StreamingAsrConfig(0.33, 1, 0.33, 0.33, 1, 0.5), {0.33, 1, 0.33, 0.33, 1, 0.5},
         {5280, 5280, 5280}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const StreamingAsrConfig& c = row.config;
        EXPECT_EQ((std::vector<double>{c.chunkSeconds, c.hypothesisChunkSeconds, c.leftContextSeconds,
                                       c.rightContextSeconds, c.minContextForConfirmation, c.confirmationThreshold}),
                  row.fields);
        EXPECT_EQ((std::vector<std::int64_t>{c.chunkSamples(), c.leftContextSamples(), c.rightContextSamples()}),
                  row.samples);
        EXPECT_EQ(c.asrConfig().sampleRate, 16000);
        EXPECT_EQ(c.asrConfig().streamingThreshold, 480000);
    }
    // Half of NaN is NaN and compares false with everything, so the cap of 1 s has to win here
    // instead of the NaN being passed on.
    EXPECT_EQ(StreamingAsrConfig::custom(nan, 0.9).hypothesisChunkSeconds, 1.0);
}

TEST(StreamingAsrConfig, SecondsThatCannotBecomeSampleCountsAreRefusedWhenUsed) {
    // 5e14 s is 8e18 samples: a count of its own, but a window adds it to others past 64 bits.
    for (double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e300, 5e14,
                       -5e14}) {
        StreamingAsrConfig config = StreamingAsrConfig::streaming();
        // This stands outside the try because writing the field is not refused; the exception is
        // expected from the conversion below.
        config.leftContextSeconds = bad;
        try {
            config.leftContextSamples();
            // Reached only when nothing was thrown. The failure does not leave the test, so the
            // remaining values are still tried.
            ADD_FAILURE() << bad;
        } catch (const StreamingAsrError& error) {
            EXPECT_EQ(error.errorCase(), StreamingAsrError::Case::invalidConfiguration);
            EXPECT_EQ(std::string(error.what()),
                      "Invalid configuration: leftContextSeconds cannot be converted to a sample count");
        }
    }
}

TEST(StreamingAsrError, EachCaseDescribesItself) {
    const std::runtime_error inner("disk gone");
    const std::vector<std::pair<StreamingAsrError, std::string>> rows{
        {StreamingAsrError::streamAlreadyExists(AudioSource::system), "A stream already exists for source: system"},
        {StreamingAsrError::streamAlreadyExists(AudioSource::microphone),
         "A stream already exists for source: microphone"},
        {StreamingAsrError::audioBufferProcessingFailed(inner), "Audio buffer processing failed: disk gone"},
        {StreamingAsrError::audioConversionFailed(inner), "Audio conversion failed: disk gone"},
        {StreamingAsrError::modelProcessingFailed(inner), "Model processing failed: disk gone"},
        {StreamingAsrError::invalidConfiguration("bad"), "Invalid configuration: bad"},
        {StreamingAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {StreamingAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
    };
    for (const auto& [error, text] : rows) EXPECT_EQ(std::string(error.what()), text);
    // The textual form is the case's name with the inner message in parentheses, or the bare name
    // when the case carries nothing, unlike the sentence that what() gives.
    EXPECT_EQ(StreamingAsrError::modelProcessingFailed(inner).textualForm(), "modelProcessingFailed(disk gone)");
    EXPECT_EQ(StreamingAsrError::bufferOverflow().textualForm(), "bufferOverflow");
}

TEST(StreamingTranscriptionUpdate, TokensAreTheTimingsTextsEvenWhenIdsDisagree) {
    sonvale::StreamingTranscriptionUpdate update;
    update.tokenIds = {3, 4};
    // Two ids without timings give no tokens: the texts come from the timings alone, and their
    // leading spaces are kept.
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{" hel", 3, 0, 0.08, 0.9f}, {"lo", 4, 0.08, 0.16, 0.8f}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" hel", "lo"}));
}

}  // namespace
