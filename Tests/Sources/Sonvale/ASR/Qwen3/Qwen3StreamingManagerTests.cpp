// The streaming face of the second recogniser: when it transcribes, what it keeps, how it
// ends a stream, and what happens when calls overlap a running transcription.

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "Qwen3TestModels.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrError.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3AsrManager.hpp"
#include "Sonvale/ASR/Qwen3/Qwen3StreamingManager.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using sonvale::Qwen3AsrError;
using qwen3test::qwen3ErrorOf;
using sonvale::Qwen3StreamingConfig;
using sonvale::Qwen3StreamingManager;
using sonvale::Qwen3StreamingResult;
using Language = sonvale::Qwen3AsrConfig::Language;

std::vector<float> seconds(double duration) { return std::vector<float>(static_cast<std::size_t>(duration * 16000), 0.1f); }

/// A recogniser that answers "samples=<count>", records its calls, may fail, and may hold
/// calls until the test lets each one go. Its audio limits are the real recogniser's.
class FakeTranscriber : public sonvale::Qwen3Transcriber {
public:
    struct Call {
        std::size_t samples;
        std::optional<Language> language;
        std::int64_t maxNewTokens;
    };

    std::string transcribe(std::span<const float> audio, std::optional<Language> language,
                           std::int64_t maxNewTokens) override {
        std::unique_lock lock(mutex_);
        calls_.push_back({audio.size(), language, maxNewTokens});
        const std::size_t index = calls_.size() - 1;
        if (failures_ > 0) {
            --failures_;
            throw Qwen3AsrError::generationFailed("Audio too short to extract mel spectrogram");
        }
        if (holding_) {
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_.count(index) > 0; });
        }
        return "samples=" + std::to_string(audio.size());
    }

    AudioLimits audioLimits(std::optional<Language> language) const override {
        return sonvale::Qwen3AsrManager::audioLimitsOf(language);
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void failNext(int times = 1) {
        std::lock_guard lock(mutex_);
        failures_ = times;
    }
    /// From now on every call waits for release(its index).
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return calls_.size() >= count; });
    }
    void release(std::size_t index) {
        std::lock_guard lock(mutex_);
        released_.insert(index);
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;  // guards everything below; calls arrive from the streams' threads
    std::condition_variable changed_;
    std::vector<Call> calls_;
    int failures_ = 0;
    bool holding_ = false;
    std::set<std::size_t> released_;
};

class Qwen3StreamingManagerTest : public testing::Test {
protected:
    hubtest::LogCapture log;
    std::shared_ptr<FakeTranscriber> transcriber = std::make_shared<FakeTranscriber>();
    Qwen3StreamingManager stream{transcriber};
};

TEST_F(Qwen3StreamingManagerTest, TranscribesTheWholeBufferEveryTwoSecondsOfNewAudio) {
    for (int block = 1; block <= 12; ++block) {
        SCOPED_TRACE(block);
        const auto result = stream.addAudio(seconds(0.5));
        if (block % 4 != 0) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(result->transcript, "samples=" + std::to_string(block * 8000));
        EXPECT_DOUBLE_EQ(result->audioDuration, block * 0.5);
        EXPECT_FALSE(result->isFinal);
        EXPECT_EQ(stream.currentTranscript(), result->transcript);
    }
    const auto calls = transcriber->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.language, std::nullopt);
        EXPECT_EQ(call.maxNewTokens, 512);
    }
    EXPECT_TRUE(log.has("Streaming update: 2.0s audio -> \"samples=32000...\"", "Qwen3StreamingManager"));
}

TEST_F(Qwen3StreamingManagerTest, TheMinimumAndTheChunkBothGateATranscription) {
    stream.configure({.minAudioSeconds = 3.0, .chunkSeconds = 1.0, .maxAudioSeconds = 30.0, .language = Language::german});
    EXPECT_FALSE(stream.addAudio(seconds(2.0)));  // enough new audio, too little in all
    const auto result = stream.addAudio(seconds(1.0));
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->audioDuration, 3.0);
    EXPECT_FALSE(stream.addAudio(seconds(0.5)));  // enough in all, too little new
    EXPECT_TRUE(stream.addAudio(seconds(0.5)));
    EXPECT_EQ(transcriber->calls().back().language, Language::german);
    EXPECT_EQ(transcriber->calls().back().samples, 64000u);
}

