/*
 * Checks with tables of cases how the result of a recognised window becomes transcript text. A
 * window's text, token count and confidences give one score, the score and the amount of audio
 * received decide whether the window confirms, and that decision is applied to the transcript
 * together with the text. The first two steps are static functions and are tested without a state
 * object. The last one depends on the order of the windows, so each row there starts with a new
 * object and checks it after every step.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Sonvale/ASR/Streaming/StreamingTranscriptState.hpp"

namespace {

using sonvale::StreamingAsrConfig;
using sonvale::StreamingTranscriptState;

TEST(StreamingTranscriptState, WindowConfidence) {
    struct Row {
        const char* name;
        std::string text;
        std::size_t tokens;
        std::vector<float> confidences;
        float expected;
        bool missing;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The result stays within 0.1 to 1: 0.01 is raised, 1.5 is capped and a NaN mean ends up at 1.
    // Text that is empty or only whitespace scores 0.1 whatever its confidences are. With fewer
    // confidences than tokens the score is a fixed 0.5, not the mean of those present: {0.9} for
    // two tokens gives 0.5 and sets the missing flag.
    const std::vector<Row> rows{
        {"empty text", "", 0, {}, 0.1f, false},
        {"blank text with tokens", " \n\t", 2, {0.9f, 0.9f}, 0.1f, false},
        {"mean", "a b", 2, {0.8f, 0.6f}, 0.7f, false},
        {"raised to 0.1", "a", 1, {0.01f}, 0.1f, false},
        {"capped at 1", "a", 1, {1.5f}, 1.0f, false},
        {"NaN mean", "a", 1, {nan}, 1.0f, false},
        {"fewer confidences than tokens", "a b", 2, {0.9f}, 0.5f, true},
        {"no confidences", "a", 1, {}, 0.5f, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto confidence = StreamingTranscriptState::windowConfidence(row.text, row.tokens, row.confidences);
        // Compares within a few float steps, since (0.8f + 0.6f) / 2 need not be exactly 0.7f.
        EXPECT_FLOAT_EQ(confidence.value, row.expected);
        EXPECT_EQ(confidence.confidencesMissing, row.missing);
    }
}

TEST(StreamingTranscriptState, ConfirmationNeedsTheThresholdAndEnoughAudio) {
    struct Row {
        float confidence;
        std::int64_t received;
        bool expected;
    };
    const StreamingAsrConfig config = StreamingAsrConfig::defaultConfig();  // 0.85, 10 s
    // Both conditions must hold, and both limits are inclusive. At 16 kHz, 10 s are 160000
    // samples, so 159999 is one too few even at confidence 0.99.
    const std::vector<Row> rows{
        {0.85f, 160000, true},   // 0.85f widens to 0.8500000238...
        {0.84f, 160000, false},  // low confidence
        {0.99f, 159999, false},  // just under 10 s
        {0.99f, 80000, false},
        {1.0f, 512000, true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(StreamingTranscriptState::shouldConfirm(config, row.confidence, row.received), row.expected)
            << row.confidence << " " << row.received;
}

TEST(StreamingTranscriptState, TranscriptsTrailByOneWindowAndEveryWindowsTextIsKept) {
    struct Step {
        std::string text;
        bool confirmed;
        std::string volatileAfter, confirmedAfter;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
        std::string joined, all;
    };
    // A window's flag decides the fate of the text before it, not of its own. In the second row
    // "b" arrives unconfirmed, so the volatile "a" is dropped; "c" arrives confirmed, so "b" moves
    // to the confirmed text. The joined transcripts are then "b c", while the list of all window
    // texts still has "a".
    const std::vector<Row> rows{
        {"two confident windows", {{"a", true, "a", ""}, {"b", true, "b", "a"}}, "a b", "a b"},
        {"a low-confidence window replaces the volatile text",
         {{"a", true, "a", ""}, {"b", false, "b", ""}, {"c", true, "c", "b"}},
         "b c",
         "a b c"},
        {"an empty confirmed window empties the volatile text", {{"a", false, "a", ""}, {"", true, "", "a"}}, "a", "a"},
        {"nothing", {}, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamingTranscriptState state;
        for (const Step& step : row.steps) {
            state.apply(step.text, step.confirmed);
            EXPECT_EQ(state.volatileTranscript(), step.volatileAfter);
            EXPECT_EQ(state.confirmedTranscript(), step.confirmedAfter);
        }
        EXPECT_EQ(state.joinedTranscripts(), row.joined);
        EXPECT_EQ(state.allWindowTexts(), row.all);
        state.reset();
        // The concatenation is empty only if both parts are, so one check covers the whole reset.
        EXPECT_EQ(state.joinedTranscripts() + state.allWindowTexts(), "");
    }
}

}  // namespace
