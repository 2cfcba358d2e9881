// Two minutes of synthetic speech through the recogniser: ten overlapping chunks, read from a
// file through the disk-backed sample source (or from memory), decoded by the synthetic
// models and merged, with the progress stream reporting every chunk but the last.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "RecognizerHarness.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/AsrManagerRecognizer.hpp"
#include "Sonvale/ASR/ChunkProcessor.hpp"
#include "Sonvale/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace asr = testsupport::asr;
namespace fs = std::filesystem;
using sonvale::ASRResult;
using sonvale::AsrManager;
using sonvale::AudioSource;
using sonvale::TokenTiming;

constexpr int wordCount = 125;    // one word every 12 frames (0.96 s) for 1500 frames (120 s)
constexpr int framesPerWord = 12;
constexpr int totalSamples = wordCount * framesPerWord * 1280;

int wordToken(int word) { return 1 + word % 60; }

// Word i: three frames of its code from frame 12 i, then nine silent frames. Code k says
// token k ("w<k>" in the numbered vocabulary).
std::vector<float> twoMinutesOfSpeech() {
    std::vector<std::pair<int, int>> runs;
    for (int word = 0; word < wordCount; ++word) {
        runs.emplace_back(wordToken(word), 3);
        runs.emplace_back(0, framesPerWord - 3);
    }
    return asr::audioForCodes(runs);
}

asr::ParakeetFolderOptions wordPlan() {
    asr::ParakeetFolderOptions options;
    for (int token = 1; token <= 60; ++token) options.joint.tokens[token] = {token, 0.9f, 1};
    return options;
}

fs::path writeWav(const fs::path& path, const std::vector<float>& samples) {
    avf::AudioFileSettings settings;
    settings.sampleRate = 16000;
    settings.sampleFormat = avf::CommonFormat::pcmFormatInt16;
    avf::AudioFile file = avf::AudioFile::createForWriting(path, settings);
    file.write(asrtest::monoBuffer(samples, 16000));
    file.close();
    return path;
}

std::vector<double> expectedProgress() {
    // Chunks start every 206080 samples; every chunk but the last reports its end.
    std::vector<double> values{0.0};
    for (int chunk = 0; chunk < 9; ++chunk) values.push_back((206080.0 * chunk + 238080.0) / totalSamples);
    values.push_back(1.0);
    return values;
}

void expectEveryWordOnceAtItsFrame(const ASRResult& result) {
    std::string text;
    for (int word = 0; word < wordCount; ++word) text += (word ? " w" : "w") + std::to_string(wordToken(word));
    EXPECT_EQ(result.text, text);
    ASSERT_TRUE(result.tokenTimings.has_value());
    ASSERT_EQ(result.tokenTimings->size(), std::size_t(wordCount));
    for (int word = 0; word < wordCount; ++word) {
        const TokenTiming& timing = (*result.tokenTimings)[std::size_t(word)];
        SCOPED_TRACE(word);
        EXPECT_EQ(timing.tokenId, wordToken(word));
        // Words heard by later chunks are placed at their own frame, as those of the first.
        EXPECT_NEAR(timing.startTime, word * framesPerWord * 0.08, 1e-9);
    }
    EXPECT_NEAR(result.confidence, 0.9f, 1e-5f);  // a single-precision sum of 125 values
    EXPECT_DOUBLE_EQ(result.duration, 120.0);
}

class ChunkedEndToEnd : public testing::Test {
protected:
    void SetUp() override { manager.initialize(asrtest::loadModels(wordPlan())); }

    // A recording scripted as (code, frames) runs: its text, and the frame each word starts on.
    struct Row {
        std::vector<std::pair<int, int>> codes;
        const char* text;
        std::vector<int> frames;
    };
    void expectTextAndFrames(const Row& row) {
        const ASRResult result = manager.transcribe(asr::audioForCodes(row.codes), AudioSource::microphone);
        EXPECT_EQ(result.text, row.text);
        ASSERT_TRUE(result.tokenTimings.has_value());
        std::vector<int> frames;
        for (const TokenTiming& timing : *result.tokenTimings) frames.push_back(int(std::lround(timing.startTime / 0.08)));
        EXPECT_EQ(frames, row.frames);
    }

