// The recognition result and its token timings: derived values, rescoring and the encoded form.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Sonvale/ASR/ASRResult.hpp"

namespace {

using sonvale::ASRResult;
using sonvale::TokenTiming;

// A result with every optional field set. The detected terms hold one word, while the applied
// terms are present but empty, which must stay distinct from absent. Tests that need an invalid or
// changed result take a fresh copy from here.
ASRResult fullResult() {
    sonvale::ASRPerformanceMetrics metrics;
    metrics.encoderTime = 0.25;
    metrics.rtfx = 30.5f;
    return ASRResult{"hello world",
                     0.9f,
                     1.5,
                     0.05,
                     std::vector<TokenTiming>{{"hello", 10, 0.0, 0.08, 0.95f}, {" world", 11, 0.08, 0.4, 0.84000003f}},
                     metrics,
                     std::vector<std::string>{"World"},
                     std::vector<std::string>{}};
}

// 15 s of audio in 0.5 s gives 30. Nothing guards the division: a zero processing time gives
// infinity, and zero over zero gives NaN, which needs isnan because NaN never equals itself.
TEST(ASRResult, RealTimeFactorIsDurationOverProcessingTimeInSinglePrecision) {
    ASRResult result;
    result.duration = 15;
    result.processingTime = 0.5;
    EXPECT_EQ(result.rtfx(), 30.0f);
    result.processingTime = 0;
    EXPECT_EQ(result.rtfx(), std::numeric_limits<float>::infinity());
    result.duration = 0;
    EXPECT_TRUE(std::isnan(result.rtfx()));
}

TEST(ASRResult, WithRescoringReplacesTextAndTermsOnly) {
    const ASRResult original = fullResult();
    // Passing nullopt clears both term lists instead of keeping the original's, which were set in
    // fullResult().
    const ASRResult rescored = original.withRescoring("hello World", std::nullopt, std::nullopt);
    EXPECT_EQ(rescored.text, "hello World");
    EXPECT_FALSE(rescored.ctcDetectedTerms);
    EXPECT_FALSE(rescored.ctcAppliedTerms);
    EXPECT_EQ(rescored.confidence, original.confidence);
    EXPECT_EQ(rescored.duration, original.duration);
    EXPECT_EQ(rescored.processingTime, original.processingTime);
    EXPECT_EQ(rescored.tokenTimings, original.tokenTimings);
    EXPECT_EQ(rescored.performanceMetrics, original.performanceMetrics);

    // Different words for the two lists, so that swapping the detected and applied arguments would
    // show.
    const ASRResult applied = original.withRescoring("x", std::vector<std::string>{"a"}, std::vector<std::string>{"b"});
    EXPECT_EQ(applied.ctcDetectedTerms, (std::vector<std::string>{"a"}));
    EXPECT_EQ(applied.ctcAppliedTerms, (std::vector<std::string>{"b"}));
}

// Absent optionals leave no key behind, and reading the text back must give an equal result, both
// for the smallest result and for a full one.
TEST(ASRResult, EncodesOnlyThePresentFieldsAndReadsThemBack) {
    const ASRResult minimal{"hi", 0.5f, 2.0, 0.1, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    const auto json = nlohmann::json::parse(minimal.encodedJSON());
    std::vector<std::string> keys;
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
    // the encoder writes them in.
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"confidence", "duration", "processingTime", "text"}));
    EXPECT_EQ(ASRResult::decodedFromJSON(minimal.encodedJSON()), minimal);

    const ASRResult full = fullResult();
    const auto fullJson = nlohmann::json::parse(full.encodedJSON());
    // The real-time factor is computed from duration and processing time on demand, so it isn't
    // stored at the top level.
    EXPECT_FALSE(fullJson.contains("rtfx"));
    EXPECT_EQ(fullJson["tokenTimings"][1]["token"], " world");
    EXPECT_EQ(fullJson["tokenTimings"][1]["tokenId"], 11);
    // The empty list is written as an empty array. If it were dropped like an absent one, the
    // comparison after decoding would fail, because an empty list and nullopt are not equal.
    EXPECT_EQ(fullJson["ctcAppliedTerms"], nlohmann::json::array());
    EXPECT_EQ(fullJson["performanceMetrics"]["encoderTime"], 0.25);
    // Single-precision values keep their own shortest digits.
    EXPECT_NE(full.encodedJSON().find("\"confidence\":0.84000003"), std::string::npos);
    EXPECT_EQ(ASRResult::decodedFromJSON(full.encodedJSON()), full);
}

// Faults inside nested values count too: a token timing with only its token, or a number in a list
// of terms, must surface as the result's own CodingError and not as a JSON library exception.
TEST(ASRResult, DecodingRefusesMissingOrMistypedFields) {
    const std::vector<std::string> invalid{
        R"({"text":"a","confidence":1,"processingTime":0})",                       // no duration
        R"({"confidence":1,"duration":1,"processingTime":0})",                     // no text
        R"({"text":3,"confidence":1,"duration":1,"processingTime":0})",            // text not text
        R"({"text":"a","confidence":1,"duration":1,"processingTime":0,"tokenTimings":[{"token":"a"}]})",
        R"({"text":"a","confidence":1,"duration":1,"processingTime":0,"ctcAppliedTerms":[1]})",
        R"([1,2])",
        "not json"};
    for (const auto& text : invalid) {
        EXPECT_THROW(ASRResult::decodedFromJSON(text), ASRResult::CodingError) << text;
    }
    // A null optional reads as absent.
    const auto result = ASRResult::decodedFromJSON(
        R"({"text":"a","confidence":1,"duration":1,"processingTime":0,"tokenTimings":null})");
    EXPECT_FALSE(result.tokenTimings);
}

// JSON has no notation for infinity or NaN, so encoding must throw instead of writing something
// that can't be read back. The check has to reach nested values: the second case hides a NaN in
// the first token's confidence.
TEST(ASRResult, NonFiniteNumbersCannotBeEncoded) {
    ASRResult result = fullResult();
    result.processingTime = std::numeric_limits<double>::infinity();
    EXPECT_THROW(result.encodedJSON(), ASRResult::CodingError);
    // A fresh result removes the infinite processing time, which would otherwise cause the second
    // throw by itself.
    result = fullResult();
    (*result.tokenTimings)[0].confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(result.encodedJSON(), ASRResult::CodingError);
}

TEST(TokenTiming, RoundTripsWithEveryKeyRequired) {
    // The token starts with the non-ASCII character U+2581, so the round trip also shows that such
    // text survives encoding unchanged.
    const TokenTiming timing{"\u2581x", 5, 0.16, 0.24, 0.5f};
    EXPECT_EQ(TokenTiming::decodedFromJSON(timing.encodedJSON()), timing);
    // A timing has no optional fields: each key is removed in turn from a freshly encoded object,
    // and decoding must fail every time.
    for (const char* key : {"token", "tokenId", "startTime", "endTime", "confidence"}) {
        auto json = nlohmann::json::parse(timing.encodedJSON());
        json.erase(key);
        EXPECT_THROW(TokenTiming::decodedFromJSON(json.dump()), TokenTiming::CodingError) << key;
    }
}

}  // namespace
