#pragma once
// The streaming recognisers' check of incoming audio: a NaN or infinite sample reaches every
// mel feature of the stretch it is normalised with, and through the state the recognisers
// carry from one piece of audio to the next, later pieces too. It would decode to nonsense
// without an error; such a buffer is refused instead, as the batch recogniser refuses such
// audio.

#include "Platform/Audio/PCMBuffer.hpp"

namespace sonvale {

/// Throws ASRError::invalidAudioData when a float sample of any channel is not a finite
/// number (checked as the single-precision value the conversion makes of it). Integer
/// formats hold only finite samples.
void requireFiniteSamples(const avf::PCMBuffer& buffer);

}  // namespace sonvale
