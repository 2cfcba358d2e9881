/*
 * Checks which stretches of a sample stream the planner hands out as windows, and that the windows
 * hold the right audio. Audio is appended in pieces, regular windows are taken as soon as they are
 * complete, and flush windows cover what is left at the end. Each window is reported as succeeded
 * or failed before the next is requested, because a failure can move the next window's start. The
 * samples carry their own stream position as value, so a window cut at the wrong place fails the
 * comparison.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/ASR/Streaming/StreamingWindowPlanner.hpp"

namespace {

using sonvale::StreamingWindow;
using sonvale::StreamingWindowPlanner;

// Samples whose value is their stream position, so a window shows which audio it holds.
std::vector<float> ramp(std::int64_t from, std::int64_t count) {
    // A float holds whole numbers exactly up to 2^24, far above the largest position here, 560000,
    // so samples can be compared for equality.
    std::vector<float> samples(static_cast<std::size_t>(count));
    std::iota(samples.begin(), samples.end(), float(from));
    return samples;
}

// A half-open range of stream positions: end is the first sample after the window.
struct Span {
    std::int64_t start, end;
    bool last;
    bool operator==(const Span&) const = default;
};
// Lets GoogleTest print readable ranges when two lists of spans differ.
std::ostream& operator<<(std::ostream& out, const Span& s) {
    return out << "[" << s.start << ", " << s.end << ")" << (s.last ? " last" : "");
}

Span spanOf(const StreamingWindow& window) {
    // The window's samples must be exactly the stream's audio over its span.
    EXPECT_EQ(window.samples, ramp(window.startSample, std::int64_t(window.samples.size())));
    return {window.startSample, window.startSample + std::int64_t(window.samples.size()), window.isLastChunk};
}

// Pushes `total` samples in pieces of `piece`, taking every regular window as it completes,
// then flushes; each window succeeds unless its index is listed in `failing`.
std::vector<Span> run(StreamingWindowPlanner& planner, std::int64_t total, std::int64_t piece,
                      std::vector<int> failing = {}) {
    std::vector<Span> spans;
    int index = 0;
    // Counts regular and flush windows in one sequence, so an index in `failing` can also name the
    // flush window.
    const auto take = [&](const StreamingWindow& window) {
        spans.push_back(spanOf(window));
        const bool fails = std::find(failing.begin(), failing.end(), index++) != failing.end();
        fails ? planner.windowFailed(window) : planner.windowSucceeded(window);
    };
    for (std::int64_t at = 0; at < total; at += piece) {
        // The last piece is cut short when the total is not a multiple of the piece size.
        planner.append(ramp(at, std::min(piece, total - at)));
        while (auto window = planner.nextWindow()) take(*window);
        // The buffer never holds more than one window's span plus the newest piece.
        EXPECT_LE(std::int64_t(planner.bufferedSamples()), 2 * (176000 + 32000 + 32000) + piece);
    }
    while (auto window = planner.nextFlushWindow()) take(*window);
    return spans;
}

TEST(StreamingWindowPlanner, WindowsFollowTheConfiguredContextsAndTheFlushReachesTheEnd) {
    struct Row {
        const char* name;
        std::int64_t chunk, left, right, total, piece;
        std::vector<Span> expected;
    };
    // A regular window runs from its centre's start minus the left context to the centre's end
    // plus the right context, and the next centre starts one chunk later. In the first row the
    // second centre is 176000 to 352000, giving 144000 to 384000. The first window has no audio
    // before it and starts at 0. After three windows the next centre starts at 528000, so the
    // flush covers 496000 up to the end at 560000.
    const std::vector<Row> rows{
        {"streaming preset, three regular windows", 176000, 32000, 32000, 560000, 16000,
         {{0, 208000, false}, {144000, 384000, false}, {320000, 560000, false}, {496000, 560000, true}}},
        {"default preset: first after 17 s, second after 32 s", 240000, 160000, 32000, 512000, 1600,
         {{0, 272000, false}, {80000, 512000, false}, {320000, 512000, true}}},
        {"5 s with the default preset: one flush window", 240000, 160000, 32000, 80000, 4000, {{0, 80000, true}}},
        {"a flush of two windows without right context", 16000, 8000, 4000, 40000, 40000,
         {{0, 20000, false}, {8000, 36000, false}, {24000, 40000, true}}},
        {"pushed in one piece", 16000, 8000, 4000, 20000, 20000, {{0, 20000, false}, {8000, 20000, true}}},
        {"nothing pushed", 16000, 8000, 4000, 0, 1, {}},
        // Every sample lies in some window's centre, whatever the contexts say.
        {"a negative left context counts as none", 16000, -8000, 4000, 40000, 40000,
         {{0, 20000, false}, {16000, 36000, false}, {32000, 40000, true}}},
        {"a negative right context counts as none", 16000, 8000, -4000, 40000, 40000,
         {{0, 16000, false}, {8000, 32000, false}, {24000, 40000, true}}},
        {"no chunk: the flush takes everything at once", 0, 8000, 4000, 20000, 5000, {{0, 20000, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamingWindowPlanner planner(row.chunk, row.left, row.right);
        EXPECT_EQ(run(planner, row.total, row.piece), row.expected);
        EXPECT_EQ(planner.totalReceived(), row.total);
        // What is buffered is always the unbroken tail of the stream: dropping old samples has to
        // move the start index by the same number.
        EXPECT_EQ(planner.bufferStartIndex() + std::int64_t(planner.bufferedSamples()), row.total);
    }
}

// A failed window's centre is carried into the next window, which starts earlier by that much, but
// a second failure in a row carries nothing on.
TEST(StreamingWindowPlanner, AFailedWindowsAudioIsTakenInByTheNextWindowOnce) {
    struct Row {
        const char* name;
        std::vector<int> failing;
        std::vector<Span> expected;
    };
    // chunk 16000, left 8000, right 4000, 80000 samples.
    const std::vector<Row> rows{
        {"none fails", {},
         {{0, 20000, false}, {8000, 36000, false}, {24000, 52000, false}, {40000, 68000, false}, {56000, 80000, true}}},
        {"the first fails: the second covers both centres", {0},
         {{0, 20000, false}, {0, 36000, false}, {24000, 52000, false}, {40000, 68000, false}, {56000, 80000, true}}},
        {"two in a row fail: the older audio is given up", {0, 1},
         {{0, 20000, false}, {0, 36000, false}, {24000, 52000, false}, {40000, 68000, false}, {56000, 80000, true}}},
        {"the flush takes in a failed window's audio", {3},
         {{0, 20000, false}, {8000, 36000, false}, {24000, 52000, false}, {40000, 68000, false}, {40000, 80000, true}}},
        {"the last window fails: the stream still ends", {4},
         {{0, 20000, false}, {8000, 36000, false}, {24000, 52000, false}, {40000, 68000, false}, {56000, 80000, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StreamingWindowPlanner planner(16000, 8000, 4000);
        EXPECT_EQ(run(planner, 80000, 4000, row.failing), row.expected);
        // Holds for every row, also when the last window fails: the centre has reached the end and
        // nothing is left to carry.
        EXPECT_EQ(planner.nextWindowCenterStart(), 80000);
        EXPECT_EQ(planner.carriedSamples(), 0);
    }
}

TEST(StreamingWindowPlanner, ResetStartsTheStreamAgainAtZero) {
    StreamingWindowPlanner planner(16000, 8000, 4000);
    planner.append(ramp(0, 30000));
    // The first window needs 16000 + 4000 = 20000 samples, so 30000 are enough for nextWindow() to
    // hold a value. Reporting success moves the planner on, which gives reset() a position and
    // leftover audio to clear.
    planner.windowSucceeded(*planner.nextWindow());
    planner.reset();
    EXPECT_EQ(planner.totalReceived(), 0);
    EXPECT_EQ(planner.nextWindowCenterStart(), 0);
    // With the 10000 samples beyond the first window still buffered, a flush would have had
    // something to return.
    EXPECT_FALSE(planner.nextFlushWindow());
    planner.append(ramp(0, 20000));
    // spanOf() also compares the samples, so audio left from before the reset would show up here.
    EXPECT_EQ(spanOf(*planner.nextWindow()), (Span{0, 20000, false}));
}

}  // namespace
