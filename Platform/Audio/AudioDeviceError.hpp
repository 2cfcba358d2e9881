#pragma once
// The error of the device-facing part of the audio layer (capture, device list, output
// volume): no sound server, a device that is gone, a stream that would not start. what()
// says what failed in words a user can act on.

#include <stdexcept>
#include <string>

namespace avf {

class AudioDeviceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace avf
