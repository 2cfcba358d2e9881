/*
 * Drives the manager through its life on a synthetic repository: refusing to speak before
 * initialisation, speaking, cleaning up, recovering from a failed start, writing to a file and
 * cloning voices. The models are small programs registered in the process, so the amount of speech
 * is set by planned end-of-speech values and each test can state exact frame counts. Those values
 * are used up by a synthesis, so the tests plan them again before each one that should succeed. A
 * local fake hub stands in for the network, which makes both a needless download and a needed one
 * visible.
 */
#include "Sonvale/TTS/PocketTTS/Manager/PocketTtsManager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/ML/PredictionContext.hpp"
#include "PocketTtsRepositoryFixture.hpp"
#include "PocketTtsSyntheticModels.hpp"
#include "Sonvale/Shared/Audio/AudioWAV.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonvale/TTS/PocketTTS/PocketTTSError.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ModelBundles.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::PocketTtsManager;
using sonvale::PocketTTSError;
using sonvale::PocketTtsVoiceData;

// Relative to the scratch folder. The manager is given "base" and finds or downloads the
// repository at Models/pocket-tts below it.
const std::string repoPath = "base/Models/pocket-tts";

// Both the case and the text are checked, because modelNotFound by itself could also mean a model
// that is absent from disk.
void expectNotInitialized(const std::function<void()>& body) {
    try {
        body();
        ADD_FAILURE() << "no error";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.errorCase(), PocketTTSError::Case::modelNotFound);
        EXPECT_EQ(error.text(), "PocketTTS model not initialized");
    }
}

// A sawtooth from 0 to 0.98 that repeats every 50 samples. The encoder of this fixture ignores the
// sample values, so for cloning it is the length that matters.
std::vector<float> ramp(size_t count) {
    std::vector<float> samples(count);
    for (size_t index = 0; index < count; ++index) samples[index] = static_cast<float>(index % 50) / 50.0f;
    return samples;
}

/// A complete PocketTTS repository on disk at scratch / repoPath: the synthetic synthesis
/// models, the Mimi initial state, constants with the character tokenizer, the voice "alba"
/// and a Mimi encoder giving one 1024-wide row per 1920 samples. The engine's hub is a fake
/// one that serves nothing unless a test publishes there.
struct PocketRepository {
    // The order of the members matters: they are built from top to bottom, so the scratch folder
    // exists before the repository path and the models that use it. They are destroyed in reverse,
    // so the hub environment goes before the hub, and the folder goes last.
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    fs::path repo = scratch / repoPath;
    testsupport::PocketModels models{repo};
    testsupport::ScopedProgram encoderProgram{"test.pocket.manager.encoder", [](ml::PredictionContext& context) {
        // The division rounds down, so samples short of a whole 1920 would yield no row. The row
        // counts expected from cloning therefore also show how the manager fills up the last
        // frame.
        const auto frames = context.inputArray("audio").shape()[2] / 1920;
        auto out = context.outputArray("conditioning", {1, frames, 1024}, ml::MultiArrayDataType::float32);
        // A constant fill lets a cloned voice be compared exactly, value by value.
        for (std::int64_t index = 0; index < frames * 1024; ++index) out.data<float>()[index] = 0.25f;
    }};

    PocketRepository() {
        testsupport::writeMimiInitialState(scratch, repoPath);
        pockettest::writeConstants(repo);
        // Written after the other constants so that this tokenizer is the one left in the folder.
        scratch.write(repoPath + "/constants_bin/tokenizer.model", testsupport::characterModelFile());
        testsupport::writeModelBundle(
            repo, "mimi_encoder.mlmodelc", encoderProgram.name(),
            ml::ModelDescription::make({ml::FeatureDescription::rangedMultiArray("audio", {{1, 1}, {1, 1}, {1, -1}})}, {}));
    }
    /// End of speech planned at the second step of every chunk: short results.
    void planShortSpeech() {
        // One value per generation step: -5 lets the speech go on and 0 at the second step ends
        // it. Setting nextLogit back to 0 replays the plan from its start, which is needed before
        // every further synthesis.
        models.trace->plannedLogits = {-5, 0};
        models.trace->nextLogit = 0;
    }
};

