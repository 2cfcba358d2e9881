#pragma once
// Progress of a long operation as a stream of fractions in [0, 1]. Every session's stream
// starts with 0.0; a finished session ends with 1.0. Whenever a stream ends (finished,
// failed, or its reader cancelled), the emitter at once prepares the next session, so a
// caller may subscribe before the next operation starts. All operations are thread-safe.

#include <cstdint>
#include <exception>
#include <memory>

#include "Sonvale/Shared/AsyncStream.hpp"

namespace sonvale {

class ProgressEmitter {
public:
    ProgressEmitter();
    /// Ends the stored stream, so that no reader waits for a session that cannot go on.
    ~ProgressEmitter();
    ProgressEmitter(const ProgressEmitter&) = delete;
    ProgressEmitter& operator=(const ProgressEmitter&) = delete;

    /// The stored stream; starts a session (yielding 0.0) when there is none. Every
    /// caller gets the same stream until it ends.
    AsyncStream<double> ensureSession();
    /// Same as ensureSession().
    AsyncStream<double> currentStream();
    /// While a session is active, yields the value clamped to [0, 1]; otherwise nothing.
    void report(double progress);
    /// Ends an active session with 1.0. On an emitter that has never started a session it
    /// starts one instead (0.0 stored, nothing returned).
    void finishSession();
    /// Ends the stored stream with the error; its reader's next() rethrows it.
    void failSession(std::exception_ptr error);

private:
    struct State;
    // Both run with the state's lock held. The stream's termination handler keeps only a
    // weak reference to the state, so a released emitter is neither kept alive nor touched.
    static AsyncStream<double> startSession(const std::shared_ptr<State>& state);
    static void resetAndPrepareNextSession(const std::shared_ptr<State>& state, std::uint64_t session);

    std::shared_ptr<State> state_;
};

}  // namespace sonvale
