/*
 * Runs the offline diarizer's model preparation against a fake hub and checks what ends up on
 * disk, in the log and in the manager. The fixture writes scripted model bundles into a staging
 * folder, publishes them on the hub, and lets each test prepare models under a scratch folder. The
 * bundles name programs registered by the fixture, so the downloaded copies run those programs and
 * their call counts show when a warm-up happened. Request and log records build up within a test,
 * so tests clear them before the step they want to judge.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>
#include <stop_token>
#include <string>
#include <vector>

#include "Sonvale/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Sonvale/Diarizer/Offline/Pipeline/OfflineDiarizerManager.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Tests/Sources/Sonvale/Diarizer/Offline/Pipeline/PlantedScene.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using offlinetest::offlineError;
using scenetest::sceneConfig;
using sonvale::OfflineDiarizationError;
using sonvale::OfflineDiarizerManager;

const std::string diarizerRepo = "Veyrant/speaker-diarization-coreml";

// The scene's four bundles (and, unless told otherwise, the PLDA parameters) published on a
// fake hub on 127.0.0.1 that the engine uses as its model hub.
class OfflinePreparation : public ::testing::Test {
protected:
    void SetUp() override { publish(hub, true); }

    // Mirrors the staging folder onto the hub, so it works only once the scene models have written
    // their bundles there. Leaving out the parameters gives a hub whose models load but whose
    // download is incomplete.
    void publish(testsupport::FakeHub& onHub, bool withParameters) const {
        const fs::path staging = scratch.path() / "staging";
        for (const auto& entry : fs::recursive_directory_iterator(staging)) {
            if (!entry.is_regular_file()) continue;
            // The path relative to staging, with forward slashes, becomes the file's path in the
            // repository, so a bundle keeps its inner folder layout when it is downloaded.
            onHub.addFile(diarizerRepo, fs::relative(entry.path(), staging).generic_string(),
                          testsupport::readFile(entry.path()));
        }
        if (withParameters) onHub.addFile(diarizerRepo, "plda-parameters.json", parameters());
    }
    static std::string parameters() {
        return testsupport::readFile(std::string(OFFLINE_FIXTURE_DIR) + "/plda-parameters.json");
    }

    fs::path base() const { return scratch.path() / "Models"; }
    // Downloads land in a folder named after the last part of the repository id, without the
    // owner.
    fs::path repository() const { return base() / "speaker-diarization-coreml"; }
    std::vector<std::string> lines() const { return logs.messages("OfflineDiarizer"); }
    std::size_t linesStartingWith(const std::string& prefix) const {
        return logs.countStartingWith(prefix, "OfflineDiarizer");
    }

    // Order matters from here down: the bundles are written inside the scratch folder, and the
    // environment is made from the hub. Members are destroyed in reverse, so the environment ends
    // before the hub and the folder goes last.
    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    scenetest::SceneModels published{scratch.path() / "staging", "offline.prepare"};
    testsupport::FakeHub hub;
    std::unique_ptr<testsupport::FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

TEST_F(OfflinePreparation, ModelsAreDownloadedInstalledAndPrewarmedOnce) {
    OfflineDiarizerManager diarizer(sceneConfig());
    diarizer.prepareModels(base());
    ASSERT_TRUE(diarizer.models());
    EXPECT_EQ(diarizer.models()->segmentationModel.bundlePath(), repository() / "Segmentation.mlmodelc");
    EXPECT_EQ(diarizer.models()->pldaPsi.size(), 128u);
    EXPECT_FALSE(hub.fileRequests().empty());
    EXPECT_EQ(linesStartingWith("Offline diarizer models initialized"), 1u);
    EXPECT_TRUE(logs.has("Offline diarizer models loaded from " + base().string(), "OfflineDiarizer"));
    // Each model ran once on a window of silence.
    EXPECT_EQ(linesStartingWith("Segmentation model prewarmed in "), 1u);
    EXPECT_EQ(linesStartingWith("Embedding stack prewarmed in "), 1u);
    EXPECT_EQ(published.segmentedWindows(), 1u);
    EXPECT_GE(published.embeddingRuns(), 1u);

    // Prepared models are kept: no disk, no network, no second warm-up.
    hub.clearRequests();
    // The number of embedding warm-up runs is not fixed by this test, so it is recorded here and
    // compared for equality after the second call.
    const auto embeddingRuns = published.embeddingRuns();
    // With the folder gone, a second call that went back to disk would have to fail or download
    // again, and either would show in the checks below.
    fs::remove_all(repository());
    diarizer.prepareModels(base());
    EXPECT_TRUE(logs.has("Offline diarizer models already prepared; skipping load", "OfflineDiarizer"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(repository()));
    EXPECT_EQ(published.segmentedWindows(), 1u);
    EXPECT_EQ(published.embeddingRuns(), embeddingRuns);

    // The prepared models diarize.
    const auto result = diarizer.process(scenetest::plantedAudio(8, {{0.5, 3.5, 1}, {4.0, 7.5, 2}}));
    EXPECT_EQ(result.segments.size(), 2u);
}

TEST_F(OfflinePreparation, ADamagedCacheIsRepairedOnceFromTheHub) {
    OfflineDiarizerManager first(sceneConfig());
    first.prepareModels(base());
    // Still valid JSON, but "tensors" is a number, so the file is found and then fails to decode.
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next load.
    std::ofstream(repository() / "plda-parameters.json") << R"({"tensors": 1})";
    hub.clearRequests();
    logs.clear();

    // A new manager is needed, because the first already holds its models and would skip the load
    // without reading the damaged file.
    OfflineDiarizerManager diarizer(sceneConfig());
    diarizer.prepareModels(base());
    ASSERT_TRUE(diarizer.models());
    EXPECT_TRUE(logs.has("Initial offline diarizer model load failed: Processing failed: Failed to decode PLDA psi "
                         "parameters",
                         "OfflineDiarizer"));
    EXPECT_TRUE(logs.has("Attempting fallback download and compilation", "OfflineDiarizer"));
    EXPECT_FALSE(hub.fileRequests().empty());
    EXPECT_EQ(testsupport::readFile(repository() / "plda-parameters.json"), parameters());
    // The folder path goes into the pattern literally, so its special characters are escaped
    // first: "a.b" becomes "a\.b". The match covers the whole line, with exactly two decimals in
    // the duration.
    const std::regex completed("Fallback download \\+ compile completed in [0-9]+\\.[0-9]{2}s at " +
                               std::regex_replace(base().string(), std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
    std::size_t matches = 0;
    for (const auto& line : lines()) matches += std::regex_match(line, completed) ? 1 : 0;
    EXPECT_EQ(matches, 1u);
}

TEST_F(OfflinePreparation, WhenTheRepairFailsTooItsErrorIsThrownAndEarlierModelsStay) {
    testsupport::FakeHub incomplete;  // serves the models without their PLDA parameters
    auto incompleteHub = incomplete.useAsModelHub();
    publish(incomplete, false);

    OfflineDiarizerManager fresh(sceneConfig());
    auto error = offlineError([&] { fresh.prepareModels(base()); });
    ASSERT_TRUE(error);
    // The message comes from the second attempt and names the base folder, not the repository
    // folder inside it.
    EXPECT_EQ(error->message(), "PLDA parameters file not found in " + base().string());
    EXPECT_FALSE(fresh.models());
    EXPECT_EQ(linesStartingWith("Initial offline diarizer model load failed: "), 1u);
    EXPECT_EQ(linesStartingWith("Fallback offline diarizer model load failed: "), 1u);

    // A forced reload that fails keeps the models installed before it.
    OfflineDiarizerManager installed(sceneConfig());
    // The duration 1.5 serves as a marker: finding it again after the failed reload shows that
    // these same models are still installed.
    installed.initialize(published.load(1.5));
    EXPECT_TRUE(offlineError([&] { installed.prepareModels(base(), std::nullopt, true); }));
    ASSERT_TRUE(installed.models());
    EXPECT_EQ(installed.models()->compilationDuration, 1.5);
}

TEST_F(OfflinePreparation, AForcedReloadRebuildsTheRepositoryFolder) {
    struct Case {
        const char* name;
        bool cached;
    };
    for (const Case& c : {Case{"nothing cached", false}, Case{"a cache with a stray file", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(base());
        if (c.cached) {
            OfflineDiarizerManager(sceneConfig()).prepareModels(base());
            std::ofstream(repository() / "stray.txt") << "left from before";
        }
        // Cleared after the cache was filled, otherwise those downloads would satisfy the request
        // check below even if the reload fetched nothing.
        hub.clearRequests();
        OfflineDiarizerManager diarizer(sceneConfig());
        // These models come from the staging folder, so the bundle path checked at the end shows
        // that the reload replaced them.
        diarizer.initialize(published.load());
        diarizer.prepareModels(base(), std::nullopt, true);
        EXPECT_FALSE(hub.fileRequests().empty());
        // The hub does not publish this file, so a download that merely overwrote known files
        // would leave it behind. Its absence shows that the folder was cleared.
        EXPECT_FALSE(fs::exists(repository() / "stray.txt"));
        EXPECT_TRUE(fs::exists(repository() / "Segmentation.mlmodelc"));
        EXPECT_EQ(diarizer.models()->segmentationModel.bundlePath(), repository() / "Segmentation.mlmodelc");
    }
}

// A forced reload started while another download runs into the repository folder (another
// thread or process) purges the folder only once that download has ended.
TEST_F(OfflinePreparation, AForcedReloadWaitsForADownloadRunningIntoTheFolder) {
    OfflineDiarizerManager(sceneConfig()).prepareModels(base());
    std::ofstream(repository() / "stray.txt") << "left from before";
    OfflineDiarizerManager diarizer(sceneConfig());
    EXPECT_EQ(hubtest::runWhileADownloadRuns(hub, logs, repository(),
                                             [&] { diarizer.prepareModels(base(), std::nullopt, true); }),
              "");
    EXPECT_FALSE(fs::exists(repository() / "stray.txt"));
    ASSERT_TRUE(diarizer.models());
    EXPECT_EQ(diarizer.models()->segmentationModel.bundlePath(), repository() / "Segmentation.mlmodelc");
    // A failed purge is reported in the log, so the count is checked as well as the missing stray
    // file.
    EXPECT_EQ(linesStartingWith("Failed to purge diarizer cache during forced reload: "), 0u);
}

TEST_F(OfflinePreparation, TheFolderIsStandardizedBeforeUse) {
    OfflineDiarizerManager diarizer(sceneConfig());
    // "elsewhere" does not exist. The path must be reduced by its text to the plain Models folder,
    // without the trailing separator, before anything creates directories from it.
    diarizer.prepareModels(scratch.path() / "elsewhere" / ".." / "Models" / "." / "");
    EXPECT_TRUE(logs.has("Offline diarizer models loaded from " + base().string(), "OfflineDiarizer"));
    EXPECT_TRUE(fs::exists(repository() / "Segmentation.mlmodelc"));
    EXPECT_FALSE(fs::exists(scratch.path() / "elsewhere"));
}

TEST_F(OfflinePreparation, AFailedWarmUpStepIsSkippedAndTheOtherStillRuns) {
    struct Case {
        const char* name;
        std::int64_t sampleRate;
        double window;
        bool segmentationPrewarmed;
        bool embeddingPrewarmed;
    };
    // The first case gives 50 × 2.0 = 100 samples. In the second, NaN makes the window length
    // meaningless, so neither warm-up can run.
    const Case cases[] = {
        // Windows of 100 samples do not fit the segmentation model's 200.
        {"a window the segmentation refuses", 50, 2.0, false, true},
        // Settings that give no window at all (validated only when a run starts).
        {"no window", 100, std::numeric_limits<double>::quiet_NaN(), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto config = sceneConfig();
        config.segmentation.sampleRate = c.sampleRate;
        config.segmentation.windowDurationSeconds = c.window;
        OfflineDiarizerManager diarizer(config);
        diarizer.prepareModels(base());
        // Warm-up is optional: the models are installed even when both steps were skipped.
        EXPECT_TRUE(diarizer.models());
        // Each step logs exactly one of its two messages, so the expected counts of a pair always
        // add up to 1.
        EXPECT_EQ(linesStartingWith("Segmentation model prewarmed in "), c.segmentationPrewarmed ? 1u : 0u);
        EXPECT_EQ(linesStartingWith("Segmentation prewarm skipped: "), c.segmentationPrewarmed ? 0u : 1u);
        EXPECT_EQ(linesStartingWith("Embedding stack prewarmed in "), c.embeddingPrewarmed ? 1u : 0u);
        EXPECT_EQ(linesStartingWith("Embedding prewarm skipped: "), c.embeddingPrewarmed ? 0u : 1u);
    }
}

TEST_F(OfflinePreparation, AStoppedPreparationKeepsTheCache) {
    OfflineDiarizerManager(sceneConfig()).prepareModels(base());
    hub.clearRequests();
    logs.clear();

    std::stop_source stop;
    // Stopping before the call makes the outcome independent of timing.
    stop.request_stop();
    OfflineDiarizerManager diarizer(sceneConfig());
    EXPECT_THROW(diarizer.prepareModels(base(), std::nullopt, false, stop.get_token()), sonvale::CancellationError);
    EXPECT_FALSE(diarizer.models());
    EXPECT_TRUE(fs::exists(repository() / "Segmentation.mlmodelc"));
    // A cancellation must not count as a failed load. Otherwise the fallback would start a
    // download, although the cached files are sound.
    EXPECT_EQ(linesStartingWith("Attempting fallback download and compilation"), 0u);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
