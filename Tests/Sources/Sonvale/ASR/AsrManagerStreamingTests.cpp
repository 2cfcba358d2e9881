#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "RecognizerHarness.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace asr = testsupport::asr;
using sonvale::ASRConfig;
using sonvale::ASRError;
using sonvale::AsrManager;
using sonvale::AsrModels;
using sonvale::AudioSource;
using sonvale::StreamingChunkResult;

// Window audio: codes 1, 2, 3, 4 for two frames each from frame 0, then silence; the joint
// says `tokens[i]` for code i + 1, so the window decodes to `tokens` at frames 0, 2, 4, 6.
std::vector<float> fourWordWindow() { return asr::audioForCodes({{1, 2}, {2, 2}, {3, 2}, {4, 2}, {0, 8}}); }

asr::ParakeetFolderOptions fourWordOptions(const std::vector<int>& tokens) {
    asr::ParakeetFolderOptions options;
    const float confidences[] = {0.5f, 0.6f, 0.7f, 0.8f};
    for (int i = 0; i < 4; ++i) options.joint.tokens[i + 1] = {tokens[std::size_t(i)], confidences[i], 1};
    return options;
}

TEST(AsrManagerStreaming, RepeatedTokensAreRemovedWithTheirTimestampsAndConfidences) {
    struct Row {
        const char* name;
        std::vector<int> previous;
        std::vector<int> decoded;
        StreamingChunkResult expected;
    };
    const std::vector<Row> rows{
        {"a repeated boundary token", {5, 9, 7883}, {7883, 12, 13, 14}, {{12, 13, 14}, {2, 4, 6}, {0.6f, 0.7f, 0.8f}, 16}},
        {"an exact overlap of two", {1, 40, 41, 42}, {41, 42, 50, 51}, {{50, 51}, {4, 6}, {0.7f, 0.8f}, 16}},
        {"a shifted overlap", {1, 2, 3, 4, 5, 6}, {9, 3, 4, 8}, {{8}, {6}, {0.8f}, 16}},
        {"nothing shared", {7, 7}, {9, 3, 4, 8}, {{9, 3, 4, 8}, {0, 2, 4, 6}, {0.5f, 0.6f, 0.7f, 0.8f}, 16}},
        {"no previous tokens", {}, {41, 42, 50, 51}, {{41, 42, 50, 51}, {0, 2, 4, 6}, {0.5f, 0.6f, 0.7f, 0.8f}, 16}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testsupport::ScratchFolder scratch;
        AsrManager manager;
        manager.initialize(asrtest::loadModels(fourWordOptions(row.decoded)));
        const StreamingChunkResult result =
            manager.transcribeStreamingChunk(fourWordWindow(), AudioSource::microphone, row.previous, false);
        EXPECT_EQ(result, row.expected);
    }
}

TEST(AsrManagerStreaming, OnlyAFirstWindowIsPaddedToWholeFrames) {
    testsupport::ScratchFolder scratch;
    std::mutex mutex;
    std::vector<std::pair<int, std::int64_t>> seen;  // audio_length, audio_signal count
    asrtest::WrappedProgram recording("test.chunk.recording-preprocessor", asr::preprocessorProgram,
                                      [&](ml::PredictionContext& context) {
                                          std::lock_guard lock(mutex);
                                          seen.emplace_back(int(context.inputArray("audio_length").value(0)),
                                                            context.inputArray(sonvale::TdtNetworks::Names::audioSignal).count());
                                      });
    const std::filesystem::path folder =
        asr::writeParakeetModelFolder(asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), {});
    recording.install(folder, "Preprocessor.mlmodelc");
    AsrManager manager;
    manager.initialize(AsrModels::load(folder));

    const std::vector<float> window(20000, 0.0f);
    manager.transcribeStreamingChunk(window, AudioSource::microphone, {}, false);
    manager.transcribeStreamingChunk(window, AudioSource::microphone, {1}, false);
    // A length that is already whole frames stays as it is.
    manager.transcribeStreamingChunk(std::vector<float>(25600, 0.0f), AudioSource::system, {}, false);
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::int64_t>>{{20480, 240000}, {20000, 240000}, {25600, 240000}}));
}

