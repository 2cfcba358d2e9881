/*
 * Drives a speech recogniser manager built on small synthetic networks and checks its lifecycle,
 * decoder state, threading and token helpers. Audio is generated from pairs of a code and a number
 * of 1280-sample frames; silence is code 0, and codes 5 to 8 come out as the words w10 to w13, so
 * a test knows the text in advance. The fixture installs a log sink around each test, through
 * which the tests read what the manager reported. Where a test needs a failure or a pause at an
 * exact point of decoding, it scripts the joint network or wraps one network program in a
 * callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Log/OsLog.hpp"
#include "RecognizerHarness.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

using asrtest::contents;
using sonvale::ASRError;
using sonvale::ASRResult;
using sonvale::AsrManager;
using sonvale::AudioSource;
using sonvale::TokenTiming;
namespace asr = testsupport::asr;

// Runs the call and returns the ASRError case it threw (fails the test for anything else).
template <typename Call>
std::optional<ASRError::Case> asrErrorOf(Call&& call, std::string* description = nullptr) {
    // An empty optional means that nothing was thrown or that the exception had another type.
    // Comparing it with an expected case then fails, so a call that unexpectedly succeeds is
    // noticed too. The description is written only for an ASRError and otherwise keeps its old
    // value.
    try {
        call();
    } catch (const ASRError& error) {
        if (description) *description = error.what();
        return error.errorCase();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
    }
    return std::nullopt;
}

// Returns the texts in the order they were logged, limited to one level and to the category "ASR",
// so records of other categories cannot disturb a count.
std::vector<std::string> messages(const oslog::CapturingSink& sink, oslog::LogType type) {
    std::vector<std::string> texts;
    for (const oslog::Record& record : sink.records()) {
        if (record.type == type && record.category == "ASR") texts.push_back(record.message);
    }
    return texts;
}

class AsrManagerTest : public testing::Test {
protected:
    // The sink is in place before the test body creates a manager, so messages from initialize()
    // are captured as well. TearDown detaches it before the fixture's members are destroyed.
    void SetUp() override { oslog::setSink(sink); }
    void TearDown() override { oslog::setSink(nullptr); }

    testsupport::ScratchFolder scratch;
    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
};

TEST_F(AsrManagerTest, AvailableOnlyBetweenInitializeAndCleanup) {
    AsrManager manager;
    EXPECT_FALSE(manager.isAvailable());
    // The check for models comes before the length test.
    EXPECT_EQ(asrErrorOf([&] { manager.transcribe(std::vector<float>(100), AudioSource::microphone); }),
              ASRError::Case::notInitialized);

    manager.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11");

    // After cleanup the manager must refuse audio it has just transcribed, which shows that the
    // error comes from the missing models and not from the input.
    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    std::string description;
    EXPECT_EQ(asrErrorOf([&] { manager.transcribe(asrtest::twoWords(), AudioSource::microphone); }, &description),
              ASRError::Case::notInitialized);
    EXPECT_EQ(description, "AsrManager not initialized. Call initialize() first.");

    // A new initialize makes it usable again.
    manager.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
    EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::system).text, "w10 w11");

    // The messages must match as whole strings, but neither their order nor how often they occur
    // is checked; initialize() has run twice by now.
    const std::vector<std::string> info = messages(*sink, oslog::LogType::info);
    for (const char* line : {"Initializing AsrManager with provided models",
                             "Token duration optimization model loaded successfully",
                             "AsrManager initialized successfully with provided models", "Vocabulary boosting disabled",
                             "AsrManager resources cleaned up"}) {
        EXPECT_NE(std::find(info.begin(), info.end(), line), info.end()) << line;
    }
}

TEST_F(AsrManagerTest, EachSourceHasItsOwnStateAndABatchTranscriptionPrimesBoth) {
    AsrManager manager;
    manager.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
    // The layout is the hidden state followed by the cell state, each with 2 layers of 640 values:
    // 2 * 2 * 640 = 2560.
    const std::vector<float> zero(2 * 2 * 640, 0.0f);
    EXPECT_EQ(contents(manager.decoderState(AudioSource::microphone)), zero);
    // Both states hold zeros here, so comparing values could not tell shared storage from separate
    // storage; object identity can.
    EXPECT_FALSE(manager.decoderState(AudioSource::microphone)
                     .hiddenState.isSameObject(manager.decoderState(AudioSource::system).hiddenState));

    // Priming runs the prediction network once on token 0 from zero: the synthetic network
    // counts its runs in the hidden state (1) and writes the token into the cell state (0).
    std::vector<float> primed(2 * 640, 1.0f);
    // resize() keeps the 1280 ones of the hidden state and appends 1280 zeros for the cell state.
    primed.resize(2 * 2 * 640, 0.0f);

    manager.resetDecoderState(AudioSource::system);
    EXPECT_EQ(contents(manager.decoderState(AudioSource::system)), primed);
    EXPECT_EQ(contents(manager.decoderState(AudioSource::microphone)), zero) << "the other source is untouched";

    // resetState() goes back to plain zeros, unlike resetDecoderState(), which runs the prediction
    // network and leaves the primed values.
    manager.resetState();
    EXPECT_EQ(contents(manager.decoderState(AudioSource::system)), zero);

    // Only the system source is transcribed, yet both states must end up primed. The hidden state
    // is exactly 1 because priming starts again from zero; continuing from the decoding runs would
    // give a higher count.
    manager.transcribe(asrtest::twoWords(), AudioSource::system);
    EXPECT_EQ(contents(manager.decoderState(AudioSource::system)), primed);
    EXPECT_EQ(contents(manager.decoderState(AudioSource::microphone)), primed);
    for (AudioSource source : {AudioSource::microphone, AudioSource::system}) {
        // Besides the LSTM values, nothing remembered from the last audio may remain: no last
        // token, no cached network output and no time offset.
        const sonvale::TdtDecoderState state = manager.decoderState(source);
        EXPECT_FALSE(state.lastToken);
        EXPECT_FALSE(state.predictorOutput);
        EXPECT_FALSE(state.timeJump);
    }

    manager.cleanup();
    EXPECT_EQ(contents(manager.decoderState(AudioSource::microphone)), zero);
    EXPECT_EQ(contents(manager.decoderState(AudioSource::system)), zero);
    // Priming needs the prediction network, so this reset throws once the models are gone.
    EXPECT_EQ(asrErrorOf([&] { manager.resetDecoderState(); }), ASRError::Case::notInitialized);
}

// A transcription that fails half-way leaves the decoder state as the failure left it: the
// LSTM values of the tokens decoded so far and the cached prediction-network output. The
// next dictation must not start from there.
TEST_F(AsrManagerTest, AFailedTranscriptionDoesNotChangeTheNextOne) {
    asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
    // The first time the joint network sees code 9 it answers a duration bin that does not
    // exist, which fails the decoding after "w10" has been emitted; later it is silence.
    options.joint.script[9] = {asr::JointStep{8192, 1.0f, 99}};
    // The two managers differ in their models only by the script entry for code 9. The second one
    // never sees a failure and supplies the reference result.
    AsrManager manager;
    manager.initialize(asrtest::loadModels(options));
    AsrManager fresh;
    fresh.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));

    // 17 frames: 2 of silence, 3 of code 5, which emits "w10", then code 9, which triggers the
    // scripted failure with a token already decoded.
    const std::vector<float> failing = asr::audioForCodes({{0, 2}, {5, 3}, {9, 2}, {0, 10}});
    std::string description;
    EXPECT_EQ(asrErrorOf([&] { manager.transcribe(failing, AudioSource::microphone); }, &description),
              ASRError::Case::processingFailed);
    // The full text proves that decoding stopped at the scripted bin 99 and not at some earlier
    // step.
    EXPECT_EQ(description, "ASR processing failed: Duration bin index out of range: 99");

    // This audio has no code 9, so a difference between the two managers can only come from what
    // the failure left behind.
    const std::vector<float> next = asr::audioForCodes({{5, 3}, {0, 3}, {6, 3}, {0, 6}});
    const ASRResult expected = fresh.transcribe(next, AudioSource::microphone);
    // Without this check the comparisons below would also hold if both managers were wrong in the
    // same way.
    ASSERT_EQ(expected.text, "w10 w11");
    const ASRResult afterFailure = manager.transcribe(next, AudioSource::microphone);
    EXPECT_EQ(afterFailure.text, expected.text);
    // Timings and confidence are compared exactly, since leftover state could shift them while the
    // text stays the same.
    EXPECT_EQ(afterFailure.tokenTimings, expected.tokenTimings);
    EXPECT_EQ(afterFailure.confidence, expected.confidence);
}

// The result is complete before the states are re-primed: a failure of that step is logged
// and the result still reaches the caller.
TEST_F(AsrManagerTest, AFailedRePrimingAfterSuccessKeepsTheResult) {
    // Declared before the wrapped program, whose callback holds a reference to it, so that it is
    // destroyed later.
    std::atomic<int> phase{0};  // 0: waiting for decoding, 1: decoding seen, 2: failed once
    asrtest::WrappedProgram decoder(
        "asrtest.decoder.failsOnePriming", asr::decoderProgram, [&phase](ml::PredictionContext& context) {
            // Priming feeds token 0, so a nonzero token marks a decoding run. Token 0 in phase 0
            // passes, the first nonzero token moves the phase to 1, and the next token 0 moves it
            // to 2 and throws. Later runs on token 0 find phase 2 and pass.
            const double token = context.inputArray(sonvale::TdtNetworks::Names::targets).value(0);
            if (token != 0) {
                // A failed compare_exchange_strong overwrites its expected value with the current
                // one, so each call needs a new local variable.
                int waiting = 0;
                phase.compare_exchange_strong(waiting, 1);
            } else if (int seen = 1; phase.compare_exchange_strong(seen, 2)) {
                throw std::runtime_error("prediction network unavailable");
            }
        });
    const std::filesystem::path folder = asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
    asr::writeParakeetModelFolder(folder, asrtest::speechFolderOptions());
    // Installed after the complete folder has been written, so that the wrapped program takes the
    // place of the plain decoder, and before the models are loaded from it.
    decoder.install(folder, "Decoder.mlmodelc");
    AsrManager manager;
    manager.initialize(sonvale::AsrModels::load(folder));

    const ASRResult result = manager.transcribe(asrtest::twoWords(), AudioSource::microphone);
    // Guards against an empty success: if the callback had not thrown, the remaining checks would
    // say nothing about a failed priming.
    EXPECT_EQ(phase.load(), 2) << "the re-priming failed";
    EXPECT_EQ(result.text, "w10 w11");
    const std::vector<std::string> warnings = messages(*sink, oslog::LogType::error);
    // Exactly one record, because the callback throws once and priming the other source goes
    // through.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Failed to re-initialize the microphone decoder state after transcription"),
              std::string::npos)
        << warnings[0];
    EXPECT_NE(warnings[0].find("prediction network unavailable"), std::string::npos) << warnings[0];

    // The next transcription primes its state again and gives the same text.
    EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11");
}

TEST_F(AsrManagerTest, TranscriptionsFromSeveralThreadsAreQueuedAndEachGetsItsOwnText) {
    AsrManager manager;
    manager.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
    const std::vector<float> first = asrtest::twoWords();
    const std::vector<float> second = asr::audioForCodes({{0, 2}, {7, 3}, {0, 2}, {8, 3}, {0, 5}});
    std::atomic<int> wrong{0};
    {
        // The inner scope ends by destroying the jthreads, which joins them, so the counter below
        // is read after all 12 transcriptions are done.
        std::vector<std::jthread> workers;
        for (int worker = 0; worker < 4; ++worker) {
            // The worker number is captured by value because the loop variable changes while the
            // threads run; the manager, the audio and the counter are shared by reference.
            workers.emplace_back([&, worker] {
                for (int round = 0; round < 3; ++round) {
                    const bool odd = worker % 2 == 1;
                    const ASRResult result = manager.transcribe(odd ? second : first,
                                                                odd ? AudioSource::system : AudioSource::microphone);
                    // Odd workers use other audio and the other source, so a mix-up of results or
                    // decoder states between callers shows as the wrong pair of words.
                    if (result.text != (odd ? "w12 w13" : "w10 w11")) ++wrong;
                }
            });
        }
    }
    EXPECT_EQ(wrong.load(), 0);
}

// cleanup() or a reload through initialize() while a transcription decodes: the transcription
// finishes with the models and vocabulary it started with, for a single pass as for the chunks
// of long audio, and the change holds for the next transcription.
TEST_F(AsrManagerTest, ATranscriptionKeepsTheModelsItStartedWith) {
    std::atomic<bool> decoding{false};
    std::atomic<bool> changed{false};
    // The joint network waits on its first prediction until the models have been changed.
    asrtest::WrappedProgram joint("asrtest.joint.waitsForModelChange", asr::jointProgram,
                                  [&](ml::PredictionContext&) {
                                      // Tells the test thread that decoding has begun, then blocks
                                      // until the models have changed. Predictions after that find
                                      // the flag set and run straight through.
                                      decoding = true;
                                      decoding.notify_all();
                                      while (!changed) changed.wait(false);
                                  });
    const std::filesystem::path folder = asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
    asr::writeParakeetModelFolder(folder, asrtest::speechFolderOptions());
    joint.install(folder, "JointDecision.mlmodelc");
    // The reloaded models spell every token "v<id>" instead of "w<id>".
    asr::ParakeetFolderOptions reloadedOptions = asrtest::speechFolderOptions();
    reloadedOptions.vocabulary = asr::Vocabulary{{10, "\u2581v10"}, {11, "\u2581v11"}};
    const std::filesystem::path reloadedFolder = scratch.path() / "reloaded" / "parakeet-tdt-0.6b-v3-coreml";
    asr::writeParakeetModelFolder(reloadedFolder, reloadedOptions);
    // Loaded once and handed to initialize() in both reload rows.
    const sonvale::AsrModels reloaded = sonvale::AsrModels::load(reloadedFolder);

    const std::vector<float> onePass = asrtest::twoWords();
    // 212 frames (271360 samples): two chunks, "w11" in the second.
    const std::vector<float> chunked = asr::audioForCodes({{0, 3}, {5, 3}, {0, 200}, {6, 3}, {0, 3}});
    struct Row {
        const char* name;
        const std::vector<float>& audio;
        bool reload;  // initialize() with other models; else cleanup()
    };
    const Row rows[] = {
        {"one pass, cleanup", onePass, false},
        {"one pass, reload", onePass, true},
        {"chunked, cleanup", chunked, false},
        {"chunked, reload", chunked, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share the wrapped joint network, so both flags must be cleared before each one.
        // With a stale value the test thread or the joint network would not wait, and the change
        // could miss the decoding.
        decoding = false;
        changed = false;
        AsrManager manager;
        manager.initialize(sonvale::AsrModels::load(folder));

        // Written by the worker and read only after it has been joined, so no lock is needed.
        std::optional<ASRResult> result;
        std::string failure;
        std::jthread worker([&] {
            try {
                result = manager.transcribe(row.audio, AudioSource::microphone);
            } catch (const std::exception& error) {
                failure = error.what();
            }
        });
        // Returns once the worker is inside the joint network, which places the change below in
        // the middle of a transcription.
        decoding.wait(false);
        std::jthread cleaner;
        if (row.reload) {
            // Runs on the test thread, so it has to return while the transcription is still
            // blocked; if it waited for the transcription, the flag that releases the joint
            // network would never be set.
            manager.initialize(reloaded);
        } else {
            // cleanup() needs a thread of its own because it returns only after the transcription,
            // which is still held in the joint network.
            cleaner = std::jthread([&] { manager.cleanup(); });
            // cleanup() drops the models at once and then waits for the transcription's end.
            while (manager.isAvailable()) std::this_thread::yield();
        }
        // The flag is stored before the notification, so a woken waiter sees it as true and leaves
        // its loop.
        changed = true;
        changed.notify_all();
        worker.join();
        if (cleaner.joinable()) cleaner.join();

        ASSERT_TRUE(result) << failure;
        // Even after a reload the words begin with "w", the vocabulary at the start of the call;
        // the next call below gives "v".
        EXPECT_EQ(result->text, "w10 w11");
        EXPECT_EQ(manager.isAvailable(), row.reload);
        if (row.reload) {
            EXPECT_EQ(manager.transcribe(onePass, AudioSource::microphone).text, "v10 v11");
        }
    }
}

TEST_F(AsrManagerTest, ConvertTokensJoinsPiecesAndKeepsTimingsOfKeptIds) {
    asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
    // The character U+2581 marks the start of a word and becomes a space. Id 4 has an empty piece,
    // and id 5 turns into a space and a tab.
    options.vocabulary = asr::Vocabulary{{1, "\u2581He"}, {2, "llo"}, {3, "\u2581world"}, {4, ""}, {5, "\u2581\t"}};
    AsrManager manager;
    manager.initialize(asrtest::loadModels(options));

    EXPECT_EQ(manager.convertTokensWithExistingTimings({1, 2, 3}, {}).first, "Hello world");
    // Joined, the pieces are " He", nothing, nothing and "llo"; the leading space is then trimmed.
    EXPECT_EQ(manager.convertTokensWithExistingTimings({1, 99, 4, 2}, {}).first, "Hello")
        << "missing and empty pieces contribute nothing";
    EXPECT_EQ(manager.convertTokensWithExistingTimings({5, 1, 5}, {}).first, "He") << "spaces and tabs are trimmed";
    EXPECT_EQ(manager.convertTokensWithExistingTimings({}, {}), (std::pair<std::string, std::vector<TokenTiming>>{}));

    // The ids 77 and 78 and the texts are deliberately different from the tokens, to show that
    // only the times and the confidence are taken over.
    const std::vector<TokenTiming> given{{"ignored", 77, 0.5, 0.6, 0.9f}, {"ignored", 78, 0.6, 0.7, 0.8f}};
    const auto [text, timings] = manager.convertTokensWithExistingTimings({1, 2, 3}, given);
    EXPECT_EQ(text, "Hello world");
    const std::vector<TokenTiming> expected{{" He", 1, 0.5, 0.6, 0.9f}, {"llo", 2, 0.6, 0.7, 0.8f}};
    EXPECT_EQ(timings, expected) << "only the first two ids have timings; text and id come from the tokens";
}

TEST_F(AsrManagerTest, CreateTokenTimingsRules) {
    asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
    options.vocabulary = asr::Vocabulary{{1, "\u2581He"}, {2, "llo"}, {3, "\u2581world"}};
    AsrManager manager;
    manager.initialize(asrtest::loadModels(options));

    const std::vector<TokenTiming> timings = manager.createTokenTimings({1, 2, 3}, {10, 12, 30}, {0.9f, 0.8f, 0.7f});
    ASSERT_EQ(timings.size(), 3u);
    // A frame lasts 0.08 s, so frames 10, 12 and 30 start at 0.8, 0.96 and 2.4 s. Each token ends
    // where the next one starts; the last has no successor and gets one frame, 2.4 + 0.08 = 2.48.
    const double starts[] = {0.8, 0.96, 2.4};
    const double ends[] = {0.96, 2.4, 2.48};
    const char* tokens[] = {" He", "llo", " world"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(timings[i].startTime, starts[i]) << i;
        EXPECT_DOUBLE_EQ(timings[i].endTime, ends[i]) << i;
        EXPECT_EQ(timings[i].token, tokens[i]);
    }

    // Ids, frames and confidences must be equally many; a mismatch gives an empty list instead of
    // a partial one.
    EXPECT_TRUE(manager.createTokenTimings({1, 2}, {10}, {0.9f, 0.8f}).empty());
    EXPECT_TRUE(manager.createTokenTimings({1, 2}, {10, 11}, {0.9f}).empty());
    EXPECT_TRUE(manager.createTokenTimings({}, {}, {}).empty());

    // Same frame: order kept, the first ends 80 ms after it starts. Unknown ids: "token_<id>".
    const std::vector<TokenTiming> sameFrame = manager.createTokenTimings({3, 1, 42}, {20, 20, 5}, {0.5f, 0.6f, 0.7f});
    ASSERT_EQ(sameFrame.size(), 3u);
    // The result is sorted by frame: id 42 was given last but lies at frame 5, so it comes first
    // and ends at 1.6 s, where frame 20 starts.
    EXPECT_EQ(sameFrame[0].token, "token_42");
    EXPECT_DOUBLE_EQ(sameFrame[0].endTime, 1.6);
    EXPECT_EQ(sameFrame[1].token, " world");
    EXPECT_DOUBLE_EQ(sameFrame[1].endTime, 1.6 + 0.08);
    EXPECT_EQ(sameFrame[2].token, " He");

    // Given durations decide the end, at least one frame.
    const std::vector<TokenTiming> withDurations = manager.createTokenTimings({1, 2}, {10, 40}, {1, 1}, {3, 0});
    // Three frames make 0.24 s, so the token ends at 1.04 s and is not stretched to the next start
    // at 3.2 s. The duration 0 of the second token is raised to one frame.
    EXPECT_DOUBLE_EQ(withDurations[0].endTime, 0.8 + 0.24);
    EXPECT_DOUBLE_EQ(withDurations[1].endTime, 3.2 + 0.08);
}

}  // namespace
