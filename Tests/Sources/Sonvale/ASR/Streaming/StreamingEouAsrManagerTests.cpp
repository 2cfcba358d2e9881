// The end-of-utterance recogniser over synthetic models in a real model folder: chunk
// geometry, partial and end-of-utterance callbacks, the debounce, finishing and resetting.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EouSyntheticModels.hpp"
#include "LiveBuffers.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/Streaming/NeMoMelSpectrogram.hpp"
#include "Sonvale/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::StreamingChunkSize;
using sonvale::StreamingEouAsrManager;

// A manager with its models loaded and both callbacks recorded. Members initialise in the order
// declared, so scratch must come before folder, which is written inside it, and folder before the
// manager. The callbacks capture this, so an instance has to stay where it was built.
struct Recogniser {
    testsupport::ScratchFolder scratch;
    std::filesystem::path folder;
    StreamingEouAsrManager manager;
    std::vector<std::string> partials;
    std::vector<std::string> eous;

    // The folder is called 160ms whatever size is passed; the manager goes by the size argument,
    // not by the folder's name.
    explicit Recogniser(const eoutest::EouPlan& plan = {}, StreamingChunkSize size = StreamingChunkSize::ms160,
                        int debounceMs = 1280, bool debugFeatures = false)
        : folder(eoutest::writeEouModelFolder(scratch / "160ms", plan)), manager({}, size, debounceMs, debugFeatures) {
        manager.loadModels(folder);
        manager.setPartialCallback([this](const std::string& text) { partials.push_back(text); });
        manager.setEouCallback([this](const std::string& text) { eous.push_back(text); });
    }

    // Read back from the model folder, so the list covers the calls of every manager that used
    // this folder, in order.
    std::vector<eoutest::EncoderCall> encoderCalls() const { return eoutest::encoderCalls(folder); }
    std::string process(const std::vector<float>& samples) { return manager.process(eoutest::monoBuffer(samples)); }
};

// Computes the features a chunk should have with a new front end each time, so nothing carries
// over between expected chunks. Running the same computation on the same samples is what lets the
// tests compare floats exactly.
std::vector<float> melOf(std::vector<float> samples) {
    sonvale::NeMoMelSpectrogram mel;
    return mel.computeFlat(samples, 0.0f).mel;
}

// Fills up with zeros, as finish does with the last chunk. A longer input would be cut, so callers
// pass at most size samples.
std::vector<float> padded(std::vector<float> samples, std::size_t size) {
    samples.resize(size, 0.0f);
    return samples;
}

TEST(StreamingChunkSize, GeometryPerChunkSize) {
    struct Case {
        StreamingChunkSize size;
        // The duration follows from the samples at 16 per millisecond: 2560 / 16 = 160, 10080 / 16
        // = 630 and 50928 / 16 = 3183. The names are not always durations: the 320ms size lasts
        // 630 ms and advances by 5120 / 16 = 320 ms.
        int chunkSamples, melFrames, validOutputLen, shiftSamples, durationMs, preCacheSize, overlap;
        const char* subdirectory;
        std::optional<sonvale::Repo> repo;
    };
    const std::vector<Case> cases{
        {StreamingChunkSize::ms160, 2560, 17, 2, 1280, 160, 16, 1280, "160ms", sonvale::Repo::parakeetEou160},
        {StreamingChunkSize::ms320, 10080, 64, 4, 5120, 630, 9, 4960, "320ms", sonvale::Repo::parakeetEou320},
        {StreamingChunkSize::ms1600, 50928, 320, 20, 25600, 3183, 9, 25328, "1600ms", std::nullopt},
    };
    // A size added to allCases without a row here fails at once instead of going untested.
    ASSERT_EQ(StreamingChunkSize::allCases().size(), cases.size());
    sonvale::NeMoMelSpectrogram mel;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subdirectory);
        EXPECT_EQ(c.size.chunkSamples(), c.chunkSamples);
        EXPECT_EQ(c.size.melFrames(), c.melFrames);
        EXPECT_EQ(c.size.validOutputLen(), c.validOutputLen);
        EXPECT_EQ(c.size.shiftSamples(), c.shiftSamples);
        EXPECT_EQ(c.size.durationMs(), c.durationMs);
        EXPECT_EQ(c.size.preCacheSize(), c.preCacheSize);
        EXPECT_EQ(c.size.chunkSamples() - c.size.shiftSamples(), c.overlap);
        EXPECT_EQ(c.size.modelSubdirectory(), c.subdirectory);
        EXPECT_EQ(c.size.repo(), c.repo);
        // The front end's own frame count for one chunk is the encoder's input length.
        EXPECT_EQ(mel.computeFlat(std::vector<float>(static_cast<std::size_t>(c.chunkSamples), 0.1f), 0).numFrames,
                  c.melFrames);
    }
}

