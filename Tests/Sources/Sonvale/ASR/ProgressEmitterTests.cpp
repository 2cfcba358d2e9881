/*
 * Checks the stream of progress values a ProgressEmitter hands to its readers. A session opens
 * with 0.0, passes on clamped reports in order and ends with 1.0, with an error, by a reader's
 * cancel or with the emitter itself. While the emitter lives, an ended session is replaced by a
 * fresh one, so tests compare the old stream with the next to see where a value went. Tests on one
 * thread empty the stream without waiting; those with a reader thread block on it until the
 * session ends.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Sonvale/ASR/ProgressEmitter.hpp"

namespace {

using sonvale::AsyncStream;
using sonvale::ProgressEmitter;

// Everything the stream holds now, without waiting; nullopt marks the end.
std::vector<std::optional<double>> drainReady(const AsyncStream<double>& stream) {
    // The loop tests whether a value is present, not what it is, so 0.0 does not stop it. Reading
    // consumes, and a second drain shows only what came since. The closing nullopt tells an ended
    // stream from one that is merely empty for now.
    std::vector<std::optional<double>> values;
    while (auto v = stream.tryNext()) values.push_back(*v);
    if (stream.isTerminated()) values.push_back(std::nullopt);
    return values;
}

// Reads to the end on the calling thread.
std::vector<double> readAll(const AsyncStream<double>& stream) {
    // Returns only when the stream ends, so a test must end the session before it waits for this
    // result.
    std::vector<double> values;
    while (auto v = stream.next()) values.push_back(*v);
    return values;
}

TEST(ProgressEmitter, ReaderOnAnotherThreadSeesZeroReportsOneThenEnd) {
    ProgressEmitter emitter;
    AsyncStream<double> stream = emitter.ensureSession();
    auto reader = std::async(std::launch::async, [stream] { return readAll(stream); });

    // The largest report is 200 / 201, below 1.0, so the single 1.0 comes from finishing. The
    // expected values use the same expression and can be compared exactly.
    for (int i = 1; i <= 200; ++i) emitter.report(i / 201.0);
    emitter.finishSession();

    std::vector<double> expected{0.0};
    for (int i = 1; i <= 200; ++i) expected.push_back(i / 201.0);
    expected.push_back(1.0);
    EXPECT_EQ(reader.get(), expected);
}

TEST(ProgressEmitter, ReportsAreClamped) {
    struct Row {
        double reported, seen;
    };
    // A reported 1.0 is an ordinary value and does not end the session: the expected list has no
    // closing nullopt, and 0.0 still follows it.
    const std::vector<Row> rows{{1.7, 1.0}, {-0.2, 0.0}, {0.25, 0.25}, {1.0, 1.0}, {0.0, 0.0}};
    ProgressEmitter emitter;
    AsyncStream<double> stream = emitter.ensureSession();
    for (const Row& row : rows) emitter.report(row.reported);
    std::vector<std::optional<double>> expected{0.0};
    for (const Row& row : rows) expected.push_back(row.seen);
    EXPECT_EQ(drainReady(stream), expected);
}

TEST(ProgressEmitter, NothingIsReportedBeforeTheFirstSession) {
    ProgressEmitter emitter;
    // No session exists yet, so the value is dropped and not kept for the stream fetched next.
    emitter.report(0.5);
    AsyncStream<double> stream = emitter.currentStream();
    EXPECT_EQ(drainReady(stream), (std::vector<std::optional<double>>{0.0}));
}

TEST(ProgressEmitter, SubscribersShareOneStreamWithASingleZero) {
    ProgressEmitter emitter;
    AsyncStream<double> first = emitter.ensureSession();
    AsyncStream<double> second = emitter.ensureSession();
    AsyncStream<double> third = emitter.currentStream();
    EXPECT_TRUE(first == second);
    EXPECT_TRUE(first == third);
    // The three handles read one queue, so draining a single one would also show a zero added by a
    // later subscriber.
    EXPECT_EQ(drainReady(first), (std::vector<std::optional<double>>{0.0}));
}

TEST(ProgressEmitter, FinishOnAFreshEmitterOnlyStartsASession) {
    ProgressEmitter emitter;
    // With no session to end, neither a 1.0 nor an end reaches the stream.
    emitter.finishSession();
    AsyncStream<double> stream = emitter.currentStream();
    EXPECT_EQ(drainReady(stream), (std::vector<std::optional<double>>{0.0}));
    EXPECT_FALSE(stream.isTerminated());
    // The started session is active: reports reach it, and a second finish ends it.
    emitter.report(0.5);
    emitter.finishSession();
    EXPECT_EQ(drainReady(stream), (std::vector<std::optional<double>>{0.5, 1.0, std::nullopt}));
}

TEST(ProgressEmitter, FinishedSessionIsReplacedByAFreshOne) {
    ProgressEmitter emitter;
    AsyncStream<double> first = emitter.ensureSession();
    emitter.report(0.5);
    emitter.finishSession();
    emitter.report(0.75);  // belongs to the next session
    emitter.finishSession();
    emitter.finishSession();

    // Values queued before the finish can still be read afterwards, and the later 0.75 is not
    // among them.
    EXPECT_EQ(drainReady(first), (std::vector<std::optional<double>>{0.0, 0.5, 1.0, std::nullopt}));
    AsyncStream<double> next = emitter.currentStream();
    EXPECT_FALSE(next == first);
    // The second finish ended the session that got 0.75; the third one's stream is current.
    EXPECT_EQ(drainReady(next), (std::vector<std::optional<double>>{0.0}));
}

TEST(ProgressEmitter, FailedSessionEndsTheReaderWithTheErrorAndReArms) {
    ProgressEmitter emitter;
    AsyncStream<double> stream = emitter.ensureSession();
    // Returns the values together with how the stream ended, so the main thread can check that 0.3
    // is delivered before the error and that no 1.0 is sent.
    auto reader = std::async(std::launch::async, [stream] {
        std::vector<double> values;
        try {
            while (auto v = stream.next()) values.push_back(*v);
        } catch (const std::runtime_error& error) {
            return std::make_pair(values, std::string(error.what()));
        }
        return std::make_pair(values, std::string("ended without error"));
    });
    emitter.report(0.3);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("decoder failed")));
    emitter.report(0.9);  // goes to the next session
    emitter.finishSession();  // ends that next session normally

    auto [values, ending] = reader.get();
    EXPECT_EQ(values, (std::vector<double>{0.0, 0.3}));
    EXPECT_EQ(ending, "decoder failed");
    AsyncStream<double> next = emitter.ensureSession();
    EXPECT_FALSE(next == stream);
    // The session that took 0.9 has been finished, so this is a further one and holds only its
    // opening zero.
    EXPECT_EQ(drainReady(next), (std::vector<std::optional<double>>{0.0}));
}

TEST(ProgressEmitter, ReaderThatCancelsReArmsTheEmitter) {
    ProgressEmitter emitter;
    AsyncStream<double> stream = emitter.ensureSession();
    std::promise<void> sawHalf;
    std::jthread reader([stream, &sawHalf] {
        while (auto v = stream.next()) {
            if (*v == 0.5) break;
        }
        stream.cancel();  // the next session is prepared on this thread
        // Signalled after cancel has returned, so the replacement session is in place before the
        // main thread asks for it.
        sawHalf.set_value();
    });
    emitter.report(0.5);
    sawHalf.get_future().wait();
    reader.join();

    AsyncStream<double> next = emitter.ensureSession();
    EXPECT_FALSE(next == stream);
    emitter.report(0.6);
    EXPECT_EQ(drainReady(next), (std::vector<std::optional<double>>{0.0, 0.6}));
}

TEST(ProgressEmitter, ConcurrentReportersNeverSlipPastTheFinalOne) {
    // The interleaving differs from run to run, so the race is repeated.
    for (int round = 0; round < 20; ++round) {
        ProgressEmitter emitter;
        AsyncStream<double> stream = emitter.ensureSession();
        auto reader = std::async(std::launch::async, [stream] { return readAll(stream); });

        constexpr int reporters = 4, perReporter = 250;
        // One place more than there are reporters: the main thread is the fifth, and its finish
        // starts together with the reports.
        std::latch start(reporters + 1);
        std::vector<std::jthread> threads;
        for (int t = 0; t < reporters; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (int i = 0; i < perReporter; ++i) emitter.report(0.5);
            });
        }
        start.arrive_and_wait();
        // Finishing while the reporters run: whatever reached the stream came before 1.0.
        emitter.finishSession();
        // Destroying the jthreads joins them, so no report is under way when the next stream is
        // drained.
        threads.clear();

        std::vector<double> values = reader.get();
        ASSERT_GE(values.size(), 2u);
        EXPECT_EQ(values.front(), 0.0);
        EXPECT_EQ(values.back(), 1.0);
        for (size_t i = 1; i + 1 < values.size(); ++i) ASSERT_EQ(values[i], 0.5);
        // At most 4 * 250 = 1000 reports plus the opening 0.0 and the closing 1.0.
        EXPECT_LE(values.size(), size_t{reporters * perReporter + 2});

        // Late reports went to the next session, which is ready and active; reports made
        // while the session was ending are lost, none is delivered twice.
        AsyncStream<double> next = emitter.currentStream();
        auto late = drainReady(next);
        ASSERT_FALSE(late.empty());
        EXPECT_EQ(late.front(), 0.0);
        for (size_t i = 1; i < late.size(); ++i) ASSERT_EQ(late[i], 0.5);
        // Takes off the two framing values of the first stream and the opening zero of the next,
        // leaving reports only. With 300 in the first and 690 in the next, 10 were lost, which is
        // allowed; a sum above 1000 would mean a report was delivered twice.
        EXPECT_LE(values.size() - 2 + late.size() - 1, size_t{reporters * perReporter});
    }
}

// The optional lets the test destroy the emitter while the stream and its reader live on. The
// reader gets an end without a 1.0, since nobody finished the session; without that end,
// reader.get() would wait forever.
TEST(ProgressEmitter, ReleasingTheEmitterEndsItsStream) {
    std::optional<ProgressEmitter> emitter(std::in_place);
    AsyncStream<double> stream = emitter->ensureSession();
    auto reader = std::async(std::launch::async, [stream] { return readAll(stream); });
    emitter->report(0.4);
    emitter.reset();
    EXPECT_EQ(reader.get(), (std::vector<double>{0.0, 0.4}));
    EXPECT_TRUE(stream.isTerminated());
}

}  // namespace
