#include "Sonvale/ASR/ProgressEmitter.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sonvale {

struct ProgressEmitter::State {
    // Guards everything below. Never held while a stream is finished or cancelled: the
    // stream's termination handler runs in that call and re-enters to prepare the next
    // session.
    std::mutex mutex;
    // The session's stream: producer end and the one consumer end handed to subscribers.
    std::optional<AsyncStream<double>> stream;
    bool isActive = false;
    // Set once the session's end has been decided (finish or fail); later reports and a
    // second end are dropped, as an ended stream would drop them.
    bool ending = false;
    // Identifies the session, so a termination handler resets only its own session.
    std::uint64_t session = 0;
};

void ProgressEmitter::resetAndPrepareNextSession(const std::shared_ptr<State>& state, std::uint64_t session) {
    if (state->session != session) return;  // that session was already replaced
    state->stream.reset();
    state->isActive = false;
    state->ending = false;
    startSession(state);
}

AsyncStream<double> ProgressEmitter::startSession(const std::shared_ptr<State>& state) {
    if (state->stream) return *state->stream;
    AsyncStream<double> stream;
    state->stream = stream;
    state->isActive = true;
    state->ending = false;
    const std::uint64_t session = ++state->session;
    std::weak_ptr<State> weak = state;
    // The stream is new, so the handler is only stored here, never run under the lock. It
    // runs in whichever thread ends the stream and prepares the next session at once.
    stream.onTermination([weak, session](Termination) {
        if (auto emitter = weak.lock()) {
            std::lock_guard lock(emitter->mutex);
            resetAndPrepareNextSession(emitter, session);
        }
    });
    stream.yield(0.0);
    return stream;
}

ProgressEmitter::ProgressEmitter() : state_(std::make_shared<State>()) {}

ProgressEmitter::~ProgressEmitter() {
    std::optional<AsyncStream<double>> stream;
    {
        std::lock_guard lock(state_->mutex);
        stream = state_->stream;
    }
    state_.reset();  // the termination handler below finds no emitter
    if (stream) stream->finish();
}

AsyncStream<double> ProgressEmitter::ensureSession() {
    std::lock_guard lock(state_->mutex);
    return startSession(state_);
}

AsyncStream<double> ProgressEmitter::currentStream() { return ensureSession(); }

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(state_->mutex);
    if (!state_->isActive || state_->ending || !state_->stream) return;
    // Yielded under the lock so that no report can slip in after the final 1.0.
    state_->stream->yield(std::min(std::max(progress, 0.0), 1.0));
}

void ProgressEmitter::finishSession() {
    std::optional<AsyncStream<double>> toFinish;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->isActive) {
            if (!state_->ending && state_->stream) {
                state_->stream->yield(1.0);
                state_->ending = true;
                toFinish = state_->stream;
            }
        } else if (!state_->stream) {
            startSession(state_);
        }
    }
    if (toFinish) toFinish->finish();  // runs the handler, which prepares the next session
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::optional<AsyncStream<double>> toFail;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stream && !state_->ending) {
            state_->ending = true;
            toFail = state_->stream;
        }
    }
    if (toFail) toFail->finish(error);
}

}  // namespace sonvale
