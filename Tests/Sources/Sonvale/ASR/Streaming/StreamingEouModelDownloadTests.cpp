// Getting the end-of-utterance models of a chunk size from the model hub (a fake one on
// 127.0.0.1) into the model cache, and recognising with what arrived.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "EouSyntheticModels.hpp"
#include "Sonvale/ASR/Core/ASRError.hpp"
#include "Sonvale/ASR/Streaming/StreamingEouAsrManager.hpp"
#include "Sonvale/Shared/Error.hpp"
#include "Sonvale/Shared/UserFolders.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::StreamingChunkSize;
using sonvale::StreamingEouAsrManager;

// downloadModels() takes no repository argument, so the fake hub has to serve its files under the
// same name the manager asks for by itself.
constexpr const char* hubRepository = "Veyrant/parakeet-realtime-eou-120m-coreml";

// Publishes a synthetic model folder under the chunk size's folder of the hub repository.
void publish(testsupport::FakeHub& hub, const fs::path& scratch, const std::string& subdirectory,
             const eoutest::EouPlan& plan, const std::vector<std::string>& leaveOut = {}) {
    // The subdirectory is part of the scratch folder's name, so that publishing 160ms and 320ms in
    // one test does not mix their files.
    const fs::path folder = eoutest::writeEouModelFolder(scratch / ("published-" + subdirectory), plan);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // generic_string() gives forward slashes on every platform, as both the leaveOut entries
        // and the hub paths need.
        const std::string relative = fs::relative(entry.path(), folder).generic_string();
        if (std::find(leaveOut.begin(), leaveOut.end(), relative) != leaveOut.end()) continue;
        hub.addFile(hubRepository, subdirectory + "/" + relative, testsupport::readFile(entry.path()));
    }
}

// Takes the models from the hub to a recognised word. Two chunk sizes are published, so that a
// download of the whole repository would show up as an extra 320ms folder.
TEST(StreamingEouModelDownload, DownloadsTheChunkSizesFolderOnceAndRecognisesWithIt) {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    // Held in a named variable until the test ends; being declared after the hub, it is destroyed
    // before it.
    auto environment = hub.useAsModelHub();
    eoutest::EouPlan plan;
    // Sets this plan apart from the empty one published for 320ms: the answer 9 comes back as the
    // text "w9" at the end of the test.
    plan.answers[{0, 0}] = {9};
    publish(hub, scratch.path(), "160ms", plan);
    publish(hub, scratch.path(), "320ms", {});

    const fs::path root = scratch / "Models";
    const fs::path folder = StreamingEouAsrManager::downloadModels(StreamingChunkSize::ms160, root);
    EXPECT_EQ(folder, root / "parakeet-eou-streaming" / "160ms");
    for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc", "vocab.json"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << name;
    }
    EXPECT_FALSE(fs::exists(root / "parakeet-eou-streaming" / "320ms")) << "only the chunk size's own folder";

    // Forgets the first download's requests, so that the check below sees those of the second call
    // alone.
    hub.clearRequests();
    EXPECT_EQ(StreamingEouAsrManager::downloadModels(StreamingChunkSize::ms160, root), folder);
    EXPECT_TRUE(hub.requests().empty()) << "a complete folder is not fetched again";

    StreamingEouAsrManager manager({}, StreamingChunkSize::ms160, 1280, false);
    manager.loadModels(folder);
    // 2560 samples are 160 ms at 16 kHz, the length of one chunk of the chosen size.
    manager.process(eoutest::monoBuffer(eoutest::ramp(2560)));
    EXPECT_EQ(manager.finish(), "w9");
}

// Calls downloadModels() without a root and expects the files below defaultModelsRoot(), so the
// two cannot drift apart.
TEST(StreamingEouModelDownload, DefaultRootIsTheEnginesModelCache) {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    publish(hub, scratch.path(), "320ms", {});
    const fs::path root = sonvale::UserFolders::applicationSupport() / "Sonvale" / "Models";
    EXPECT_EQ(StreamingEouAsrManager::defaultModelsRoot(), root);
    EXPECT_EQ(StreamingEouAsrManager::downloadModels(StreamingChunkSize::ms320),
              root / "parakeet-eou-streaming" / "320ms");
    EXPECT_TRUE(fs::exists(root / "parakeet-eou-streaming" / "320ms" / "vocab.json"));
}

TEST(StreamingEouModelDownload, FailsWithoutARepositoryOrWithoutAllFiles) {
    testsupport::ScratchFolder scratch;
    testsupport::FakeHub hub;
    auto environment = hub.useAsModelHub();
    // Everything but the vocabulary is served, so the download has to notice one absent file among
    // those that do arrive.
    publish(hub, scratch.path(), "160ms", {}, {"vocab.json"});

    EXPECT_THROW(StreamingEouAsrManager::downloadModels(StreamingChunkSize::ms160, scratch / "Models"), sonvale::Error);
    hub.clearRequests();
    // A try block rather than EXPECT_THROW, because the error's case and text are checked too.
    // ADD_FAILURE() catches a call that returns normally.
    try {
        StreamingEouAsrManager::downloadModels(StreamingChunkSize::ms1600, scratch / "Models");
        ADD_FAILURE() << "no error";
    } catch (const sonvale::ASRError& error) {
        EXPECT_EQ(error.errorCase(), sonvale::ASRError::Case::invalidConfiguration);
        EXPECT_STREQ(error.what(), "Invalid ASR configuration: chunkSize: no model repository publishes the 1600ms models");
    }
    // An unpublished chunk size is refused before the hub is contacted, yet modelDirectory() still
    // names a folder for it.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(StreamingEouAsrManager::modelDirectory(StreamingChunkSize::ms1600, scratch / "Models"),
              scratch / "Models" / "parakeet-eou-streaming" / "1600ms");
}

}  // namespace
