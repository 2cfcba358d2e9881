/*
 * Pins when audio and embeddings count as valid. Audio cases compare the flag, the duration at
 * 16000 samples per second and the list of issues, so the wording and order of the messages are
 * part of the contract. Audio goes in as a span or as another collection, and both routes have to
 * give equal results. Embeddings are judged by their norm and by whether their values are finite.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "Sonvale/Shared/Signal/AudioValidation.hpp"

namespace {

using sonvale::AudioValidation;

// These texts are compared whole, so they have to match the validator's messages character for
// character.
const std::string tooShort = "Audio too short (minimum 1 second)";
const std::string noData = "No audio data";
const std::string tooQuiet = "Audio too quiet or silent";

TEST(AudioValidation, ValidateAudioReportsIssuesInOrder) {
    struct Case {
        const char* what;
        std::vector<float> samples;
        bool valid;
        float duration;
        std::vector<std::string> issues;
    };
    // Durations are the sample count over 16000, so 800 samples last 0.05 seconds. A constant
    // signal has an RMS equal to its magnitude, which lets 0.0099f probe the quiet limit directly.
    // Issues add up instead of stopping at the first: empty input is too short, has no data and is
    // too quiet, in that order.
    const Case cases[] = {
        {"empty", {}, false, 0.0f, {tooShort, noData, tooQuiet}},
        {"one second of 0.5", std::vector<float>(16000, 0.5f), true, 1.0f, {}},
        {"just short of a second", std::vector<float>(15999, 0.5f), false, 15999.0f / 16000.0f, {tooShort}},
        {"silence", std::vector<float>(32000, 0.0f), false, 2.0f, {tooQuiet}},
        {"just below the RMS floor", std::vector<float>(16000, 0.0099f), false, 1.0f, {tooQuiet}},
        {"short and quiet", std::vector<float>(800, 0.001f), false, 0.05f, {tooShort, tooQuiet}},
    };
    AudioValidation validation;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = validation.validateAudio(std::span<const float>(c.samples));
        EXPECT_EQ(result.isValid, c.valid);
        EXPECT_FLOAT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.issues, c.issues);
    }
}

// Non-finite samples make the energy NaN or infinite, which the quiet floor never catches:
// any of them makes the audio invalid, through either entry, whatever else is found.
TEST(AudioValidation, NonFiniteSamplesAreNeverValid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float infinity = std::numeric_limits<float>::infinity();
    const std::string nonFinite = "Audio contains non-finite samples (NaN or infinity)";
    // Takes the vector by value, so the change is made to a copy that is then returned.
    auto withAt = [](std::vector<float> samples, std::size_t index, float value) {
        samples[index] = value;
        return samples;
    };
    struct Case {
        const char* what;
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    // The bad sample sits at the very end in one case and at the very start in another, so a scan
    // that misses either end fails. The non-finite message takes the place of the quiet one, even
    // for silence with a single -infinity, while the too-short message is still reported ahead of
    // it.
    const Case cases[] = {
        {"all NaN", std::vector<float>(16000, nan), 1.0f, {nonFinite}},
        {"all infinite", std::vector<float>(16000, infinity), 1.0f, {nonFinite}},
        {"one NaN in loud audio", withAt(std::vector<float>(32000, 0.5f), 31999, nan), 2.0f, {nonFinite}},
        {"one -infinity in silence", withAt(std::vector<float>(16000, 0.0f), 0, -infinity), 1.0f, {nonFinite}},
        {"short and all NaN", std::vector<float>(8000, nan), 0.5f, {tooShort, nonFinite}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto fromSpan = AudioValidation().validateAudio(std::span<const float>(c.samples));
        EXPECT_FALSE(fromSpan.isValid);
        EXPECT_FLOAT_EQ(fromSpan.durationSeconds, c.duration);
        EXPECT_EQ(fromSpan.issues, c.issues);
        // A deque is not contiguous and cannot become a span, so this takes the general entry.
        // Double holds every float value exactly, and NaN and infinity survive the conversion, so
        // the two results can be compared for equality.
        const std::deque<double> widened(c.samples.begin(), c.samples.end());
        EXPECT_EQ(AudioValidation().validateAudio(widened), fromSpan) << "any collection";
    }
}

TEST(AudioValidation, AcceptsAnyCollectionOfSamples) {
    // Negative samples are as loud as positive ones: a constant -0.5 has an RMS of 0.5.
    std::deque<float> samples(16000, -0.5f);
    auto result = AudioValidation().validateAudio(samples);
    EXPECT_TRUE(result.isValid);
    EXPECT_EQ(result.durationSeconds, 1.0f);
}

TEST(AudioValidation, ValidateEmbedding) {
    struct Case {
        const char* what;
        std::vector<float> embedding;
        bool valid;
    };
    // The norm has to be above 0.1, not equal to it: two values of 0.05 give about 0.0707 and
    // fail, two of 0.1 give about 0.141 and pass, and a single 0.1 fails. An infinite norm would
    // clear that floor, so infinity has to be refused by a check of its own.
    const Case cases[] = {
        {"empty", {}, false},
        {"norm about 0.0707", {0.05f, 0.05f}, false},
        {"norm about 0.141", {0.1f, 0.1f}, true},
        {"norm exactly 0.1", {0.1f}, false},
        {"NaN", {1.0f, std::nanf("")}, false},
        {"infinity", {1.0f, std::numeric_limits<float>::infinity()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(AudioValidation().validateEmbedding(c.embedding), c.valid);
    }
}

TEST(AudioValidationResult, StoresItsThreeFieldsUnchanged) {
    sonvale::AudioValidationResult result(false, 0.5f, {"Audio too short (minimum 1 second)"});
    EXPECT_FALSE(result.isValid);
    EXPECT_EQ(result.durationSeconds, 0.5f);
    EXPECT_EQ(result.issues, std::vector<std::string>{"Audio too short (minimum 1 second)"});
}

}  // namespace
