/*
 * Checks the timing and memory figures of a recognition run in their two outward forms, the
 * readable summary and the JSON text. Most tests start from one shared sample without a GPU figure
 * and change only the field under test. The JSON tests go from encoding and decoding back to an
 * equal value, through lenient input, to input and values that must raise CodingError. The
 * aggregated figures are checked for their summary alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Sonvale/ASR/ASRPerformanceMetrics.hpp"
#include "Sonvale/ASR/AggregatedMetrics.hpp"

namespace {

using sonvale::AggregatedMetrics;
using sonvale::ASRPerformanceMetrics;

// The GPU figure stays unset. Values are picked for their rounding: 0.0125 prints as 0.013 with
// three decimals, while 30.25 is exactly halfway and prints as 30.2 with one, the even digit.
ASRPerformanceMetrics sample() {
    ASRPerformanceMetrics m;
    m.preprocessorTime = 0.0125;
    m.encoderTime = 0.25;
    m.decoderTime = 1.5;
    m.totalProcessingTime = 2.0;
    m.rtfx = 30.25f;
    m.peakMemoryMB = 512.5f;
    return m;
}

TEST(ASRPerformanceMetrics, SummaryText) {
    ASRPerformanceMetrics m = sample();
    const std::string lines =
        "Performance Metrics:\n- Preprocessor: 0.013s\n- Encoder: 0.250s\n- Decoder: 1.500s\n- Total: 2.000s\n"
        "- RTFx: 30.2x real-time\n- Peak Memory: 512.5 MB\n- GPU Utilization: ";
    EXPECT_EQ(m.summary(), lines + "N/A");
    // 42.25 is another exact half, so it prints as 42.2. Only the end of the text changes from
    // N/A.
    m.gpuUtilization = 42.25f;
    EXPECT_EQ(m.summary(), lines + "42.2%");
}

// An unset GPU figure is left out of the object altogether, not written as null, while the six
// other keys have to be there.
TEST(ASRPerformanceMetrics, JsonRoundTripWithAndWithoutGpu) {
    ASRPerformanceMetrics without = sample();
    std::string encoded = without.encodedJSON();
    auto object = nlohmann::json::parse(encoded);
    EXPECT_FALSE(object.contains("gpuUtilization")) << encoded;
    for (const char* key : {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx",
                            "peakMemoryMB"}) {
        EXPECT_TRUE(object.contains(key)) << key;
    }
    EXPECT_EQ(ASRPerformanceMetrics::decodedFromJSON(encoded), without);

    ASRPerformanceMetrics with = sample();
    with.gpuUtilization = 0.1f;
    // 0.1f has no exact binary form: widened to double it would print as 0.10000000149011612. The
    // comma in the text searched for below rules out such extra digits.
    with.rtfx = 0.1f;
    encoded = with.encodedJSON();
    // 32-bit values keep their own shortest digits.
    EXPECT_NE(encoded.find("\"rtfx\":0.1,"), std::string::npos) << encoded;
    EXPECT_NE(encoded.find("\"gpuUtilization\":0.1"), std::string::npos) << encoded;
    EXPECT_EQ(ASRPerformanceMetrics::decodedFromJSON(encoded), with);
}

// Whole numbers are accepted for fractional fields, a null GPU figure reads as unset, and unknown
// keys are skipped.
TEST(ASRPerformanceMetrics, DecodingAcceptsIntegersAndNullGpu) {
    auto m = ASRPerformanceMetrics::decodedFromJSON(
        R"({"preprocessorTime":0,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3,"rtfx":4,)"
        R"("peakMemoryMB":5,"gpuUtilization":null,"extra":"ignored"})");
    EXPECT_EQ(m.decoderTime, 2.0);
    EXPECT_EQ(m.rtfx, 4.0f);
    EXPECT_FALSE(m.gpuUtilization.has_value());
}

TEST(ASRPerformanceMetrics, DecodingRejectsMissingOrWrongValues) {
    const std::string full =
        R"({"preprocessorTime":0,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3,"rtfx":4,"peakMemoryMB":5})";
    // Covers text that isn't JSON, a top level that isn't an object, and strings where numbers
    // belong. The optional GPU figure may be absent or null, but a value of the wrong type is
    // still refused.
    std::vector<std::string> bad{"", "not json", "[1,2]", R"({"rtfx":1})",
                                 R"({"preprocessorTime":"0","encoderTime":1,"decoderTime":2,)"
                                 R"("totalProcessingTime":3,"rtfx":4,"peakMemoryMB":5})",
                                 R"({"preprocessorTime":0,"encoderTime":1,"decoderTime":2,"totalProcessingTime":3,)"
                                 R"("rtfx":4,"peakMemoryMB":5,"gpuUtilization":"high"})"};
    // Each required key missing in turn.
    for (const char* key : {"preprocessorTime", "encoderTime", "decoderTime", "totalProcessingTime", "rtfx",
                            "peakMemoryMB"}) {
        // Parsed afresh for each key, so exactly one is missing at a time.
        auto object = nlohmann::json::parse(full);
        object.erase(key);
        bad.push_back(object.dump());
    }
    for (const auto& json : bad) {
        EXPECT_THROW(ASRPerformanceMetrics::decodedFromJSON(json), ASRPerformanceMetrics::CodingError) << json;
    }
    // The loop above already requires the throw for a missing rtfx; this part pins the message,
    // read through the base class sonvale::Error.
    try {
        auto object = nlohmann::json::parse(full);
        object.erase("rtfx");
        ASRPerformanceMetrics::decodedFromJSON(object.dump());
    } catch (const sonvale::Error& error) {
        EXPECT_STREQ(error.what(), "Missing key \"rtfx\"");
    }
}

TEST(ASRPerformanceMetrics, NonFiniteValuesCannotBeEncoded) {
    ASRPerformanceMetrics m = sample();
    m.rtfx = std::numeric_limits<float>::infinity();  // a zero processing time gives this
    EXPECT_THROW(m.encodedJSON(), ASRPerformanceMetrics::CodingError);
    // Start from a clean sample again, so that the NaN in a double field is the only reason for
    // the second throw.
    m = sample();
    m.totalProcessingTime = std::nan("");
    EXPECT_THROW(m.encodedJSON(), ASRPerformanceMetrics::CodingError);
}

TEST(AggregatedMetrics, SummaryText) {
    // The sample count comes last in the initialiser but first in the text. 1.23456 is rounded to
    // 1.235.
    AggregatedMetrics a{15.0f, 1.23456, 300.0f, 2};
    EXPECT_EQ(a.summary(),
              "Aggregated Metrics (2 samples):\n- Average RTFx: 15.0x real-time\n"
              "- Average Processing Time: 1.235s\n- Max Memory Usage: 300.0 MB");
}

}  // namespace
