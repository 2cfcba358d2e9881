/*
 * Plays a batch recogniser from a shared Script, so code driving the recogniser can be tested
 * without models. The factory numbers each recogniser it builds, and that number goes with it into
 * the reset hook and the window records. Script fields are read and written under the script's
 * mutex. Hooks and answers are copied out under that lock and called after its release, so they
 * may lock the script themselves.
 */
#include "FakeChunkRecognizer.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace streamingtest {

namespace {

class FakeRecognizer final : public sonvale::StreamingChunkRecognizer {
public:
    FakeRecognizer(std::shared_ptr<Script> script, int build) : script_(std::move(script)), build_(build) {}

    void resetDecoderState(sonvale::AudioSource) override {
        std::function<void(int, int)> hook;
        int count = 0;
        {
            std::lock_guard lock(script_->mutex);
            ++script_->resets;
            // Both counters go up before the hook runs, so a reset whose hook throws is still
            // counted.
            count = ++resets_;
            hook = script_->onReset;
        }
        if (hook) hook(build_, count);
    }

    sonvale::StreamingChunkResult transcribeStreamingChunk(const std::vector<float>& samples, sonvale::AudioSource,
                                                           const std::vector<int>& previousTokens,
                                                           bool isLastChunk, int, bool continuedAtEnd) override {
        // An empty window records -1 as its first sample, which no ramp from 0 upwards contains,
        // and counts as all finite.
        WindowCall call{samples.size(), samples.empty() ? -1.0f : samples.front(), previousTokens, isLastChunk,
                        build_, continuedAtEnd,
                        std::all_of(samples.begin(), samples.end(), [](float sample) { return std::isfinite(sample); })};
        std::function<sonvale::StreamingChunkResult(int, const WindowCall&)> answer;
        int index = 0;
        {
            std::lock_guard lock(script_->mutex);
            // The index is the number of earlier calls across all builds. The call is recorded
            // before the answer runs, so a throwing answer still leaves its record.
            index = int(script_->calls.size());
            script_->calls.push_back(call);
            answer = script_->answer;
        }
        if (answer) return answer(index, call);
        return tokensAt({100 + index}, 0.9f);
    }

    std::string text(const std::vector<int>& tokens) const override {
        std::string joined;
        for (int token : tokens) joined += (joined.empty() ? "t" : " t") + std::to_string(token);
        return joined;
    }

    std::vector<sonvale::TokenTiming> createTokenTimings(const std::vector<int>& tokens,
                                                         const std::vector<int>& timestamps,
                                                         const std::vector<float>& confidences) const override {
        // Lists of unequal length give no timings, since token i takes its frame and confidence
        // from the same index. Frame 1 spans 0.08 to 0.16 s.
        if (tokens.empty() || tokens.size() != timestamps.size() || tokens.size() != confidences.size()) return {};
        std::vector<sonvale::TokenTiming> timings;
        for (std::size_t i = 0; i < tokens.size(); ++i)
            timings.push_back({" t" + std::to_string(tokens[i]), tokens[i], timestamps[i] * 0.08,
                               timestamps[i] * 0.08 + 0.08, confidences[i]});
        return timings;
    }

private:
    std::shared_ptr<Script> script_;
    int build_;
    int resets_ = 0;
};

}  // namespace

sonvale::StreamingRecognizerFactory fakeFactory(std::shared_ptr<Script> script) {
    return [script]() -> std::unique_ptr<sonvale::StreamingChunkRecognizer> {
        std::function<void(int)> hook;
        int build = 0;
        {
            std::lock_guard lock(script->mutex);
            build = ++script->builds;
            hook = script->onBuild;
        }
        // A throwing hook leaves the build counted but makes no recogniser, so the next attempt
        // gets the next number.
        if (hook) hook(build);
        return std::make_unique<FakeRecognizer>(script, build);
    };
}

std::vector<float> ramp(std::int64_t from, std::int64_t count) {
    std::vector<float> samples(static_cast<std::size_t>(count));
    // Positions are exact in a float up to 2^24 = 16777216; beyond that neighbouring positions
    // would merge.
    std::iota(samples.begin(), samples.end(), float(from));
    return samples;
}


sonvale::StreamingChunkResult tokensAt(std::vector<int> tokens, float confidence) {
    sonvale::StreamingChunkResult result;
    // Filled before the tokens are moved away below, because the loop needs their count.
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        result.timestamps.push_back(int(i) + 1);
        result.confidences.push_back(confidence);
    }
    result.tokens = std::move(tokens);
    return result;
}

}  // namespace streamingtest
