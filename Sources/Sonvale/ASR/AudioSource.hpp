#pragma once
// Which input a buffer comes from. The recogniser keeps one decoder state per source, so
// the microphone and the system's audio output can be decoded independently.

namespace sonvale {

enum class AudioSource {
    microphone,
    system,  // the system's audio output
};

}  // namespace sonvale
