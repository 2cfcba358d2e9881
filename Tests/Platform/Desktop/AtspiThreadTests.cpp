// The accessibility library's thread: callers get an answer or give up in bounded time,
// whatever the thread is busy with, and a write that has started is never reported as not
// done while it lands.

#include "Platform/Desktop/AtspiThread.hpp"

#include <gtest/gtest.h>

#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A gate a job waits at until the test opens it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(AtspiThreadTest, RunsWorkOnItsOwnThreadWithItsOwnContext) {
    AtspiThread thread;
    auto answer = thread.call<bool>(
        [&](AtspiThread::Ticket&) {
            // The library attaches its sources to the thread-default context of the thread it runs on.
            return thread.isCurrent() && g_main_context_get_thread_default() == thread.context() &&
                   thread.context() != g_main_context_default();
        },
        5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(*answer);
    EXPECT_FALSE(thread.isCurrent());
}

TEST(AtspiThreadTest, ACallerGivesUpAtItsBudgetAndAQueuedJobItGaveUpOnNeverRuns) {
    AtspiThread thread;
    Gate gate;
    std::promise<void> blocking;
    thread.post([&] {
        blocking.set_value();
        gate.wait();  // a call that does not come back
    });
    blocking.get_future().wait();

    std::atomic<bool> ran{false};
    const auto before = std::chrono::steady_clock::now();
    auto answer = thread.call<int>(
        [&](AtspiThread::Ticket&) {
            ran = true;
            return 1;
        },
        100ms);
    EXPECT_EQ(answer, std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

    gate.open();
    // A job queued after the abandoned one still runs, and runs after it.
    EXPECT_EQ(thread.call<int>([](AtspiThread::Ticket&) { return 2; }, 5s), 2);
    EXPECT_FALSE(ran);
}

TEST(AtspiThreadTest, WhileAJobItsCallerGaveUpOnRunsNewCallsGetNoAnswerAtOnce) {
    AtspiThread thread;
    Gate gate;
    std::promise<void> started;
    auto startedFuture = started.get_future();
    auto first = thread.call<int>(
        [&](AtspiThread::Ticket&) {
            started.set_value();
            gate.wait();  // a library call that never comes back
            return 1;
        },
        200ms);
    EXPECT_EQ(first, std::nullopt);
    ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);

    // A budget no test run could wait out: the answer has to come without waiting for it.
    std::atomic<bool> ran{false};
    EXPECT_EQ(thread.call<int>(
                  [&](AtspiThread::Ticket&) {
                      ran = true;
                      return 2;
                  },
                  std::chrono::hours(24)),
              std::nullopt);

    // Once the job is over (a posted job runs after it), calls are answered again.
    std::promise<void> over;
    thread.post([&] { over.set_value(); });
    gate.open();
    over.get_future().wait();
    EXPECT_EQ(thread.call<int>([](AtspiThread::Ticket&) { return 3; }, 10s), 3);
    EXPECT_FALSE(ran);
}

TEST(AtspiThreadTest, AWriteThatHasCommittedIsWaitedForAndOneThatHasNotIsCancelled) {
    AtspiThread thread;
    constexpr auto budget = 500ms;
    {
        // Committed within the budget, done after it: the caller waits for the outcome.
        Gate gate;
        std::promise<void> committed;
        const auto deadline = std::chrono::steady_clock::now() + budget;
        std::thread opener([&] {
            ASSERT_EQ(committed.get_future().wait_for(10s), std::future_status::ready);
            while (std::chrono::steady_clock::now() <= deadline) std::this_thread::yield();
            gate.open();
        });
        auto answer = thread.call<std::string>(
            [&](AtspiThread::Ticket& ticket) {
                if (!ticket.commit()) return std::string("cancelled");
                committed.set_value();
                gate.wait();
                return std::string("written");
            },
            budget);
        opener.join();
        EXPECT_EQ(answer, "written");
    }
    {
        // The caller gave up before the job reached its write: the job learns it and writes nothing.
        Gate gate;
        std::promise<void> started;
        auto startedFuture = started.get_future();
        std::promise<std::string> outcome;
        auto answer = thread.call<int>(
            [&](AtspiThread::Ticket& ticket) {
                started.set_value();
                gate.wait();
                outcome.set_value(ticket.commit() ? "written" : "cancelled");
                return 0;
            },
            budget);
        EXPECT_EQ(answer, std::nullopt);
        ASSERT_EQ(startedFuture.wait_for(10s), std::future_status::ready);
        gate.open();
        EXPECT_EQ(outcome.get_future().get(), "cancelled");
    }
}

