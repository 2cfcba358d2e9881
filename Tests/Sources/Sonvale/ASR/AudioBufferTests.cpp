// The sample ring: wrap-around, chunk hand-out, refusal of overflowing appends, records.

#include "Sonvale/ASR/AudioBuffer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace sonvale {
namespace {

// Numbers the samples consecutively, so a value shows its position in the stream: ramp(4, 7) holds
// 4 to 10, and n = 0 gives an empty vector.
std::vector<float> ramp(float first, std::size_t n) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(AudioBuffer, ChunksComeOutInOrderAcrossTheRingEdge) {
    AudioBuffer buffer(8);
    buffer.append(ramp(0, 6));
    EXPECT_EQ(buffer.getChunk(4), ramp(0, 4));
    buffer.append(ramp(6, 5));  // writes 6, 7 at the end and 8, 9, 10 at the front
    // Six samples in minus four out leaves 2, and the five new ones make 7 of 8.
    EXPECT_EQ(buffer.availableSamples(), 7u);
    EXPECT_EQ(buffer.peekAvailable(), ramp(4, 7));
    // This chunk itself crosses the edge: 4 to 7 come from the end of the ring and 8 from its
    // front.
    EXPECT_EQ(buffer.getChunk(5), ramp(4, 5));
    EXPECT_EQ(buffer.getChunk(2), ramp(9, 2));
    EXPECT_EQ(buffer.availableSamples(), 0u);
}

TEST(AudioBuffer, ChunkRequestsPerAvailability) {
    struct Case {
        std::size_t buffered;
        std::size_t requested;
        bool allowPartial;
        std::optional<std::size_t> handedOut;
    };
    const Case cases[] = {
        {10, 4, false, 4}, {3, 4, false, std::nullopt}, {3, 4, true, 3},
        {0, 4, true, std::nullopt}, {10, 0, true, std::nullopt}, {4, 4, false, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.buffered << " buffered, " << c.requested << " requested");
        AudioBuffer buffer(16);
        buffer.append(ramp(1, c.buffered));
        const auto chunk = buffer.getChunkWithPartial(c.requested, c.allowPartial);
        ASSERT_EQ(chunk.has_value(), c.handedOut.has_value());
        if (chunk) EXPECT_EQ(*chunk, ramp(1, *c.handedOut));
        // A refused request must consume nothing: with 3 buffered and 4 requested, 3 remain unless
        // a partial chunk is allowed, which leaves 0.
        EXPECT_EQ(buffer.availableSamples(), c.buffered - c.handedOut.value_or(0));
    }
}

TEST(AudioBuffer, OverflowingAppendIsRefusedWholeAndKeepsUnreadSamples) {
    AudioBuffer buffer(5);
    buffer.append(ramp(0, 3));
    try {
        buffer.append(ramp(3, 3));
        FAIL() << "an append past the capacity must throw";
    } catch (const AudioBufferOverflow& error) {
        EXPECT_STREQ(error.what(), "Audio buffer overflow: 3 samples, 2 free of 5");
    }
    // None of the refused samples may be stored, not even the two that would have fitted.
    EXPECT_EQ(buffer.peekAvailable(), ramp(0, 3));
    buffer.append(ramp(3, 2));  // exactly the free space still fits
    EXPECT_FLOAT_EQ(buffer.utilization(), 1.0f);
}

TEST(AudioBuffer, RecordsChunksAndClearRestartsPositions) {
    AudioBuffer buffer(8);
    buffer.append(ramp(0, 7));
    buffer.getChunk(3);
    // Only 4 samples are left of the 10 requested, so the second record ends at 7, not 13. Record
    // ends are exclusive, and each record starts where the previous one ended.
    buffer.getChunkWithPartial(10, true);
    const auto records = buffer.processedChunks();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].startSample, 0u);
    EXPECT_EQ(records[0].endSample, 3u);
    EXPECT_EQ(records[1].startSample, 3u);
    EXPECT_EQ(records[1].endSample, 7u);
    // Equal timestamps are accepted because two quick calls can read the same clock value.
    EXPECT_LE(records[0].timestamp, records[1].timestamp);

    buffer.append(ramp(0, 2));
    EXPECT_FLOAT_EQ(buffer.utilization(), 0.25f);
    buffer.clear();
    EXPECT_EQ(buffer.availableSamples(), 0u);
    EXPECT_TRUE(buffer.processedChunks().empty());
    EXPECT_FLOAT_EQ(buffer.utilization(), 0.0f);
    buffer.append(ramp(20, 8));  // the whole capacity is free again
    EXPECT_EQ(buffer.getChunk(8), ramp(20, 8));
}

}  // namespace
}  // namespace sonvale
