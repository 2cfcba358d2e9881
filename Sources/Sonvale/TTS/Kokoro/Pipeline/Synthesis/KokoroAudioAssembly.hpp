#pragma once
// What happens to the chunks' audio after the model: joined in text order (a short crossfade
// where a chunk follows without a pause, silence where the text asks for one), normalised to a
// peak of 1, optionally de-essed, and re-timed for a speed factor by resampling.

#include <cstdint>
#include <vector>

namespace sonvale::KokoroSynthesizer {

/// Longest crossfade between two chunks, in samples.
inline constexpr int maximumCrossfadeSamples = 192;
/// Samples of silence per millisecond of pause.
inline constexpr int samplesPerMillisecond = 24;
/// De-essing gain in dB.
inline constexpr float deEssGainDb = -3.0f;
/// Lowest and highest speed factors; factors closer than `speedTolerance` to 1 count as 1.
/// A factor far above the highest would never finish resampling (or leave no sample at all).
inline constexpr float minimumSpeed = 0.1f;
inline constexpr float maximumSpeed = 10.0f;
inline constexpr float speedTolerance = 0.01f;

/// Appends `chunk` to `joined`: after `pauseAfterPreviousMs` (>= 1) of silence, or overlapping
/// the last min(192, |joined|, |chunk|) samples with a linear crossfade.
void appendChunkAudio(std::vector<float>& joined, const std::vector<float>& chunk, int pauseAfterPreviousMs);

/// Divides the joined audio and every chunk's samples by the joined audio's peak magnitude
/// when it is above 0.
void normalizePeak(std::vector<float>& joined, std::vector<std::vector<float>>& chunkSamples);

/// The 80 Hz high-pass and the -3 dB shelf at 6 kHz, on the joined audio and, each starting
/// from rest, on every chunk's samples.
void deEss(std::vector<float>& joined, std::vector<std::vector<float>>& chunkSamples);

/// The samples played `factor` times as fast (factor from 0.1 to 10): resampled so that the
/// length becomes about length / factor. Factors within 0.01 of 1 leave them unchanged.
std::vector<float> adjustSamples(const std::vector<float>& samples, float factor);

/// Whether a speed factor changes anything.
bool changesSpeed(float voiceSpeed);

}  // namespace sonvale::KokoroSynthesizer
