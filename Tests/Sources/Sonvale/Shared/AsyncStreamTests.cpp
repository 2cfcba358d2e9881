/*
 * Checks the stream that carries values from a producer to a consumer, along with cancellation
 * checks and scoped environment overrides. A stream buffers what is yielded, and next() drains
 * that buffer before it reports the end or the stored error. Once a stream is finished it takes no
 * more values. The other two helpers are checked for their effect before and after a change of
 * state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "Sonvale/Shared/AsyncStream.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/Environment.hpp"

namespace {

using sonvale::AsyncStream;

TEST(AsyncStream, DeliversInOrderThenEnds) {
    AsyncStream<int> stream;
    EXPECT_EQ(stream.yield(1), sonvale::YieldResult::enqueued);
    stream.yield(2);
    stream.finish();
    // A value yielded after finish is turned away and never reaches the consumer, which sees 1, 2
    // and then the end. Asking again after the end gives the end again.
    EXPECT_EQ(stream.yield(3), sonvale::YieldResult::terminated);
    EXPECT_EQ(stream.next(), 1);
    EXPECT_EQ(stream.next(), 2);
    EXPECT_EQ(stream.next(), std::nullopt);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(AsyncStream, FinishWithErrorRethrowsAfterBufferedValues) {
    AsyncStream<int> stream;
    stream.yield(7);
    // The error waits behind the buffered 7, so a consumer gets the values produced before the
    // failure.
    stream.finish(std::make_exception_ptr(std::runtime_error("boom")));
    EXPECT_EQ(stream.next(), 7);
    EXPECT_THROW(stream.next(), std::runtime_error);
}

TEST(AsyncStream, TerminationHandlerRunsOnceWithTheReason) {
    AsyncStream<int> stream;
    std::vector<sonvale::Termination> seen;
    stream.onTermination([&](sonvale::Termination t) { seen.push_back(t); });
    // Cancel ends the stream first and fixes the reason. The finish that follows changes nothing
    // and doesn't call the handler again.
    stream.cancel();
    stream.finish();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], sonvale::Termination::cancelled);

    std::vector<sonvale::Termination> late;
    // A handler set after the stream has ended is still called, so registering late can't miss the
    // termination.
    stream.onTermination([&](sonvale::Termination t) { late.push_back(t); });
    EXPECT_EQ(late.size(), 1u);
}

TEST(AsyncStream, ConsumerOnAnotherThreadSeesEveryValue) {
    AsyncStream<int> stream;
    std::atomic<long> sum = 0;
    std::thread consumer([&] {
        while (auto v = stream.next()) sum += *v;
    });
    for (int i = 1; i <= 1000; ++i) stream.yield(i);
    // Must come before join: the consumer's loop stops only when next() reports the end. The
    // expected sum is 1000 * 1001 / 2 = 500500.
    stream.finish();
    consumer.join();
    EXPECT_EQ(sum.load(), 500500);
}

TEST(Cancellation, ThrowsOnlyAfterStopRequested) {
    // Tokens are taken from the same source before and after the request, so the stop state is
    // what changes the outcome.
    std::stop_source source;
    EXPECT_NO_THROW(sonvale::checkCancellation(source.get_token()));
    source.request_stop();
    EXPECT_THROW(sonvale::checkCancellation(source.get_token()), sonvale::CancellationError);
}

TEST(Environment, OverridesShadowAndRestore) {
    using sonvale::Environment;
    {
        sonvale::ScopedEnvironment ci("CI", "true");
        EXPECT_EQ(Environment::get("CI"), "true");
        {
            // An override without a value hides the variable, even one set by the enclosing
            // override. Leaving the inner scope brings "true" back.
            sonvale::ScopedEnvironment unset("CI", std::nullopt);
            EXPECT_EQ(Environment::get("CI"), std::nullopt);
        }
        EXPECT_EQ(Environment::get("CI"), "true");
    }
    sonvale::ScopedEnvironment path("QUILLORA_SURELY_UNSET", std::nullopt);
    EXPECT_FALSE(Environment::get("QUILLORA_SURELY_UNSET").has_value());
}

}  // namespace
