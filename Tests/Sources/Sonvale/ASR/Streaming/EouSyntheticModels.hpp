#pragma once
// Synthetic models of the end-of-utterance recogniser, written as a real model folder
// ("streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json").
//
// How the programs pass information along:
// - Streaming encoder: counts chunks in its cache. Every cache output is its input plus 1
//   (element-wise), so "cache_last_channel_len" holds the number of chunks committed so far;
//   the encoder calls it the chunk index. A feature that is not a finite number makes
//   "new_pre_cache" NaN, as the real pre-cache (the chunk's last feature frames) would be.
//   "encoded_output" [1, 8, frames] carries in frame t the chunk index in element 0 and t in
//   element 1. Every call is recorded (encoderCalls).
// - Decoder (prediction network): "decoder" [1, 640, steps]; its last step holds the token
//   fed in element 0 and h_in[0] (runs since the state was zeroed) in element 1, earlier
//   steps hold -7. "h_out" = h_in + 1, "c_out" = the token fed, in every element.
// - Joint: answers from the plan by (chunk index, frame), in the order it is asked on that
//   frame; then its token-unless-fed, the chunk's default, or blank (1026). Every call is
//   recorded (jointCalls).
//
//   eoutest::EouPlan plan;
//   plan.answers[{0, 0}] = {5, 1026};          // chunk 0, frame 0: token 5, then blank
//   plan.answers[{1, 0}] = {eoutest::eou};     // chunk 1 ends the utterance at once
//   auto folder = eoutest::writeEouModelFolder(scratch / "160ms", plan);

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Audio/PCMBuffer.hpp"

namespace eoutest {

inline constexpr int blank = 1026;
inline constexpr int eou = 1024;
/// Width of a synthetic encoder frame.
inline constexpr int encoderWidth = 8;

struct EouPlan {
    /// Joint answers by (chunk index, frame), in the order asked; blank after the list.
    std::map<std::pair<int, int>, std::vector<int>> answers;
    /// After the planned answers of a (chunk, frame): this token whenever the decoder was
    /// not fed it (so a frame emits it once, also when it is decoded again), else blank.
    std::map<std::pair<int, int>, int> tokenUnlessFed;
    /// Answer on every frame of these chunks, after any planned answers.
    std::map<int, int> chunkDefault;
    /// Frames in "encoded_output".
    int encoderFrames = 3;
    /// Leading dimension of "encoded_output": 0 gives frames and features with no element.
    int encoderBatch = 1;
    /// Steps of the decoder's "decoder" output.
    int decoderSteps = 1;
    /// Encoder calls (counted from 0 per loaded model) that fail with a prediction error.
    std::set<int> failingEncoderCalls;
    /// Encoder calls that return their caches but no "encoded_output".
    std::set<int> encoderCallsWithoutOutput;
    /// Joint calls (counted from 0 per loaded model) that fail with a prediction error.
    std::set<int> failingJointCalls;
    /// Decoder outputs left out ("decoder", "h_out", "c_out").
    std::set<std::string> omittedDecoderOutputs;
    /// Milliseconds the first encoder call waits for a second encoder call to arrive while
    /// it is still running (0: no wait). Gives a concurrent caller the chance to interleave.
    int firstCallWaitMs = 0;
};

/// What one encoder call saw.
struct EncoderCall {
    int chunk = 0;               // cache_last_channel_len
    std::vector<float> audioSignal;  // "audio_signal", band-major
    long long melFrames = 0;     // audio_signal.shape[2]
    int audioLength = 0;
    long long preCacheFrames = 0;  // pre_cache.shape[2]
    float preCache = 0;          // pre_cache[0]
    float cacheLastChannel = 0;  // cache_last_channel[0]
    float cacheLastTime = 0;     // cache_last_time[0]
};

/// What one joint call saw.
struct JointCall {
    int chunk = 0;
    int frame = 0;
    int fedToken = 0;    // the token the decoder was fed
    int decoderRuns = 0; // h_in[0] of that decoder run
};

/// Writes the three bundles (registering the programs) and "vocab.json" with pieces
/// "\u2581w<id>" for ids 0 ... 63. Returns the folder.
std::filesystem::path writeEouModelFolder(const std::filesystem::path& folder, const EouPlan& plan = {});

/// The calls of the models loaded from this folder (the latest load).
std::vector<EncoderCall> encoderCalls(const std::filesystem::path& folder);
std::vector<JointCall> jointCalls(const std::filesystem::path& folder);

/// 16 kHz mono float buffer.
avf::PCMBuffer monoBuffer(const std::vector<float>& samples);
/// n samples of a ramp starting at `start`: sample k is (start + k) / 100000, so every chunk differs.
std::vector<float> ramp(std::size_t n, std::size_t start = 0);

}  // namespace eoutest
