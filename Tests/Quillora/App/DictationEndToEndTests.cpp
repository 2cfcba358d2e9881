// One whole dictation through the real parts: the Parakeet TDT engine on synthetic models
// in the model cache, the text pipeline, the database; only the desktop is fake (the
// hotkey tap, a microphone that plays a WAV file, the text field receiving the text).

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFile.hpp"
#include "Sonvale/ASR/AsrModelVersion.hpp"
#include "Tests/Quillora/App/ControllerHarness.hpp"
#include "Tests/Support/Asr/AsrSyntheticModels.hpp"
#include "Tests/Support/FakeHub.hpp"

namespace quillora {
namespace {

namespace asr = testsupport::asr;
namespace fs = std::filesystem;
using fakes::ControllerHarness;

// Synthetic v3 models whose joint turns frames of code 5, 6, 7, 8 into the words "um",
// "hello", "world" and "period".
void installModels() {
    asr::ParakeetFolderOptions options;
    options.joint.tokens = {{5, {10}}, {6, {11}}, {7, {12}}, {8, {13}}};
    asr::Vocabulary vocabulary = asr::numberedVocabulary(64);
    vocabulary[10] = "\u2581um";
    vocabulary[11] = "\u2581hello";
    vocabulary[12] = "\u2581world";
    vocabulary[13] = "\u2581period";
    options.vocabulary = vocabulary;
    asr::writeParakeetModelFolder(asr::defaultParakeetFolder(sonvale::AsrModelVersion::v3), options);
}

// What the user says, as a 16 kHz 16-bit WAV file.
fs::path writeSpeech(const fs::path& path) {
    const std::vector<float> samples =
        asr::audioForCodes({{0, 3}, {5, 3}, {0, 2}, {6, 3}, {0, 2}, {7, 3}, {0, 2}, {8, 3}, {0, 6}});
    auto format = avf::AudioFormat::make(avf::CommonFormat::pcmFormatFloat32, 16000, 1, false);
    auto buffer = avf::PCMBuffer::make(*format, static_cast<uint32_t>(samples.size()));
    buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
    avf::AudioFile file = avf::AudioFile::createForWriting(path, avf::AudioFileSettings{});
    file.write(*buffer);
    file.close();
    return path;
}

// Plays a file into the fake microphone in tap-sized buffers, as the sound server would.
void play(avf::FakeAudioEngine& microphone, const fs::path& path) {
    avf::AudioFile file = avf::AudioFile::openForReading(path);
    auto buffer = avf::PCMBuffer::make(file.processingFormat(), 4096);
    for (;;) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) return;
        ASSERT_TRUE(microphone.deliver(*buffer));
    }
}

TEST(DictationEndToEndTests, SpokenWordsArriveInTheFocusedFieldAndOneUsageRowIsStored) {
    ControllerHarness h;
    h.useParakeetEngine = true;
    installModels();
    const fs::path speech = writeSpeech(h.scratch / "speech.wav");
    h.field->text = "Note: ";
    h.field->select(6, 6);

    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.isEngineLoaded() || h.state.dictationStatus().isError(); }));
    ASSERT_TRUE(h.state.isEngineLoaded()) << h.state.errorMessage().value_or("");

    h.startDictating();
    ASSERT_EQ(h.state.dictationStatus(), DictationStatus::listening());
    play(*h.microphone, speech);
    h.stopDictating();
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.dictationStatus() != DictationStatus::processing(); }));

    EXPECT_EQ(h.state.dictationStatus(), DictationStatus::idle()) << h.state.errorMessage().value_or("");
    EXPECT_EQ(h.field->text, "Note: Hello world.");
    EXPECT_EQ(h.state.lastTranscription(), "Hello world.");
    EXPECT_EQ(h.state.wordsToday(), 2);
    EXPECT_FALSE(h.overlay->shown);
    EXPECT_FLOAT_EQ(*h.outputVolume(), ControllerHarness::userVolume);

    auto rows = h.usageRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].words, "2");
    EXPECT_EQ(rows[0].model, "Parakeet TDT");
    EXPECT_EQ(rows[0].language, "en");
    EXPECT_EQ(rows[0].appBundleId, "org.example.Editor");
}

