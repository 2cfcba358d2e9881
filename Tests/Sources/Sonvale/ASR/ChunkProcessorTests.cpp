/*
 * Drives ChunkProcessor with two fakes, so that its chunking, merging and failure handling can be
 * checked by exact numbers. IndexSource hands out samples whose values are their own positions;
 * ScriptedRecognizer notes what each pass was given in a Call, then answers from the test's script
 * or with an empty hypothesis. The tests compare those calls, the progress reports and the merged
 * ASRResult with figures worked out from the chunk layout. With the default settings a chunk is
 * 186 frames of 1280 samples, the next one starts 161 frames later, and later chunks are read with
 * one frame of context in front.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonvale/ASR/ChunkProcessor.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/Shared/Cancellation.hpp"

namespace {

using sonvale::ASRError;
using sonvale::ASRResult;
using sonvale::ChunkProcessor;
using sonvale::TdtDecoderState;
using sonvale::TdtHypothesis;
using sonvale::TokenTiming;

// Sample i has the value i, made on demand, so any length costs no memory and every
// buffer shows which samples it was given.
class IndexSource final : public sonvale::StreamingAudioSampleSource {
public:
    explicit IndexSource(int64_t count) : count_(count) {}
    int64_t sampleCount() const override { return count_; }
    // Positions stay exact as floats because the tests stay far below 2^24. Anything past the end
    // is left untouched in the destination, so zeros after the audio come from the processor's
    // buffer and not from here. A negative offset gives negative values, which keeps a read that
    // starts before sample 0 rising by one per sample.
    void copySamples(float* destination, int64_t offset, int64_t count) const override {
        if (failAtOffset && offset == *failAtOffset) throw std::runtime_error("disk read failed");
        for (int64_t i = 0; i < count && offset + i < count_; ++i) destination[i] = float(offset + i);
    }
    // Matched against the start of a read, not a range: a value inside a chunk would never trigger
    // the failure.
    std::optional<int64_t> failAtOffset;

private:
    int64_t count_;
};

// What the processor told the single-window pass about one chunk.
struct Call {
    // The last sample is the last one within the original length, not the last of the padded
    // window, so first and last together show which stretch of the source was read.
    float firstSample = 0, lastSample = 0;
    bool zerosAfterAudio = true;
    std::size_t windowSize = 0;
    // The offset is the frame on which the buffer starts, context included: the second default
    // chunk is read from sample 204800, and 204800 / 1280 = 160, although its own audio starts at
    // frame 161.
    int originalLength = 0, actualAudioFrames = 0, contextFrameAdjustment = 0, globalFrameOffset = 0;
    bool isLastChunk = false;
    bool stateWasFresh = false;
};

// A recogniser whose passes are scripted per call; by default a pass emits nothing.
class ScriptedRecognizer final : public ChunkProcessor::Recognizer {
public:
    using Script = std::function<sonvale::InferenceResult(const Call&, TdtDecoderState&)>;

    int sampleRate() const override { return rate; }

    // Records the window and the incoming state, then lets the script answer. The inspection has
    // to come first, because a script may change the state.
    sonvale::InferenceResult executeMLInferenceWithTimings(const std::vector<float>& samples, TdtDecoderState& state,
                                                           const sonvale::DecodingWindow& window,
                                                           const std::stop_token&) override {
        // A missing length becomes -1, which turns into a huge index below, so samples.at throws
        // and the test fails instead of reading a wrong sample. A length of 0 ends the same way.
        const int originalLength = window.originalLength.value_or(-1);
        Call call;
        call.windowSize = samples.size();
        call.firstSample = samples.at(0);
        call.lastSample = samples.at(std::size_t(originalLength) - 1);
        for (std::size_t i = std::size_t(originalLength); i < samples.size(); ++i) {
            if (samples[i] != 0) call.zerosAfterAudio = false;
        }
        call.originalLength = originalLength;
        call.actualAudioFrames = window.actualAudioFrames.value_or(-1);
        call.contextFrameAdjustment = window.contextFrameAdjustment;
        call.isLastChunk = window.isLastChunk;
        call.globalFrameOffset = window.globalFrameOffset;
        // Only element 0 of each array is looked at. That is enough for the reset test, whose
        // script dirties exactly that element.
        call.stateWasFresh = !state.lastToken && !state.predictorOutput && !state.timeJump &&
                             state.hiddenState.floatValue(0) == 0 && state.cellState.floatValue(0) == 0;
        // Stored before the script runs, so a pass that throws is still counted.
        calls.push_back(call);
        if (script) return script(call, state);
        // The encoder length is 188, the frames of a full 240000-sample input, so this pass counts
        // as empty for its lack of tokens and not for a zero length.
        return {TdtHypothesis{}, 188};
    }

    std::string convertTokensToText(const std::vector<int>& tokenIds) const override {
        std::string text;
        for (int id : tokenIds) text += (text.empty() ? "" : " ") + std::to_string(id);
        return text;
    }

    // A frame lasts 0.08 s (1280 samples at 16 kHz), so a token on frame 10 runs from 0.8 s to
    // 0.88 s. The three arrays must be of equal length, since all are indexed by the token count.
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences) const override {
        std::vector<TokenTiming> timings;
        for (std::size_t i = 0; i < tokenIds.size(); ++i) {
            timings.push_back({std::to_string(tokenIds[i]), tokenIds[i], timestamps[i] * 0.08,
                               timestamps[i] * 0.08 + 0.08, confidences[i]});
        }
        return timings;
    }

    int rate = 16000;
    Script script;
    std::vector<Call> calls;
};

// Takes the arrays as they come, without comparing their lengths, which lets a test build a
// misaligned hypothesis on purpose.
TdtHypothesis hypothesis(std::vector<int> tokens, std::vector<int> frames, std::vector<float> confidences) {
    TdtHypothesis h;
    h.ySequence = std::move(tokens);
    h.timestamps = std::move(frames);
    h.tokenConfidences = std::move(confidences);
    return h;
}

// The result must carry timings, as the optional is read without a test. The ids come in the order
// of the merged timings, so comparing them checks order as well as content.
std::vector<int> tokenIds(const ASRResult& result) {
    std::vector<int> ids;
    for (const TokenTiming& timing : *result.tokenTimings) ids.push_back(timing.tokenId);
    return ids;
}

auto now() { return std::chrono::steady_clock::now(); }

// Chunks start at samples 0, 206080 and 412160. The later two are read 1280 samples earlier, at
// 204800 and 410880, which gives offsets 160 and 321. The last read holds 480000 - 410880 = 69120
// samples, or 54 frames.
TEST(ChunkProcessor, ThirtySecondsAreReadAsThreeChunksWithProgressBetween) {
    IndexSource source(480000);
    ScriptedRecognizer recognizer;
    std::vector<double> progress;
    ChunkProcessor(source, 480000).process(recognizer, now(), [&](double value) { progress.push_back(value); });

    ASSERT_EQ(recognizer.calls.size(), 3u);
    struct Expected {
        float firstSample;
        int originalLength, actualAudioFrames, contextFrameAdjustment, globalFrameOffset;
        bool isLastChunk;
    };
    const std::vector<Expected> expected{
        {0, 238080, 186, 0, 0, false},
        // Frames holding audio count from the buffer's start: the context frame, then the chunk's.
        {204800, 239360, 187, 1, 160, false},
        {410880, 69120, 54, 1, 321, true},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        const Call& call = recognizer.calls[i];
        EXPECT_EQ(call.windowSize, 240000u);
        EXPECT_EQ(call.firstSample, expected[i].firstSample);
        EXPECT_EQ(call.lastSample, expected[i].firstSample + float(expected[i].originalLength - 1));
        EXPECT_TRUE(call.zerosAfterAudio);
        EXPECT_EQ(call.originalLength, expected[i].originalLength);
        EXPECT_EQ(call.actualAudioFrames, expected[i].actualAudioFrames);
        EXPECT_EQ(call.contextFrameAdjustment, expected[i].contextFrameAdjustment);
        EXPECT_EQ(call.globalFrameOffset, expected[i].globalFrameOffset);
        EXPECT_EQ(call.isLastChunk, expected[i].isLastChunk);
    }
    // Three chunks give two reports, since the last one is silent. Each value is the chunk's end
    // over the total: 238080 / 480000 = 0.496, then (206080 + 238080) / 480000.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_DOUBLE_EQ(progress[0], 0.496);
    EXPECT_DOUBLE_EQ(progress[1], 444160.0 / 480000.0);
}

// The second read holds 240001 - 204800 = 35201 samples. That is 27.5 frames, counted as 28, so a
// partly filled frame counts as one that holds audio.
TEST(ChunkProcessor, OneSampleOverTheWindowGivesTwoChunks) {
    IndexSource source(240001);
    ScriptedRecognizer recognizer;
    std::vector<double> progress;
    ChunkProcessor(source, 240001).process(recognizer, now(), [&](double value) { progress.push_back(value); });
    ASSERT_EQ(recognizer.calls.size(), 2u);
    const Call& second = recognizer.calls[1];
    EXPECT_EQ(second.firstSample, 204800);
    EXPECT_EQ(second.originalLength, 35201);
    EXPECT_EQ(second.lastSample, 240000);
    EXPECT_EQ(second.actualAudioFrames, 28);  // the context frame and the chunk's 27
    EXPECT_TRUE(second.isLastChunk);
    EXPECT_EQ(progress, (std::vector<double>{238080.0 / 240001.0}));
}

// A chunk read with its context is zero-extended to the model input; when a caller's context
// makes the read itself longer than that, the window is the read, never a write past it.
TEST(ChunkProcessor, AReadLongerThanTheModelInputGetsAWindowOfItsOwnLength) {
    struct Row {
        const char* name;
        int melContextSamples;
        int64_t totalSamples;
        std::vector<int> originalLengths;
    };
    // In the second row the chunk is 188 frames, 240640 samples, and the next starts 32000 samples
    // (2 s of overlap) before its end, at 208640. Taking away a context of -1280 moves the read
    // forward to 209920, leaving 300000 - 209920 = 90080 samples.
    const std::vector<Row> rows{
        // Chunks of one frame; the second reads 239000 samples of context before it.
        {"large context", 239000, 2560, {1280, 240280}},
        // A negative context lengthens the chunk itself to 188 frames.
        {"negative context", -1280, 300000, {240640, 90080}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IndexSource source(row.totalSamples);
        ScriptedRecognizer recognizer;
        ChunkProcessor(source, row.totalSamples, 16000, 2.0, row.melContextSamples).process(recognizer, now());
        ASSERT_EQ(recognizer.calls.size(), row.originalLengths.size());
        for (std::size_t i = 0; i < row.originalLengths.size(); ++i) {
            const Call& call = recognizer.calls[i];
            EXPECT_EQ(call.originalLength, row.originalLengths[i]) << i;
            // The window is never shorter than the model input: 1280 samples are padded to 240000,
            // while a read of 240280 keeps its own length.
            EXPECT_EQ(call.windowSize, std::size_t(std::max(240000, row.originalLengths[i]))) << i;
            EXPECT_EQ(call.lastSample, call.firstSample + float(call.originalLength - 1)) << i;
            EXPECT_TRUE(call.zerosAfterAudio) << i;
        }
        EXPECT_TRUE(recognizer.calls.back().isLastChunk);
    }
}

// Each pass leaves the state dirty in every part that the recogniser inspects, so a field missed
// by the reset would show in the next call. 700000 samples need four chunks, which puts three
// resets to the test.
TEST(ChunkProcessor, EveryChunkStartsFromAResetState) {
    IndexSource source(700000);
    ScriptedRecognizer recognizer;
    std::vector<ml::MultiArray> hiddenArrays;
    recognizer.script = [&](const Call&, TdtDecoderState& state) {
        hiddenArrays.push_back(state.hiddenState);
        // What a decoding call leaves behind.
        state.lastToken = 42;
        state.timeJump = 3;
        state.predictorOutput = state.cellState;
        state.hiddenState.setValue(0, 0.5);
        state.cellState.setValue(0, 0.25);
        return sonvale::InferenceResult{TdtHypothesis{}, 188};
    };
    ChunkProcessor(source, 700000).process(recognizer, now());
    ASSERT_EQ(recognizer.calls.size(), 4u);
    for (const Call& call : recognizer.calls) EXPECT_TRUE(call.stateWasFresh);
    // One state for the whole transcription, zeroed in place.
    for (const ml::MultiArray& array : hiddenArrays) EXPECT_TRUE(array.isSameObject(hiddenArrays.front()));
}

// The 500 frames hold words 0 to 49 and take three chunks. Words 17 and 18 are heard by the first
// two chunks, 33 and 34 by the last two, and the middle chunk places its words one frame late.
// Matching must therefore tolerate a shifted frame, or those words would appear twice.
TEST(ChunkProcessor, ChunkTokensAreMergedIntoOneTimeOrderedResult) {
    // A word every 10 frames; each chunk hears the words of its own frames (and, in the
    // second chunk, one frame late), so the overlaps must be merged.
    const int64_t total = 16000 * 40;
    IndexSource source(total);
    ScriptedRecognizer recognizer;
    recognizer.script = [](const Call& call, TdtDecoderState&) {
        std::vector<int> tokens, frames;
        std::vector<float> confidences;
        const int jitter = call.globalFrameOffset == 160 ? 1 : 0;
        // Like the decoder: buffer frames from the context to the last that holds audio,
        // numbered from the buffer's start.
        for (int t = call.contextFrameAdjustment; t < call.actualAudioFrames; ++t) {
            const int frame = t + call.globalFrameOffset;
            if (frame % 10 != 0) continue;
            tokens.push_back(frame / 10);
            frames.push_back(frame + jitter);
            confidences.push_back(0.5f);
        }
        return sonvale::InferenceResult{hypothesis(tokens, frames, confidences), 188};
    };
    const ASRResult result = ChunkProcessor(source, total).process(recognizer, now());
    std::vector<int> expected;
    for (int word = 0; word * 10 < 500; ++word) expected.push_back(word);
    EXPECT_EQ(tokenIds(result), expected);
    EXPECT_EQ(result.text.substr(0, 8), "0 1 2 3 ");
    EXPECT_FLOAT_EQ(result.confidence, 0.5f);
    EXPECT_DOUBLE_EQ(result.duration, 40.0);
}

TEST(ChunkProcessor, EmptyChunksContributeNothing) {
    IndexSource source(480000);
    ScriptedRecognizer recognizer;
    recognizer.script = [](const Call& call, TdtDecoderState&) {
        switch (call.globalFrameOffset) {
        case 0: return sonvale::InferenceResult{hypothesis({7, 8}, {10, 20}, {0.9f, 0.7f}), 188};
        // Tokens with an encoder length of 0 count as nothing, like an empty hypothesis.
        case 160: return sonvale::InferenceResult{hypothesis({9}, {200}, {0.9f}), 0};
        default: return sonvale::InferenceResult{hypothesis({}, {}, {}), 188};
        }
    };
    const ASRResult result = ChunkProcessor(source, 480000).process(recognizer, now());
    EXPECT_EQ(tokenIds(result), (std::vector<int>{7, 8}));
    EXPECT_EQ(result.text, "7 8");
    EXPECT_FLOAT_EQ(result.confidence, 0.8f);
}

// The confidence rule itself is ResultConfidenceTests' table; here: the merged tokens'
// confidences reach it.
TEST(ChunkProcessor, ResultConfidenceDurationAndTimings) {
    struct Row {
        const char* name;
        std::vector<float> confidences;
        float confidence;
    };
    const std::vector<Row> rows{{"mean", {0.9f, 0.7f}, 0.8f}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        IndexSource source(300000);
        ScriptedRecognizer recognizer;
        // Differs from the 16 kHz that the processor assumes for its chunks, so the duration shows
        // which rate was used: 300000 / 8000 = 37.5 s, where 16 kHz would give 18.75 s.
        recognizer.rate = 8000;
        std::vector<int> tokens, frames;
        for (std::size_t i = 0; i < row.confidences.size(); ++i) {
            tokens.push_back(int(i) + 1);
            frames.push_back(int(i) * 5);
        }
        recognizer.script = [&](const Call& call, TdtDecoderState&) {
            if (call.globalFrameOffset != 0) return sonvale::InferenceResult{TdtHypothesis{}, 188};
            return sonvale::InferenceResult{hypothesis(tokens, frames, row.confidences), 188};
        };
        // Processing time counts from the start passed in by the caller, so a start five seconds
        // back must give at least 5 s, however fast the passes are.
        const auto start = now() - std::chrono::seconds(5);
        const ASRResult result = ChunkProcessor(source, 300000).process(recognizer, start);
        EXPECT_FLOAT_EQ(result.confidence, row.confidence);
        // Measured at the recogniser's own rate.
        EXPECT_DOUBLE_EQ(result.duration, 300000.0 / 8000.0);
        EXPECT_GE(result.processingTime, 5.0);
        ASSERT_TRUE(result.tokenTimings.has_value());
        EXPECT_EQ(result.tokenTimings->size(), tokens.size());
        EXPECT_FALSE(result.performanceMetrics.has_value());
        EXPECT_FALSE(result.ctcDetectedTerms.has_value());
        EXPECT_FALSE(result.ctcAppliedTerms.has_value());
    }
}

// Both passes run and emit nothing. The timings are then an empty list and not an absent optional,
// so callers can tell "no words" from "no timings".
TEST(ChunkProcessor, EmptyTextHasTheLowestConfidence) {
    IndexSource source(300000);
    ScriptedRecognizer recognizer;
    const ASRResult result = ChunkProcessor(source, 300000).process(recognizer, now());
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    ASSERT_TRUE(result.tokenTimings.has_value());
    EXPECT_TRUE(result.tokenTimings->empty());
}

TEST(ChunkProcessor, NoAudioRunsNoChunk) {
    IndexSource source(0);
    ScriptedRecognizer recognizer;
    bool reported = false;
    const ASRResult result =
        ChunkProcessor(source, 0).process(recognizer, now(), [&](double) { reported = true; });
    EXPECT_TRUE(recognizer.calls.empty());
    EXPECT_FALSE(reported);
    EXPECT_EQ(result.text, "");
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    EXPECT_EQ(result.duration, 0.0);
}

// Two tokens and two frames come with one confidence. The single recorded call shows that the
// arrays are checked right after each pass, before the next chunk is read, and not at the final
// merge.
TEST(ChunkProcessor, MisalignedChunkArraysFail) {
    IndexSource source(480000);
    ScriptedRecognizer recognizer;
    recognizer.script = [](const Call&, TdtDecoderState&) {
        return sonvale::InferenceResult{hypothesis({1, 2}, {3, 4}, {0.5f}), 188};
    };
    try {
        ChunkProcessor(source, 480000).process(recognizer, now());
        FAIL() << "expected an error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::processingFailed);
        EXPECT_STREQ(error.what(), "ASR processing failed: Token, timestamp, and confidence arrays are misaligned");
    }
    EXPECT_EQ(recognizer.calls.size(), 1u);
}

TEST(ChunkProcessor, ErrorsOfTheSourceAndOfThePassEndTheTranscriptionUnchanged) {
    {
        IndexSource source(480000);
        // This is where the second chunk's read starts, context included, so the first pass has
        // run by the time the source fails.
        source.failAtOffset = 204800;
        ScriptedRecognizer recognizer;
        EXPECT_THROW(ChunkProcessor(source, 480000).process(recognizer, now()), std::runtime_error);
        EXPECT_EQ(recognizer.calls.size(), 1u);
    }
    {
        IndexSource source(480000);
        ScriptedRecognizer recognizer;
        std::vector<double> progress;
        recognizer.script = [](const Call& call, TdtDecoderState&) -> sonvale::InferenceResult {
            if (call.globalFrameOffset == 160) throw ASRError::processingFailed("Invalid encoder output");
            return {TdtHypothesis{}, 188};
        };
        try {
            ChunkProcessor(source, 480000).process(recognizer, now(), [&](double v) { progress.push_back(v); });
            FAIL() << "expected an error";
        } catch (const ASRError& error) {
            EXPECT_STREQ(error.what(), "ASR processing failed: Invalid encoder output");
        }
        // The first chunk's report had gone out before the second pass threw; a failure does not
        // take back progress already given.
        EXPECT_EQ(progress, (std::vector<double>{0.496}));
    }
}

// A stop requested beforehand prevents even the first pass. One requested during the second pass
// does not interrupt it: that chunk finishes and reports, and the test before the third chunk
// throws, hence two calls and two reports.
TEST(ChunkProcessor, CancellationIsTestedBeforeEveryChunk) {
    IndexSource source(700000);
    {
        ScriptedRecognizer recognizer;
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(ChunkProcessor(source, 700000).process(recognizer, now(), {}, stop.get_token()),
                     sonvale::CancellationError);
        EXPECT_TRUE(recognizer.calls.empty());
    }
    {
        ScriptedRecognizer recognizer;
        std::stop_source stop;
        recognizer.script = [&](const Call& call, TdtDecoderState&) {
            if (call.globalFrameOffset == 160) stop.request_stop();
            return sonvale::InferenceResult{TdtHypothesis{}, 188};
        };
        std::vector<double> progress;
        EXPECT_THROW(ChunkProcessor(source, 700000)
                         .process(recognizer, now(), [&](double v) { progress.push_back(v); }, stop.get_token()),
                     sonvale::CancellationError);
        EXPECT_EQ(recognizer.calls.size(), 2u);
        EXPECT_EQ(progress.size(), 2u);
    }
}

}  // namespace
