#pragma once
// One Kokoro model prediction for one chunk of phoneme ids: the ids fitted to the model's
// fixed token length (cut or zero-padded, the padding masked out), the voice's reference
// vector, all-zero phases; the waveform read back, cut to the valid sample count, and the
// 5-second model's trailing frames dropped. Inputs are rented from the shared array pool and
// returned after the prediction, also when it fails.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

#include "Platform/ML/FeatureProvider.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/KokoroSynthesisRecords.hpp"
#include "Sonvale/TTS/Kokoro/Pipeline/Inference/MultiArrayPool.hpp"

namespace sonvale::KokoroSynthesizer {

/// The process-wide array pool.
MultiArrayPool& multiArrayPool();

struct ChunkPrediction {
    std::vector<float> samples;
    /// Seconds the model prediction itself took.
    double predictionTime = 0;
};

/// Runs the bound model cache's model of `variant` on the chunk. Throws TTSError (empty ids,
/// missing "audio" output, no model cache bound), the model's errors, and CancellationError
/// when `stop` is requested before the prediction starts.
ChunkPrediction synthesizeChunk(const TextChunk& chunk, const std::vector<std::int32_t>& inputIds, Variant variant,
                                int targetTokens, const std::vector<float>& referenceVector,
                                std::stop_token stop = {});

/// The valid sample count the optional "audio_length_samples" output gives: a multi-array's
/// first element, an int64 or a double. Only positive whole counts that fit an int64 count;
/// a NaN, an infinity or anything else gives nullopt, leaving the whole "audio" output.
std::optional<std::int64_t> audioLengthSamples(const ml::FeatureProvider& output);

/// Samples kept of an output of `count` elements: the 5-second model loses its last four
/// frames when the output is longer than that and shorter than 4.5 seconds.
std::int64_t guardedSampleCount(std::int64_t count, Variant variant);

}  // namespace sonvale::KokoroSynthesizer