TEST_F(Qwen3StreamingManagerTest, ALongPushIsCutToTheMostRecentThirtySeconds) {
    const auto result = stream.addAudio(seconds(60.0));
    ASSERT_TRUE(result);
    EXPECT_DOUBLE_EQ(result->audioDuration, 30.0);
    EXPECT_EQ(transcriber->calls().at(0).samples, 480000u);
    EXPECT_DOUBLE_EQ(stream.currentAudioDuration(), 30.0);
    EXPECT_EQ(log.messagesOfType(oslog::LogType::debug, "Qwen3StreamingManager").at(0),
              "Trimmed 480000 samples to stay under 30.000000s limit");
}

TEST_F(Qwen3StreamingManagerTest, FinishTranscribesOnlyWhatIsNewAndEmptiesTheStream) {
    struct Row {
        const char* what;
        std::vector<double> pushes;
        std::size_t transcriptions;  // in all, finish included
        std::string transcript;
        double duration;
    };
    const Row rows[] = {
        {"right after a result: nothing new", {2.0}, 1, "samples=32000", 2.0},
        {"new audio since the result", {2.0, 0.5}, 2, "samples=40000", 2.5},
        {"under the minimum: nothing", {0.5}, 0, "", 0.5},
        {"nothing at all", {}, 0, "", 0.0},
        {"no trimming at the end", {32.0, 1.5}, 2, "samples=504000", 31.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        auto transcriber = std::make_shared<FakeTranscriber>();
        Qwen3StreamingManager stream(transcriber);
        for (double push : row.pushes) stream.addAudio(seconds(push));
        const Qwen3StreamingResult result = stream.finish();
        EXPECT_EQ(transcriber->calls().size(), row.transcriptions);
        EXPECT_EQ(result.transcript, row.transcript);
        EXPECT_DOUBLE_EQ(result.audioDuration, row.duration);
        EXPECT_TRUE(result.isFinal);
        EXPECT_EQ(stream.currentTranscript(), "");
        EXPECT_EQ(stream.currentAudioDuration(), 0.0);
    }
    EXPECT_TRUE(log.has("Streaming finished: 31.5s audio", "Qwen3StreamingManager"));
}

TEST_F(Qwen3StreamingManagerTest, ResetAndFailuresKeepWhatTheySay) {
    stream.addAudio(seconds(2.0));
    EXPECT_EQ(stream.currentTranscript(), "samples=32000");
    stream.reset();
    EXPECT_EQ(stream.currentTranscript(), "");
    EXPECT_EQ(stream.currentAudioDuration(), 0.0);

    // A failed transcription keeps the audio and its claim to be heard.
    transcriber->failNext();
    EXPECT_THROW(stream.addAudio(seconds(2.0)), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(stream.currentAudioDuration(), 2.0);
    const auto retried = stream.addAudio(seconds(0.1));
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->transcript, "samples=33600");

    transcriber->failNext();
    stream.addAudio(seconds(0.5));
    EXPECT_THROW(stream.finish(), Qwen3AsrError);
    EXPECT_DOUBLE_EQ(stream.currentAudioDuration(), 2.6);
    EXPECT_EQ(stream.currentTranscript(), "samples=33600");
}

TEST_F(Qwen3StreamingManagerTest, ConfigurationsWithoutASampleCountAreRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (const Qwen3StreamingConfig& config :
         {Qwen3StreamingConfig{.maxAudioSeconds = -1.0}, Qwen3StreamingConfig{.maxAudioSeconds = inf},
          Qwen3StreamingConfig{.minAudioSeconds = nan}, Qwen3StreamingConfig{.chunkSeconds = -0.5},
          Qwen3StreamingConfig{.maxAudioSeconds = 1e300}}) {
        EXPECT_THROW(Qwen3StreamingManager(transcriber, config), std::invalid_argument);
        EXPECT_THROW(stream.configure(config), std::invalid_argument);
    }
    EXPECT_THROW(Qwen3StreamingManager(nullptr), std::invalid_argument);
}

TEST_F(Qwen3StreamingManagerTest, ConfigurationsTheRecogniserCannotServeAreRefusedWithTheirBounds) {
    // The recogniser takes at least one mel frame (160 samples) and at most the audio whose
    // prompt leaves the cache of 512 a position: 496 encoder frames (38 windows and 16 mel
    // frames) without a language, 488 with eight task tokens, 487 with nine.
    const std::string cache = " (the prompt of longer audio leaves no room in the decoder's cache of 512 positions), got ";
    const std::string tooShort = " seconds (shorter audio holds nothing to transcribe), got ";
    struct Row {
        const char* what;
        Qwen3StreamingConfig config;
        std::string refusal;  // empty: accepted
    };
    const Row rows[] = {
        {"the defaults", {}, ""},
        {"the longest window, no language", {.maxAudioSeconds = 38.1699375}, ""},
        {"one sample more", {.maxAudioSeconds = 38.17},
         "Qwen3StreamingConfig.maxAudioSeconds must be at most 38.1699375 seconds with automatic language detection" +
             cache + "38.17"},
        {"the longest window, English", {.maxAudioSeconds = 37.5699375, .language = Language::english}, ""},
        {"one sample more, English", {.maxAudioSeconds = 37.57, .language = Language::english},
         "Qwen3StreamingConfig.maxAudioSeconds must be at most 37.5699375 seconds with the language English" + cache +
             "37.57"},
        {"the longest window, Cantonese", {.maxAudioSeconds = 37.4899375, .language = Language::cantonese}, ""},
        {"one sample more, Cantonese", {.maxAudioSeconds = 37.49, .language = Language::cantonese},
         "Qwen3StreamingConfig.maxAudioSeconds must be at most 37.4899375 seconds with the language Cantonese" + cache +
             "37.49"},
        {"a minute", {.maxAudioSeconds = 60.0},
         "Qwen3StreamingConfig.maxAudioSeconds must be at most 38.1699375 seconds with automatic language detection" +
             cache + "60.0"},
        {"the shortest of everything", {.minAudioSeconds = 0.01, .chunkSeconds = 0.0, .maxAudioSeconds = 0.01}, ""},
        {"no window", {.maxAudioSeconds = 0.0}, "Qwen3StreamingConfig.maxAudioSeconds must be at least 0.01" + tooShort + "0.0"},
        {"a window under one frame", {.maxAudioSeconds = 0.0099},
         "Qwen3StreamingConfig.maxAudioSeconds must be at least 0.01" + tooShort + "0.0099"},
        {"no minimum", {.minAudioSeconds = 0.0}, "Qwen3StreamingConfig.minAudioSeconds must be at least 0.01" + tooShort + "0.0"},
        // Only the window is transcribed by an update, and finish() takes the most recent part.
        {"a minimum beyond the window and the cache", {.minAudioSeconds = 50.0}, ""},
        {"a chunk beyond the cache", {.chunkSeconds = 60.0}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        auto refusalOf = [](auto action) -> std::string {
            try {
                action();
            } catch (const std::invalid_argument& error) {
                return error.what();
            }
            return "";
        };
        EXPECT_EQ(refusalOf([&] { Qwen3StreamingManager(transcriber, row.config); }), row.refusal);
        EXPECT_EQ(refusalOf([&] { stream.configure(row.config); }), row.refusal);
        stream.configure({});
    }

    // A refused configuration leaves the one before it in force.
    stream.configure({.minAudioSeconds = 1.0, .chunkSeconds = 1.0, .maxAudioSeconds = 1.0});
    EXPECT_THROW(stream.configure({.maxAudioSeconds = 40.0}), std::invalid_argument);
    const auto result = stream.addAudio(seconds(3.0));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transcript, "samples=16000");
}

TEST_F(Qwen3StreamingManagerTest, FinishTakesOnlyTheMostRecentAudioTheRecogniserCanTake) {
    // An update keeps 38 s; the 1.5 s that came since make a buffer the cache cannot hold.
    stream.configure({.maxAudioSeconds = 38.0});
    ASSERT_TRUE(stream.addAudio(seconds(40.0)));
    EXPECT_FALSE(stream.addAudio(seconds(1.5)));
    const Qwen3StreamingResult result = stream.finish();
    EXPECT_EQ(transcriber->calls().back().samples, 610719u);
    EXPECT_EQ(result.transcript, "samples=610719");
    EXPECT_DOUBLE_EQ(result.audioDuration, 39.5);
    EXPECT_TRUE(log.has("Trimmed 21281 samples to stay under the recogniser's 38.169938s limit", "Qwen3StreamingManager"));
}

TEST_F(Qwen3StreamingManagerTest, TheUpdateLogQuotesTheFirstFiftyCharactersAsAReaderCountsThem) {
    // 49 letters, then "e" with a combining acute accent: the fiftieth character is both
    // code points, and the thumbs-up with its skin tone after it is the fifty-first.
    class QuotingTranscriber : public FakeTranscriber {
    public:
        std::string transcribe(std::span<const float>, std::optional<Language>, std::int64_t) override {
            return std::string(49, 'a') + "e\u0301\U0001F44D\U0001F3FD";
        }
    };
    Qwen3StreamingManager quoting(std::make_shared<QuotingTranscriber>());
    ASSERT_TRUE(quoting.addAudio(seconds(2.0)));
    EXPECT_TRUE(log.has("Streaming update: 2.0s audio -> \"" + std::string(49, 'a') + "e\u0301...\"",
                        "Qwen3StreamingManager"));
}

TEST_F(Qwen3StreamingManagerTest, AudioPushedWhileFinishRunsStartsTheNextStream) {
    stream.addAudio(seconds(1.0));
    transcriber->hold();
    auto finishing = std::async(std::launch::async, [&] { return stream.finish(); });
    transcriber->waitForCalls(1);
    EXPECT_FALSE(stream.addAudio(seconds(0.5)));  // arrives while the final transcription runs
    transcriber->release(0);
    const Qwen3StreamingResult final = finishing.get();
    EXPECT_EQ(final.transcript, "samples=16000");
    EXPECT_DOUBLE_EQ(final.audioDuration, 1.0);

    // The late half second is still there and counts as new.
    EXPECT_DOUBLE_EQ(stream.currentAudioDuration(), 0.5);
    EXPECT_EQ(stream.currentTranscript(), "");
    transcriber->release(1);
    const auto next = stream.addAudio(seconds(1.5));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->transcript, "samples=32000");
}

