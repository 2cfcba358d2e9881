#pragma once
// One connection to a PulseAudio server (PipeWire serves the same protocol) on a threaded
// main loop of its own. The device list, the volume and the capture stream share this
// helper. The client never starts a server itself, and no wait lasts longer than its
// timeout, so a missing or stuck server gives an error instead of a hang.
//
// libpulse's headers stay in the .cpp files: this header only forward-declares its types.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_operation;

namespace avf {

class PulseAudioContext {
public:
    /// Connects to `server` ("unix:/run/user/1000/pulse/native"), or to the server the
    /// environment names ($PULSE_SERVER, the user's runtime folder) when none is given.
    /// Throws AudioDeviceError("Cannot connect to the PulseAudio server: <reason>").
    static std::unique_ptr<PulseAudioContext> connect(const std::optional<std::string>& server,
                                                      const std::string& clientName);
    ~PulseAudioContext();
    PulseAudioContext(const PulseAudioContext&) = delete;
    PulseAudioContext& operator=(const PulseAudioContext&) = delete;

    pa_threaded_mainloop* mainloop() const { return mainloop_; }
    pa_context* context() const { return context_; }

    /// Holds the main loop's lock: every call into libpulse happens under it.
    class Lock {
    public:
        explicit Lock(const PulseAudioContext& owner);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        const PulseAudioContext& owner_;
    };

    /// With the lock held: waits until `done` holds, the connection fails or the timeout
    /// passes. Callbacks that change what `done` reads must call signal().
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
    /// Wakes a wait() (from a libpulse callback).
    void signal() const;
    /// With the lock held: waits for `operation` to end (its callback sets `done` and calls
    /// signal()) and releases it. False when libpulse refused the operation (null), or when
    /// the connection failed or the timeout passed first; the operation is then cancelled.
    bool finish(pa_operation* operation, const bool& done) const;

    /// The server's default source and sink, by name (empty when it has none).
    struct ServerDefaults {
        std::string source;
        std::string sink;
    };
    /// A source (an input) as the server describes it.
    struct SourceInfo {
        uint32_t index = 0;
        uint32_t sampleRate = 0;  // Hz
        uint8_t channels = 0;
        bool isMonitor = false;   // records what an output plays: not a microphone
    };
    /// With the lock held. Throws AudioDeviceError("The PulseAudio server did not answer:
    /// <reason>") when the server does not answer.
    ServerDefaults serverDefaults() const;
    /// With the lock held: the source called `name`, nullopt when there is none. Throws as
    /// serverDefaults() does.
    std::optional<SourceInfo> sourceInfo(const std::string& name) const;

    /// The connection is up (with the lock held).
    bool isReady() const;
    /// The last error of the connection, in words.
    std::string lastError() const;

    static constexpr std::chrono::milliseconds defaultTimeout{5000};

private:
    PulseAudioContext() = default;

    pa_threaded_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
};

}  // namespace avf