// Feeds one chunk plus one shift, the least audio that gives two chunks, and compares all that the
// encoder received for each. For ms160 that is 2560 + 1280 = 3840 samples, and two advances leave
// 1280.
TEST(StreamingEouAsrManager, ChunksOverlapByChunkMinusShiftAndFeedTheEncoderItsFeaturesAndCaches) {
    struct Case {
        StreamingChunkSize size;
        long long preCacheFrames;
    };
    for (const Case& c : std::vector<Case>{{StreamingChunkSize::ms160, 16}, {StreamingChunkSize::ms320, 9},
                                           {StreamingChunkSize::ms1600, 9}}) {
        SCOPED_TRACE(std::string(c.size.modelSubdirectory()));
        Recogniser recogniser({}, c.size);
        const auto chunk = static_cast<std::size_t>(c.size.chunkSamples());
        const auto shift = static_cast<std::size_t>(c.size.shiftSamples());
        const std::vector<float> audio = eoutest::ramp(chunk + shift);
        EXPECT_EQ(recogniser.process(audio), "");
        EXPECT_EQ(recogniser.manager.bufferedSampleCount(), chunk - shift);

        const auto calls = recogniser.encoderCalls();
        ASSERT_EQ(calls.size(), 2u);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].chunk, static_cast<int>(i)) << "the caches of the first chunk reach the second";
            // Chunk i starts at i * shift, so the second one hears the end of the first again.
            EXPECT_EQ(calls[i].audioSignal, melOf(eoutest::ramp(chunk, i * shift)));
            EXPECT_EQ(calls[i].melFrames, c.size.melFrames());
            EXPECT_EQ(calls[i].audioLength, c.size.melFrames());
            EXPECT_EQ(calls[i].preCacheFrames, c.preCacheFrames);
            // The first call gets zero caches and the second gets what the first returned, which
            // the synthetic encoder marks with 1.
            EXPECT_EQ(calls[i].preCache, static_cast<float>(i));
            EXPECT_EQ(calls[i].cacheLastChannel, static_cast<float>(i));
            EXPECT_EQ(calls[i].cacheLastTime, static_cast<float>(i));
        }
    }
}

TEST(StreamingEouAsrManager, LessThanAChunkWaitsForTheNextCall) {
    Recogniser recogniser;
    EXPECT_EQ(recogniser.process(eoutest::ramp(2000)), "");
    EXPECT_TRUE(recogniser.encoderCalls().empty());
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 2000u);
    // 2000 + 560 is exactly 2560, so a chunk runs as soon as the buffer reaches the chunk size,
    // without needing a sample more. The features match an unbroken ramp, so the seam between the
    // calls leaves no trace.
    recogniser.process(eoutest::ramp(560, 2000));
    const auto calls = recogniser.encoderCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].audioSignal, melOf(eoutest::ramp(2560)));
}

