/*
 * Checks the helpers that move floats in and out of model arrays and the one that prints profiling
 * lines. Arrays may have padding between rows, so reads and writes must follow the strides and not
 * the raw memory; the tests fill the padding with -1 to make a stray access visible. Wrong types,
 * counts or ranges must raise an error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Core/OfflineModelOutput.hpp"
#include "Sonvale/Diarizer/Offline/Core/ProfilingOutput.hpp"

namespace {

using sonvale::OfflineDiarizationError;

TEST(OfflineModelOutput, StridedOutputsAreReadByTheirLogicalElements) {
    // Two rows of three values in rows of five floats.
    std::vector<float> memory{1, 2, 3, -1, -1, 4, 5, 6, -1, -1};
    // With strides of 5 and 1, element (1, 0) sits at offset 5, where the 4 is.
    ml::MultiArray strided(memory.data(), {2, 3}, ml::MultiArrayDataType::float32, {5, 1});
    EXPECT_EQ(sonvale::readFloatOutput(strided, 6, "x"), (std::vector<float>{1, 2, 3, 4, 5, 6}));

    // Index 3 is the last of the four elements; the others are expected to be zero in a new array.
    ml::MultiArray packed({2, 2}, ml::MultiArrayDataType::float32);
    packed.setValue(3, 7.0);
    EXPECT_EQ(sonvale::readFloatOutput(packed, 4, "x"), (std::vector<float>{0, 0, 0, 7}));
}

TEST(OfflineModelOutput, AnotherTypeOrCountIsRefused) {
    struct Case {
        ml::MultiArray array;
        std::int64_t expected;
        std::string message;
    };
    // The float64 array has the right count, so only its type can be the reason for refusal.
    const Case cases[] = {
        {ml::MultiArray({4}, ml::MultiArrayDataType::float64), 4, "Scores has element type float64, expected float32"},
        {ml::MultiArray({3}, ml::MultiArrayDataType::float32), 4, "Scores holds 3 values, expected 4"},
        {ml::MultiArray({5}, ml::MultiArrayDataType::float32), 4, "Scores holds 5 values, expected 4"},
        {ml::MultiArray(), 4, "Scores is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            sonvale::readFloatOutput(c.array, c.expected, "Scores");
            ADD_FAILURE() << "accepted";
        } catch (const OfflineDiarizationError& error) {
            EXPECT_EQ(error.errorCase(), OfflineDiarizationError::Case::processingFailed);
            EXPECT_EQ(error.message(), c.message);
        }
    }
}

TEST(OfflineModelOutput, WritesLandAtLogicalPositionsOfPaddedRows) {
    std::vector<float> memory(12, -1.0f);
    // Rows start 6 floats apart and hold 3 values. Writing from logical index 1 fills offsets 1
    // and 2, then continues at 6, 7 and 8.
    ml::MultiArray padded(memory.data(), {2, 1, 3}, ml::MultiArrayDataType::float32, {6, 6, 1});
    const float values[] = {1, 2, 3, 4, 5};
    sonvale::writeFloats(padded, 1, values, 5);
    EXPECT_EQ(memory, (std::vector<float>{-1, 1, 2, -1, -1, -1, 3, 4, 5, -1, -1, -1}));
    // Five values from index 2 would end at 7, past the 6 elements.
    EXPECT_THROW(sonvale::writeFloats(padded, 2, values, 5), std::invalid_argument);
}

TEST(ProfilingOutput, OneLineOnStandardErrorAndAWarningWhenItCannotBeWritten) {
    std::vector<std::string> lines;
    // The writer returns 0 for success or an errno value, whose text ends up in the warning.
    oslog::setStandardErrorWriter([&](std::string_view bytes) {
        lines.emplace_back(bytes);
        return 0;
    });
    sonvale::AppLogger logger("OfflineSegmentation");
    sonvale::writeProfilingLine("Segmentation timings: windows=1", logger);
    EXPECT_EQ(lines, (std::vector<std::string>{"[Profiling] Segmentation timings: windows=1\n"}));

    auto sink = std::make_shared<oslog::CapturingSink>();
    oslog::setSink(sink);
    oslog::setStandardErrorWriter([](std::string_view) { return 5; });  // EIO
    sonvale::writeProfilingLine("x", logger);
    // Both hooks are reset before the first ASSERT, which could otherwise leave the test early
    // with them still set.
    oslog::setStandardErrorWriter(nullptr);
    oslog::setSink(nullptr);
    auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].category, "OfflineSegmentation");
    EXPECT_EQ(records[0].type, oslog::LogType::error);
    EXPECT_EQ(records[0].message, "Failed to write profiling log: Input/output error");
}

}  // namespace