TEST(AsrManagerStreaming, AWindowLongerThanTheModelInputIsDecodedWholeInPassesThatFit) {
    // 27 s, the longest window of the default streaming configuration: the preprocessor takes
    // at most 15 s, so the window is decoded in two passes. Code 2 runs across the cut
    // (frame 186): carried on, the decoder's last token keeps it from being said twice.
    std::vector<float> window = asr::audioForCodes({{0, 10}, {1, 2}, {0, 171}, {2, 7}, {3, 2}, {0, 138}, {4, 2}, {0, 5}});
    window.resize(432000, 0.0f);
    asr::ParakeetFolderOptions options;
    options.joint.tokens = {{1, {21, 0.9f, 1}}, {2, {22, 0.8f, 1}}, {3, {23, 0.7f, 1}}, {4, {24, 0.6f, 1}}};

    struct Row {
        const char* name;
        std::vector<int> previous;
        bool isLastChunk;
    };
    for (const Row& row : {Row{"a first window", {}, false}, Row{"a later, last window", {7}, true}}) {
        SCOPED_TRACE(row.name);
        testsupport::ScratchFolder scratch;
        std::mutex mutex;
        std::vector<std::pair<int, std::int64_t>> passes;  // audio_length, audio_signal count
        asrtest::WrappedProgram recording(
            "test.chunk.long-window-preprocessor", asr::preprocessorProgram, [&](ml::PredictionContext& context) {
                std::lock_guard lock(mutex);
                passes.emplace_back(int(context.inputArray("audio_length").value(0)),
                                    context.inputArray(sonvale::TdtNetworks::Names::audioSignal).count());
            });
        const std::filesystem::path folder =
            asr::writeParakeetModelFolder(asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), options);
        recording.install(folder, "Preprocessor.mlmodelc");
        AsrManager manager;
        manager.initialize(AsrModels::load(folder));

        const StreamingChunkResult result =
            manager.transcribeStreamingChunk(window, AudioSource::microphone, row.previous, row.isLastChunk);
        // 186 frames, then the rest with one frame of the first pass's audio before it.
        EXPECT_EQ(passes, (std::vector<std::pair<int, std::int64_t>>{{238080, 240000}, {195200, 240000}}));
        EXPECT_EQ(result, (StreamingChunkResult{{21, 22, 23, 24}, {10, 183, 190, 330}, {0.9f, 0.8f, 0.7f, 0.6f}, 338}));
        EXPECT_EQ(manager.decoderState(AudioSource::microphone).lastToken, 24);
    }
}

// The first joint call of the last window: what it was fed and how many prediction-network
// runs its LSTM state has seen.
asr::JointCall firstCallOfLastWindow(const ml::Model& joint, std::size_t callsBefore) {
    const std::vector<asr::JointCall> calls = asr::jointCalls(joint);
    EXPECT_GT(calls.size(), callsBefore);
    return calls.at(callsBefore);
}