TEST(PocketTtsManager, SynthesisNeedsInitialisationAndCleanupKeepsTheModels) {
    PocketRepository fixture;
    PocketTtsManager manager("alba", fixture.scratch / "base");
    EXPECT_FALSE(manager.isAvailable());
    const PocketTtsVoiceData voice{std::vector<float>(3 * 1024, 0.5f), 3};
    // The three entry points, by default voice, by voice data and with details, each have to
    // refuse by themselves.
    expectNotInitialized([&] { manager.synthesize("Hi."); });
    expectNotInitialized([&] { manager.synthesize("Hi.", voice); });
    expectNotInitialized([&] { manager.synthesizeDetailed("Hi."); });

    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(fixture.hub.requests().empty());  // everything was on disk
    fixture.planShortSpeech();
    const auto result = manager.synthesizeDetailed("Hi.");
    EXPECT_EQ(result.frameCount, 6);
    // 6 frames of 1920 samples are 11,520 samples, 0.48 seconds at 24,000 Hz.
    EXPECT_EQ(result.samples.size(), 6u * 1920u);
    EXPECT_EQ(std::string(result.audio.begin(), result.audio.begin() + 4), "RIFF");
    EXPECT_EQ(result.audio, sonvale::AudioWAV::data(result.samples, 24000));
    fixture.planShortSpeech();
    // The sizes are compared and not the bytes, because the noise differs from call to call. The
    // 3-row voice gives the same length as "alba", since the planned logits decide when speech
    // ends.
    EXPECT_EQ(manager.synthesize("Hi.", voice).size(), result.audio.size());

    manager.cleanup();
    EXPECT_FALSE(manager.isAvailable());
    expectNotInitialized([&] { manager.synthesize("Hi."); });
    // Initialising again only flips the flag: the loaded models are still there.
    fs::remove_all(fixture.repo / "cond_step.mlmodelc");
    // With a bundle deleted and nothing published on the hub, a manager that loaded again here
    // would fail, so success shows that cleanup kept the models in memory.
    manager.initialize();
    fixture.planShortSpeech();
    EXPECT_EQ(manager.synthesizeDetailed("Hi.").frameCount, 6);
}

TEST(PocketTtsManager, InitialisationFailsUntilTheConstantsLoad) {
    PocketRepository fixture;
    // The good table is kept in memory so that it can be put back for the final attempt.
    const std::string table = testsupport::readFile(fixture.repo / "constants_bin/text_embed_table.bin");
    fixture.scratch.write(repoPath + "/constants_bin/text_embed_table.bin", "short");
    PocketTtsManager manager("alba", fixture.scratch / "base");
    // The second attempt shows that a failed start leaves nothing behind that would let the next
    // one pass without valid constants.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(manager.initialize(), sonvale::PocketTtsConstantsLoader::LoadError);
        EXPECT_FALSE(manager.isAvailable());
    }
    fixture.scratch.write(repoPath + "/constants_bin/text_embed_table.bin", table);
    // The same manager object recovers once the file is whole again; it need not be rebuilt.
    manager.initialize();
    EXPECT_TRUE(manager.isAvailable());
    fixture.planShortSpeech();
    EXPECT_EQ(manager.synthesizeDetailed("Hi.").frameCount, 6);
}

TEST(PocketTtsManager, DefaultVoiceIsReadWhenASynthesisStarts) {
    PocketRepository fixture;
    PocketTtsManager manager("alba", fixture.scratch / "base");
    manager.initialize();
    // Setting the name does not check it: the missing voice is reported by the synthesis that
    // tries to use it.
    manager.setDefaultVoice("nobody");
    try {
        manager.synthesize("Hi.");
        ADD_FAILURE() << "no error";
    } catch (const sonvale::PocketTtsConstantsLoader::LoadError& error) {
        EXPECT_EQ(error.name(), "nobody_audio_prompt");
    }
    fixture.planShortSpeech();
    // A voice passed to the call wins over the default, which is still "nobody" at this point.
    EXPECT_NO_THROW(manager.synthesize("Hi.", std::string("alba")));
    manager.setDefaultVoice("alba");
    fixture.planShortSpeech();
    EXPECT_NO_THROW(manager.synthesize("Hi."));
}

