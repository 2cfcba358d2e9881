/*
 * Runs a libpulse connection on its own event thread and turns the library's asynchronous calls
 * into blocking ones with a deadline. connect() starts the loop, then creates the context under
 * the lock and waits for it to settle. Queries follow one path: a request gets a callback and a
 * query struct on the caller's stack, finish() waits, and the callback fills the struct, sets done
 * and signals. Callbacks run on the event thread, and the main loop's lock keeps them from racing
 * with the waiting caller.
 */
#include "Platform/Audio/PulseAudioContext.hpp"

#include <pulse/pulseaudio.h>

#include "Platform/Audio/AudioDeviceError.hpp"

namespace avf {

namespace {

void signalMainloop(pa_context*, void* userdata) {
    // The 0 means the event thread does not stall until the waiter accepts the signal.
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

struct Deadline {
    pa_threaded_mainloop* mainloop;
    bool expired = false;
};

void deadlinePassed(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* deadline = static_cast<Deadline*>(userdata);
    deadline->expired = true;
    pa_threaded_mainloop_signal(deadline->mainloop, 0);
}

struct ServerDefaultsQuery {
    const PulseAudioContext* pulse = nullptr;
    PulseAudioContext::ServerDefaults defaults;
    bool done = false;
};

void collectServerDefaults(pa_context*, const pa_server_info* info, void* userdata) {
    auto* query = static_cast<ServerDefaultsQuery*>(userdata);
    // A null info still ends the query, leaving both names empty.
    if (info != nullptr) {
        if (info->default_source_name) query->defaults.source = info->default_source_name;
        if (info->default_sink_name) query->defaults.sink = info->default_sink_name;
    }
    query->done = true;
    query->pulse->signal();
}

struct SourceQuery {
    const PulseAudioContext* pulse = nullptr;
    std::optional<PulseAudioContext::SourceInfo> source;
    bool done = false;
};

void collectSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    // libpulse calls once per source with eol 0, then once more with a nonzero eol and no info to
    // read. An unknown name brings only that last call, so source stays empty.
    if (eol != 0) {
        query->done = true;
        query->pulse->signal();
        return;
    }
    query->source = PulseAudioContext::SourceInfo{info->index, info->sample_spec.rate, info->sample_spec.channels,
                                                   info->monitor_of_sink != PA_INVALID_INDEX};
}

}  // namespace

std::unique_ptr<PulseAudioContext> PulseAudioContext::connect(const std::optional<std::string>& server,
                                                              const std::string& clientName) {
    std::unique_ptr<PulseAudioContext> owner(new PulseAudioContext);
    owner->mainloop_ = pa_threaded_mainloop_new();
    if (owner->mainloop_ == nullptr) throw AudioDeviceError("Cannot connect to the PulseAudio server: out of memory");
    if (pa_threaded_mainloop_start(owner->mainloop_) < 0) {
        throw AudioDeviceError("Cannot connect to the PulseAudio server: its event thread did not start");
    }
    // Declared after owner so that a throw below releases the lock first; the destructor then
    // locks again and stops the loop, which must not happen with the lock held.
    Lock lock(*owner);
    owner->context_ = pa_context_new(pa_threaded_mainloop_get_api(owner->mainloop_), clientName.c_str());
    if (owner->context_ == nullptr) throw AudioDeviceError("Cannot connect to the PulseAudio server: out of memory");
    pa_context_set_state_callback(owner->context_, signalMainloop, owner->mainloop_);
    // Never start a server of our own: a desktop without one reports it instead.
    if (pa_context_connect(owner->context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        throw AudioDeviceError("Cannot connect to the PulseAudio server: " + owner->lastError());
    }
    bool settled = owner->wait(
        [&] {
            // A failed or terminated context counts as settled too, so a refused connection is
            // reported at once instead of after the timeout.
            pa_context_state_t state = pa_context_get_state(owner->context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        defaultTimeout);
    // Not ready has two causes: settled means the context failed and has an error to report,
    // otherwise the deadline passed.
    if (!owner->isReady()) {
        throw AudioDeviceError("Cannot connect to the PulseAudio server: " +
                               (settled ? owner->lastError() : std::string("no answer within 5 seconds")));
    }
    return owner;
}

// Also cleans up after a connect() that threw halfway, when either pointer may still be null.
PulseAudioContext::~PulseAudioContext() {
    if (mainloop_ == nullptr) return;
    if (context_ != nullptr) {
        pa_threaded_mainloop_lock(mainloop_);
        // Detached first, so that disconnecting does not call back into signalMainloop.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_unlock(mainloop_);
    }
    // Stopping joins the event thread, which needs the lock to finish, so the lock has to be
    // released by now.
    pa_threaded_mainloop_stop(mainloop_);
    pa_threaded_mainloop_free(mainloop_);
}

PulseAudioContext::Lock::Lock(const PulseAudioContext& owner) : owner_(owner) {
    pa_threaded_mainloop_lock(owner_.mainloop_);
}

PulseAudioContext::Lock::~Lock() {
    pa_threaded_mainloop_unlock(owner_.mainloop_);
}

bool PulseAudioContext::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    if (done()) return true;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(mainloop_);
    Deadline deadline{mainloop_};
    struct timeval when;
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    pa_time_event* event = api->time_new(api, &when, deadlinePassed, &deadline);
    // A signal only says that something changed, perhaps for another waiter, so the conditions are
    // checked again after each wake-up. The wait releases the lock while it sleeps, which lets
    // callbacks run.
    while (!done() && !deadline.expired) {
        if (context_ != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) break;
        pa_threaded_mainloop_wait(mainloop_);
    }
    // The event points at the local deadline and must be freed before this frame ends.
    api->time_free(event);
    // Asks once more, so a result that arrives together with the deadline still counts.
    return done();
}

void PulseAudioContext::signal() const {
    pa_threaded_mainloop_signal(mainloop_, 0);
}

bool PulseAudioContext::finish(pa_operation* operation, const bool& done) const {
    if (operation == nullptr) return false;
    // done is captured by reference, so each check sees what the callback has written since.
    bool finished = wait([&] { return done; }, defaultTimeout);
    // After cancelling, libpulse no longer calls the callback, whose query struct is about to
    // leave the caller's stack.
    if (!finished) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    return finished;
}

PulseAudioContext::ServerDefaults PulseAudioContext::serverDefaults() const {
    ServerDefaultsQuery query;
    query.pulse = this;
    if (!finish(pa_context_get_server_info(context_, collectServerDefaults, &query), query.done)) {
        throw AudioDeviceError("The PulseAudio server did not answer: " + lastError());
    }
    return query.defaults;
}

std::optional<PulseAudioContext::SourceInfo> PulseAudioContext::sourceInfo(const std::string& name) const {
    SourceQuery query;
    query.pulse = this;
    if (!finish(pa_context_get_source_info_by_name(context_, name.c_str(), collectSourceInfo, &query), query.done)) {
        throw AudioDeviceError("The PulseAudio server did not answer: " + lastError());
    }
    // Reached once the server has answered; an empty result therefore differs from the timeout or
    // lost connection that throws above.
    return query.source;
}

bool PulseAudioContext::isReady() const {
    return context_ != nullptr && pa_context_get_state(context_) == PA_CONTEXT_READY;
}

std::string PulseAudioContext::lastError() const {
    if (context_ == nullptr) return "no connection";
    return pa_strerror(pa_context_errno(context_));
}

}  // namespace avf