TEST(StreamingEouAsrManager, PartialCallbackGetsTheWholeTextOnlyWhenAChunkAddsTokens) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {5};
    // Two tokens from one frame still cause a single callback, made once per chunk.
    plan.answers[{2, 1}] = {6, 7};
    plan.answers[{2, 2}] = {8};  // beyond the two valid frames of ms160: never decoded
    Recogniser recogniser(plan);
    // 6400 samples make four chunks, starting at 0, 1280, 2560 and 3840. Chunks 1 and 3 add no
    // token and so bring no partial.
    EXPECT_EQ(recogniser.process(eoutest::ramp(2560 + 3 * 1280)), "") << "text goes only to the callbacks";
    EXPECT_EQ(recogniser.partials, (std::vector<std::string>{"w5", "w5 w6 w7"}));
    EXPECT_TRUE(recogniser.eous.empty());
    EXPECT_EQ(recogniser.manager.finish(), "w5 w6 w7");
}

// One chunk per letter: 'T' a token without end of utterance, 'E' the end-of-utterance
// token alone, 'X' a token then the end-of-utterance token, '.' blanks only.
struct EouScript {
    std::string chunks;
    eoutest::EouPlan plan() const {
        eoutest::EouPlan plan;
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            const int chunk = static_cast<int>(c);
            switch (chunks[c]) {
                // The token depends on the chunk, so the text tells which chunk spoke: chunk 0
                // gives w10 and chunk 11 gives w21. The remainder keeps the numbers between 10 and
                // 59.
                case 'T': plan.answers[{chunk, 0}] = {10 + chunk % 50}; break;
                // Set as the default for the whole chunk, so it does not depend on which frame is
                // asked.
                case 'E': plan.chunkDefault[chunk] = eoutest::eou; break;
                // Answered in turn on the same frame, so the chunk has both a token and the end of
                // utterance.
                case 'X': plan.answers[{chunk, 0}] = {10 + chunk % 50, eoutest::eou}; break;
                default: break;
            }
        }
        return plan;
    }
};

// Feeds one chunk per call; returns the chunk after which the end of utterance was confirmed.
std::optional<int> feedChunks(Recogniser& recogniser, std::size_t count) {
    // Stays empty if no chunk confirms, and is set only once, because eouDetected stays true on
    // later chunks.
    std::optional<int> confirmedAt;
    for (std::size_t c = 0; c < count; ++c) {
        // The first call needs a full 2560 samples; later ones need only 1280, since the overlap
        // is still buffered. Chunk 2, for example, starts its new audio at 2560 + 1280 = 3840. One
        // call runs one chunk only if the buffer is empty at the start.
        recogniser.process(c == 0 ? eoutest::ramp(2560) : eoutest::ramp(1280, 2560 + (c - 1) * 1280));
        if (!confirmedAt && recogniser.manager.eouDetected()) confirmedAt = static_cast<int>(c);
    }
    return confirmedAt;
}

