#pragma once
// A closable, thread-safe, unbounded channel of values with one consumer end.
// Producers `yield` and `finish` (optionally with an error); the consumer blocks in
// `next()`. When the stream terminates, for whatever reason (finished, finished with an
// error, or cancelled by its consumer), the termination callback runs once, outside the lock.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace sonvale {

enum class YieldResult { enqueued, terminated };
enum class Termination { finished, cancelled };

template <typename T>
class AsyncStream {
public:
    using TerminationHandler = std::function<void(Termination)>;

    AsyncStream() : state_(std::make_shared<State>()) {}

    /// Appends a value; lost (and reported as terminated) once the stream has ended.
    YieldResult yield(T value) const {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->terminated) return YieldResult::terminated;
            state_->buffer.push_back(std::move(value));
        }
        state_->ready.notify_all();
        return YieldResult::enqueued;
    }

    /// Ends the stream; buffered values stay readable, then `next()` returns nullopt or
    /// throws the given error.
    void finish(std::exception_ptr error = nullptr) const { terminate(Termination::finished, error); }

    /// Called by the consumer to stop reading: drops buffered values and ends the stream.
    void cancel() const {
        {
            std::lock_guard lock(state_->mutex);
            state_->buffer.clear();
        }
        terminate(Termination::cancelled, nullptr);
    }

    /// Blocks until a value is available or the stream has ended. At the end returns
    /// nullopt, or rethrows the error the stream was finished with.
    std::optional<T> next() const {
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, [&] { return !state_->buffer.empty() || state_->terminated; });
        if (!state_->buffer.empty()) {
            T value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (state_->error) std::rethrow_exception(state_->error);
        return std::nullopt;
    }

    /// Returns a buffered value without blocking, if there is one.
    std::optional<T> tryNext() const {
        std::lock_guard lock(state_->mutex);
        if (state_->buffer.empty()) return std::nullopt;
        T value = std::move(state_->buffer.front());
        state_->buffer.pop_front();
        return value;
    }

    /// Installs the callback run once when the stream terminates (at once if it already has).
    void onTermination(TerminationHandler handler) const {
        std::optional<Termination> already;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->terminated) already = state_->termination;
            else state_->onTermination = std::move(handler);
        }
        if (already && handler) handler(*already);
    }

    bool isTerminated() const {
        std::lock_guard lock(state_->mutex);
        return state_->terminated;
    }

    /// Two handles are the same stream when they share its storage.
    bool operator==(const AsyncStream& other) const { return state_ == other.state_; }

private:
    struct State {
        std::mutex mutex;  // guards everything below
        std::condition_variable ready;
        std::deque<T> buffer;
        bool terminated = false;
        Termination termination = Termination::finished;
        std::exception_ptr error;
        TerminationHandler onTermination;
    };

    void terminate(Termination how, std::exception_ptr error) const {
        TerminationHandler handler;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->terminated) return;
            state_->terminated = true;
            state_->termination = how;
            state_->error = error;
            handler = std::move(state_->onTermination);
            state_->onTermination = nullptr;
        }
        state_->ready.notify_all();
        if (handler) handler(how);
    }

    std::shared_ptr<State> state_;
};

}  // namespace sonvale