    testsupport::ScratchFolder scratch;
    AsrManager manager;
};

TEST_F(ChunkedEndToEnd, TwoMinuteFileIsTranscribedInTenChunksWithProgress) {
    const fs::path file = writeWav(scratch / "speech.wav", twoMinutesOfSpeech());
    const sonvale::AsyncStream<double> progress = manager.transcriptionProgressStream();

    const ASRResult result = manager.transcribe(file, AudioSource::microphone);

    expectEveryWordOnceAtItsFrame(result);
    const asrtest::StreamSnapshot snapshot = asrtest::drain(progress);
    EXPECT_TRUE(snapshot.ended);
    EXPECT_EQ(snapshot.error, "");
    ASSERT_EQ(snapshot.values.size(), expectedProgress().size());
    for (std::size_t i = 0; i < snapshot.values.size(); ++i) {
        EXPECT_DOUBLE_EQ(snapshot.values[i], expectedProgress()[i]) << "report " << i;
    }
}

TEST_F(ChunkedEndToEnd, TwoMinutesOfSamplesGiveTheSameResult) {
    const sonvale::AsyncStream<double> progress = manager.transcriptionProgressStream();
    expectEveryWordOnceAtItsFrame(manager.transcribe(twoMinutesOfSpeech(), AudioSource::system));
    EXPECT_EQ(asrtest::drain(progress).values, expectedProgress());
}

TEST_F(ChunkedEndToEnd, TheProcessorRunsOnTheManagerDirectly) {
    const sonvale::ArrayAudioSampleSource source(twoMinutesOfSpeech());
    std::vector<double> reports;
    sonvale::AsrManagerRecognizer recognizer(manager);
    const ASRResult result = sonvale::ChunkProcessor(source, totalSamples)
                                 .process(recognizer, std::chrono::steady_clock::now(),
                                          [&](double value) { reports.push_back(value); });
    expectEveryWordOnceAtItsFrame(result);
    std::vector<double> expected = expectedProgress();
    expected.erase(expected.begin());
    expected.pop_back();
    EXPECT_EQ(reports, expected);
}

// A later chunk's buffer starts with one frame of context, so its own audio ends one frame
// further into the buffer than its own frame count: the decoder is told to read that far. The
// last chunk of 200 frames (256000 samples) reads frames 160 to 199.
TEST_F(ChunkedEndToEnd, WordsOnTheLastFramesOfALaterChunkKeepTheirOrderAndFrames) {
    const std::vector<Row> rows{
        {{{0, 199}, {5, 1}}, "w5", {199}},
        {{{0, 197}, {6, 1}, {0, 1}, {5, 1}}, "w6 w5", {197, 199}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        expectTextAndFrames(row);
    }
}

// The second chunk of 200 frames starts at frame 161 and decodes from there, after its one
// context frame. A word that begins a frame or two before it is heard by the first chunk where
// it begins and by the second on its first frame: it is one word, said once.
TEST_F(ChunkedEndToEnd, AWordAcrossTheStartOfALaterChunkIsKeptOnceWhereItBegins) {
    const std::vector<Row> rows{
        {{{0, 160}, {5, 4}, {0, 36}}, "w5", {160}},
        {{{0, 158}, {5, 6}, {0, 36}}, "w5", {158}},
        // Said twice, on both sides of the seam: both chunks hear the second time.
        {{{0, 150}, {5, 3}, {0, 12}, {5, 3}, {0, 32}}, "w5 w5", {150, 165}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text + std::string(" from frame ") + std::to_string(row.frames.front()));
        expectTextAndFrames(row);
    }
}

}  // namespace