// The first start: the real engine fetches its models from a hub on 127.0.0.1 and loads them.
// The menu's progress climbs once: downloading while the files arrive, loading after, never
// falling back, and 100 % once, when the engine is ready.
TEST(DictationEndToEndTests, FirstStartShowsOneClimbFromDownloadToLoaded) {
    ControllerHarness h;
    h.useParakeetEngine = true;
    testsupport::FakeHub hub;
    asr::publishParakeetRepository(hub);
    auto environment = hub.useAsModelHub();

    std::vector<AppState::EngineLoadProgress> seen;
    QObject::connect(&h.state, &AppState::engineLoadProgressChanged, [&] {
        if (auto progress = h.state.engineLoadProgress()) seen.push_back(*progress);
    });
    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.isEngineLoaded() || h.state.dictationStatus().isError(); }));
    ASSERT_TRUE(h.state.isEngineLoaded()) << h.state.errorMessage().value_or("");
    EXPECT_FALSE(h.state.engineLoadProgress().has_value());
    EXPECT_FALSE(hub.fileRequests().empty());

    // Before the engine says anything the menu shows "Loading models: 0 %".
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().text(), "Loading models: 0 %");
    std::vector<std::string> texts;
    std::vector<bool> phases;
    for (std::size_t i = 1; i < seen.size(); ++i) {
        texts.push_back(seen[i].text());
        SCOPED_TRACE(texts.back());
        EXPECT_GE(seen[i].percent(), seen[i - 1].percent());
        if (phases.empty() || phases.back() != seen[i].downloading) phases.push_back(seen[i].downloading);
    }
    EXPECT_EQ(phases, (std::vector<bool>{true, false}));
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "Loading models: 100 %"), 1);
    EXPECT_EQ(texts.back(), "Loading models: 100 %");
    // The last file arrives at half way, where the first model begins to load.
    for (const char* text : {"Downloading models: 50 %", "Loading models: 50 %"}) {
        EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
    }
}

// The real engine downloading its models from a hub on 127.0.0.1 that stops sending in the
// middle of a file: the menu's progress says that no data has arrived for a minute, and
// says it no longer once data flows again (the download then fails for the models the hub
// lacks, without the note).
TEST(DictationEndToEndTests, StalledModelDownloadIsShownUntilDataFlowsAgain) {
    ControllerHarness h;
    h.useParakeetEngine = true;
    testsupport::FakeHub hub;
    const std::string repo = "Veyrant/parakeet-tdt-0.6b-v3-coreml";
    const std::string file = "Preprocessor.mlmodelc/coremldata.bin";
    static constexpr size_t size = 200000;
    hub.addGeneratedFile(repo, file, size);
    hub.route("/" + repo + "/resolve/main/" + file, [](const testsupport::FakeHub::ReceivedRequest&) {
        testsupport::FakeHub::Reply reply;
        reply.generatedLength = size;
        reply.stallAfter = 4096;
        return std::optional(reply);
    });
    auto environment = hub.useAsModelHub();

    auto& controller = h.make();
    controller.start();
    controller.loadEngine();
    ASSERT_TRUE(hub.waitForStallPoint(std::chrono::seconds(30)));
    const auto note = [&]() -> std::optional<std::string> {
        const auto& progress = h.state.engineLoadProgress();
        if (!progress || progress->secondsWithoutData == 0) return std::nullopt;
        return progress->text();
    };
    // What was sent before the stall may still be on its way: the clock moves in the
    // watcher's steps until the note shows.
    for (int step = 0; step < 40 && !note(); ++step) {
        h.queue.runPending();
        h.queue.advance(DictationController::downloadStallCheckSeconds);
    }
    ASSERT_TRUE(note().has_value()) << "the stalled download was never noted";
    EXPECT_EQ(note()->rfind("Downloading models: ", 0), 0u) << *note();
    EXPECT_EQ(h.state.engineLoadProgress()->stallText(), "no data received for 60 s");

    hub.releaseStalled();
    ASSERT_TRUE(h.queue.runUntil([&] { return h.state.dictationStatus().isError(); }));
    EXPECT_FALSE(note().has_value());
    ASSERT_TRUE(h.state.engineLoadError().has_value());
    EXPECT_EQ(h.state.engineLoadError()->rfind("Failed to load STT engine: ", 0), 0u) << *h.state.engineLoadError();
    EXPECT_EQ(h.state.engineLoadError()->find("no data received"), std::string::npos) << *h.state.engineLoadError();
}

}  // namespace
}  // namespace quillora