// The script feeds one letter per chunk. The first silent end-of-utterance chunk becomes the
// candidate, and the end is confirmed once the audio since then reaches the debounce. Time is
// counted in chunk advances, not by a clock, so the results do not depend on how fast the test
// runs.
TEST(StreamingEouAsrManager, EndOfUtteranceIsConfirmedAfterTheDebounceOfSilentEndOfUtteranceChunks) {
    struct Case {
        const char* name;
        std::string chunks;
        int debounceMs;
        std::optional<int> confirmedAt;
        std::vector<std::string> eouTexts;
    };
    // An advance of 1280 samples is 80 ms, so 1280 ms takes 16 chunks. With the candidate at chunk
    // 1, confirmation falls on chunk 17; a script ending at chunk 16 has reached only 15 * 80 =
    // 1200 ms. When chunk 11 interrupts, the new candidate is chunk 12 and confirmation moves to
    // chunk 28.
    const std::string sixteen(16, 'E');
    const std::vector<Case> cases{
        {"no debounce confirms the candidate chunk", "TE", 0, 1, {"w10"}},
        {"80 ms per chunk: the 16th chunk after the candidate", "T" + sixteen + "E", 1280, 17, {"w10"}},
        {"one chunk short", "T" + sixteen, 1280, std::nullopt, {}},
        {"a chunk with tokens restarts the timer", "T" + std::string(10, 'E') + "X" + sixteen + "E", 1280, 28,
         {"w10 w21"}},
        {"a chunk without the token restarts the timer", "T" + std::string(10, 'E') + "." + sixteen + "E", 1280, 28,
         {"w10"}},
        {"tokens with the token never start it", "TXXX", 0, std::nullopt, {}},
        {"later silent chunks confirm nothing more", "TE" + sixteen, 0, 1, {"w10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recogniser recogniser(EouScript{c.chunks}.plan(), StreamingChunkSize::ms160, c.debounceMs);
        EXPECT_EQ(feedChunks(recogniser, c.chunks.size()), c.confirmedAt);
        // Compares the whole list, so a second confirmation of the same utterance would fail too.
        EXPECT_EQ(recogniser.eous, c.eouTexts);
    }
}

TEST(StreamingEouAsrManager, DebounceCanChangeWhileStreaming) {
    Recogniser recogniser(EouScript{"T" + std::string(6, 'E')}.plan(), StreamingChunkSize::ms160, 10000);
    EXPECT_EQ(feedChunks(recogniser, 4), std::nullopt);  // candidate at chunk 1, 160 ms at chunk 3
    // The timer already running is kept and measured against the new limit; the candidate is still
    // chunk 1.
    recogniser.manager.setEouDebounceMs(240);
    EXPECT_EQ(recogniser.manager.eouDebounceMs(), 240);
    // Chunk 4 completes here, at 3 * 80 = 240 ms after the candidate. Reaching the debounce
    // exactly is enough. The offset 6400 is where the four earlier chunks ended.
    recogniser.process(eoutest::ramp(1280, 6400));
    EXPECT_TRUE(recogniser.manager.eouDetected()) << "240 ms after the candidate";
}

TEST(StreamingEouAsrManager, ResetStartsCleanAndLetsTheNextUtteranceBeConfirmed) {
    eoutest::EouPlan plan = EouScript{"TE"}.plan();
    Recogniser recogniser(plan, StreamingChunkSize::ms160, 0);
    feedChunks(recogniser, 2);
    // Too little for another chunk, so the reset has both tokens and waiting audio to drop.
    recogniser.process(eoutest::ramp(500));
    ASSERT_TRUE(recogniser.manager.eouDetected());

    // The recorded calls outlive the reset, so this count is needed to find the first question
    // asked after it.
    const std::size_t jointCallsBefore = eoutest::jointCalls(recogniser.folder).size();
    recogniser.manager.reset();
    EXPECT_FALSE(recogniser.manager.eouDetected());
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 0u);
    EXPECT_EQ(recogniser.manager.finish(), "") << "tokens and audio went with the reset";

    // Chunk indices restart at 0 with zero caches; the decoder starts from the blank.
    feedChunks(recogniser, 2);
    const auto calls = recogniser.encoderCalls();
    // Two chunks before the reset and two after it. The finish in between found no audio and ran
    // nothing.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].chunk, 0);
    EXPECT_EQ(calls[2].preCache, 0.0f);
    EXPECT_EQ(calls[2].cacheLastChannel, 0.0f);
    const auto joints = eoutest::jointCalls(recogniser.folder);
    ASSERT_GT(joints.size(), jointCallsBefore);
    EXPECT_EQ(joints[jointCallsBefore].chunk, 0);
    EXPECT_EQ(joints[jointCallsBefore].fedToken, eoutest::blank);
    EXPECT_EQ(joints[jointCallsBefore].decoderRuns, 0);
    // The reset cleared the detection but kept the callback, so the second confirmation is
    // recorded as well.
    EXPECT_TRUE(recogniser.manager.eouDetected());
    EXPECT_EQ(recogniser.eous, (std::vector<std::string>{"w10", ""})) << "the second utterance has no tokens left";
}

TEST(StreamingEouAsrManager, FinishPadsTheRestToAChunkAndHandsBackTheTranscriptOnce) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {12};
    Recogniser recogniser(plan);
    recogniser.process(eoutest::ramp(100));
    // 100 samples are far from a chunk, so finish adds 2460 zeros and runs it.
    EXPECT_EQ(recogniser.manager.finish(), "w12");
    const auto calls = recogniser.encoderCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].audioSignal, melOf(padded(eoutest::ramp(100), 2560)));
    EXPECT_EQ(recogniser.partials, std::vector<std::string>{"w12"}) << "the last chunk runs the callbacks too";
    // The padded chunk is taken whole, leaving no overlap behind for another round.
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 0u);
    // The first finish handed the tokens over, so a second has neither text nor audio and must not
    // run the encoder again.
    EXPECT_EQ(recogniser.manager.finish(), "");
    EXPECT_EQ(recogniser.encoderCalls().size(), 1u);
}