TEST_F(Qwen3StreamingManagerTest, AudioPushedWhileFinishRunsSurvivesATrim) {
    stream.configure({.minAudioSeconds = 1.0, .chunkSeconds = 1.0, .maxAudioSeconds = 2.0});
    ASSERT_TRUE(stream.addAudio(seconds(2.0)));
    EXPECT_FALSE(stream.addAudio(seconds(0.5)));
    transcriber->hold();
    auto finishing = std::async(std::launch::async, [&] { return stream.finish(); });
    transcriber->waitForCalls(2);
    // A second arrives while the final transcription runs: due, so the buffer is cut to its
    // last two seconds (one old, one new) before a transcription of its own.
    auto pushing = std::async(std::launch::async, [&] { return stream.addAudio(seconds(1.0)); });
    transcriber->waitForCalls(3);
    EXPECT_EQ(transcriber->calls().at(2).samples, 32000u);
    transcriber->release(1);
    const Qwen3StreamingResult final = finishing.get();
    EXPECT_EQ(final.transcript, "samples=40000");
    EXPECT_DOUBLE_EQ(final.audioDuration, 2.5);

    // The late second is all that is left, and it is still new.
    EXPECT_DOUBLE_EQ(stream.currentAudioDuration(), 1.0);
    transcriber->release(2);
    pushing.get();
    EXPECT_EQ(stream.currentTranscript(), "");  // a result of the ended stream does not apply
    EXPECT_DOUBLE_EQ(stream.currentAudioDuration(), 1.0);
    transcriber->release(3);
    const auto next = stream.addAudio({});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->transcript, "samples=16000");
}

