/*
 * Drives AudioStream from both ends: samples go in as float collections, PCM buffers or sample
 * buffers, with or without a time, and come out as chunks stamped with a start time. A test either
 * reads chunks itself or binds a callback; the plain binding runs inside write, on the writing
 * thread, while the binding with a priority runs elsewhere. Tests share no stream, so they can run
 * in any order. Where no resampling takes place, contents are compared exactly through numbered
 * samples. Audio at another rate is compared within a tolerance, and it needs a flush or further
 * writes before its last samples come out.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "Sonvale/Shared/Audio/AudioStream.hpp"
#include "Tests/Sources/Sonvale/Shared/Audio/AudioFixtures.hpp"

namespace {

using sonvale::AudioStream;
using sonvale::AudioStreamError;
using Chunking = sonvale::AudioStreamChunkingStrategy;
using Startup = sonvale::AudioStreamStartupStrategy;

// Sample i has the value i + 1, so zeros the stream inserts stand out.
std::vector<float> numbered(int64_t from, int64_t to) {
    std::vector<float> out;
    // The range is half open, so equal bounds give an empty block. A float holds whole numbers
    // exactly up to 2^24, and the largest value used here is 320000, so whole chunks can be
    // compared with plain equality.
    for (int64_t i = from; i < to; ++i) out.push_back(float(i + 1));
    return out;
}

// One callback call, kept for checking after the writes are done; start is in seconds on the
// stream's time line.
struct Delivered {
    std::vector<float> chunk;
    double start;
};

// A one-second stream with half-second hops at 16 kHz: chunkSize 16000, skipSize 8000.
std::unique_ptr<AudioStream> makeStream(Startup startup, Chunking chunking) {
    // The third argument is the time at which the stream begins. No capacity is passed, so the
    // stream picks its own: 24000 samples here, which decides how much of a large write survives.
    return std::make_unique<AudioStream>(1.0, 0.5, 0.0, chunking, startup, 16000.0);
}

TEST(AudioStream, DerivesItsSizesAndRefusesImpossibleOnes) {
    auto stream = makeStream(Startup::waitForFullChunk, Chunking::useFixedSkip);
    EXPECT_EQ(stream->chunkSize(), 16000);
    EXPECT_EQ(stream->skipSize(), 8000);
    // The default capacity is one chunk plus one skip: 16000 + 8000. The overlap is what two
    // neighbouring chunks share, 16000 - 8000 = 8000 samples or 0.5 s.
    EXPECT_EQ(stream->capacity(), 24000);
    EXPECT_EQ(stream->overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(stream->chunkOverlap(), 0.5);
    EXPECT_FALSE(stream->hasNewChunk());

    // Without a skip the stream moves on by a whole chunk, so 0.5 s at 16 kHz gives 8000 for both
    // sizes and a capacity of 8000 + 8000.
    AudioStream noSkip(0.5, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(noSkip.skipSize(), 8000);
    EXPECT_EQ(noSkip.capacity(), 16000);

    // The limits apply to sample counts, not seconds: 0.00001 s at 16 kHz is 0.16 of a sample. A
    // buffer of 0.5 s holds 8000 samples, half of the 16000 a chunk needs. A rate of zero or less
    // leaves the chunk without a positive sample count, so it is reported as a duration error.
    const struct {
        const char* name;
        double duration;
        std::optional<double> skip;
        double rate;
        std::optional<double> capacity;
        AudioStreamError::Case expected;
    } cases[] = {
        {"chunk under one sample", 0.00001, std::nullopt, 16000, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {"skip longer than a chunk", 1.0, 2.0, 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {"skip under one sample", 1.0, 0.00001, 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {"buffer smaller than a chunk", 1.0, std::nullopt, 16000, 0.5, AudioStreamError::Case::bufferTooSmall},
        {"zero sample rate", 1.0, std::nullopt, 0, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {"negative sample rate", 1.0, std::nullopt, -16000, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
    };
    for (const auto& c : cases) {
        try {
            AudioStream bad(c.duration, c.skip, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, c.rate, c.capacity);
            // Reached when the constructor accepts the values. An exception of an unrelated type
            // passes the catch below and fails the whole test.
            ADD_FAILURE() << c.name;
        } catch (const AudioStreamError& error) {
            EXPECT_EQ(error, AudioStreamError(c.expected)) << c.name;
        }
    }
}

TEST(AudioStream, ABufferWithNoSampleCountIsRefusedRatherThanMadeEmpty) {
    // Both values pass a check for a buffer smaller than a chunk, yet neither has a usable count:
    // 1e300 s at 16 kHz is 1.6e304 samples, far beyond 64 bits, and converting such a double to an
    // integer is undefined in C++.
    for (double seconds : {std::numeric_limits<double>::infinity(), 1e300}) {
        EXPECT_THROW(AudioStream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000, seconds),
                     std::length_error)
            << seconds;
    }
}

TEST(AudioStream, StartupStrategiesDecideWhenAndHowTheFirstChunksCome) {
    // With a chunk of 16000 and a skip of 8000, waiting gives the first chunk after 16000 samples.
    // Starting silent puts 8000 zeros before the first sample, so a full chunk is ready after 8000
    // and its start lies at -0.5. Ramping up also delivers after 8000, but as a short chunk of
    // 8000 samples starting at 0.0; the next one repeats those samples at full size.
    const struct {
        const char* name;
        Startup startup;
        int64_t total;  // samples written, 4000 at a time
        std::vector<std::tuple<int64_t, int64_t, double, int64_t>> chunks;  // first, last sample, start, leading zeros
        std::vector<int64_t> availableAfter;  // samples written when each chunk became available
    } cases[] = {
        {"wait for a full chunk", Startup::waitForFullChunk, 24000, {{0, 15999, 0.0, 0}, {8000, 23999, 0.5, 0}}, {16000, 24000}},
        {"start silent", Startup::startSilent, 16000, {{0, 7999, -0.5, 8000}, {0, 15999, 0.0, 0}}, {8000, 16000}},
        {"ramp up", Startup::rampUpChunkSize, 24000, {{0, 7999, 0.0, 0}, {0, 15999, 0.0, 0}, {8000, 23999, 0.5, 0}},
         {8000, 16000, 24000}},
    };
    for (const auto& c : cases) {
        auto stream = makeStream(c.startup, Chunking::useFixedSkip);
        std::vector<Delivered> delivered;
        std::vector<int64_t> when;
        int64_t written = 0;
        stream->bind([&](std::vector<float> chunk, double start) {
            delivered.push_back({std::move(chunk), start});
            when.push_back(written);
        });
        while (written < c.total) {
            // Raised before the write because the callback runs inside it: the recorded count then
            // includes the block that completed the chunk.
            written += 4000;
            stream->write(numbered(written - 4000, written));
        }
        ASSERT_EQ(delivered.size(), c.chunks.size()) << c.name;
        EXPECT_EQ(when, c.availableAfter) << c.name;
        for (size_t k = 0; k < delivered.size(); ++k) {
            const auto [first, last, start, zeros] = c.chunks[k];
            // The leading zeros are silence the stream puts in by itself; since numbered samples
            // start at 1, they cannot be mistaken for written ones.
            std::vector<float> expected(size_t(zeros), 0.0f);
            const auto samples = numbered(first, last + 1);
            expected.insert(expected.end(), samples.begin(), samples.end());
            EXPECT_EQ(delivered[k].chunk, expected) << c.name << " chunk " << k;
            EXPECT_DOUBLE_EQ(delivered[k].start, start) << c.name << " chunk " << k;
        }
    }
}

TEST(AudioStream, OneLargeWriteKeepsWhatEachChunkingStrategyNeeds) {
    {
        // Of 40000 samples in one write, the most recent strategy delivers just the last 16000.
        // They begin at sample 24000, which is 24000 / 16000 = 1.5 s, and the older ones are
        // skipped without a callback.
        auto stream = makeStream(Startup::waitForFullChunk, Chunking::useMostRecent);
        std::vector<Delivered> delivered;
        stream->bind([&](std::vector<float> chunk, double start) { delivered.push_back({std::move(chunk), start}); });
        stream->write(numbered(0, 40000));
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].chunk, numbered(24000, 40000));
        EXPECT_DOUBLE_EQ(delivered[0].start, 1.5);
        // The newest overlap stays, at 2.0: a block of 8000 more completes the next chunk.
        stream->unbind();
        stream->write(numbered(40000, 48000));
        auto next = stream->readChunkIfAvailable();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->chunk, numbered(32000, 48000));
        EXPECT_DOUBLE_EQ(next->chunkStartTime, 2.0);
    }
    {
        // With a fixed skip the buffer's capacity sets the limit: the newest 24000 of the 40000
        // samples stay, from sample 16000 on. That leaves two chunks, at 16000 (1.0 s) and 24000
        // (1.5 s); those that would start at 0 and 8000 are lost, but the start times still count
        // the dropped samples.
        auto stream = makeStream(Startup::waitForFullChunk, Chunking::useFixedSkip);
        std::vector<Delivered> delivered;
        stream->bind([&](std::vector<float> chunk, double start) { delivered.push_back({std::move(chunk), start}); });
        stream->write(numbered(0, 40000));
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0].chunk, numbered(16000, 32000));
        EXPECT_DOUBLE_EQ(delivered[0].start, 1.0);
        EXPECT_EQ(delivered[1].chunk, numbered(24000, 40000));
        EXPECT_DOUBLE_EQ(delivered[1].start, 1.5);
    }
}

TEST(AudioStream, TimedWritesFillGapsAndOverwriteOverlaps) {
    const struct {
        const char* name;
        double secondEnd;
        int64_t secondStartsAt;  // index of the second block's first sample
    } cases[] = {{"contiguous", 0.3, 3200}, {"overlapping", 0.25, 2400}, {"after a gap", 0.5, 6400}};
    for (const auto& c : cases) {
        AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
        // The time given to write is the end of the block, not its beginning. An end at 0.2 s is
        // sample 3200, so these 1600 samples begin at 1600 and the stretch before them becomes
        // zeros. In the same way the second block's end of 0.25 s is sample 4000, which puts its
        // first sample at 2400.
        stream.write(numbered(0, 1600), 0.2);
        stream.write(numbered(10000, 11600), c.secondEnd);
        const int64_t end = c.secondStartsAt + 1600;
        // After a gap the second block already ends at sample 8000, so this block is empty and the
        // chunk is complete without it.
        stream.write(numbered(20000, 20000 + (8000 - end)));  // completes the 8000-sample chunk
        auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk) << c.name;
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0) << c.name;
        std::vector<float> expected(1600, 0.0f);
        auto first = numbered(0, 1600);
        expected.insert(expected.end(), first.begin(), first.end());
        // One resize covers all three cases. At this point 3200 samples are expected: overlapping
        // cuts them to 2400, since the later block wins, a gap pads them with zeros to 6400, and
        // contiguous leaves them as they are.
        expected.resize(size_t(c.secondStartsAt), 0.0f);
        auto second = numbered(10000, 11600);
        expected.insert(expected.end(), second.begin(), second.end());
        auto rest = numbered(20000, 20000 + (8000 - end));
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(chunk->chunk, expected) << c.name;
    }
}

TEST(AudioStream, AnOverlapReachingBeforeTheBufferMovesTheTimeLineEarlier) {
    AudioStream stream(0.5, std::nullopt, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    stream.write(numbered(0, 1600), 10.1);   // right where the stream starts
    stream.write(numbered(5000, 8200), 10.1);  // ends at the same time, so it begins 0.1 s earlier
    // The 3200 samples at 9.9 s cover the first block completely, so the stream holds 3200 and
    // needs 4800 more for a chunk of 8000. Nothing of the first block may remain in the result.
    stream.write(numbered(9000, 13800));
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 9.9);
    auto expected = numbered(5000, 8200);
    auto rest = numbered(9000, 13800);
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(chunk->chunk, expected);
}

TEST(AudioStream, AWriteTimeWithoutASamplePositionLeavesTheTimeLineAlone) {
    const struct {
        const char* name;
        double time;
    } cases[] = {
        {"NaN", std::numeric_limits<double>::quiet_NaN()},
        {"infinity", std::numeric_limits<double>::infinity()},
        {"minus infinity", -std::numeric_limits<double>::infinity()},
        {"beyond 64-bit sample counts", 1e300},
    };
    for (const auto& c : cases) {
        AudioStream stream(0.5, std::nullopt, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
        stream.write(numbered(0, 1600), 10.1);
        stream.write(numbered(1600, 3200), c.time);  // taken as an untimed block
        stream.write(numbered(3200, 8000));
        auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk) << c.name;
        // The start time and the contents are both needed: a block placed by a bad time could move
        // the start, or leave the start alone and put zeros between the samples.
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.0) << c.name;
        EXPECT_EQ(chunk->chunk, numbered(0, 8000)) << c.name;
    }
}

TEST(AudioStream, AnEmptyWriteChangesNothingAndCallsNoCallback) {
    auto stream = makeStream(Startup::waitForFullChunk, Chunking::useFixedSkip);
    stream->write(numbered(0, 16000));  // a chunk waits, no callback yet
    int calls = 0;
    // Binding does not deliver the chunk that already waits; delivery happens in a write that
    // brings samples.
    stream->bind([&](std::vector<float>, double) { ++calls; });
    stream->write(std::vector<float>{});
    // The time lies four seconds after the last sample held, so this would open a gap of silence
    // if an empty block counted as a timed one.
    stream->write(std::vector<float>{}, 5.0);
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(stream->hasNewChunk());
    // A single sample is enough to trigger delivery of the waiting chunk, and far too little to
    // complete another.
    stream->write(numbered(16000, 16001));
    EXPECT_EQ(calls, 1);
}

TEST(AudioStream, AThrowingCallbackEndsTheWriteAndTheNextWriteResumes) {
    auto stream = makeStream(Startup::waitForFullChunk, Chunking::useFixedSkip);
    std::vector<double> starts;
    bool fail = true;
    stream->bind([&](std::vector<float>, double start) {
        starts.push_back(start);
        if (fail) throw std::runtime_error("consumer failed");
    });
    // The 24000 samples hold two chunks. The exception from the first passes out through write, so
    // the second is not offered yet, but its samples stay in the buffer.
    EXPECT_THROW(stream->write(numbered(0, 24000)), std::runtime_error);
    EXPECT_EQ(starts, std::vector<double>{0.0});  // the failed chunk was consumed
    fail = false;
    // One more sample completes no new chunk, since the third would need 32000. The call at 0.5 is
    // therefore the chunk left over from the write that threw, and the chunk at 0.0 is not offered
    // again.
    stream->write(numbered(24000, 24001));
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.5}));
}

TEST(AudioStream, ACallbackMayUnbindItselfAndDeliveryStops) {
    auto stream = makeStream(Startup::rampUpChunkSize, Chunking::useFixedSkip);
    int calls = 0;
    stream->bind([&](std::vector<float>, double) {
        ++calls;
        // Calls back into the stream on the same thread while write is still delivering. Holding a
        // non-recursive lock during the callback that unbind also takes would hang here.
        stream->unbind();
    });
    stream->write(numbered(0, 24000));  // three chunks are ready
    EXPECT_EQ(calls, 1);
    // Ramping up makes chunks ready at 8000, 16000 and 24000 samples. The one call took the first,
    // and the others stay for a later reader rather than being thrown away.
    EXPECT_TRUE(stream->hasNewChunk());
}

TEST(AudioStream, ChunksCanBeTakenAsOtherCollections) {
    auto stream = makeStream(Startup::waitForFullChunk, Chunking::useFixedSkip);
    // The result is an optional, and this checks that it is empty. With no chunk ready the
    // function is not called, so its 1 is never returned.
    EXPECT_FALSE(stream->withChunkIfAvailable([](std::vector<float>, double) { return 1; }));
    const auto samples = numbered(0, 16000);
    const std::deque<float> asDeque(samples.begin(), samples.end());
    stream->write(asDeque);
    auto size = stream->withChunkIfAvailable<std::deque<float>>([](std::deque<float> chunk, double start) {
        EXPECT_EQ(start, 0.0);
        EXPECT_EQ(chunk.front(), 1.0f);
        return chunk.size();
    });
    EXPECT_EQ(size, std::optional<size_t>(16000));

    std::vector<std::deque<float>> received;
    stream->bind<std::deque<float>>([&](std::deque<float> chunk, double) { received.push_back(std::move(chunk)); });
    // The earlier chunk left its overlap of 8000 samples, so 8000 more complete the next one. They
    // arrive as doubles, and 0.5 is exact in both types, which permits an exact comparison.
    stream->write(std::vector<double>(8000, 0.5));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].back(), 0.5f);
}

TEST(AudioStream, AsynchronousBindingHandsEachChunkToItsOwnTask) {
    auto stream = makeStream(Startup::waitForFullChunk, Chunking::useFixedSkip);
    // Guards both sets, since callbacks for different chunks may run at the same time. The starts
    // go into a set because the order in which the tasks finish is not fixed.
    std::mutex mutex;
    std::condition_variable arrived;
    std::set<double> starts;
    std::set<std::thread::id> threads;
    stream->bind(AudioStream::TaskPriority::userInitiated, [&](std::vector<float> chunk, double start) {
        std::lock_guard lock(mutex);
        EXPECT_EQ(chunk.size(), 16000u);
        starts.insert(start);
        threads.insert(std::this_thread::get_id());
        arrived.notify_all();
    });
    // Completes two chunks, at 0.0 and 0.5; the 8000 samples after it complete the one at 1.0.
    stream->write(numbered(0, 24000));
    stream->write(numbered(24000, 32000));
    std::unique_lock lock(mutex);
    // Waiting releases the mutex so that the callbacks can get in. The predicate is checked before
    // sleeping too, so chunks that arrived before this point are not missed; the time limit turns
    // a lost chunk into a failure instead of a hang.
    ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return starts.size() == 3; }));
    EXPECT_EQ(starts, (std::set<double>{0.0, 0.5, 1.0}));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(AudioStream, ConvertsBuffersAndSampleBuffersToTheStreamsRate) {
    AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    const auto tone = audiotest::sine(400, 48000, 4800);
    // 4800 frames at 48 kHz last 0.1 s, which is 1600 samples at 16 kHz, one chunk. Both channels
    // carry the same tone, so averaging them to mono keeps the level while adding them up would
    // double it.
    stream.write(audiotest::floatBuffer({tone, tone}, 48000));
    stream.flush();  // the resampler's last samples complete the chunk
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.size(), 1600u);
    const auto expected = audiotest::sine(400, 16000, 1600);
    // The first and last 100 samples are left out, because near the ends of the tone a resampling
    // filter has signal on one side only.
    for (size_t i = 100; i < 1500; ++i) ASSERT_NEAR(chunk->chunk[i], expected[i], 0.01) << i;

    const auto mono = audiotest::sine(400, 16000, 1600);
    stream.write(avf::SampleBuffer::fromPCMBuffer(audiotest::floatBuffer({mono}, 16000)));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    // This input is already mono at the stream's rate, so the samples must come through unchanged,
    // not merely close.
    EXPECT_EQ(chunk->chunk, mono);

    avf::SampleBuffer broken;
    EXPECT_THROW(stream.write(broken), sonvale::AudioConverterError);
    EXPECT_FALSE(stream.hasNewChunk());
}

// One second at `rate` in buffers of `frames` (the last shorter), as capture hardware delivers it.
std::vector<avf::PCMBuffer> oneSecondOfBuffers(double rate, uint32_t frames) {
    const auto total = uint32_t(rate);
    const auto tone = audiotest::sine(440, rate, total);
    std::vector<avf::PCMBuffer> buffers;
    // The last buffer takes what remains: 44100 frames in buffers of 4096 make ten full ones and
    // one of 3140.
    for (uint32_t at = 0; at < total; at += frames)
        buffers.push_back(audiotest::floatBuffer({{tone.begin() + at, tone.begin() + std::min(total, at + frames)}}, rate));
    return buffers;
}

TEST(AudioStream, UntimedBuffersAtAnotherRateKeepTheirDurationWhateverTheirSize) {
    // Converted buffer by buffer, each buffer's samples were rounded to a whole number and its
    // edges padded: the chunks fell behind the audio (a 44.1 kHz buffer of one frame gave none).
    for (const bool asSampleBuffers : {false, true}) {
        for (const double rate : {44100.0, 48000.0, 8000.0}) {
            // One frame at 44.1 kHz is worth about 0.36 of a sample at 16 kHz, so the fraction has
            // to be carried from one buffer to the next for the total to come out right.
            for (const uint32_t frames : {1u, 128u, 4096u}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz in buffers of " << frames
                                                << (asSampleBuffers ? " (sample buffers)" : ""));
                // One-sample chunks: each sample of the stream is delivered with its own time.
                AudioStream stream(1.0 / 16000, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk,
                                   16000.0, 2.0);
                int64_t delivered = 0;
                double lastStart = -1;
                stream.bind([&](std::vector<float> chunk, double start) {
                    delivered += int64_t(chunk.size());
                    lastStart = start;
                });
                for (const avf::PCMBuffer& buffer : oneSecondOfBuffers(rate, frames)) {
                    if (asSampleBuffers)
                        stream.write(avf::SampleBuffer::fromPCMBuffer(buffer));
                    else
                        stream.write(buffer);
                }
                stream.flush();
                // One second must give 16000 samples whatever the input rate or buffer size. The
                // last of them starts at 15999 / 16000 s, which shows that the time line kept pace
                // as well as the count.
                EXPECT_EQ(delivered, 16000);
                EXPECT_NEAR(lastStart, 15999.0 / 16000, 1e-9);
                stream.flush();
                EXPECT_EQ(delivered, 16000) << "a second flush adds nothing";
            }
        }
    }
}

TEST(AudioStream, TimedBuffersAtAnotherRateThatFollowOneAnotherStayOneContinuousSignal) {
    // A capture tap stamps each buffer with its time. Converted buffer by buffer, each one gave
    // a whole number of samples (1365 or 1366 for 4096 frames at 48 kHz) and the time line
    // then put a zero in, or overwrote a sample, every few buffers: a click each time, and the
    // signal between them a sample off (errors up to the full amplitude against the tone).
    for (const double rate : {48000.0, 44100.0, 22050.0}) {
        for (const uint32_t frames : {1u, 480u, 4096u}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz in timed buffers of " << frames);
            AudioStream stream(2.0, std::nullopt, 10.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
            // The tone lasts 2.5 s although the chunk needs 2.0: there is no flush here, and the
            // extra half second pushes out what the resampler still holds.
            const auto tone = audiotest::sine(440, rate, size_t(rate * 2.5));
            for (size_t at = 0; at < tone.size(); at += frames) {
                const size_t end = std::min(tone.size(), at + frames);
                stream.write(audiotest::floatBuffer({{tone.begin() + ptrdiff_t(at), tone.begin() + ptrdiff_t(end)}}, rate),
                             10.0 + double(end) / rate);
            }
            auto chunk = stream.readChunkIfAvailable();
            ASSERT_TRUE(chunk);
            EXPECT_NEAR(chunk->chunkStartTime, 10.0, 1e-9);
            const auto expected = audiotest::sine(440, 16000, 32000);
            float worst = 0;
            // Takes in the whole chunk, edges included. The tone changes by up to 0.5 * 2 * pi *
            // 440 / 16000, about 0.086, from one sample to the next, so a slip of a single sample
            // goes well over the limit of 0.01.
            for (size_t i = 0; i < chunk->chunk.size(); ++i) worst = std::max(worst, std::fabs(chunk->chunk[i] - expected[i]));
            EXPECT_LT(worst, 0.01f);
        }
    }
}

TEST(AudioStream, ATimedBufferAfterAGapStartsAfreshAtItsTime) {
    // 0.25 s of 0.5 at 48 kHz, nothing for 0.25 s, then 0.5 s of 0.5 again: the gap is silence
    // and each stretch sits at its own time, the first one's tail included.
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
    const std::vector<float> level(4000, 0.5f);
    // 4000 frames at 48 kHz are 1/12 s. Ends 1 to 3 cover 0 to 0.25 s and ends 7 to 12 cover 0.5
    // to 1.0 s; the missing 4 to 6 are the gap.
    for (const int twelfths : {1, 2, 3, 7, 8, 9, 10, 11, 12})  // buffers of 1/12 s, given their end
        stream.write(audiotest::floatBuffer({level}, 48000), twelfths / 12.0);
    stream.flush();
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    const auto& x = chunk->chunk;
    ASSERT_EQ(x.size(), 16000u);
    for (size_t i = 100; i < 3900; ++i) ASSERT_NEAR(x[i], 0.5f, 0.01f) << i;
    // At 16 kHz the gap runs from sample 4000 to 8000. It is compared with exact zero, as it is
    // filled in rather than resampled, while 100 samples on either side of each edge are left for
    // the filter to settle.
    for (size_t i = 4100; i < 7900; ++i) ASSERT_EQ(x[i], 0.0f) << i;
    for (size_t i = 8100; i < 15900; ++i) ASSERT_NEAR(x[i], 0.5f, 0.01f) << i;
}

TEST(AudioStream, WhatTheResamplerHoldsBackComesBeforeTheNextWrite) {
    // Half a second of 0.5 at 48 kHz, untimed, leaves some samples in the resampler; the block
    // written next (2.0, at the stream's format) must follow all of them, at its own time
    // when it has one, with no zeros between and nothing overwritten.
    const avf::PCMBuffer block = audiotest::floatBuffer({std::vector<float>(1600, 2.0f)}, 16000);
    // The half second at 48 kHz becomes samples 0 to 7999. The block lasts 0.1 s, so an end of 0.6
    // puts its start at 0.5 s, sample 8000, where an untimed block has to land too.
    const struct {
        const char* name;
        std::function<void(AudioStream&)> write;
    } cases[] = {
        {"untimed floats", [&](AudioStream& s) { s.write(std::vector<float>(1600, 2.0f)); }},
        {"timed floats", [&](AudioStream& s) { s.write(std::vector<float>(1600, 2.0f), 0.6); }},
        {"untimed buffer", [&](AudioStream& s) { s.write(block); }},
        {"timed buffer", [&](AudioStream& s) { s.write(block, 0.6); }},
        {"untimed sample buffer", [&](AudioStream& s) { s.write(avf::SampleBuffer::fromPCMBuffer(block)); }},
        {"timed sample buffer", [&](AudioStream& s) { s.write(avf::SampleBuffer::fromPCMBuffer(block), 0.6); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0);
        const std::vector<float> level(24000, 0.5f);
        for (size_t at = 0; at < level.size(); at += 4096) {
            const std::vector<float> part(level.begin() + at, level.begin() + std::min(level.size(), at + 4096));
            stream.write(audiotest::floatBuffer({part}, 48000));
        }
        c.write(stream);
        // Fills up the chunk: 8000 + 1600 + 6400 = 16000. A lost or additional sample earlier on
        // would shift the border between the two levels.
        stream.write(std::vector<float>(6400, 2.0f));
        const auto chunk = stream.readChunkIfAvailable();
        // A fatal assertion would leave the test at the first failing case; this way the remaining
        // kinds of write are still tried.
        if (!chunk || chunk->chunk.size() != 16000) {
            ADD_FAILURE() << "no chunk of 16000 samples";
            continue;
        }
        const auto& x = chunk->chunk;
        // The band is wide enough for the resampler's ripple around 0.5, yet shuts out both an
        // inserted zero and a 2.0 written too early. With no misfit the search ends at 8000;
        // otherwise the distance names the first wrong sample.
        const auto notLevel = std::find_if(x.begin(), x.begin() + 8000, [](float v) { return !(v > 0.1f && v < 1.0f); });
        EXPECT_EQ(notLevel - x.begin(), 8000) << "the half second at 48 kHz fills the first 8000 samples";
        // The limit is tight here because these samples are already in the stream's format and are
        // not resampled.
        const auto notBlock = std::find_if(x.begin() + 8000, x.end(), [](float v) { return std::fabs(v - 2.0f) > 1e-6f; });
        EXPECT_EQ(notBlock - x.begin(), 16000) << "the next write's samples fill the rest";
    }
}

TEST(AudioStream, ConcurrentReadersNeverShareOrSplitAChunk) {
    // A buffer large enough to keep every chunk, so the readers decide what is taken.
    AudioStream stream(0.01, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000.0, 100.0);
    constexpr int chunks = 2000;
    std::mutex mutex;
    std::vector<double> starts;
    std::atomic<bool> writing{true};
    auto reader = [&] {
        while (true) {
            // The flag is read before draining, and that order matters. If writing had ended by
            // then, the drain below sees every chunk; reading the flag afterwards could miss
            // chunks written between the last empty read and the check.
            const bool last = !writing.load();
            while (auto chunk = stream.readChunkIfAvailable()) {
                // Rounding recovers the chunk number, since multiples of 0.01 are not exact in a
                // double. The number then fixes the 160 samples expected, so a chunk pieced
                // together from two reads would not match.
                const int index = int(std::lround(chunk->chunkStartTime / 0.01));
                EXPECT_EQ(chunk->chunk, numbered(index * 160, index * 160 + 160));
                std::lock_guard lock(mutex);
                starts.push_back(chunk->chunkStartTime);
            }
            if (last) return;
        }
    };
    std::thread first(reader), second(reader);
    for (int i = 0; i < chunks; ++i) stream.write(numbered(i * 160, i * 160 + 160));
    writing = false;
    first.join();
    second.join();
    ASSERT_EQ(starts.size(), size_t(chunks));
    std::set<long> unique;
    for (double s : starts) unique.insert(std::lround(s / 0.01));
    // Together with the count above, this shows that no chunk was lost and none was handed to both
    // readers: 2000 starts, all different.
    EXPECT_EQ(unique.size(), size_t(chunks));
}

}  // namespace