// A write whose caller stops waiting says whether it had started changing the other program:
// one that had may have landed, one that had not certainly changed nothing.
TEST(AtspiThreadTest, AWriteWithoutAnswerSaysWhetherItHadCommitted) {
    for (const bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "committed" : "not committed");
        AtspiThread thread;
        Gate gate;
        auto answer = thread.write<int>(
            [&](AtspiThread::Ticket& ticket) {
                if (commits && !ticket.commit()) return 0;
                gate.wait();  // a program that answers after the caller gave up
                return 1;
            },
            100ms);
        EXPECT_EQ(answer.result, std::nullopt);
        EXPECT_EQ(answer.committedWithoutAnswer, commits);
        gate.open();
        // A write that ends in time is answered, and had nothing left unanswered.
        std::promise<void> over;
        thread.post([&] { over.set_value(); });
        over.get_future().wait();
        auto done = thread.write<int>(
            [](AtspiThread::Ticket& ticket) { return ticket.commit() ? 2 : 0; }, 10s);
        EXPECT_EQ(done.result, 2);
        EXPECT_FALSE(done.committedWithoutAnswer);
    }
}

TEST(AtspiThreadTest, CallsFromTheThreadItselfRunAtOnce) {
    AtspiThread thread;
    auto answer = thread.call<int>(
        [&](AtspiThread::Ticket&) { return thread.call<int>([](AtspiThread::Ticket&) { return 7; }, 0ms).value_or(0); },
        5s);
    EXPECT_EQ(answer, 7);
}

// Jobs posted from several threads while the thread's loop keeps turning (as it does while the
// library handles a stream of bus events): each runs once, in the order its poster posted it.
// Under ThreadSanitizer this also checks that posting shares nothing with the loop that only
// GLib's own locks guard: a source made on the posting thread and freed by the loop, or the
// context's lists that attaching it grows while the loop reads them.
TEST(AtspiThreadTest, JobsPostedWhileTheLoopTurnsEachRunOnceInTheirPostersOrder) {
    AtspiThread thread;
    constexpr int posters = 3;
    constexpr int perPoster = 400;
    std::vector<std::vector<int>> seen(posters);  // written on the thread only
    std::atomic<bool> turning{true};
    // A source that is always ready keeps the loop from ever waiting in poll.
    thread.post([&] {
        GSource* spinner = g_idle_source_new();
        g_source_set_callback(
            spinner,
            [](gpointer flag) -> gboolean {
                return static_cast<std::atomic<bool>*>(flag)->load() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            &turning, nullptr);
        g_source_attach(spinner, thread.context());
        g_source_unref(spinner);
    });

    std::vector<std::thread> threads;
    for (int p = 0; p < posters; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < perPoster; ++i) {
                thread.post([&seen, p, i] { seen[p].push_back(i); });
                std::this_thread::sleep_for(std::chrono::microseconds(50 + 37 * p));
            }
        });
    }
    for (auto& t : threads) t.join();
    std::promise<void> over;
    thread.post([&] {
        turning = false;
        over.set_value();
    });
    ASSERT_EQ(over.get_future().wait_for(30s), std::future_status::ready);

    for (int p = 0; p < posters; ++p) {
        ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(perPoster)) << "poster " << p;
        for (int i = 0; i < perPoster; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
    }
}

