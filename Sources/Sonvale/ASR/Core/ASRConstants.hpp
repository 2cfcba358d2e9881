#pragma once
// Fixed values of the recogniser's signal chain: what the exported models were built for.
// Code that needs one of these numbers names it from here.

#include <cstdint>

namespace sonvale::ASRConstants {

/// Input sample rate of the models, Hz.
inline constexpr int sampleRate = 16000;
/// Longest audio one pass of the models takes, seconds.
inline constexpr double maxDurationSeconds = 15.0;
/// The same in samples: the fixed length of the preprocessor's audio input.
inline constexpr int maxModelSamples = 240000;
/// Hop of the preprocessor's mel frames, samples (10 ms).
inline constexpr int melHopSize = 160;
/// Mel frames per encoder frame.
inline constexpr int encoderSubsampling = 8;
/// Samples per encoder frame (80 ms).
inline constexpr int samplesPerEncoderFrame = melHopSize * encoderSubsampling;
/// Seconds per encoder frame at the models' sample rate (0.08): a token's frame index times
/// this is its start.
inline constexpr double encoderFrameSeconds = double(samplesPerEncoderFrame) / double(sampleRate);
/// Width of one encoder frame.
inline constexpr int encoderHiddenSize = 1024;
/// Width of the prediction network's output and of each LSTM state layer.
inline constexpr int decoderHiddenSize = 640;
/// A word-error-rate threshold offered to callers; the engine itself does not read it.
inline constexpr double highWERThreshold = 0.15;

/// Encoder frames that cover this many samples: samples / 1280, rounded up (0 for 0 or
/// fewer), at most the largest int.
int calculateEncoderFrames(std::int64_t samples);

/// How many of the model input's samples the preprocessor counts as audio when `samples`
/// samples of audio start the input: rounded up to whole encoder frames, so the decoder
/// stops at the last real frame; the padding up to the model's fixed input does not count.
/// Where rounding up would pass maxModelSamples the length stays as it is.
std::int64_t audioLengthPaddedToWholeFrames(std::int64_t samples);

}  // namespace sonvale::ASRConstants
