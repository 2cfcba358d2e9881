/*
 * Drives AsrManager from samples, buffers and files to text, timings and confidence, with
 * synthetic models whose answers can be worked out by hand. Audio is laid out as pairs of a code
 * and a number of frames of 1280 samples, and the joint's plan turns codes into tokens, so words
 * and times follow from frame positions. Up to 240000 samples run in one padded pass, more in
 * chunks, and by default files above 480000 go through a temporary file. A manager needs its
 * models before it can transcribe, and refused input must leave it usable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Log/OsLog.hpp"
#include "Platform/ML/ModelBundle.hpp"
#include "Platform/ML/ProgramRegistry.hpp"
#include "RecognizerHarness.hpp"
#include "Sonvale/ASR/AsrManager.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/TDT/TdtNetworks.hpp"
#include "Sonvale/Shared/Audio/AudioConverterError.hpp"
#include "Sonvale/Shared/Audio/StreamingAudioError.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace asr = testsupport::asr;
namespace fs = std::filesystem;
using asrtest::drain;
using sonvale::ASRError;
using sonvale::ASRResult;
using sonvale::AsrManager;
using sonvale::AudioSource;
using sonvale::TokenTiming;

constexpr int frame = 1280;

// An absent list of timings comes out as an empty one, so tests that care about the difference
// look at tokenTimings itself.
std::vector<std::string> tokenTexts(const ASRResult& result) {
    std::vector<std::string> texts;
    for (const TokenTiming& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
        texts.push_back(timing.token);
    }
    return texts;
}

// Gives seconds from the start of the audio, in the order of the tokens. One frame is 1280 / 16000
// = 0.08 s.
std::vector<double> startTimes(const ASRResult& result) {
    std::vector<double> starts;
    for (const TokenTiming& timing : result.tokenTimings.value_or(std::vector<TokenTiming>{})) {
        starts.push_back(timing.startTime);
    }
    return starts;
}

// Writes mono WAV at the given rate, 16-bit unless float samples are asked for.
fs::path writeWav(const fs::path& path, const std::vector<float>& samples, double sampleRate,
                  avf::CommonFormat sampleFormat = avf::CommonFormat::pcmFormatInt16) {
    avf::AudioFileSettings settings;
    settings.sampleRate = sampleRate;
    settings.sampleFormat = sampleFormat;
    avf::AudioFile file = avf::AudioFile::createForWriting(path, settings);
    file.write(asrtest::monoBuffer(samples, sampleRate));
    // Callers read the file as soon as they have the path, so it must be complete by then.
    file.close();
    return path;
}

// Lists what the disk-backed path has left in the temporary folder. The prefix has to match the
// names that path gives its files: if the two came apart, the checks for an empty list would pass
// without testing anything. directory_iterator throws when the folder itself does not exist.
std::vector<fs::path> temporaryRawFiles() {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(sonvale::UserFolders::temporary())) {
        if (entry.path().filename().string().rfind("sonvale-streaming-", 0) == 0) found.push_back(entry.path());
    }
    return found;
}

// Gives each test a captured log and a manager already initialized with the models of
// speechFolderOptions, in which code 5 is heard as w10, code 6 as w11 and code 7 as w12. Tests
// that need another configuration or other models build a local manager.
class TranscriptionTest : public testing::Test {
protected:
    void SetUp() override {
        oslog::setSink(sink);
        manager.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
    }
    void TearDown() override { oslog::setSink(nullptr); }

    testsupport::ScratchFolder scratch;
    std::shared_ptr<oslog::CapturingSink> sink = std::make_shared<oslog::CapturingSink>();
    AsrManager manager;
};

TEST_F(TranscriptionTest, SampleArrayGivesTextTimingsConfidenceAndDuration) {
    // 15 frames are 19200 samples. The resize adds silence up to 24000, which is 18.75 frames, so
    // the length is not a whole number of them.
    std::vector<float> samples = asrtest::twoWords(15);
    samples.resize(24000);  // 1.5 s
    const ASRResult result = manager.transcribe(samples, AudioSource::microphone);

    EXPECT_EQ(result.text, "w10 w11");
    // w10 is found on frame 3 and w11 on frame 9. The first token ends where the next begins and
    // the last one a frame later: 0.24 to 0.72 s and 0.72 to 0.80 s. The confidence of the whole
    // is their mean, (0.9 + 0.7) / 2 = 0.8.
    const std::vector<TokenTiming> expected{{" w10", 10, 3 * 0.08, 9 * 0.08, 0.9f}, {" w11", 11, 9 * 0.08, 10 * 0.08, 0.7f}};
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ((*result.tokenTimings)[i].token, expected[i].token);
        EXPECT_EQ((*result.tokenTimings)[i].tokenId, expected[i].tokenId);
        EXPECT_DOUBLE_EQ((*result.tokenTimings)[i].startTime, expected[i].startTime);
        EXPECT_DOUBLE_EQ((*result.tokenTimings)[i].endTime, expected[i].endTime);
        EXPECT_FLOAT_EQ((*result.tokenTimings)[i].confidence, expected[i].confidence);
    }
    EXPECT_FLOAT_EQ(result.confidence, 0.8f);
    EXPECT_DOUBLE_EQ(result.duration, 1.5) << "the length before padding, not the padded 15 s";
    EXPECT_GT(result.processingTime, 0);
    EXPECT_FALSE(result.performanceMetrics);
    EXPECT_FALSE(result.ctcDetectedTerms);
    EXPECT_FALSE(result.ctcAppliedTerms);
}

// The rule itself is ResultConfidenceTests' table; here: it is scored on the text the
// result shows, so a token whose piece is only spaces scores as no text.
TEST_F(TranscriptionTest, ConfidenceIsScoredOnTheShownText) {
    struct Row {
        std::map<int, asr::JointStep> plan;
        std::vector<std::pair<int, int>> codes;
        float confidence;
        const char* text;
    };
    // The score is the token's own 0.6 where a word shows, and 0.1 where the text is empty. In the
    // last row the joint's 0.9 does not count, since the piece of id 63 leaves nothing in the
    // text.
    const std::vector<Row> rows{
        {{{5, {10, 0.6f, 1}}}, {{0, 3}, {5, 3}, {0, 10}}, 0.6f, "w10"},
        {{}, {{0, 16}}, 0.1f, ""},                                                     // no text
        {{{5, {63, 0.9f, 1}}}, {{0, 3}, {5, 3}, {0, 10}}, 0.1f, ""},                   // a piece of only spaces
    };
    for (const Row& row : rows) {
        testsupport::ScratchFolder folder;
        asr::ParakeetFolderOptions options;
        options.joint.tokens = row.plan;
        // Id 63 is set on the next line to a piece of two word marks, U+2581, which turn into
        // spaces and leave the shown text empty.
        options.vocabulary = asr::numberedVocabulary(63);
        (*options.vocabulary)[63] = "\u2581\u2581";
        AsrManager local;
        local.initialize(asrtest::loadModels(options));
        const ASRResult result = local.transcribe(asr::audioForCodes(row.codes), AudioSource::microphone);
        EXPECT_EQ(result.text, row.text);
        EXPECT_FLOAT_EQ(result.confidence, row.confidence) << row.text;
        EXPECT_TRUE(result.tokenTimings) << "an empty list, not an absent one";
    }
}

TEST_F(TranscriptionTest, BadInputIsRefusedAndTheManagerStaysUsable) {
    struct Row {
        const char* name;
        std::vector<float> samples;
    };
    std::vector<float> withNaN = asrtest::twoWords(20);
    withNaN[5000] = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> withInfinity = asrtest::twoWords(20);
    withInfinity.back() = -std::numeric_limits<float>::infinity();
    std::vector<float> longWithNaN(300000, 0.0f);
    // Lies beyond the first 240000 samples, so a look at the first window alone would not find it.
    // With 300000 samples this row also takes the chunked route.
    longWithNaN[250000] = std::numeric_limits<float>::quiet_NaN();
    // 15999 is one sample short of the required second; the call after the loop passes with
    // exactly 16000.
    const std::vector<Row> rows{
        {"empty", {}},
        {"one sample", {0.5f}},
        {"15999 samples", std::vector<float>(15999, 0.0f)},
        {"a NaN sample", withNaN},
        {"an infinite sample", withInfinity},
        {"a NaN sample in long audio", longWithNaN},
    };
    for (const Row& row : rows) {
        try {
            manager.transcribe(row.samples, AudioSource::microphone);
            ADD_FAILURE() << row.name << ": no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData) << row.name;
            // The sentence is the same for all rows, also where the length is right and only a
            // sample is bad.
            EXPECT_STREQ(error.what(), "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
        }
        // Run after each refusal, so that a manager left in a bad state is pinned on the row that
        // caused it.
        EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11") << row.name;
    }
    EXPECT_EQ(manager.transcribe(std::vector<float>(16000, 0.0f), AudioSource::microphone).text, "")
        << "one second is enough";
}

TEST_F(TranscriptionTest, MissingAndUnreadableFilesFailWithTheAudioLayersError) {
    const fs::path missing = scratch / "missing.wav";
    const fs::path notAudio = scratch.write("notes.wav", "this is not audio");
    for (const fs::path& path : {missing, notAudio}) {
        try {
            manager.transcribe(path, AudioSource::microphone);
            ADD_FAILURE() << path << ": no error";
        } catch (const avf::AudioError& error) {
            // The file layer's error reaches the caller as it is, not wrapped in an ASRError, and
            // its text names the file concerned.
            EXPECT_EQ(error.code(), avf::AudioError::Code::fileOpenFailed) << error.what();
            EXPECT_NE(std::string(error.what()).find(path.filename().string()), std::string::npos) << error.what();
        }
        EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11");
    }
    // A file under one second: the disk-backed path removes its temporary file before refusing it.
    const fs::path shortFile = writeWav(scratch / "short.wav", asrtest::silence(6), 16000);
    // 6 frames are 7680 samples, under the 16000 needed. transcribeStreaming is called by name
    // because transcribe would not send so short a file through the disk.
    EXPECT_THROW(manager.transcribeStreaming(shortFile, AudioSource::microphone), ASRError);
    EXPECT_THROW(manager.transcribe(shortFile, AudioSource::microphone), ASRError);
    EXPECT_TRUE(temporaryRawFiles().empty());
}

TEST_F(TranscriptionTest, FilesWithNonFiniteSamplesAreRefusedOnBothPaths) {
    // 20 frames are 25600 samples and 400 are 512000, below and above the threshold of 480000.
    for (int frames : {20, 400}) {  // converted in memory; read through a temporary file
        std::vector<float> samples = asrtest::twoWords(frames);
        // The file is written with float samples below, because 16-bit integers cannot hold a NaN.
        samples[samples.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        const fs::path file =
            writeWav(scratch / "nan.wav", samples, 16000, avf::CommonFormat::pcmFormatFloat32);
        try {
            manager.transcribe(file, AudioSource::microphone);
            ADD_FAILURE() << frames << ": no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.errorCase(), ASRError::Case::invalidAudioData) << frames;
        }
        EXPECT_TRUE(temporaryRawFiles().empty());
    }
    EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11");
}

// A 4 KB WAV of 2000 frames at 1 Hz counts as 32 million samples at 16 kHz, so the default path
// reads it through a disk-backed source: that once wrote a 122 MB temporary file through a
// 1 GB buffer. Both paths refuse it by the one conversion bound, leaving nothing behind.
TEST_F(TranscriptionTest, LowRateFilesAreRefusedByTheConversionBoundOnBothPaths) {
    // The length 44 is given because the header holds zero bytes, and a plain C string would end
    // at the first of them.
    std::string wav("RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x01\0\0\0\x02\0\0\0\x02\0\x10\0data\0\0\0\0", 44);
    // 4000 bytes are 2000 samples of 16 bits. The RIFF size counts what follows its own field: the
    // remaining 36 bytes of the header and the data.
    const uint32_t dataBytes = 4000, riffBytes = 36 + dataBytes;
    std::memcpy(wav.data() + 4, &riffBytes, 4);
    std::memcpy(wav.data() + 40, &dataBytes, 4);
    const fs::path file = scratch.write("one-hertz.wav", wav + std::string(dataBytes, '\x11'));
    try {
        manager.transcribe(file, AudioSource::system);
        ADD_FAILURE() << "the streaming path converted it";
    } catch (const sonvale::StreamingAudioError& error) {
        // Going from 1 Hz to 16000 Hz multiplies the samples by 16000, far above the bound of 64.
        EXPECT_NE(error.message().find("1 Hz audio would grow more than 64 times to reach 16000 Hz"), std::string::npos)
            << error.message();
    }
    EXPECT_TRUE(temporaryRawFiles().empty());

    sonvale::ASRConfig config;
    // Switching streaming off sends the same file through the conversion in memory, where the
    // refusal has another type: AudioConverterError in place of StreamingAudioError.
    config.streamingEnabled = false;
    AsrManager whole(config);
    whole.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
    try {
        whole.transcribe(file, AudioSource::system);
        ADD_FAILURE() << "the whole-file path converted it";
    } catch (const sonvale::AudioConverterError& error) {
        EXPECT_EQ(error.errorCase(), sonvale::AudioConverterError::Case::failedToCreateBuffer);
    }
}

TEST_F(TranscriptionTest, BufferAt48kHzIsResampledFirst) {
    // 30 frames, which is 38400 samples or 2.4 s, with words starting on frames 4, 12 and 20.
    std::vector<float> speech = asr::audioForCodes({{0, 4}, {5, 4}, {0, 4}, {6, 4}, {0, 4}, {7, 4}, {0, 6}});
    const ASRResult fromArray = manager.transcribe(speech, AudioSource::microphone);
    ASSERT_EQ(fromArray.text, "w10 w11 w12");

    const ASRResult fromBuffer =
        manager.transcribe(asrtest::monoBuffer(asrtest::at48kHz(speech), 48000), AudioSource::microphone);
    EXPECT_EQ(fromBuffer.text, fromArray.text);
    // Compared without tolerance: the times come from frame numbers, so resampling may not move a
    // word by even one frame.
    EXPECT_EQ(startTimes(fromBuffer), startTimes(fromArray));
    EXPECT_DOUBLE_EQ(fromBuffer.duration, fromArray.duration);
}

TEST_F(TranscriptionTest, WavFilesAreConvertedAndTranscribed) {
    const std::vector<float> speech = asr::audioForCodes({{0, 4}, {5, 4}, {0, 4}, {6, 4}, {0, 8}});
    const ASRResult at16k = manager.transcribe(writeWav(scratch / "speech16k.wav", speech, 16000), AudioSource::system);
    EXPECT_EQ(at16k.text, "w10 w11");
    EXPECT_DOUBLE_EQ(at16k.duration, speech.size() / 16000.0);

    const ASRResult at48k =
        manager.transcribe(writeWav(scratch / "speech48k.wav", asrtest::at48kHz(speech), 48000), AudioSource::system);
    EXPECT_EQ(at48k.text, "w10 w11");
    EXPECT_EQ(startTimes(at48k), startTimes(at16k));
    // Both files are far below the threshold, so neither run has a reason to use a temporary file.
    EXPECT_TRUE(temporaryRawFiles().empty());
}

// Files longer than the streaming threshold (30 s by default) are read through a temporary
// disk-backed source; that path does not apply vocabulary boosting, which makes it visible.
TEST_F(TranscriptionTest, FilesAboveTheStreamingThresholdGoThroughADiskBackedSource) {
    // Adds the word Quillora to the text where boosting is applied, so the text itself tells which
    // path a file took.
    auto booster = std::make_shared<asrtest::RecordingBooster>();
    manager.setVocabularyBoosting(booster);
    struct Row {
        int frames;
        double sampleRate;
        bool streamingEnabled;
        bool diskBacked;
    };
    // 29 s and exactly 30 s in memory; 31 s from disk; the length counts at 16 kHz whatever
    // the file's rate; with streaming off every file is converted whole.
    const std::vector<Row> rows{{363, 16000, true, false},  // 29.04 s
                                {375, 16000, true, false},  // 30 s: 480000 samples, not above the threshold
                                {376, 16000, true, true},   // 30.08 s
                                {376, 48000, true, true},
                                {376, 16000, false, false}};
    for (const Row& row : rows) {
        // The parts before the last add up to 209 frames, and the silence at the end fills up the
        // row's length.
        std::vector<float> speech = asr::audioForCodes({{0, 3}, {5, 3}, {0, 200}, {6, 3}, {0, row.frames - 209}});
        // 376 frames are 1443840 samples at 48 kHz but count as 481280 at 16 kHz, just over
        // 480000.
        if (row.sampleRate == 48000) speech = asrtest::at48kHz(speech);
        const fs::path file = writeWav(scratch / "long.wav", speech, row.sampleRate);
        // The configuration is handed over when a manager is built, so each row needs a manager of
        // its own.
        sonvale::ASRConfig config;
        config.streamingEnabled = row.streamingEnabled;
        AsrManager local(config);
        local.initialize(asrtest::loadModels(asrtest::speechFolderOptions()));
        local.setVocabularyBoosting(booster);

        const ASRResult result = local.transcribe(file, AudioSource::microphone);
        EXPECT_EQ(result.text, row.diskBacked ? "w10 w11" : "w10 w11 Quillora") << row.frames << " " << row.sampleRate;
        EXPECT_EQ(result.ctcAppliedTerms.has_value(), !row.diskBacked);
        EXPECT_NEAR(result.duration, row.frames * 0.08, 1e-9);
        EXPECT_TRUE(temporaryRawFiles().empty()) << "the temporary file is removed";
    }
}

// Padding: whole encoder frames count as audio for the preprocessor; the zeros up to the
// model's fixed input do not. The rule's own table is in ASRConstantsTests; here: one pass
// pads by it and decodes just the frames it counts.
TEST_F(TranscriptionTest, PaddingToWholeFramesAndToTheModelInput) {
    std::vector<int> audioLengths;
    std::vector<int> signalLengths;
    // Wraps the normal preprocessor program and notes two of its inputs: how many samples count as
    // audio, and how long the whole signal is. The callback holds both vectors by reference, so
    // they must outlive the calls to transcribe.
    asrtest::WrappedProgram preprocessor("asrtest.preprocessor.recording", asr::preprocessorProgram,
                                         [&](ml::PredictionContext& context) {
                                             audioLengths.push_back(context.inputArray(sonvale::TdtNetworks::Names::audioLength).int32Value(0));
                                             signalLengths.push_back(
                                                 static_cast<int>(context.inputArray(sonvale::TdtNetworks::Names::audioSignal).count()));
                                         });
    asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
    options.joint.trace = true;
    // The order matters: the folder is written with the normal bundles, install then changes the
    // preprocessor in it, and load comes last so that it picks up the change.
    const fs::path folder = asr::writeParakeetModelFolder(asr::defaultParakeetFolder(options.version), options);
    preprocessor.install(folder, "Preprocessor.mlmodelc");
    const sonvale::AsrModels models = sonvale::AsrModels::load(folder);
    AsrManager local;
    local.initialize(models);

    struct Row {
        int samples;
        int audioLength;
        int decodedFrames;
    };
    // 16001 samples reach into a 13th frame and are padded to 13 * 1280 = 16640. 238080 is exactly
    // 186 frames. 239500 reaches into the 188th, but 188 * 1280 = 240640 would exceed the fixed
    // input of 240000, so the length stays as it is while all 188 frames are decoded.
    const std::vector<Row> rows{{16001, 16640, 13}, {238080, 238080, 186}, {239500, 239500, 188}};
    for (const Row& row : rows) {
        audioLengths.clear();
        signalLengths.clear();
        // The trace grows over all rows, so the calls of one row are a difference. The first row
        // makes 13 + 5 = 18.
        const std::size_t callsBefore = asr::jointCalls(models.joint).size();
        local.transcribe(std::vector<float>(row.samples, 0.0f), AudioSource::microphone);
        EXPECT_EQ(audioLengths, std::vector<int>{row.audioLength}) << row.samples;
        EXPECT_EQ(signalLengths, std::vector<int>{240000}) << row.samples;
        // Silence: one joint step per decoded frame, then the five blanks that end the
        // flush at the end of the audio.
        EXPECT_EQ(asr::jointCalls(models.joint).size() - callsBefore, static_cast<std::size_t>(row.decodedFrames + 5))
            << row.samples;
    }
}

// Nothing follows a single pass: a word found on the last frames whose duration reaches past
// the end of the audio is still in the text (it was dropped, as if the next piece of audio
// would pick it up). Table: where the word lies and how long the joint says it lasts.
TEST_F(TranscriptionTest, AWordRunningToTheEndOfTheAudioIsKept) {
    struct Row {
        std::vector<std::pair<int, int>> codes;  // 13 frames (16640 samples) in all
        int durationBin;
        const char* text;
        std::size_t timings;
    };
    // In the last row a bin of 4 takes w10 from frame 11 past the end at frame 13, while w11
    // before it ends well inside the audio. Both must be kept, in order.
    const std::vector<Row> rows{
        {{{0, 11}, {5, 2}}, 2, "w10", 1},  // found on frame 11, lasts 2: reaches frame 13, the end
        {{{0, 12}, {5, 1}}, 1, "w10", 1},  // on the last frame itself
        {{{0, 3}, {6, 3}, {0, 5}, {5, 2}}, 4, "w11 w10", 2},
    };
    for (const Row& row : rows) {
        asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
        options.joint.tokens[5].durationBin = row.durationBin;
        AsrManager local;
        local.initialize(asrtest::loadModels(options));
        const ASRResult result = local.transcribe(asr::audioForCodes(row.codes), AudioSource::microphone);
        EXPECT_EQ(result.text, row.text) << row.durationBin;
        EXPECT_EQ(tokenTexts(result).size(), row.timings) << row.durationBin;
    }
}

TEST_F(TranscriptionTest, AudioAboveFifteenSecondsIsChunkedWithProgress) {
    // 15 s runs in one pass and leaves the progress stream opened at creation untouched.
    const sonvale::AsyncStream<double> first = manager.transcriptionProgressStream();
    // These 187 frames are 239360 samples; the resize brings them to 240000, the most that one
    // pass takes.
    std::vector<float> fifteen = asr::audioForCodes({{0, 10}, {5, 3}, {0, 160}, {6, 3}, {0, 11}});
    fifteen.resize(240000, 0.0f);
    EXPECT_EQ(manager.transcribe(fifteen, AudioSource::microphone).text, "w10 w11");
    // The 0.0 is there from the stream's creation; a single pass adds nothing to it.
    EXPECT_EQ(drain(first).values, std::vector<double>{0.0});
    EXPECT_FALSE(first.isTerminated());

    // One sample more goes to chunked transcription: two chunks, the second starting at
    // sample 206080 (frame 161). A word in the overlap is kept once, one past it is found.
    std::vector<float> longer = asr::audioForCodes({{0, 10}, {5, 3}, {0, 157}, {7, 3}, {0, 7}, {6, 3}, {0, 4}});
    // w12 starts on frame 10 + 3 + 157 = 170 and w11 on frame 180. The first chunk covers 186
    // frames and the second begins at frame 161, so frames 161 to 185 are heard twice and w12 lies
    // among them.
    longer.resize(240001, 0.0f);
    const ASRResult result = manager.transcribe(longer, AudioSource::microphone);
    EXPECT_EQ(result.text, "w10 w12 w11");
    EXPECT_EQ(tokenTexts(result), (std::vector<std::string>{" w10", " w12", " w11"}));
    // Times count from the start of the audio. Within the second chunk this word is on frame 170 -
    // 161 = 9, so the chunk's own start has to be added.
    EXPECT_NEAR(startTimes(result)[1], 170 * 0.08, 1e-9);
    EXPECT_NEAR(startTimes(result)[2], 180 * 0.08, 1e-9);
    EXPECT_DOUBLE_EQ(result.duration, 240001 / 16000.0);
    // The earlier drain already took the 0.0. What is left is the end of the first chunk, 238080
    // of 240001 samples, and the closing 1.0.
    EXPECT_EQ(drain(first).values, (std::vector<double>{238080.0 / 240001.0, 1.0}));
    EXPECT_TRUE(first.isTerminated());

    // The next stream is a new session.
    const sonvale::AsyncStream<double> second = manager.transcriptionProgressStream();
    EXPECT_FALSE(second == first);
    EXPECT_EQ(drain(second).values, std::vector<double>{0.0});
}

TEST_F(TranscriptionTest, AFailedLongTranscriptionEndsTheProgressStreamWithItsError) {
    AsrManager empty;
    const sonvale::AsyncStream<double> stream = empty.transcriptionProgressStream();
    // One sample more than a single pass takes, so the call goes the chunked way. There it must
    // end the progress stream with the error as well as throw it, or a reader of the stream would
    // wait on.
    EXPECT_THROW(empty.transcribe(std::vector<float>(240001, 0.0f), AudioSource::microphone), ASRError);
    const asrtest::StreamSnapshot snapshot = drain(stream);
    EXPECT_TRUE(snapshot.ended);
    EXPECT_EQ(snapshot.error, "AsrManager not initialized. Call initialize() first.");

    // A short failure leaves the stream alone.
    const sonvale::AsyncStream<double> next = empty.transcriptionProgressStream();
    EXPECT_THROW(empty.transcribe(std::vector<float>(1000, 0.0f), AudioSource::microphone), ASRError);
    EXPECT_FALSE(next.isTerminated());
}

TEST_F(TranscriptionTest, AStoppedTokenCancelsAndTheManagerStaysUsable) {
    std::stop_source stop;
    // Requested before the calls, so the outcome does not depend on timing. The two lengths below
    // cover the single pass and the chunked route.
    stop.request_stop();
    EXPECT_THROW(manager.transcribe(asrtest::twoWords(), AudioSource::microphone, stop.get_token()),
                 sonvale::CancellationError);
    EXPECT_THROW(manager.transcribe(std::vector<float>(300000, 0.0f), AudioSource::microphone, stop.get_token()),
                 sonvale::CancellationError);
    EXPECT_EQ(manager.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11");
}

TEST_F(TranscriptionTest, Version2ModelsDecodeWithTheirOwnBlankId) {
    asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
    // The loaded models carry this version, and its blank id 1024 must win over the one in the
    // manager's configuration.
    options.version = sonvale::AsrModelVersion::v2;
    AsrManager local;  // configured with the v3 blank id 8192
    local.initialize(asrtest::loadModels(options));
    const ASRResult result = local.transcribe(asrtest::twoWords(), AudioSource::microphone);
    EXPECT_EQ(result.text, "w10 w11");
    EXPECT_EQ(tokenTexts(result), (std::vector<std::string>{" w10", " w11"})) << "1024 was not taken for a token";
}

TEST_F(TranscriptionTest, EncoderInputsComeFromThePreprocessorOrItsInput) {
    asr::ParakeetFolderOptions options = asrtest::speechFolderOptions();
    options.encoder.takesAudioLength = true;  // only the preprocessor's input has it
    AsrManager local;
    local.initialize(asrtest::loadModels(options));
    EXPECT_EQ(local.transcribe(asrtest::twoWords(), AudioSource::microphone).text, "w10 w11");

    // An input neither provider holds.
    ml::ModelDescription description =
        *ml::ProgramRegistry::shared().entry(asr::encoderProgram)->interface;
    // The description is a copy of the registry's, so the extra input changes only the bundle
    // written below and not the entry that other tests share.
    description.inputDescriptionsByName.emplace("speaker", ml::FeatureDescription::multiArray("speaker", {1}));
    const fs::path folder = asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3);
    // Overwrites the encoder in the folder that loadModels filled above. Loading it still
    // succeeds; the input that nothing supplies comes out only on transcribing.
    ml::writeModelBundle(folder / "Encoder.mlmodelc", ml::ModelBundleContents{asr::encoderProgram, description, "{}"});
    local.initialize(sonvale::AsrModels::load(folder));
    try {
        local.transcribe(asrtest::twoWords(), AudioSource::microphone);
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        // The text lists the preprocessor's outputs first and then its inputs, the two places
        // where an encoder input is looked for.
        EXPECT_STREQ(error.what(),
                     "ASR processing failed: Missing required encoder input: speaker. Available inputs: mel, "
                     "mel_length, fallback inputs: audio_length, audio_signal");
    }
}

TEST_F(TranscriptionTest, ConfiguredBoostingRescoresEveryResultOfThePath) {
    auto booster = std::make_shared<asrtest::RecordingBooster>();
    manager.setVocabularyBoosting(booster);
    EXPECT_TRUE(manager.isVocabularyBoostingEnabled());

    std::vector<float> shortSpeech = asrtest::twoWords();
    const ASRResult single = manager.transcribe(shortSpeech, AudioSource::microphone);
    EXPECT_EQ(single.text, "w10 w11 Quillora");
    EXPECT_EQ(single.ctcAppliedTerms, std::vector<std::string>{"Quillora"});

    // 209 frames are 267520 samples, enough for the chunked route.
    std::vector<float> longSpeech = asr::audioForCodes({{0, 3}, {5, 3}, {0, 200}, {6, 3}});
    const ASRResult chunked = manager.transcribe(longSpeech, AudioSource::microphone);
    EXPECT_EQ(chunked.text, "w10 w11 Quillora");

    // The booster saw the unpadded audio, once per transcription.
    const auto calls = booster->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sampleCount, shortSpeech.size());
    // The booster is given the text as the models produced it, before its own word is added.
    EXPECT_EQ(calls[0].text, "w10 w11");
    EXPECT_EQ(calls[1].sampleCount, longSpeech.size());

    // A result without token timings is not rescored.
    EXPECT_EQ(manager.transcribe(asrtest::silence(13), AudioSource::microphone).text, "");
    // 13 frames of silence are 16640 samples, long enough to be accepted, but they yield no
    // tokens, so the count stays at two.
    EXPECT_EQ(booster->calls().size(), 2u);

    manager.disableVocabularyBoosting();
    const ASRResult plain = manager.transcribe(shortSpeech, AudioSource::microphone);
    EXPECT_EQ(plain.text, "w10 w11");
    EXPECT_FALSE(plain.ctcDetectedTerms);
    EXPECT_FALSE(plain.ctcAppliedTerms);
}

TEST_F(TranscriptionTest, AFailingBoosterLeavesTheResultAsItWas) {
    // The booster's failure is not thrown to the caller: it becomes a log line, and the result
    // keeps the models' text without applied terms.
    manager.setVocabularyBoosting(std::make_shared<asrtest::FailingBooster>());
    const ASRResult result = manager.transcribe(asrtest::twoWords(), AudioSource::microphone);
    EXPECT_EQ(result.text, "w10 w11");
    EXPECT_FALSE(result.ctcAppliedTerms);
    bool logged = false;
    for (const oslog::Record& record : sink->records()) {
        logged = logged || record.message == "Vocabulary rescoring failed: keyword spotter unavailable";
    }
    EXPECT_TRUE(logged);
}

TEST_F(TranscriptionTest, WithoutAVocabularyResultsAreThoseOfTheModels) {
    EXPECT_FALSE(manager.isVocabularyBoostingEnabled());
    const ASRResult result = manager.transcribe(asrtest::twoWords(), AudioSource::microphone);
    // Called directly, to show that without a booster this step hands back a result equal to the
    // one it was given.
    const ASRResult unchanged = manager.applyVocabularyRescoring(result, asrtest::twoWords());
    EXPECT_EQ(unchanged, result);
}

}  // namespace
