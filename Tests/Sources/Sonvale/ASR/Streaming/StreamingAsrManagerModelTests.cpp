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

// Models whose joint says word w(code + 5) for the codes 5 to 104, one frame each.
sonvale::AsrModels wordPerCodeModels(const testsupport::ScratchFolder& scratch) {
    asr::ParakeetFolderOptions options;
    options.vocabulary = asr::numberedVocabulary(128);
    for (int code = 5; code < 105; ++code) options.joint.tokens[code] = {code + 5, 0.9f, 1};
    return sonvale::AsrModels::load(
        asr::writeParakeetModelFolder(scratch / "models" / "parakeet-tdt-0.6b-v3-coreml", options));
}

// The final text of the audio pushed as a microphone delivers it, 0.2 s at a time.
std::string streamedText(const StreamingAsrConfig& config, const sonvale::AsrModels& models,
                         const std::vector<float>& audio) {
    StreamingAsrManager stream(config);
    stream.start(models, AudioSource::microphone);
    for (std::size_t at = 0; at < audio.size(); at += 3200) {
        const std::size_t end = std::min(audio.size(), at + 3200);
        stream.streamAudio(streamingtest::monoBuffer({audio.begin() + std::ptrdiff_t(at), audio.begin() + std::ptrdiff_t(end)}));
    }
    return stream.finish();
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
    const sonvale::AsrModels models = wordPerCodeModels(scratch);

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

        EXPECT_EQ(streamedText(row.config, models, audio), expected);
    }
}

// A word on the last frame that a decoding call sees, where the next call carries on without
// decoding that frame again, comes out once: at the end of a pass of a window longer than the
// models' input, and at the end of a window with no right context (right context 0, or a
// flush window followed by another).
TEST(StreamingAsrManagerModels, AWordOnTheLastFrameOfAPassOrOfAWindowWithoutRightContextComesOutOnce) {
    struct Row {
        const char* name;
        StreamingAsrConfig config;
        int edgeFrame;    // a stream frame that ends a pass or a window: a word is put on it
        int spacing;      // frames from one word to the next; words fall on edgeFrame's grid
        int totalFrames;  // length of the audio
    };
    const std::vector<Row> rows{
        // Centre 32 frames, left 300, right 4: the window of centre [160, 192) spans [0, 196)
        // and its first pass ends at frame 186.
        {"a pass of a long window ends on a word", StreamingAsrConfig(2.56, 0.5, 24.0, 0.32, 0.0, 0.5), 185, 5, 300},
        // Windows of 27 s: the second one starts at frame 62.5 and its first pass ends at 248.5.
        {"default preset, a pass ends on a word", StreamingAsrConfig::defaultConfig(), 247, 6, 470},
        // Windows [32k - 25, 32k + 32): every window ends on a word.
        {"right context 0", StreamingAsrConfig(2.56, 0.5, 2.0, 0.0, 0.0, 0.5), 31, 4, 200},
        {"no context at all", StreamingAsrConfig(2.56, 0.5, 0.0, 0.0, 0.0, 0.5), 31, 4, 200},
        // Right context 25 frames: after the regular windows of centres up to 128, 40 frames
        // are left, flushed as [103, 160), then [135, 168) as the last window.
        {"two flush windows in a row", StreamingAsrConfig(2.56, 0.5, 2.0, 2.0, 0.0, 0.5), 159, 4, 168},
    };
    testsupport::ScratchFolder scratch;
    const sonvale::AsrModels models = wordPerCodeModels(scratch);

    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        int first = row.edgeFrame % row.spacing;
        while (first < 2) first += row.spacing;
        std::vector<std::pair<int, int>> codes{{0, first}};
        std::string expected;
        int word = 0;
        for (int frame = first; frame < row.totalFrames - 4; frame += row.spacing, ++word) {
            codes.push_back({5 + word, 1});
            codes.push_back({0, row.spacing - 1});
            expected += (word ? " w" : "w") + std::to_string(10 + word);
        }
        ASSERT_LE(word, 100);
        ASSERT_GT(first + (word - 1) * row.spacing, row.edgeFrame);
        codes.push_back({0, row.totalFrames - first - word * row.spacing});
        const std::vector<float> audio = asr::audioForCodes(codes);
        ASSERT_EQ(audio.size(), std::size_t(row.totalFrames) * 1280);

        EXPECT_EQ(streamedText(row.config, models, audio), expected);
    }
}

}  // namespace