TEST(AsrManagerStreaming, EachSourceCarriesItsStateAndAFailedWindowLeavesItUntouched) {
    testsupport::ScratchFolder scratch;
    asr::ParakeetFolderOptions options;
    options.joint.trace = true;
    options.joint.tokens = {{1, {10, 0.9f, 1}}, {2, {11, 0.9f, 1}}, {3, {12, 0.9f, 1}}};
    // Code 9 answers with a duration bin the configuration lacks: the window fails after
    // its first token has already run the prediction network.
    options.joint.script = {{9, {{13, 0.9f, 9}}}};
    AsrManager manager;
    const AsrModels models = asrtest::loadModels(options);
    manager.initialize(models);

    // 40 frames: a word at frame 2. A window that ends exactly at its last frame makes the
    // next start 25 frames (2 s) in, so the next windows put their words after that.
    const std::vector<float> first = asr::audioForCodes({{0, 2}, {1, 2}, {0, 36}});
    const std::vector<float> failing = asr::audioForCodes({{0, 26}, {2, 2}, {0, 2}, {9, 2}, {0, 8}});
    const std::vector<float> next = asr::audioForCodes({{0, 26}, {3, 2}, {0, 12}});

    const StreamingChunkResult firstResult = manager.transcribeStreamingChunk(first, AudioSource::microphone, {}, false);
    EXPECT_EQ(firstResult.tokens, std::vector<int>{10});
    const std::vector<float> stateAfterFirst = asrtest::contents(manager.decoderState(AudioSource::microphone));
    const auto lastTokenAfterFirst = manager.decoderState(AudioSource::microphone).lastToken;
    const auto timeJumpAfterFirst = manager.decoderState(AudioSource::microphone).timeJump;
    EXPECT_EQ(lastTokenAfterFirst, 10);

    // Another source decodes from a state of its own and leaves the microphone's alone.
    manager.transcribeStreamingChunk(first, AudioSource::system, {}, false);
    EXPECT_EQ(asrtest::contents(manager.decoderState(AudioSource::microphone)), stateAfterFirst);

    const std::size_t callsBeforeFailing = asr::jointCalls(models.joint).size();
    try {
        manager.transcribeStreamingChunk(failing, AudioSource::microphone, {10}, false);
        FAIL() << "expected the window to fail";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: Duration bin index out of range: 9");
    }
    const asr::JointCall failingStart = firstCallOfLastWindow(models.joint, callsBeforeFailing);
    EXPECT_EQ(asrtest::contents(manager.decoderState(AudioSource::microphone)), stateAfterFirst);
    EXPECT_EQ(manager.decoderState(AudioSource::microphone).lastToken, lastTokenAfterFirst);
    EXPECT_EQ(manager.decoderState(AudioSource::microphone).timeJump, timeJumpAfterFirst);

    // The next window starts where the first one left off, as the failed one did.
    const std::size_t callsBeforeNext = asr::jointCalls(models.joint).size();
    const StreamingChunkResult nextResult = manager.transcribeStreamingChunk(next, AudioSource::microphone, {10}, false);
    EXPECT_EQ(nextResult.tokens, std::vector<int>{12});
    EXPECT_EQ(nextResult.timestamps, std::vector<int>{26});
    const asr::JointCall nextStart = firstCallOfLastWindow(models.joint, callsBeforeNext);
    EXPECT_EQ(nextStart.frameInPass, 25);
    EXPECT_EQ(nextStart.fedToken, failingStart.fedToken);
    EXPECT_EQ(nextStart.decoderRuns, failingStart.decoderRuns);
    EXPECT_EQ(nextStart.decoderChecksum, failingStart.decoderChecksum);
    EXPECT_EQ(manager.decoderState(AudioSource::microphone).lastToken, 12);
}

TEST(AsrManagerStreaming, WindowsWithoutModelsFailAsNotInitialized) {
    testsupport::ScratchFolder scratch;
    AsrManager manager;
    try {
        manager.transcribeStreamingChunk(std::vector<float>(16000, 0.0f), AudioSource::microphone, {}, false);
        FAIL() << "expected an error";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.errorCase(), ASRError::Case::notInitialized);
    }
}

TEST(AsrManagerStreaming, DuplicateSearchUsesTheConfiguredBoundaryRange) {
    testsupport::ScratchFolder scratch;
    const std::vector<int> previous{1, 2, 3, 4, 5, 6};
    const std::vector<int> current{9, 3, 4, 8};
    AsrManager standard;
    const auto found = standard.removeDuplicateTokenSequence(previous, current, 12);
    EXPECT_EQ(found.deduped, std::vector<int>{8});
    EXPECT_EQ(found.removedCount, 3);

    ASRConfig narrow = ASRConfig::defaultConfig();
    narrow.tdtConfig.boundarySearchFrames = 1;  // only matches that start at the window's first token
    AsrManager narrowManager(narrow);
    const auto missed = narrowManager.removeDuplicateTokenSequence(previous, current, 12);
    EXPECT_EQ(missed.deduped, current);
    EXPECT_EQ(missed.removedCount, 0);
}

}  // namespace
