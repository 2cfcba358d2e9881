// The streaming recogniser over the synthetic recognition models in a real model folder:
// every window runs the preprocessor, encoder, decoder and joint programs.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FakeChunkRecognizer.hpp"
#include "Sonvale/ASR/AsrModels.hpp"
#include "Sonvale/ASR/Streaming/StreamingAsrManager.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"
#include "TwoTokenPlan.hpp"

namespace {

namespace asr = testsupport::asr;
using sonvale::AudioSource;
using sonvale::StreamingAsrConfig;
using sonvale::StreamingAsrManager;

TEST(StreamingAsrManagerModels, TwoWindowsContinueTheDecoderAndPlaceTokensOnTheStreamsTimeLine) {
    testsupport::ScratchFolder scratch;
    const auto folder =
        asr::writeParakeetModelFolder(scratch / "models" / "parakeet-tdt-0.6b-v3-coreml", asr::twoTokenPlan());
    const sonvale::AsrModels models = sonvale::AsrModels::load(folder);

    // Centre 32 frames, left 25, right 4: the first window spans frames [0, 36), the flush
    // [7, 50). A later window's decoding resumes at its frame 25, past the left context.
    StreamingAsrManager stream(StreamingAsrConfig(2.56, 0.5, 2.0, 0.32, 0.0, 0.5));
    auto updates = stream.transcriptionUpdates();
    stream.start(models, AudioSource::microphone);
    const std::vector<float> audio = asr::audioForCodes({{0, 3}, {5, 3}, {0, 34}, {6, 3}, {0, 7}});
    for (std::size_t at = 0; at < audio.size(); at += 3200) {
        const std::size_t end = std::min(audio.size(), at + 3200);
        stream.streamAudio(streamingtest::monoBuffer({audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(end)}));
    }
    EXPECT_EQ(stream.finish(), "w10 w11");

    const auto first = updates.next();
    const auto second = updates.next();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->tokenIds, std::vector<int>{10});
    EXPECT_EQ(first->text, "w10");
    EXPECT_EQ(second->tokenIds, std::vector<int>{11});
    ASSERT_EQ(second->tokenTimings.size(), 1u);
    EXPECT_NEAR(second->tokenTimings[0].startTime, 40 * 0.08, 1e-9) << "frame 33 of a window starting at frame 7";
    EXPECT_FLOAT_EQ(second->confidence, 0.8f);
}

TEST(StreamingAsrManagerModels, LoadedModelsServeAStreamAfterTheirFilesAreGone) {
    testsupport::ScratchFolder scratch;
    const auto folder =
        asr::writeParakeetModelFolder(scratch / "models" / "parakeet-tdt-0.6b-v3-coreml", asr::twoTokenPlan());
    const sonvale::AsrModels models = sonvale::AsrModels::load(folder);
    std::filesystem::remove_all(folder);
    StreamingAsrManager stream(StreamingAsrConfig::streaming());
    stream.start(models, AudioSource::system);  // loaded models stay usable without their files
    stream.streamAudio(streamingtest::monoBuffer(asr::audioForCodes({{0, 3}, {5, 3}, {0, 6}})));
    EXPECT_EQ(stream.finish(), "w10");
}

// Every word of an utterance comes out once and in order, whatever the left context: a
// window's decoding carries on at its centre, where the previous window's centre ended, and
// neither skips the start of its centre nor says its left context again.
TEST(StreamingAsrManagerModels, EveryWordComesOutOnceAcrossWindowEdgesWhateverTheLeftContext) {
    struct Row {
        const char* name;
        StreamingAsrConfig config;
        int framesPerWord;  // one frame of the word's code, then silence
        int words;
    };
    const auto narrow = [](double left) { return StreamingAsrConfig(2.56, 0.5, left, 0.32, 0.0, 0.5); };
    const std::vector<Row> rows{
        {"no left context", narrow(0.0), 5, 40},
        {"left context under 2 s", narrow(0.48), 5, 40},
        {"left context of 2 s", narrow(2.0), 3, 40},
        {"left context of 4 s", narrow(4.0), 2, 40},
        {"left context of 10 s", narrow(10.0), 5, 40},
        {"windows longer than the models' input", narrow(24.0), 5, 70},
        {"streaming preset", StreamingAsrConfig::streaming(), 5, 100},
        {"default preset, flush windows only", StreamingAsrConfig::defaultConfig(), 5, 40},
        {"default preset, regular windows", StreamingAsrConfig::defaultConfig(), 6, 80},
        {"chunk and threshold only", StreamingAsrConfig(0.5, 4.0), 5, 60},
    };
    testsupport::ScratchFolder scratch;
    asr::ParakeetFolderOptions options;
    options.vocabulary = asr::numberedVocabulary(128);
    for (int code = 5; code < 105; ++code) options.joint.tokens[code] = {code + 5, 0.9f, 1};
    const sonvale::AsrModels models =
        sonvale::AsrModels::load(asr::writeParakeetModelFolder(scratch / "models" / "parakeet-tdt-0.6b-v3-coreml", options));

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::pair<int, int>> codes{{0, 2}};
        std::string expected;
        for (int word = 0; word < row.words; ++word) {
            codes.push_back({5 + word, 1});
            codes.push_back({0, row.framesPerWord - 1});
            expected += (word ? " w" : "w") + std::to_string(10 + word);
        }
        codes.push_back({0, 10});
        const std::vector<float> audio = asr::audioForCodes(codes);

        StreamingAsrManager stream(row.config);
        stream.start(models, AudioSource::microphone);
        for (std::size_t at = 0; at < audio.size(); at += 3200) {
            const std::size_t end = std::min(audio.size(), at + 3200);
            stream.streamAudio(streamingtest::monoBuffer({audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(end)}));
        }
        EXPECT_EQ(stream.finish(), expected);
    }
}

}  // namespace
