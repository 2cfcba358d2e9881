/*
 * Checks where the diarizer models are looked for, when they are downloaded and how a broken copy
 * is repaired. The fixture publishes both bundles on a fake hub, and each test then prepares a
 * folder, loads through one of the entry points and inspects bundle paths, log lines and hub
 * requests. Marker files in neighbouring folders show that a repair deletes nothing outside the
 * repository folder.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Sonvale/Diarizer/Online/DiarizerModels.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::DiarizerModels;
using testsupport::FakeHub;

const std::string repo = "Veyrant/speaker-diarization-coreml";
// Equals the last part of the repository name. A folder with this name is taken as the repository
// folder itself; under any other name the repository goes inside it.
constexpr const char* repoFolder = "speaker-diarization-coreml";

class DiarizerModelsDownload : public ::testing::Test {
protected:
    // Both bundles are staged in the scratch folder and published before each test, so a download
    // can succeed whichever one it needs.
    void SetUp() override {
        for (const char* name : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
            hubtest::publishBundle(hub, repo, name, scratch.path() / "staging");
        }
    }
    // Puts a file in a folder that must survive; its absence later would mean the folder had been
    // deleted or replaced.
    static void writeMarker(const fs::path& folder) {
        fs::create_directories(folder);
        std::ofstream(folder / "keep.txt") << "the caller's";
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    // Order matters here: the environment is made from the hub, so the hub must be declared first.
    // Members are destroyed in reverse, which ends the environment before the hub it came from.
    FakeHub hub;
    std::unique_ptr<FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    testsupport::ScopedProgram echo = hubtest::registerEchoProgram();
};

TEST_F(DiarizerModelsDownload, DefaultFolderDownloadsOnceThenLoadsFromTheCache) {
    const fs::path expected = sonvale::UserFolders::applicationSupport() / "Sonvale" / "Models" / repoFolder;
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), expected);
    const auto models = DiarizerModels::download();
    EXPECT_EQ(models.segmentationModel.bundlePath(), expected / "pyannote_segmentation.mlmodelc");
    EXPECT_EQ(models.embeddingModel.bundlePath(), expected / "wespeaker_v2.mlmodelc");
    EXPECT_GE(models.compilationDuration, 0);
    EXPECT_TRUE(logs.has("Checking for diarizer models...", "DiarizerModels"));

    // Forgets the requests of the first download, so the check below sees those of the second load
    // alone. None means that the cached bundles were enough.
    hub.clearRequests();
    const auto again = DiarizerModels::load();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(again.embeddingModel.bundlePath(), expected / "wespeaker_v2.mlmodelc");
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string, std::less<>>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

TEST_F(DiarizerModelsDownload, AFolderOfAnotherNameKeepsTheRepositoryInsideIt) {
    // The caller names X/custom. Its sibling X/speaker-diarization-coreml is not the
    // caller's: it is neither used nor deleted, not even when the first load fails.
    const fs::path x = scratch.path() / "X";
    // The sibling carries the repository's own name, so code that took the parent of the named
    // folder and appended that name would land in it.
    writeMarker(x / repoFolder);
    const fs::path custom = x / "custom";
    fs::create_directories(custom / repoFolder / "wespeaker_v2.mlmodelc");  // a broken bundle: no coremldata.bin
    // Only one of the two bundles is broken, so the first load gets a failure from a repository
    // folder that does exist.
    hubtest::writeBundle(custom / repoFolder, "pyannote_segmentation.mlmodelc");

    // The second spelling ends in a slash, which gives the path an empty last component; it must
    // still lead to the same folder. The first round does the repair and the second finds the
    // repaired bundles.
    for (const fs::path& named : {custom, fs::path(custom.string() + "/")}) {
        const auto models = DiarizerModels::download(named);
        EXPECT_EQ(models.segmentationModel.bundlePath(), custom / repoFolder / "pyannote_segmentation.mlmodelc");
        EXPECT_TRUE(fs::exists(x / repoFolder / "keep.txt"));
        EXPECT_FALSE(fs::exists(x / repoFolder / "wespeaker_v2.mlmodelc"));
    }
    EXPECT_TRUE(logs.has("Deleting cache and re-downloading\u2026"));
    // The broken folder had no such file, so its presence proves that the bundle was fetched
    // again.
    EXPECT_TRUE(fs::exists(custom / repoFolder / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
}

TEST_F(DiarizerModelsDownload, TheRepositoryFolderItselfMayBeNamed) {
    // The last component is the repository's folder name, so the bundles are expected directly in
    // this folder and not one level deeper.
    const fs::path named = scratch.path() / "elsewhere" / repoFolder;
    writeMarker(scratch.path() / "elsewhere" / "sibling");
    hubtest::writeBundle(named, "pyannote_segmentation.mlmodelc");
    fs::create_directories(named / "wespeaker_v2.mlmodelc");  // broken: purged and fetched again
    const auto models = DiarizerModels::downloadIfNeeded(named);
    EXPECT_EQ(models.embeddingModel.bundlePath(), named / "wespeaker_v2.mlmodelc");
    EXPECT_TRUE(fs::exists(scratch.path() / "elsewhere" / "sibling" / "keep.txt"));
    // One failure, then a successful retry: the purge and download are enough to repair the cache.
    EXPECT_EQ(logs.countStartingWith("First load failed: "), 1u);
}

TEST_F(DiarizerModelsDownload, LocalModelsNeverTouchTheCache) {
    const auto segmentation = hubtest::writeBundle(scratch.path() / "mine", "seg.mlmodelc");
    const auto embedding = hubtest::writeBundle(scratch.path() / "mine", "emb.mlmodelc");
    // A setting other than the defaults checked below, so finding it on the loaded model shows
    // that the caller's configuration was passed through.
    ml::ModelConfiguration cpu;
    cpu.computeUnits = ml::ComputeUnits::cpuOnly;
    const auto models = DiarizerModels::load(segmentation, embedding, cpu);
    EXPECT_EQ(models.segmentationModel.configuration().computeUnits, ml::ComputeUnits::cpuOnly);
    EXPECT_TRUE(logs.has("Loading predownloaded models", "DiarizerModels"));
    EXPECT_FALSE(fs::exists(DiarizerModels::defaultModelsDirectory()));
    EXPECT_TRUE(hub.requests().empty());
    // A missing local bundle is reported as a model error; the hub is not used as a fallback.
    EXPECT_THROW(DiarizerModels::load(scratch.path() / "missing.mlmodelc", embedding), ml::ModelError);
}

// Needs neither hub nor folders, so it runs outside the fixture.
TEST(DiarizerModels, DefaultConfigurationFollowsCI) {
    {
        // The override lasts for this block only and ends before the next one unsets the variable.
        // While CI is set, the compute units leave out the GPU.
        sonvale::ScopedEnvironment ci("CI", std::string(""));
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    // No value means that the variable is unset, which also covers a test run that itself takes
    // place under CI.
    sonvale::ScopedEnvironment noCI("CI", std::nullopt);
    const auto configuration = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(configuration.computeUnits, ml::ComputeUnits::all);
    EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
