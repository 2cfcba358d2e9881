/*
 * Drives the streaming manager with a fake recogniser, so that windowing, publishing and recovery
 * can be checked without models. A shared Script records each window it is given and can be told
 * what to answer or when to throw. The audio is a ramp whose samples hold their own index, so a
 * window's first sample tells where in the stream it begins. Tests push buffers, call finish(),
 * which waits for the remaining windows, and then compare the recorded calls with the text and the
 * published updates. By default window i answers with token 100 + i, written "t100", "t101" and so
 * on.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <limits>
#include <tuple>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "FakeChunkRecognizer.hpp"
#include "LiveBuffers.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"

namespace {

using sonvale::AudioSource;
using sonvale::StreamingAsrConfig;
using sonvale::StreamingAsrError;
using sonvale::StreamingAsrManager;
using sonvale::StreamingChunkResult;
using sonvale::StreamingTranscriptionUpdate;
using streamingtest::Script;
using streamingtest::WindowCall;

// Chunk 16000, left 8000, right 4000 samples; confirms at 0.5 from the first sample.
StreamingAsrConfig smallWindows() { return StreamingAsrConfig(1.0, 0.5, 0.5, 0.25, 0.0, 0.5); }

// Pushes [from, from + count) of the ramp in buffers of 4000 samples.
void push(StreamingAsrManager& stream, std::int64_t from, std::int64_t count) {
    // The last buffer is cut to what is left, so a count that is no multiple of 4000 is still
    // pushed exactly.
    for (std::int64_t at = from; at < from + count; at += 4000)
        stream.streamAudio(streamingtest::monoBuffer(streamingtest::ramp(at, std::min<std::int64_t>(4000, from + count - at))));
}

// Waits for the next update. An ended stream becomes an exception, so a test fails with a message
// instead of reading an empty optional.
StreamingTranscriptionUpdate nextUpdate(const sonvale::AsyncStream<StreamingTranscriptionUpdate>& updates) {
    std::optional<StreamingTranscriptionUpdate> update = updates.next();
    if (!update) throw std::runtime_error("the update stream ended");
    return *update;
}

// Copies the calls under the script's mutex, because windows may still be recorded on another
// thread while a test looks at them.
std::vector<WindowCall> callsOf(Script& script) {
    std::lock_guard lock(script.mutex);
    return script.calls;
}

TEST(StreamingAsrManager, WindowsAreTranscribedInOrderAndPublishedOnTheStreamsTimeLine) {
    auto script = std::make_shared<Script>();
    StreamingAsrManager stream(smallWindows());
    // Taken before start so that the first window's update already has a reader's stream to go to.
    auto updates = stream.transcriptionUpdates();
    stream.start(streamingtest::fakeFactory(script), AudioSource::system);
    push(stream, 0, 40000);
    EXPECT_EQ(stream.finish(), "t100 t101 t102");

    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_EQ(calls.size(), 3u);
    // A window is its centre of 16000 samples with up to 8000 before and 4000 after it. The first
    // has nothing before it: [0, 20000). The second is [8000, 36000), 28000 samples. A third
    // centre at 32000 would need audio up to 52000, so finish() flushes [24000, 40000), 16000
    // samples, as the last window.
    const std::vector<std::tuple<std::size_t, float, std::vector<int>, bool>> expected{
        {20000, 0, {}, false}, {28000, 8000, {100}, false}, {16000, 24000, {100, 101}, true}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::make_tuple(calls[i].sampleCount, calls[i].firstSample, calls[i].previousTokens,
                                  calls[i].isLastChunk),
                  expected[i]);
    }
    // The fake puts its token on frame 1 of the window, and a frame is 1280 samples or 0.08 s. The
    // window's start is rounded down to whole frames: 8000 / 1280 = 6.25 adds 6, and 24000 / 1280
    // = 18.75 adds 18.
    const double starts[] = {1 * 0.08, (1 + 6) * 0.08, (1 + 18) * 0.08};  // window start / 1280 frames added
    for (int i = 0; i < 3; ++i) {
        const StreamingTranscriptionUpdate update = nextUpdate(updates);
        EXPECT_EQ(update.text, "t" + std::to_string(100 + i));
        EXPECT_TRUE(update.isConfirmed);
        EXPECT_FLOAT_EQ(update.confidence, 0.9f);
        EXPECT_EQ(update.tokenIds, std::vector<int>{100 + i});
        ASSERT_EQ(update.tokenTimings.size(), 1u);
        EXPECT_DOUBLE_EQ(update.tokenTimings[0].startTime, starts[i]);
        EXPECT_FALSE(update.error);
    }
    // A confident window moves the volatile text before it to the confirmed transcript and becomes
    // volatile itself. The last window has no successor, so its text stays volatile even though
    // its update says confirmed.
    EXPECT_EQ(stream.confirmedTranscript(), "t100 t101");
    EXPECT_EQ(stream.volatileTranscript(), "t102");
    EXPECT_EQ(stream.source(), AudioSource::system);
    EXPECT_EQ(stream.finish(), "t100 t101 t102") << "a second finish gives the same text";
}

// Only a window whose end no later window decodes again (it has no right context, and a
// window follows it) keeps a token on its last frames: a window with right context leaves it
// to the next window, and the last window flushes it.
TEST(StreamingAsrManager, AWindowIsContinuedAtItsEndOnlyWhenNoLaterWindowDecodesItsEndAgain) {
    struct Row {
        const char* name;
        StreamingAsrConfig config;
        std::int64_t samples;
        std::vector<std::pair<float, bool>> windows;  // first sample, continued at its end
    };
    // In the second row the windows are [0, 16000), [8000, 32000) and the flush [24000, 40000).
    // The first two end exactly where the next centre begins, so they are continued at their end;
    // the flush is the last window and is not.
    const std::vector<Row> rows{
        // Regular windows [0, 20000) and [8000, 36000); the 18000 samples left after centre
        // 32000 are flushed as [24000, 48000), then [40000, 50000).
        {"right context 0.25 s", smallWindows(), 50000, {{0, false}, {8000, false}, {24000, true}, {40000, false}}},
        {"right context 0", StreamingAsrConfig(1.0, 0.5, 0.5, 0.0, 0.0, 0.5), 40000,
         {{0, true}, {8000, true}, {24000, false}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto script = std::make_shared<Script>();
        StreamingAsrManager stream(row.config);
        stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
        push(stream, 0, row.samples);
        // Returns after the last window, so the list of calls read below is complete.
        stream.finish();
        std::vector<std::pair<float, bool>> windows;
        for (const WindowCall& call : callsOf(*script)) windows.emplace_back(call.firstSample, call.continuedAtEnd);
        EXPECT_EQ(windows, row.windows);
    }
}

TEST(StreamingAsrManager, LiveAudioOfAnotherRateKeepsItsDurationWhateverTheBufferSize) {
    // Converted buffer by buffer, each buffer's samples were rounded to a whole number (a
    // 44.1 kHz buffer of one frame gave none): audio went missing and timings ran early.
    for (const streamingtest::LiveBufferCase& c : streamingtest::liveBufferCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz in buffers of " << c.framesPerBuffer);
        auto script = std::make_shared<Script>();
        StreamingAsrManager stream(smallWindows());
        stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
        // One second is 16000 samples, short of the 20000 that the first regular window needs.
        // Nothing is transcribed until finish(), and a single window then shows the whole
        // converted length.
        for (const avf::PCMBuffer& buffer : streamingtest::oneSecondOfBuffers(c)) stream.streamAudio(buffer);
        stream.finish();
        const std::vector<WindowCall> calls = callsOf(*script);
        ASSERT_EQ(calls.size(), 1u) << "one second is one flush window";
        EXPECT_EQ(calls[0].sampleCount, 16000u);
        EXPECT_TRUE(calls[0].isLastChunk);
    }
}

TEST(StreamingAsrManager, AFailedWindowIsReportedAndItsAudioTranscribedWithTheNextWindow) {
    auto script = std::make_shared<Script>();
    // The index counts the calls that fail too. The failed call uses up index 0, which is why the
    // text starts at t101.
    script->answer = [](int index, const WindowCall&) -> StreamingChunkResult {
        if (index == 0) throw std::runtime_error("joint broke");
        return streamingtest::tokensAt({100 + index}, 0.9f);
    };
    StreamingAsrManager stream(smallWindows());
    auto updates = stream.transcriptionUpdates();
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    push(stream, 0, 40000);
    EXPECT_EQ(stream.finish(), "t101 t102");

    // The failure takes its place in the same stream of updates, ahead of the window that follows
    // it, with an error and no text.
    const StreamingTranscriptionUpdate failed = nextUpdate(updates);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->errorCase(), StreamingAsrError::Case::modelProcessingFailed);
    EXPECT_EQ(failed.error->description(), "Model processing failed: joint broke");
    EXPECT_EQ(failed.text, "");
    EXPECT_EQ(nextUpdate(updates).text, "t101");

    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].firstSample, 0) << "the failed window's audio is transcribed again";
    // The next window keeps its own end, centre up to 32000 plus 4000 of right context, but
    // reaches back to sample 0 to take in the failed centre: 36000 samples instead of 28000.
    EXPECT_EQ(calls[1].sampleCount, 36000u);
    EXPECT_EQ(script->resets, 2) << "the start's reset and the recovery's";
}

TEST(StreamingAsrManager, RecoveryRebuildsFromTheStartsModelsAndResetsTheRebuiltDecoder) {
    struct Row {
        const char* name;
        bool rebuildFails;
        int buildOfNextWindow;
        // Resets over all builds, those that throw included. When the rebuild works there are
        // three: the start's, the recovery's on build 1, which throws, and one on build 2. When
        // the rebuild fails, the third never happens.
        int resets;
    };
    const std::vector<Row> rows{
        {"the rebuilt recogniser takes over", false, 2, 3},
        {"a failed rebuild keeps the old one", true, 1, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto script = std::make_shared<Script>();
        script->answer = [](int index, const WindowCall&) -> StreamingChunkResult {
            if (index == 0) throw std::runtime_error("joint broke");
            return streamingtest::tokensAt({100 + index}, 0.9f);
        };
        // The first reset of build 1 belongs to start() and must succeed. The second is the
        // recovery's, and its failure is what forces a rebuild.
        script->onReset = [](int build, int resetOfBuild) {
            if (build == 1 && resetOfBuild == 2) throw std::runtime_error("decoder gone");
        };
        // The flag is copied into the lambda, so the script does not depend on the loop's row.
        script->onBuild = [fails = row.rebuildFails](int build) {
            if (build == 2 && fails) throw std::runtime_error("models gone");
        };
        StreamingAsrManager stream(smallWindows());
        stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
        push(stream, 0, 40000);
        stream.finish();
        const std::vector<WindowCall> calls = callsOf(*script);
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(calls[1].build, row.buildOfNextWindow);
        EXPECT_EQ(script->resets, row.resets);
    }
}

TEST(StreamingAsrManager, AFailedResetStillClearsTokensAndTranscripts) {
    auto script = std::make_shared<Script>();
    script->onReset = [](int, int resetOfBuild) {
        // The first reset is the one start() makes; the second is the explicit reset() below.
        if (resetOfBuild == 2) throw std::runtime_error("decoder gone");
    };
    StreamingAsrManager stream(smallWindows());
    auto updates = stream.transcriptionUpdates();
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    // Exactly one regular window, 16000 plus 4000 of right context, so an update arrives without
    // finish(). The 4000 samples stay buffered as audio not yet transcribed as a centre.
    push(stream, 0, 20000);
    EXPECT_EQ(nextUpdate(updates).text, "t100");
    // The error reaches the caller, but the manager's own state must be cleared all the same;
    // otherwise the old tokens and text would run on into the audio pushed next.
    EXPECT_THROW(stream.reset(), std::runtime_error);
    EXPECT_EQ(stream.volatileTranscript(), "");

    push(stream, 0, 20000);
    // One regular window and the flush of the last 4000 samples. The script's index goes on
    // counting across the reset, so the text begins at t101 and no longer holds t100.
    EXPECT_EQ(stream.finish(), "t101 t102");
    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].previousTokens, std::vector<int>{}) << "tokens of before the reset are gone";
    // The ramp starts again at 0, so a first sample of 0 shows that no audio from before the reset
    // was left in front of it.
    EXPECT_EQ(calls[1].firstSample, 0);
}

// Replaces the token text "t101" by a term ("TERM" unless told otherwise); records the first
// timing's start it was given.
class ReplacingBooster final : public sonvale::VocabularyBoosting {
public:
    explicit ReplacingBooster(std::string term = "TERM") : term_(std::move(term)) {}

    sonvale::ASRResult rescore(const sonvale::ASRResult& result, std::span<const float>) const override {
        std::lock_guard lock(mutex_);
        // Needs a result with at least one timing. The scripts used with this booster answer each
        // window with one token, so front() has an element.
        starts_.push_back(result.tokenTimings->front().startTime);
        std::string text = result.text;
        // Compares the whole text of the window, which works because a window here holds a single
        // token.
        if (text == "t101") text = term_;
        return result.withRescoring(text, std::nullopt, std::nullopt);
    }
    std::vector<double> starts() const {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    const std::string term_;
    // Mutable because rescore() is const in the interface but has to record what it was given; the
    // lock covers a test reading the record while windows are still being rescored.
    mutable std::mutex mutex_;
    mutable std::vector<double> starts_;
};

// The replacement exists only in a window's text, since its token id still reads as t101. With a
// vocabulary the final text must therefore be joined from the rescored window texts.
TEST(StreamingAsrManager, FinishWithAVocabularyKeepsEveryWindowsTextWithItsReplacements) {
    struct Row {
        const char* name;
        bool vocabulary;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"with a vocabulary", true, "t100 TERM t102"},
        {"without", false, "t100 t101 t102"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto script = std::make_shared<Script>();
        // Confident, low-confidence, confident: the middle window's text never gets confirmed.
        script->answer = [](int index, const WindowCall&) {
            return streamingtest::tokensAt({100 + index}, index == 1 ? 0.2f : 0.9f);
        };
        auto booster = std::make_shared<ReplacingBooster>();
        StreamingAsrManager stream(smallWindows());
        if (row.vocabulary) stream.configureVocabularyBoosting(booster);
        stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
        push(stream, 0, 40000);
        EXPECT_EQ(stream.finish(), row.expected);
        // A window of low confidence overwrites the volatile text without confirming it. Here t100
        // is volatile, the second window replaces it, and the confident third one confirms the
        // second's text. The confirmed transcript thus lacks t100, while finish() still gives all
        // three.
        EXPECT_EQ(stream.confirmedTranscript(), row.vocabulary ? "TERM" : "t101");
        if (row.vocabulary) {
            // The published timings are moved to the stream's time line, but the booster is given
            // the window's audio, so its timings must count from that window's first sample: frame
            // 1, 0.08 s, each time.
            EXPECT_EQ(booster->starts(), (std::vector<double>{0.08, 0.08, 0.08})) << "timings count from the window";
        }
    }
}

TEST(StreamingAsrManager, EndingAnOlderUpdateStreamLeavesTheNewerOneAttached) {
    auto script = std::make_shared<Script>();
    StreamingAsrManager stream(smallWindows());
    auto older = stream.transcriptionUpdates();
    auto newer = stream.transcriptionUpdates();
    // Asking for a new stream ends the one before it, so this returns at once although nothing has
    // been started.
    EXPECT_EQ(older.next(), std::nullopt) << "a replaced stream is finished";
    // Must not detach the newer stream: the update of the first window is read from it below.
    older.cancel();
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    push(stream, 0, 20000);
    EXPECT_EQ(nextUpdate(newer).text, "t100");

    newer.cancel();  // its reader stops
    auto latest = stream.transcriptionUpdates();
    // These samples end at 36000, exactly what the second window needs. It cannot run before the
    // latest stream is attached, so t101 cannot be missed.
    push(stream, 20000, 16000);
    EXPECT_EQ(nextUpdate(latest).text, "t101");
    stream.cancel();
    while (latest.next()) {
    }  // what was published before the cancel, then the end: a reader's loop finishes
    EXPECT_TRUE(latest.isTerminated());
}

TEST(StreamingAsrManager, ARecogniserThatIsDestroyedEndsItsUpdateStream) {
    // A reader that waited for the end of the updates of a recogniser that no longer
    // exists waited for good: nothing could ever finish its stream.
    auto script = std::make_shared<Script>();
    // Declared outside the block so that the reader's end outlives the recogniser.
    std::optional<sonvale::AsyncStream<StreamingTranscriptionUpdate>> updates;
    {
        StreamingAsrManager stream(smallWindows());
        updates = stream.transcriptionUpdates();
        stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
        push(stream, 0, 20000);
    }  // neither finished nor cancelled: the destructor drains the input
    // Terminated means that nothing more will be published, not that everything was read: both
    // updates can still be taken out before the end shows.
    ASSERT_TRUE(updates->isTerminated());
    EXPECT_EQ(nextUpdate(*updates).text, "t100") << "what was published stays readable";
    // The 20000 samples make one regular window, and the 4000 past its centre are flushed as a
    // second.
    EXPECT_EQ(nextUpdate(*updates).text, "t101");
    EXPECT_EQ(updates->next(), std::nullopt);
}

TEST(StreamingAsrManager, AudioPushedFasterThanItIsTranscribedIsAllTranscribed) {
    // A recording fed in one go (here before start, so nothing is transcribed meanwhile)
    // used to lose everything past two minutes of queued audio, while finish() gave the
    // rest as the whole text.
    auto script = std::make_shared<Script>();
    StreamingAsrManager stream(smallWindows());
    auto updates = stream.transcriptionUpdates();
    // 150 seconds, 2400000 samples. Whole numbers of that size are still exact in a float, so the
    // ramp's first sample can be used as a position.
    const std::int64_t total = 150 * 16000;
    push(stream, 0, total);
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    stream.finish();
    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_FALSE(calls.empty());
    // The last window's end must be the end of the audio. Samples dropped from the queue would
    // leave it short.
    EXPECT_EQ(std::int64_t(calls.back().firstSample) + std::int64_t(calls.back().sampleCount), total);
    EXPECT_TRUE(calls.back().isLastChunk);
    while (auto update = updates.tryNext()) ASSERT_FALSE(update->error) << update->error->description();
}

TEST(StreamingAsrManager, AFullInputQueueRefusesBuffersWithBufferOverflow) {
    auto script = std::make_shared<Script>();
    // The second argument limits the queued audio, here to one second.
    StreamingAsrManager stream(smallWindows(), 1.0);
    auto updates = stream.transcriptionUpdates();
    push(stream, 0, 16000);  // four buffers of 0.25 s fill the second
    // Nothing takes audio off the queue before start(), so this fifth buffer finds it full. The
    // refusal is published as an update and the call itself does not throw.
    stream.streamAudio(streamingtest::monoBuffer(streamingtest::ramp(16000, 4000)));
    const StreamingTranscriptionUpdate overflow = nextUpdate(updates);
    ASSERT_TRUE(overflow.error);
    EXPECT_EQ(overflow.error->errorCase(), StreamingAsrError::Case::bufferOverflow);
    EXPECT_EQ(overflow.error->description(), "Audio buffer overflow occurred");

    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);  // audio pushed before start
    // Only the four accepted buffers are transcribed. Their 16000 samples are less than a regular
    // window needs, so they come out as one flush window.
    EXPECT_EQ(stream.finish(), "t100");
    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sampleCount, 16000u);
    EXPECT_TRUE(calls[0].isLastChunk);

    // Enough audio for new windows if it were accepted, so the unchanged text below shows that it
    // was not.
    stream.streamAudio(streamingtest::monoBuffer(streamingtest::ramp(0, 40000)));  // after finish: dropped
    EXPECT_EQ(stream.finish(), "t100");
}

TEST(StreamingAsrManager, AFailedStartStartsNothingAndFinishGivesTheEmptyText) {
    auto script = std::make_shared<Script>();
    script->onReset = [](int, int) { throw std::runtime_error("decoder gone"); };
    StreamingAsrManager stream(smallWindows());
    // Queued before the failing start: finish() must neither wait for this audio nor transcribe
    // it.
    push(stream, 0, 40000);
    EXPECT_THROW(stream.start(streamingtest::fakeFactory(script), AudioSource::microphone), std::runtime_error);
    EXPECT_EQ(stream.finish(), "");
    EXPECT_TRUE(callsOf(*script).empty());
}

// Captures log records for as long as it lives, then takes its sink out again. Tests declare it
// before the manager, so it is destroyed after it and also catches what the manager logs while
// shutting down.
class StreamingLog {
public:
    StreamingLog() { oslog::setSink(sink_); }
    ~StreamingLog() { oslog::setSink(nullptr); }
    // Both strings must match exactly, so a change to a log message's wording or number format
    // fails the tests that look for it.
    bool has(const std::string& category, const std::string& message) const {
        for (const oslog::Record& record : sink_->records())
            if (record.category == category && record.message == message) return true;
        return false;
    }

private:
    // Initialised before the constructor's body runs, so the sink exists by the time it is
    // installed.
    std::shared_ptr<oslog::CapturingSink> sink_ = std::make_shared<oslog::CapturingSink>();
};

TEST(StreamingAsrManager, AShortStreamIsOneFlushWindowTooShortToConfirm) {
    StreamingLog log;
    auto script = std::make_shared<Script>();
    StreamingAsrManager stream(StreamingAsrConfig::defaultConfig());
    auto updates = stream.transcriptionUpdates();
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    push(stream, 0, 80000);  // 5 s
    EXPECT_EQ(stream.finish(), "t100");
    const StreamingTranscriptionUpdate update = nextUpdate(updates);
    // The confidence of 0.9 passes the default threshold of 0.85, but 5 s of audio is below the 10
    // s that the default asks for before confirming anything.
    EXPECT_FALSE(update.isConfirmed);
    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sampleCount, 80000u);
    EXPECT_TRUE(calls[0].isLastChunk);
    EXPECT_TRUE(log.has("StreamingASR", "VOLATILE (0.9): insufficient context (5.0s) - updated volatile 't100'"));
}

TEST(StreamingAsrManager, TheFinalLogCountsCharactersAsAReaderDoes) {
    // "Zu" + combining diaeresis + "rich" is six characters in seven code points and eight
    // bytes; the thumbs-up with its skin tone is one character in two code points and eight
    // bytes. The whole text is 5 + 6 + 1 + 1 + 5 = 18 characters in 27 bytes.
    StreamingLog log;
    auto script = std::make_shared<Script>();
    script->answer = [](int index, const WindowCall&) { return streamingtest::tokensAt({100 + index}, 0.9f); };
    StreamingAsrManager stream(smallWindows());
    stream.configureVocabularyBoosting(std::make_shared<ReplacingBooster>("Zu\u0308rich \U0001F44D\U0001F3FD"));
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    push(stream, 0, 40000);
    const std::string text = stream.finish();
    ASSERT_EQ(text, "t100 Zu\u0308rich \U0001F44D\U0001F3FD t102");
    ASSERT_EQ(text.size(), 27u);
    // The text has 18 characters, 20 code points and 27 bytes. The three counts differ, so this
    // message can match only if user-perceived characters are counted.
    EXPECT_TRUE(log.has("StreamingASR", "Final transcription: 18 characters"));
}

TEST(StreamingAsrManager, AnUnconvertibleBufferIsReportedAndTheStreamGoesOn) {
    auto script = std::make_shared<Script>();
    StreamingAsrManager stream(smallWindows());
    auto updates = stream.transcriptionUpdates();
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    // A rate of 100 Hz would make 160 output samples of every input sample: refused.
    stream.streamAudio(streamingtest::monoBuffer(std::vector<float>(100, 0.5f), 100));
    push(stream, 0, 20000);
    // The refusal is published first and uses up no window: the next update is still t100.
    const StreamingTranscriptionUpdate refused = nextUpdate(updates);
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->errorCase(), StreamingAsrError::Case::audioBufferProcessingFailed);
    EXPECT_EQ(nextUpdate(updates).text, "t100");
    EXPECT_EQ(stream.finish(), "t100 t101") << "the regular window and the flush of its right context";
}

TEST(StreamingAsrManager, AnUnconvertibleBufferAfterAnotherRateKeepsWhatTheResamplerHeld) {
    // The format change drains what the resampler still holds of the 44.1 kHz audio; the new
    // buffer is then refused, and those samples went with the error.
    auto script = std::make_shared<Script>();
    StreamingAsrManager stream(smallWindows());
    auto updates = stream.transcriptionUpdates();
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    // A buffer of 128 frames is about 46.4 samples at 16 kHz, so the resampler carries a remainder
    // from one buffer to the next and still holds some when the format changes.
    for (const avf::PCMBuffer& buffer : streamingtest::oneSecondOfBuffers({44100, 128})) stream.streamAudio(buffer);
    stream.streamAudio(streamingtest::monoBuffer(std::vector<float>(100, 0.5f), 100));
    EXPECT_TRUE(nextUpdate(updates).error);
    stream.finish();
    const std::vector<WindowCall> calls = callsOf(*script);
    ASSERT_EQ(calls.size(), 1u) << "one second is one flush window";
    // The full second, including the samples drained at the format change. Losing them with the
    // refused buffer would leave fewer than 16000.
    EXPECT_EQ(calls[0].sampleCount, 16000u);
}

// A sample that is not a number reaches, through the mel front end's normalisation, every
// feature of the window around it and of the next window, which overlaps it: seconds of the
// stream decode to nonsense without an error. Such a buffer is refused as the batch
// recogniser refuses such audio, and the stream goes on with the audio around it.
TEST(StreamingAsrManager, ABufferWithASampleThatIsNotANumberIsRefusedAndTheStreamGoesOn) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> withNan(4000, 0.1f);
    withNan[1500] = nan;
    // At 48 kHz, 12000 samples are 0.25 s, as long as the 4000 samples of the 16 kHz buffers.
    std::vector<float> withInf(12000, 0.1f);
    withInf[6000] = inf;
    std::vector<float> withMinusInf(4000, 0.1f);
    // In the last sample, and below in the second channel only, so a check that stops early or
    // looks at the first channel alone would let it through.
    withMinusInf.back() = -inf;
    struct Case {
        const char* name;
        double rate;
        std::vector<std::vector<float>> channels;
    };
    const std::vector<Case> cases{
        {"NaN at 16 kHz", 16000, {withNan}},
        {"infinity at 48 kHz", 48000, {withInf}},
        {"minus infinity in the second channel", 16000, {std::vector<float>(4000, 0.1f), withMinusInf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<Script>();
        StreamingAsrManager stream(smallWindows());
        auto updates = stream.transcriptionUpdates();
        stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
        // The 4000 samples before and the 16000 after the refused buffer make up exactly one
        // regular window. It can form only if the two parts are joined.
        push(stream, 0, 4000);
        stream.streamAudio(streamingtest::floatBuffer(c.rate, c.channels));
        push(stream, 4000, 16000);
        const StreamingTranscriptionUpdate refused = nextUpdate(updates);
        ASSERT_TRUE(refused.error);
        EXPECT_EQ(refused.error->errorCase(), StreamingAsrError::Case::audioBufferProcessingFailed);
        EXPECT_NE(refused.error->description().find("Invalid audio data"), std::string::npos)
            << refused.error->description();
        EXPECT_EQ(stream.finish(), "t100 t101");

        // The stream is the audio around the refused buffer, without a gap: [0, 20000).
        std::vector<std::tuple<std::size_t, float, bool>> windows;
        for (const WindowCall& call : callsOf(*script))
            windows.emplace_back(call.sampleCount, call.firstSample, call.allFinite);
        // The regular window is [0, 20000), and the flush, with its left context, is [8000,
        // 20000), 12000 samples.
        const std::vector<std::tuple<std::size_t, float, bool>> expected{{20000, 0, true}, {12000, 8000, true}};
        EXPECT_EQ(windows, expected);
    }
}

TEST(StreamingAsrManager, OverlappingFinishCallsBothWaitForTheLastWindowAndGiveTheSameText) {
    // The only window holds on until both callers are (most likely) waiting in finish().
    auto release = std::make_shared<std::promise<void>>();
    // A shared future can be copied, so the script's lambda holds its own and may wait on it in
    // each call.
    std::shared_future<void> released = release->get_future().share();
    auto script = std::make_shared<Script>();
    script->answer = [released](int index, const WindowCall&) {
        released.wait();
        return streamingtest::tokensAt({100 + index}, 0.9f);
    };
    StreamingAsrManager stream(smallWindows());
    stream.start(streamingtest::fakeFactory(script), AudioSource::microphone);
    // Half a chunk, so the window runs only once finish() flushes it.
    push(stream, 0, 8000);

    // Each thread writes its own slot and the test reads them after the threads are joined, so no
    // lock is needed.
    std::string texts[2];
    std::string errors[2];
    {
        std::vector<std::jthread> callers;
        for (int i = 0; i < 2; ++i) {
            callers.emplace_back([&, i] {
                // An exception that left the thread's function would end the whole process, so it
                // is kept as text and checked after the join.
                try {
                    texts[i] = stream.finish();
                } catch (const std::exception& error) {
                    errors[i] = error.what();
                }
            });
        }
        // The sleep only makes it likely that both calls overlap. If one comes late the
        // expectations stay the same, so timing cannot fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Must come before the block ends: the threads are joined there, and they wait for a
        // window that waits for this.
        release->set_value();
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(errors[i], "");
        EXPECT_EQ(texts[i], "t100");
    }
}

}  // namespace
