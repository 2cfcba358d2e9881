#pragma once
// Recording from a PulseAudio source (PipeWire serves the same protocol). The stream records
// 32-bit float at the source's own rate and channel count, so the server only changes the
// sample type; the tap gets buffers of exactly the tap size, cut from what the server
// delivers, on the client library's event thread. Removing the tap hands over the last,
// shorter buffer, so no recorded frame is lost.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioEngine.hpp"

struct pa_stream;

namespace avf {

class PulseAudioContext;

class PulseAudioEngine : public AudioEngine {
public:
    /// `server` as for PulseAudioContext::connect (none: the environment's server).
    explicit PulseAudioEngine(std::optional<std::string> server = std::nullopt);

    /// Seconds of audio the server hands over at a time (at most a tap buffer): also the most
    /// that a stop can miss of what was recorded last.
    static constexpr double fragmentSeconds = 0.02;
    ~PulseAudioEngine() override;

    void setInputDevice(std::optional<std::string> uid) override;
    std::optional<std::string> inputDevice() const override { return device_; }
    /// None when the chosen source does not exist, or when the default source is a monitor
    /// of an output (a machine without a microphone).
    std::optional<AudioFormat> inputFormat() override;
    void installTap(uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) override;
    void removeTap() override;
    void start() override;
    void stop() override;
    bool isRunning() const override;

private:
    static void streamStateChanged(pa_stream* stream, void* userdata);
    static void streamReadable(pa_stream* stream, size_t bytes, void* userdata);
    PulseAudioContext& connection();
    // With the main loop locked: hands whole tap buffers (or, with `all`, the rest) to the block.
    void deliver(bool all);
    void closeStream();

    std::optional<std::string> server_;
    std::optional<std::string> device_;
    std::unique_ptr<PulseAudioContext> context_;

    // Set on the controlling thread while no stream runs; read on the event thread. Changed
    // only with the main loop locked.
    uint32_t bufferSize_ = 0;
    std::optional<AudioFormat> tapFormat_;
    AudioTapBlock block_;
    pa_stream* stream_ = nullptr;
    std::vector<float> pending_;  // interleaved frames not yet delivered (event thread)
};

}  // namespace avf
