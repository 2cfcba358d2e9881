/*
 * Turns libpulse's asynchronous queries about sources and sinks into blocking calls. A call takes
 * mutex_, gets a live connection, locks its main loop and starts an operation whose callback fills
 * a result struct on the caller's stack, then waits in finish until the callback has set done and
 * signalled. The mutex is taken before the main loop lock throughout. Failures surface in two
 * ways: the default device, volume and UID queries answer with an empty value or false, while
 * inputDevices and outputDeviceWithUID throw AudioDeviceError.
 */
#include "Platform/Audio/PulseAudioHardware.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

#include "Platform/Audio/AudioDeviceError.hpp"
#include "Platform/Audio/PulseAudioContext.hpp"

namespace avf {

namespace {

// Result of one source listing, written by collectSource on the event thread; `failed` has a
// meaning only once `done` is set.
struct SourceList {
    const PulseAudioContext* pulse = nullptr;
    std::vector<AudioInputDevice> devices;
    bool done = false;
    bool failed = false;
};

// libpulse calls this once per source with eol 0 and a last time with eol positive at the end of
// the list or negative on an error. That last call carries no info, so eol is tested before info
// is touched.
void collectSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* list = static_cast<SourceList*>(userdata);
    if (eol != 0) {
        list->failed = eol < 0;
        list->done = true;
        list->pulse->signal();
        return;
    }
    // A monitor records what an output plays: not a microphone.
    if (info->monitor_of_sink != PA_INVALID_INDEX) return;
    if (info->sample_spec.channels < 1) return;
    // A source without a name could not be selected later, since the name serves as its UID.
    if (info->name == nullptr || info->description == nullptr || *info->name == '\0') return;
    list->devices.push_back({info->index, info->description, info->name, info->sample_spec.channels});
}

// Result of a lookup of one sink. Index and volume stay empty when the server reports no such
// sink, so callers can test them without looking at `failed`.
struct SinkLookup {
    const PulseAudioContext* pulse = nullptr;
    std::optional<uint32_t> index;
    std::optional<pa_cvolume> volume;
    std::string name;
    bool failed = false;  // the server answered with an error (for a lookup by name: no such sink)
    bool done = false;
};

void collectSink(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* lookup = static_cast<SinkLookup*>(userdata);
    if (eol != 0) {
        lookup->failed = eol < 0;
        lookup->done = true;
        lookup->pulse->signal();
        return;
    }
    // Runs before the closing call with eol set, so the fields are complete by the time `done`
    // wakes the waiting thread.
    lookup->index = info->index;
    lookup->volume = info->volume;
    lookup->name = info->name != nullptr ? info->name : "";
}

struct Outcome {
    const PulseAudioContext* pulse = nullptr;
    bool succeeded = false;
    bool done = false;
};

void collectSuccess(pa_context*, int success, void* userdata) {
    auto* outcome = static_cast<Outcome*>(userdata);
    outcome->succeeded = success != 0;
    outcome->done = true;
    outcome->pulse->signal();
}

// PA_VOLUME_NORM is 65536, so a raw volume of 32768 gives 0.5; amplified volumes give more than 1.
float toScalar(pa_volume_t volume) {
    return static_cast<float>(static_cast<double>(volume) / PA_VOLUME_NORM);
}

pa_volume_t fromScalar(float volume) {
    // 0.5 becomes 32768 and a negative value 0. The upper limit is applied while the number is
    // still a double, because converting one that does not fit the integer type is undefined.
    double raw = std::round(static_cast<double>(std::max(volume, 0.0f)) * PA_VOLUME_NORM);
    return static_cast<pa_volume_t>(std::min(raw, static_cast<double>(PA_VOLUME_MAX)));
}

// The caller holds the main loop lock. Empty when the server does not answer or does not know the
// index.
std::optional<pa_cvolume> sinkVolume(const PulseAudioContext& pulse, uint32_t device) {
    SinkLookup lookup;
    lookup.pulse = &pulse;
    if (!pulse.finish(pa_context_get_sink_info_by_index(pulse.context(), device, collectSink, &lookup), lookup.done)) {
        return std::nullopt;
    }
    return lookup.volume;
}

}  // namespace

PulseAudioHardware::PulseAudioHardware(std::optional<std::string> server, std::chrono::milliseconds retryInterval)
    : server_(std::move(server)), retryInterval_(retryInterval) {}

// Defined here because the header only declares PulseAudioContext, and unique_ptr needs the
// complete type to delete it.
PulseAudioHardware::~PulseAudioHardware() = default;

// The caller holds mutex_. The main loop lock taken for the check is released again on return, so
// callers lock the context themselves.
PulseAudioContext& PulseAudioHardware::connection() {
    if (context_) {
        PulseAudioContext::Lock lock(*context_);
        if (context_->isReady()) return *context_;
    }
    context_.reset();
    // With an interval of 1000 ms, a call 400 ms after a failure throws the stored reason again,
    // and one after 1000 ms connects anew. The time is taken when the attempt has ended, so a slow
    // failure does not use up its own interval.
    if (lastFailure_ && std::chrono::steady_clock::now() - lastFailure_->when < retryInterval_) {
        throw AudioDeviceError(lastFailure_->reason);
    }
    try {
        context_ = PulseAudioContext::connect(server_, "Quillora");
    } catch (const AudioDeviceError& error) {
        lastFailure_ = FailedAttempt{std::chrono::steady_clock::now(), error.what()};
        throw;
    }
    lastFailure_.reset();
    return *context_;
}

