#pragma once
// Recording from an input device: the stand-in for an audio engine's input node with a tap.
// The tap receives buffers of the device's own format (32-bit float, non-interleaved, the
// device's sample rate and channels) on the engine's own thread, in recording order.
//
// Use from one controlling thread: choose the device, read its format, install the tap,
// start; later remove the tap and stop. The tap block must not call back into the engine.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Platform/Audio/AudioDeviceError.hpp"
#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

namespace avf {

using AudioTapBlock = std::function<void(const PCMBuffer& buffer)>;

class AudioEngine {
public:
    virtual ~AudioEngine() = default;

    /// The device the next start records from, by UID; none means the system's default
    /// input, whatever it is at that moment.
    virtual void setInputDevice(std::optional<std::string> uid) = 0;
    virtual std::optional<std::string> inputDevice() const = 0;

    /// The current input device's format; none when there is no input device to record
    /// from. Throws AudioDeviceError when the system cannot be asked (no sound server).
    virtual std::optional<AudioFormat> inputFormat() = 0;

    /// Buffers of about `bufferSize` frames in `format` (the input format) go to `block`.
    virtual void installTap(uint32_t bufferSize, const AudioFormat& format, AudioTapBlock block) = 0;
    /// Hands the frames recorded but not yet delivered to the block as one last, shorter
    /// buffer; after the return the block is never called again.
    virtual void removeTap() = 0;

    /// Starts recording. Throws AudioDeviceError with the reason when it cannot.
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
};

}  // namespace avf