TEST(PocketTtsManager, SynthesisToAFileReplacesItWholeOrLeavesItAlone) {
    PocketRepository fixture;
    PocketTtsManager manager("alba", fixture.scratch / "base");
    const fs::path output = fixture.scratch.write("out/speech.wav", "an earlier recording");

    // A failed call leaves the earlier file as it was.
    expectNotInitialized([&] { manager.synthesizeToFile("Hi.", output); });
    EXPECT_EQ(testsupport::readFile(output), "an earlier recording");

    manager.initialize();
    // A hard link is a second name for the same file contents. Writing into speech.wav in place
    // would change reader.wav too, while putting a new file under the old name leaves it as it
    // was.
    fs::create_hard_link(output, fixture.scratch / "out/reader.wav");  // someone still reading the old one
    fixture.planShortSpeech();
    manager.synthesizeToFile("Hi.", output);
    // Six frames of 16-bit samples behind the 44-byte header (the noise differs per call).
    const auto written = testsupport::readFile(output);
    // 44 + 6 * 1920 * 2 = 23,084 bytes.
    EXPECT_EQ(written.size(), 44u + 6u * 1920u * 2u);
    EXPECT_EQ(written.substr(0, 4), "RIFF");
    EXPECT_EQ(testsupport::readFile(fixture.scratch / "out/reader.wav"), "an earlier recording");
    std::vector<std::string> names;
    // The listing shows that no temporary file stays beside the output. It is sorted because a
    // directory iterator gives no fixed order.
    for (const auto& entry : fs::directory_iterator(output.parent_path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"reader.wav", "speech.wav"}));

    fixture.planShortSpeech();
    // The parent folder does not exist and is not created for the caller; the file system error
    // reaches them instead.
    EXPECT_THROW(manager.synthesizeToFile("Hi.", fixture.scratch / "missing/speech.wav"), fs::filesystem_error);
}

TEST(PocketTtsManager, CloningWorksWithoutInitialisationAndDownloadsWhatIsMissing) {
    PocketRepository fixture;
    // Publish the repository and the encoder, then start from an empty cache.
    for (const auto& entry : fs::recursive_directory_iterator(fixture.repo)) {
        if (!entry.is_regular_file()) continue;
        // generic_string gives forward slashes, the form of path used in the hub's URLs.
        fixture.hub.addFile(pockettest::repoId, fs::relative(entry.path(), fixture.repo).generic_string(),
                            testsupport::readFile(entry.path()));
    }
    // This removes the files, but the programs behind the models stay registered in the fixture,
    // so the bundles still run once they are downloaded again.
    fs::remove_all(fixture.scratch / "base");
    PocketTtsManager manager("alba", fixture.scratch / "base");
    EXPECT_FALSE(manager.isVoiceCloningAvailable());

    const auto voice = manager.cloneVoice(ramp(24000));
    // 24,000 samples are 12.5 frames of 1920. The encoder rounds down, so 13 rows mean that it was
    // handed at least 24,960 samples, the last frame filled up.
    EXPECT_EQ(voice.promptLength, 13);
    EXPECT_EQ(voice.audioPrompt, std::vector<float>(13 * 1024, 0.25f));
    EXPECT_TRUE(manager.isVoiceCloningAvailable());
    // Cloning fetched the synthesis models along with the encoder, yet the manager still counts as
    // not initialised.
    EXPECT_TRUE(fs::exists(fixture.repo / "cond_step.mlmodelc"));
    EXPECT_FALSE(manager.isAvailable());

    const auto bytes = sonvale::AudioWAV::data(ramp(48000), 24000);
    const auto recording = fixture.scratch.write("speech.wav", std::string(bytes.begin(), bytes.end()));
    const fs::path voiceFile = fixture.scratch / "voices/mine.voice";
    // The folder for the voice file has to exist beforehand; the save into "absent" further down
    // fails for lack of one.
    fs::create_directories(voiceFile.parent_path());
    const auto cloned = manager.cloneVoiceToFile(recording, voiceFile);
    // 48,000 samples are exactly 25 frames of 1920, so nothing is added.
    EXPECT_EQ(cloned.promptLength, 25);
    const auto loaded = manager.loadClonedVoice(voiceFile);
    // The voice read back from the file must equal the one returned by the call, in length and in
    // every value.
    EXPECT_EQ(loaded.promptLength, cloned.promptLength);
    EXPECT_EQ(loaded.audioPrompt, cloned.audioPrompt);

    // The cloning work is done before the save fails.
    EXPECT_THROW(manager.cloneVoiceToFile(recording, fixture.scratch / "absent/mine.voice"), fs::filesystem_error);

    // A cloned voice speaks once the manager is initialised.
    manager.initialize();
    fixture.planShortSpeech();
    EXPECT_FALSE(manager.synthesize("Hi.", cloned).empty());
}

}  // namespace