TEST(StreamingEouAsrManager, FinishHearsEveryBufferedChunkNotOnlyTheFirst) {
    eoutest::EouPlan plan;
    plan.answers[{0, 0}] = {1};
    plan.answers[{2, 0}] = {2};
    plan.answers[{3, 1}] = {3};
    Recogniser recogniser(plan);
    // Appended without processing: three whole chunks and 1580 samples more.
    recogniser.manager.appendAudio(eoutest::monoBuffer(eoutest::ramp(5420)));
    // The token w3 belongs to the padded fourth chunk and would be missing if finish dropped the
    // remainder.
    EXPECT_EQ(recogniser.manager.finish(), "w1 w2 w3");
    const auto calls = recogniser.encoderCalls();
    ASSERT_EQ(calls.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(calls[i].audioSignal, melOf(eoutest::ramp(2560, i * 1280)));
    EXPECT_EQ(calls[3].audioSignal, melOf(padded(eoutest::ramp(1580, 3840), 2560)));
}

TEST(StreamingEouAsrManager, InjectedSilenceIsConsumedWithTheNextAudio) {
    Recogniser recogniser;
    recogniser.manager.injectSilence(0.5);
    // Half a second at 16 kHz. That is enough for several chunks, yet injecting silence only
    // buffers it.
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 8000u);
    EXPECT_TRUE(recogniser.encoderCalls().empty());
    recogniser.process(eoutest::ramp(1000));
    const auto calls = recogniser.encoderCalls();
    // 9000 samples hold six chunks, the last from 6400 to 8960. Six advances of 1280 then leave
    // 9000 - 7680 = 1320.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].audioSignal, melOf(std::vector<float>(2560, 0.0f)));
    std::vector<float> last(1600, 0.0f);  // chunk 5 spans 6400 ..< 8960: the silence's end, then new audio
    const auto tail = eoutest::ramp(960);
    last.insert(last.end(), tail.begin(), tail.end());
    EXPECT_EQ(calls[5].audioSignal, melOf(last));
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 1320u);

    // Negative, infinite and huge lengths and NaN add nothing. They have to be caught before the
    // conversion to a sample count, because turning a floating-point value outside the range of an
    // integer type into that type is undefined in C++.
    for (double seconds : {-0.5, std::nan(""), std::numeric_limits<double>::infinity(), -1e300, 1e300}) {
        recogniser.manager.injectSilence(seconds);
        EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 1320u) << seconds;
    }
    recogniser.manager.injectSilence(0.0001);  // 1.6 samples: one
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 1321u);
}