// The accessibility library attaches the connections it opens to the default main context, the
// GUI thread's loop, while its own thread opens, uses and closes them. Here a connection handed
// to the library's setup for the default context, while this thread keeps the default context
// running as a GUI thread would, is dispatched on the library's thread only.
TEST(AtspiThreadTest, AConnectionTheLibraryMeansForTheDefaultContextIsDispatchedOnItsThread) {
    // The peer: a server of this process with a loop of its own.
    struct Peer {
        GMainContext* context = g_main_context_new();
        GMainLoop* loop = g_main_loop_new(context, FALSE);
        std::mutex mutex;
        DBusConnection* connection = nullptr;
    } peer;
    DBusError error;
    dbus_error_init(&error);
    DBusServer* server = dbus_server_listen("unix:tmpdir=/tmp", &error);
    ASSERT_NE(server, nullptr) << error.message;
    dbus_server_set_new_connection_function(
        server,
        [](DBusServer*, DBusConnection* connection, void* data) {
            auto& peer = *static_cast<Peer*>(data);
            dbus_connection_ref(connection);
            atspi_dbus_connection_setup_with_g_main(connection, peer.context);
            std::lock_guard lock(peer.mutex);
            peer.connection = connection;
        },
        &peer, nullptr);
    atspi_dbus_server_setup_with_g_main(server, peer.context);
    std::thread peerThread([&] {
        g_main_context_push_thread_default(peer.context);
        g_main_loop_run(peer.loop);
        g_main_context_pop_thread_default(peer.context);
    });

    struct Seen {
        std::atomic<bool> ran{false};
        std::atomic<bool> onLibraryThread{false};
    } seen;
    char* address = dbus_server_get_address(server);
    DBusConnection* client = dbus_connection_open_private(address, &error);
    dbus_free(address);
    ASSERT_NE(client, nullptr) << error.message;
    dbus_connection_set_exit_on_disconnect(client, FALSE);
    dbus_connection_add_filter(
        client,
        [](DBusConnection*, DBusMessage* message, void* data) {
            if (!dbus_message_is_signal(message, "test.Probe", "Ping")) return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
            auto& seen = *static_cast<Seen*>(data);
            seen.onLibraryThread = AtspiThread::shared().isCurrent();
            seen.ran = true;
            return DBUS_HANDLER_RESULT_HANDLED;
        },
        &seen, nullptr);
    atspi_dbus_connection_setup_with_g_main(client, g_main_context_default());

    // This thread runs the default context meanwhile, as the GUI thread does.
    const auto runDefaultContextUntil = [](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            while (g_main_context_iteration(g_main_context_default(), FALSE)) {
            }
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };
    const bool accepted = runDefaultContextUntil([&] {
        std::lock_guard lock(peer.mutex);
        return peer.connection != nullptr;
    });
    if (accepted) {
        DBusMessage* ping = dbus_message_new_signal("/test/Probe", "test.Probe", "Ping");
        std::lock_guard lock(peer.mutex);
        dbus_connection_send(peer.connection, ping, nullptr);  // the peer's loop writes it out
        dbus_message_unref(ping);
    }
    const bool delivered = accepted && runDefaultContextUntil([&] { return seen.ran.load(); });

    // The client's sources belong to the library's thread: it closes the connection there.
    AtspiThread::shared().call<bool>(
        [client](AtspiThread::Ticket&) {
            dbus_connection_close(client);
            dbus_connection_unref(client);
            return true;
        },
        5s);
    g_main_loop_quit(peer.loop);
    g_main_context_wakeup(peer.context);
    peerThread.join();
    if (peer.connection != nullptr) {
        dbus_connection_close(peer.connection);
        dbus_connection_unref(peer.connection);
    }
    dbus_server_disconnect(server);
    dbus_server_unref(server);
    g_main_loop_unref(peer.loop);
    g_main_context_unref(peer.context);

    ASSERT_TRUE(accepted) << "the peer never accepted the connection: nothing dispatched it";
    ASSERT_TRUE(delivered) << "the signal was never dispatched";
    EXPECT_TRUE(seen.onLibraryThread) << "the connection was dispatched by the default context's thread";
}

}  // namespace
}  // namespace desktop