TEST_F(Qwen3StreamingManagerTest, SamplesThatAreNotNumbersAreRefusedAtTheDoor) {
    std::vector<float> audio = seconds(2.0);
    audio[100] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(std::string(qwen3ErrorOf([&] { stream.addAudio(audio); }).what()),
              "Generation failed: Audio holds a sample that is not a finite number");
    audio[100] = -std::numeric_limits<float>::infinity();
    EXPECT_THROW(stream.addAudio(audio), Qwen3AsrError);
    EXPECT_EQ(stream.currentAudioDuration(), 0.0);
    EXPECT_TRUE(transcriber->calls().empty());

    // The stream goes on as if the refused pushes had never come.
    const auto result = stream.addAudio(seconds(2.0));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transcript, "samples=32000");
}

TEST_F(Qwen3StreamingManagerTest, AnOlderResultNeverReplacesANewerOne) {
    transcriber->hold();
    auto first = std::async(std::launch::async, [&] { return stream.addAudio(seconds(2.0)); });
    transcriber->waitForCalls(1);
    auto second = std::async(std::launch::async, [&] { return stream.addAudio(seconds(2.0)); });
    transcriber->waitForCalls(2);

    // The newer buffer's transcription finishes first.
    transcriber->release(1);
    const auto newer = second.get();
    ASSERT_TRUE(newer);
    EXPECT_EQ(newer->transcript, "samples=64000");
    EXPECT_FALSE(stream.addAudio(seconds(0.5)));  // new since the newer transcription, not yet due
    transcriber->release(0);
    const auto older = first.get();
    ASSERT_TRUE(older);
    EXPECT_EQ(older->transcript, "samples=64000");  // the latest transcript, not its own older one
    EXPECT_EQ(stream.currentTranscript(), "samples=64000");

    // The older result covered less and discounts nothing: audio heard by both counts once, so
    // with 1.5 s more two seconds have come since the newer transcription and one is due.
    transcriber->release(2);
    const auto next = stream.addAudio(seconds(1.5));
    ASSERT_TRUE(next);
    EXPECT_EQ(next->transcript, "samples=96000");
    transcriber->release(3);
    EXPECT_EQ(stream.finish().transcript, "samples=96000");
}