// Missing models matter only once there is something to run: an empty finish and a call with less
// than a chunk both succeed.
TEST(StreamingEouAsrManager, WithoutModelsNothingRunsAndAudioStaysBuffered) {
    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    EXPECT_EQ(manager.finish(), "");
    EXPECT_EQ(manager.process(eoutest::monoBuffer(eoutest::ramp(1000))), "");
    try {
        // 1000 + 2000 samples pass the 2560 of a chunk, so the models are needed now. The new
        // audio is buffered before the error is thrown, which is why the count below is 3000.
        manager.process(eoutest::monoBuffer(eoutest::ramp(2000)));
        ADD_FAILURE() << "no error";
    } catch (const sonvale::ASRError& error) {
        EXPECT_EQ(error.errorCase(), sonvale::ASRError::Case::notInitialized);
        EXPECT_STREQ(error.what(), "AsrManager not initialized. Call initialize() first.");
    }
    EXPECT_EQ(manager.bufferedSampleCount(), 3000u);
    // Unlike the first finish, this one has audio to run and so needs the models.
    EXPECT_THROW(manager.finish(), sonvale::ASRError);
}

TEST(StreamingEouAsrManager, LoadingFailsOnTheFirstMissingFile) {
    for (const char* missing : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}) {
        SCOPED_TRACE(missing);
        testsupport::ScratchFolder scratch;
        const auto folder = eoutest::writeEouModelFolder(scratch / "160ms");
        // remove_all deletes a single file as well as a folder with its contents, so one call
        // serves all four names.
        std::filesystem::remove_all(folder / missing);
        StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
        // The kind of error may differ with the missing part. What counts is the next check: a
        // load that stopped halfway must not leave the manager ready to run.
        EXPECT_ANY_THROW(manager.loadModels(folder));
        EXPECT_THROW(manager.process(eoutest::monoBuffer(eoutest::ramp(2560))), sonvale::ASRError)
            << "no decoder, or no caches: not initialised";
    }
}

TEST(StreamingEouAsrManager, LogsItsLifeWithTheTextsOfTheEngine) {
    auto sink = std::make_shared<oslog::CapturingSink>();
    // Installed before the manager is built, because its constructor writes the first of the
    // expected lines.
    oslog::setSink(sink);
    {
        testsupport::ScratchFolder scratch;
        const auto folder = eoutest::writeEouModelFolder(scratch / "320ms", EouScript{"TE"}.plan());
        StreamingEouAsrManager manager({}, StreamingChunkSize::ms320, 0, false);
        manager.loadModels(folder);
        // 15200 samples are exactly two chunks of this size: the first carries the token, the
        // second the end of utterance. With no debounce, the candidate and its confirmation come
        // from the same chunk, in that order.
        manager.process(eoutest::monoBuffer(eoutest::ramp(10080 + 5120)));
        std::vector<std::string> messages;
        for (const auto& record : sink->records()) {
            if (record.category == "StreamingEOU") messages.push_back(record.message);
        }
        const std::vector<std::string> expected{
            "Initialized with chunk size: 630ms, EOU debounce: 0ms",
            "Loading CoreML models from " + folder.string() + "...",
            "Models loaded successfully.",
            "EOU candidate at chunk 1, starting debounce timer",
            "EOU confirmed at chunk 1 after 0ms silence",
        };
        // The manager and its scratch folder go out of scope before the sink is detached.
        EXPECT_EQ(messages, expected);
    }
    oslog::setSink(nullptr);
}

