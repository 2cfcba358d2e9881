/*
 * Checks how long audio is cut into overlapping, frame-aligned chunks that fit the encoder's
 * input. One table pins the chunk, overlap and stride sizes; the other tests walk whole recordings
 * through the windows helper, which steps by the stride until a window reports itself as last.
 * Expected values are exact sample and frame counts, with 1280 samples to a frame.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Sonvale/ASR/ChunkGeometry.hpp"

namespace {

using sonvale::ChunkGeometry;
using sonvale::ChunkWindow;

TEST(ChunkGeometry, SizesFollowTheContextAndOverlap) {
    struct Row {
        const char* name;
        double overlapSeconds;
        int melContextSamples;
        int64_t chunk, overlap, stride;
    };
    // First row: 240000 - 160 - 1280 leaves 238560 samples, which rounds down to 186 frames or
    // 238080. The stride is the chunk minus the overlap, 238080 - 32000 = 206080. In the last row
    // half of a one-frame chunk is less than a frame, so the overlap drops to 0 and the stride
    // stays at 1280.
    const std::vector<Row> rows{
        {"recogniser's values", 2.0, 1280, 238080, 32000, 206080},
        {"no left context", 2.0, 0, 239360, 32000, 207360},
        {"overlap rounded down to a frame", 0.5, 1280, 238080, 7680, 230400},
        {"overlap limited to half a chunk", 10.0, 1280, 238080, 119040, 119040},
        {"no overlap", 0.0, 1280, 238080, 0, 238080},
        {"negative overlap taken as none", -3.0, 1280, 238080, 0, 238080},
        {"context leaving less than a frame", 2.0, 239000, 1280, 0, 1280},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ChunkGeometry geometry{16000, row.overlapSeconds, row.melContextSamples};
        EXPECT_EQ(geometry.chunkSamples(), row.chunk);
        EXPECT_EQ(geometry.overlapSamples(), row.overlap);
        EXPECT_EQ(geometry.strideSamples(), row.stride);
        EXPECT_EQ(geometry.chunkSamples() % 1280, 0);
        EXPECT_EQ(geometry.strideSamples() % 1280, 0);
        // A chunk with its context stays 160 samples below the encoder's input, unless the
        // context leaves room for less than the one-frame minimum.
        if (row.chunk > 1280) {
            // The minimum-size row is exempt because 1280 + 239000 already exceeds 239840.
            EXPECT_LE(geometry.chunkSamples() + row.melContextSamples, 240000 - 160);
        }
    }
}

// The windows that transcribing `total` samples reads, in order.
std::vector<ChunkWindow> windows(const ChunkGeometry& geometry, int64_t total) {
    std::vector<ChunkWindow> out;
    for (int64_t start = 0; start < total; start += geometry.strideSamples()) {
        out.push_back(geometry.window(start, total));
        // Without this stop, 238080 samples would give a second window at 206080, although the
        // first already reaches the end.
        if (out.back().isLastChunk) break;
    }
    return out;
}

void expectWindow(const ChunkWindow& window, int64_t start, int64_t end, int64_t readStart, int frames,
                  int contextFrames, int globalOffset, bool last) {
    EXPECT_EQ(window.start, start);
    EXPECT_EQ(window.end, end);
    EXPECT_EQ(window.readStart, readStart);
    EXPECT_EQ(window.readCount, end - readStart);
    EXPECT_EQ(window.actualAudioFrames, frames);
    EXPECT_EQ(window.contextFrameAdjustment, contextFrames);
    EXPECT_EQ(window.globalFrameOffset, globalOffset);
    EXPECT_EQ(window.isLastChunk, last);
}

// Later chunks read one frame early, so the second starts reading at 206080 - 1280 = 204800, which
// is global frame 160. The last covers 480000 - 412160 = 67840 samples, or 53 frames.
TEST(ChunkGeometry, ThirtySecondsMakeThreeChunks) {
    const auto all = windows(ChunkGeometry{}, 480000);
    ASSERT_EQ(all.size(), 3u);
    expectWindow(all[0], 0, 238080, 0, 186, 0, 0, false);
    expectWindow(all[1], 206080, 444160, 204800, 186, 1, 160, false);
    expectWindow(all[2], 412160, 480000, 410880, 53, 1, 321, true);
    EXPECT_EQ(all[0].contextSamples, 0);
    EXPECT_EQ(all[1].contextSamples, 1280);
    EXPECT_EQ(all[1].readCount, 239360);
}

TEST(ChunkGeometry, OneSampleAboveTheWindowMakesTwoChunks) {
    const auto all = windows(ChunkGeometry{}, 240001);
    ASSERT_EQ(all.size(), 2u);
    expectWindow(all[0], 0, 238080, 0, 186, 0, 0, false);
    // A partly filled frame counts as a whole one: 240001 - 206080 = 33921 samples are 26.5
    // frames, reported as 27.
    expectWindow(all[1], 206080, 240001, 204800, 27, 1, 160, true);
    EXPECT_EQ(all[1].readCount, 35201);
}

TEST(ChunkGeometry, ChunksCoverEveryLengthWithoutGapsAndFitTheEncoder) {
    const ChunkGeometry geometry;
    // Lengths sit on both sides of each step: 238080 fills one chunk and 238081 needs two, while
    // 444160 = 206080 + 238080 fills two and 444161 needs three.
    for (int64_t total : {int64_t(1), int64_t(1280), int64_t(238080), int64_t(238081), int64_t(444160),
                          int64_t(444161), int64_t(1920000), int64_t(57600000)}) {
        SCOPED_TRACE(total);
        const auto all = windows(geometry, total);
        // Must stop the test here, since front() and back() are undefined on an empty vector.
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.front().start, 0);
        EXPECT_EQ(all.back().end, total);
        EXPECT_TRUE(all.back().isLastChunk);
        for (std::size_t i = 0; i < all.size(); ++i) {
            // The limit is a full chunk plus its context frame, 238080 + 1280.
            EXPECT_LE(all[i].readCount, 239360);
            EXPECT_EQ(all[i].start % 1280, 0);
            if (i > 0) {
                EXPECT_LT(all[i].start, all[i - 1].end);  // neighbours overlap
            }
            if (i + 1 < all.size()) {
                EXPECT_FALSE(all[i].isLastChunk);
            }
        }
    }
}

}  // namespace