// The streaming manager over a real recogniser that runs small registered programs.
class Qwen3StreamingOverTheRecogniser : public testing::Test {
protected:
    void SetUp() override {
        recogniser->loadModels(programs.writeModelFolder(scratch.path() / "set", {.plan = {5, 151704, 17}}),
                               ml::ComputeUnits::cpuOnly, qwen3test::dimensions());
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture log;
    qwen3test::Qwen3Programs programs;
    std::shared_ptr<sonvale::Qwen3AsrManager> recogniser = std::make_shared<sonvale::Qwen3AsrManager>();
};

TEST_F(Qwen3StreamingOverTheRecogniser, StreamsThroughSyntheticModels) {
    Qwen3StreamingManager stream(recogniser, {.language = Language::english});
    EXPECT_FALSE(stream.addAudio(seconds(1.0)));
    const auto update = stream.addAudio(seconds(1.0));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->transcript, "world");
    // 200 mel frames: two windows of 13 frames; 23 + 26 prompt positions.
    EXPECT_EQ(programs.decoderCalls().at(0).length, 49);
    EXPECT_EQ(stream.finish().transcript, "world");
}

TEST_F(Qwen3StreamingOverTheRecogniser, TheLongestWindowIsTranscribedAndFinishStaysWithinTheCache) {
    const auto limits = recogniser->audioLimits(Language::english);
    Qwen3StreamingManager stream(
        recogniser, {.maxAudioSeconds = static_cast<double>(limits.longest) / 16000, .language = Language::english});
    // A prompt of 511 leaves the cache room for the prefill's choice alone: the first token.
    const auto update = stream.addAudio(seconds(40.0));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->transcript, "Hello");
    EXPECT_EQ(programs.decoderCalls().size(), 1u);
    EXPECT_EQ(programs.decoderCalls().at(0).length, 511);

    // Audio since the update would lengthen the prompt past the cache: the final pass keeps
    // the most recent audio that fits.
    EXPECT_FALSE(stream.addAudio(seconds(1.5)));
    programs.clear();
    const Qwen3StreamingResult final = stream.finish();
    EXPECT_EQ(final.transcript, "Hello");
    EXPECT_EQ(programs.decoderCalls().at(0).length, 511);
    EXPECT_DOUBLE_EQ(final.audioDuration, static_cast<double>(limits.longest + 24000) / 16000);
}

}  // namespace