// With the option off, a file is still written, but with a count of 0 and an empty list. With it
// on, 3840 samples give two chunks of 17 frames with 128 values each, 4352 numbers in chunk order.
TEST(StreamingEouAsrManager, DebugFeaturesHoldEveryChunksFeatures) {
    struct Case {
        bool debugFeatures;
        std::size_t count;
    };
    for (const Case& c : std::vector<Case>{{false, 0}, {true, 2 * 128 * 17}}) {
        SCOPED_TRACE(c.debugFeatures);
        Recogniser recogniser({}, StreamingChunkSize::ms160, 1280, c.debugFeatures);
        recogniser.process(eoutest::ramp(3840));
        const auto file = recogniser.scratch / "features.json";
        recogniser.manager.saveDebugFeatures(file);
        const auto json = nlohmann::json::parse(testsupport::readFile(file));
        EXPECT_EQ(json.at("count").get<std::size_t>(), c.count);
        const auto features = json.at("mel_features").get<std::vector<float>>();
        ASSERT_EQ(features.size(), c.count);
        if (c.debugFeatures) {
            std::vector<float> expected = melOf(eoutest::ramp(2560));
            const std::vector<float> second = melOf(eoutest::ramp(2560, 1280));
            expected.insert(expected.end(), second.begin(), second.end());
            EXPECT_EQ(features, expected) << "written as their shortest round-trip text";
        }
        // Saving does not use up the collected features, so a second save writes the same count.
        recogniser.manager.saveDebugFeatures(file);  // the buffer is kept
        EXPECT_EQ(nlohmann::json::parse(testsupport::readFile(file)).at("count").get<std::size_t>(), c.count);
    }
    Recogniser recogniser;
    // A missing parent folder is reported as an error and not created.
    EXPECT_THROW(recogniser.manager.saveDebugFeatures(recogniser.scratch / "missing" / "features.json"),
                 std::filesystem::filesystem_error);
}

TEST(StreamingEouAsrManager, AudioOfAnotherRateIsConvertedTo16kHzBeforeBuffering) {
    Recogniser recogniser;
    // 6400 samples at 32 kHz last 0.2 seconds, or 3200 samples at 16 kHz. The exact number is not
    // yet certain here, so only the upper bound is checked.
    recogniser.manager.appendAudio(testsupport::asr::monoBuffer(std::vector<float>(6400, 0.25f), 32000));
    EXPECT_LE(recogniser.manager.bufferedSampleCount(), 3200u) << "the resampler may hold its last samples back";
    // Audio at another rate makes the resampler give up what it held, so the total is exactly 3200
    // + 1000 = 4200. Two advances then leave 1640.
    recogniser.process(std::vector<float>(1000, 0.25f));
    EXPECT_EQ(recogniser.encoderCalls().size(), 2u) << "4200 samples: chunks at 0 and 1280";
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 1640u);
}

TEST(StreamingEouAsrManager, LoadingModelsAgainDropsAudioTheResamplerStillHeld) {
    Recogniser recogniser;
    // 48 kHz audio of an earlier stream: the resampler keeps its last few samples back.
    recogniser.manager.appendAudio(testsupport::asr::monoBuffer(std::vector<float>(4800, 0.3f), 48000));
    recogniser.manager.loadModels(recogniser.folder);
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 0u);

    recogniser.process(eoutest::ramp(2560));
    const auto calls = recogniser.encoderCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].audioSignal, melOf(eoutest::ramp(2560))) << "the new stream starts with its own audio";
    // 2560 - 1280. Held-back samples slipping in ahead of the new stream would raise this count
    // and shift the features above.
    EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 1280u);
}

