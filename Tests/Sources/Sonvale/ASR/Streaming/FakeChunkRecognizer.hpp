#pragma once
// A streaming recogniser's batch recogniser played from a script, for the recogniser
// thread's tests: it records every window it is given and answers as the script says.
// Token t reads "t<id>"; a token's frame f starts at f x 0.08 s.

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Sonvale/ASR/Streaming/StreamingChunkRecognizer.hpp"

namespace streamingtest {

struct WindowCall {
    std::size_t sampleCount = 0;
    float firstSample = 0;  // the audio is a ramp: this is the window's stream position
    std::vector<int> previousTokens;
    bool isLastChunk = false;
    int build = 0;  // which recogniser the factory made (1 = the first)
    bool continuedAtEnd = false;
    bool allFinite = true;  // no sample is NaN or infinite
};

struct Script {
    std::mutex mutex;  // guards everything below: windows run on the recogniser thread
    /// Answer of window call `index` (may throw). Default: token 100 + index at frame 1, 0.9.
    std::function<sonvale::StreamingChunkResult(int index, const WindowCall&)> answer;
    /// Called on every decoder reset with the recogniser's build and its own reset count
    /// (1 = the reset of its start); may throw.
    std::function<void(int build, int resetOfBuild)> onReset;
    /// Called when the factory makes recogniser number `build`; may throw.
    std::function<void(int build)> onBuild;
    std::vector<WindowCall> calls;
    int builds = 0;
    int resets = 0;
};

/// A factory of fake recognisers sharing `script`.
sonvale::StreamingRecognizerFactory fakeFactory(std::shared_ptr<Script> script);

/// Samples whose values are their stream positions from `from`.
std::vector<float> ramp(std::int64_t from, std::int64_t count);
using testsupport::asr::monoBuffer;

/// A window answer: the tokens, each at frame 1 + its index, with one confidence each.
sonvale::StreamingChunkResult tokensAt(std::vector<int> tokens, float confidence);

}  // namespace streamingtest