std::vector<AudioInputDevice> PulseAudioHardware::inputDevices() {
    std::lock_guard guard(mutex_);
    PulseAudioContext& pulse = connection();
    PulseAudioContext::Lock lock(pulse);
    SourceList list;
    list.pulse = &pulse;
    // finish reports whether an answer came, `failed` whether that answer was an error; a partly
    // filled list is not returned in either case.
    if (!pulse.finish(pa_context_get_source_info_list(pulse.context(), collectSource, &list), list.done) ||
        list.failed) {
        throw AudioDeviceError("Cannot list the input devices: " + pulse.lastError());
    }
    return list.devices;
}

std::optional<uint32_t> PulseAudioHardware::defaultDevice(bool input) {
    std::lock_guard guard(mutex_);
    try {
        PulseAudioContext& pulse = connection();
        PulseAudioContext::Lock lock(pulse);
        // The server not answering is an AudioDeviceError too: no default device then.
        const auto defaults = pulse.serverDefaults();
        const std::string& name = input ? defaults.source : defaults.sink;
        if (name.empty()) return std::nullopt;
        if (input) {
            const auto source = pulse.sourceInfo(name);
            // A monitor as the default source means there is no microphone.
            if (!source || source->isMonitor) return std::nullopt;
            return source->index;
        }
        SinkLookup lookup;
        lookup.pulse = &pulse;
        if (!pulse.finish(pa_context_get_sink_info_by_name(pulse.context(), name.c_str(), collectSink, &lookup),
                          lookup.done)) {
            return std::nullopt;
        }
        // Still empty if the sink vanished between the two queries.
        return lookup.index;
    } catch (const AudioDeviceError&) {
        return std::nullopt;
    }
}

std::optional<uint32_t> PulseAudioHardware::defaultInputDevice() {
    return defaultDevice(true);
}

std::optional<uint32_t> PulseAudioHardware::defaultOutputDevice() {
    return defaultDevice(false);
}

std::optional<float> PulseAudioHardware::outputVolume(uint32_t device, uint32_t element) {
    std::lock_guard guard(mutex_);
    try {
        PulseAudioContext& pulse = connection();
        PulseAudioContext::Lock lock(pulse);
        auto volume = sinkVolume(pulse, device);
        if (!volume) return std::nullopt;
        if (element == 0) return toScalar(pa_cvolume_max(&*volume));
        // Elements count from 1, the array from 0: on a stereo sink element 2 reads values[1] and
        // element 3 gives nothing.
        if (element > volume->channels) return std::nullopt;
        return toScalar(volume->values[element - 1]);
    } catch (const AudioDeviceError&) {
        return std::nullopt;
    }
}

bool PulseAudioHardware::setOutputVolume(uint32_t device, uint32_t element, float value) {
    std::lock_guard guard(mutex_);
    try {
        PulseAudioContext& pulse = connection();
        PulseAudioContext::Lock lock(pulse);
        // The server takes the volumes of all channels at once, so the current ones are read
        // first; changing one element then leaves the others as they were, while element 0 sets
        // every channel to the same value.
        auto volume = sinkVolume(pulse, device);
        if (!volume) return false;
        if (element == 0) {
            pa_cvolume_set(&*volume, volume->channels, fromScalar(value));
        } else if (element <= volume->channels) {
            volume->values[element - 1] = fromScalar(value);
        } else {
            return false;
        }
        Outcome outcome;
        outcome.pulse = &pulse;
        pa_operation* operation =
            pa_context_set_sink_volume_by_index(pulse.context(), device, &*volume, collectSuccess, &outcome);
        // An answer alone is not enough: the server may have refused the change.
        return pulse.finish(operation, outcome.done) && outcome.succeeded;
    } catch (const AudioDeviceError&) {
        return false;
    }
}

std::optional<std::string> PulseAudioHardware::outputDeviceUID(uint32_t device) {
    std::lock_guard guard(mutex_);
    try {
        PulseAudioContext& pulse = connection();
        PulseAudioContext::Lock lock(pulse);
        SinkLookup lookup;
        lookup.pulse = &pulse;
        if (!pulse.finish(pa_context_get_sink_info_by_index(pulse.context(), device, collectSink, &lookup),
                          lookup.done) ||
            !lookup.index || lookup.name.empty()) {
            return std::nullopt;
        }
        return lookup.name;
    } catch (const AudioDeviceError&) {
        return std::nullopt;
    }
}

// An empty result means that no sink has this name; not being able to find out is an exception, so
// that callers can tell the two apart.
std::optional<uint32_t> PulseAudioHardware::outputDeviceWithUID(const std::string& uid) {
    std::lock_guard guard(mutex_);
    // No sink has an empty name; libpulse would refuse to ask for one.
    if (uid.empty()) return std::nullopt;
    PulseAudioContext& pulse = connection();
    PulseAudioContext::Lock lock(pulse);
    SinkLookup lookup;
    lookup.pulse = &pulse;
    pa_operation* operation = pa_context_get_sink_info_by_name(pulse.context(), uid.c_str(), collectSink, &lookup);
    // A name libpulse will not send is a name no sink has.
    if (operation == nullptr && pa_context_errno(pulse.context()) == PA_ERR_INVALID) return std::nullopt;
    if (!pulse.finish(operation, lookup.done)) {
        throw AudioDeviceError("The PulseAudio server did not answer: " + pulse.lastError());
    }
    if (lookup.failed) {
        // The server refuses a name no sink could have ("a b") as invalid.
        const int error = pa_context_errno(pulse.context());
        if (error == PA_ERR_NOENTITY || error == PA_ERR_INVALID) return std::nullopt;
        // Other errors say nothing about whether the sink exists.
        throw AudioDeviceError("Cannot look up the output device: " + pulse.lastError());
    }
    return lookup.index;
}

}  // namespace avf