TEST(StreamingEouAsrManager, AudioThatIsNotANumberIsRefusedBeforeItReachesTheCarriedState) {
    // One such sample reaches the features of the chunks around it and, through the encoder's
    // pre-cache (and the decoder's state), every chunk after them: the rest of the stream
    // would be nonsense until a reset.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> withNan = eoutest::ramp(3000);
    withNan[1500] = nan;
    std::vector<float> withInf(9000, 0.1f);
    withInf[4000] = inf;
    std::vector<float> withMinusInf = eoutest::ramp(3000);
    // The bad value is the last sample of the second channel, so a check that looked only at the
    // first channel, or stopped early, would miss it.
    withMinusInf.back() = -inf;
    struct Case {
        const char* name;
        double rate;
        std::vector<std::vector<float>> channels;
    };
    const std::vector<Case> cases{
        {"NaN at 16 kHz", 16000, {withNan}},
        {"infinity at 48 kHz, through the resampler", 48000, {withInf}},
        {"minus infinity in the second channel", 16000, {eoutest::ramp(3000), withMinusInf}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const avf::PCMBuffer buffer = streamingtest::floatBuffer(c.rate, c.channels);
        Recogniser recogniser;
        // Good audio goes in first, so the test can tell a refused buffer from one that clears or
        // partly fills the queue.
        recogniser.process(eoutest::ramp(1000));
        // Both ways in must refuse the buffer, and the second attempt also shows that the first
        // left the manager usable.
        for (bool append : {false, true}) {
            try {
                if (append) {
                    recogniser.manager.appendAudio(buffer);
                } else {
                    recogniser.manager.process(buffer);
                }
                ADD_FAILURE() << "no error";
            } catch (const sonvale::ASRError& error) {
                EXPECT_EQ(error.errorCase(), sonvale::ASRError::Case::invalidAudioData);
            }
            EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 1000u) << "nothing of the buffer was taken";
        }

        // Continues the ramp from sample 1000, for 6400 samples and four chunks. The features must
        // match an unbroken ramp, so a refused 48 kHz buffer may not leave samples in the
        // resampler, to come out ahead of this audio.
        recogniser.process(eoutest::ramp(5400, 1000));
        const auto calls = recogniser.encoderCalls();
        ASSERT_EQ(calls.size(), 4u);
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(calls[i].audioSignal, melOf(eoutest::ramp(2560, i * 1280)));
            EXPECT_EQ(calls[i].preCache, static_cast<float>(i)) << "the carried state is a number";
        }
    }
}

TEST(StreamingEouAsrManager, LiveAudioOfAnotherRateKeepsItsDurationWhateverTheBufferSize) {
    // Converted buffer by buffer, each buffer's samples were rounded to a whole number (a
    // 44.1 kHz buffer of one frame gave none): audio went missing and timings ran early.
    for (const streamingtest::LiveBufferCase& c : streamingtest::liveBufferCases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz in buffers of " << c.framesPerBuffer);
        Recogniser recogniser;
        for (const avf::PCMBuffer& buffer : streamingtest::oneSecondOfBuffers(c)) recogniser.manager.appendAudio(buffer);
        // Zero seconds adds no samples, but it still makes the resampler hand over what it holds,
        // so the count can be exact.
        recogniser.manager.injectSilence(0);  // silence comes after all the audio before it
        // One second at 16 kHz, to the sample, for every rate and buffer size in the list.
        EXPECT_EQ(recogniser.manager.bufferedSampleCount(), 16000u);
    }
}

TEST(StreamingEouAsrManager, DebugFeaturesThatJsonCannotCarryAreRefusedNotWritten) {
    // Samples far beyond any audio overflow the power spectrum: infinite features, or NaN where
    // infinities of both signs meet. JSON has no number for them.
    const float largest = std::numeric_limits<float>::max();
    // The square of 1e30 is 1e60, far above the float maximum of about 3.4e38. The samples
    // themselves are finite, so they pass the input check and the trouble first appears in the
    // features.
    for (const std::vector<float>& bad : std::vector<std::vector<float>>{{1e30f}, {largest, -largest}}) {
        SCOPED_TRACE(bad.size());
        Recogniser recogniser({}, StreamingChunkSize::ms160, 1280, true);
        std::vector<float> samples = eoutest::ramp(2560);
        // Placed well inside the first chunk, so its features are the ones affected.
        std::copy(bad.begin(), bad.end(), samples.begin() + 1000);
        recogniser.process(samples);
        const std::vector<float> features = recogniser.encoderCalls().at(0).audioSignal;
        // Guards the test itself: if the features were finite after all, the refusal below would
        // prove nothing.
        ASSERT_FALSE(std::all_of(features.begin(), features.end(), [](float feature) { return std::isfinite(feature); }));
        const auto file = recogniser.scratch / "features.json";
        // The values have to be checked before the file is opened, or an empty or partial file
        // would remain.
        EXPECT_THROW(recogniser.manager.saveDebugFeatures(file), sonvale::ASRError);
        EXPECT_FALSE(std::filesystem::exists(file)) << "nothing half valid is left behind";
    }
}

}  // namespace
