// Two downloads of one PocketTTS cache folder at once (two stores of one process, or two
// processes), overlapped by a hub on 127.0.0.1 that holds one file back: the second waits for
// the first instead of writing into the same staging folder, and both end with a whole,
// loadable model. The second process is this test program started again on a hidden test.
// A deletion of the cache during a download waits for it the same way.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PocketTtsRepositoryFixture.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsModelStore.hpp"
#include "Sonvale/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using hubtest::Attempt;
using pockettest::repoId;
using sonvale::PocketTtsModelStore;
using sonvale::PocketTtsResourceDownloader;
using testsupport::FakeHub;

constexpr const char* hubVariable = "QUILLORA_POCKETTTS_HUB_URL";
constexpr const char* baseVariable = "QUILLORA_POCKETTTS_BASE";
const std::string downloaderCategory = "PocketTtsResourceDownloader";
/// What a download says before it waits for another one into the same repository folder.
std::string waitingLine(const fs::path& repo) {
    return "Another download into " + repo.string() + " is running; waiting for it";
}

std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Every file below `folder` with its contents, by relative path.
std::map<std::string, std::string> treeOf(const fs::path& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& relative : hubtest::filesBelow(folder)) tree[relative] = contentsOf(folder / relative);
    return tree;
}

/// The paths where `actual` differs from `expected` (missing, extra or other contents): the
/// trees hold megabytes, too much to print whole.
std::vector<std::string> differences(const std::map<std::string, std::string>& actual,
                                     const std::map<std::string, std::string>& expected) {
    std::vector<std::string> paths;
    for (const auto& [path, contents] : expected) {
        const auto found = actual.find(path);
        if (found == actual.end()) paths.push_back("missing " + path);
        else if (found->second != contents) paths.push_back("other contents " + path);
    }
    for (const auto& [path, contents] : actual) {
        if (!expected.count(path)) paths.push_back("extra " + path);
    }
    return paths;
}

/// A complete repository (loadable bundles and constants) published on a hub that holds back
/// the first answer for one of its files until released.
struct SlowHub {
    testsupport::ScratchFolder scratch;
    FakeHub hub;
    std::unique_ptr<FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    testsupport::ScopedProgram program = hubtest::registerEchoProgram();
    hubtest::LogCapture logs;
    fs::path base;
    fs::path repo;
    std::string heldPath;
    std::map<std::string, std::string> published;
    std::promise<void> stalled;
    std::atomic<int> heldRequests{0};

    /// `held`: the repository path whose first answer waits. `baseFolder`: the synthesis
    /// cache's base, relative to the scratch folder.
    explicit SlowHub(const std::string& held, const std::string& baseFolder = "base")
        : base(scratch / baseFolder), repo(base / "Models/pocket-tts"), heldPath(held) {
        const fs::path source = scratch / "published";
        pockettest::writeRepository(source);
        hubtest::writeBundle(source, "mimi_encoder.mlmodelc");
        published = treeOf(source);
        for (const auto& [path, contents] : published) hub.addFile(repoId, path, contents);
        hub.route("/" + repoId + "/resolve/main/" + held, [this](const FakeHub::ReceivedRequest&) -> std::optional<FakeHub::Reply> {
            if (heldRequests++ > 0) return std::nullopt;
            FakeHub::Reply reply;
            reply.body = published.at(heldPath);
            reply.stall = true;
            stalled.set_value();
            return reply;
        });
    }

    /// What was published below `prefix` ("" for all), relative to it.
    std::map<std::string, std::string> publishedBelow(const std::string& prefix) const {
        std::map<std::string, std::string> below;
        for (const auto& [path, contents] : published) {
            if (path.rfind(prefix, 0) == 0) below[path.substr(prefix.size())] = contents;
        }
        return below;
    }

    /// How many times each file was asked for.
    std::map<std::string, int> fileRequestCounts() const {
        std::map<std::string, int> counts;
        const std::string prefix = "/" + repoId + "/resolve/main/";
        for (const auto& request : hub.fileRequests()) counts[request.path.substr(prefix.size())]++;
        return counts;
    }
};

/// The model a store (or a process) loaded from `repo`: every synthesis bundle loads, the
/// constants read, and the files are those published.
void expectWholeModel(const SlowHub& fixture) {
    for (const auto& name : pockettest::synthesisBundles) EXPECT_NO_THROW(ml::Model::load(fixture.repo / name)) << name;
    EXPECT_NO_THROW(sonvale::PocketTtsConstantsLoader::load(fixture.repo));
    auto expected = fixture.published;
    for (auto it = expected.begin(); it != expected.end();) {
        it = it->first.rfind("mimi_encoder.mlmodelc/", 0) == 0 ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(differences(treeOf(fixture.repo), expected), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(fixture.base / "Models/pocket-tts.partial"));
}

TEST(PocketTtsConcurrentDownload, TwoStoresLoadingAtOnceDownloadOnceAndBothLoadTheWholeModel) {
    SlowHub fixture("mimi_decoder_v2.mlmodelc/coremldata.bin");
    PocketTtsModelStore first(fixture.base);
    PocketTtsModelStore second(fixture.base);

    Attempt firstLoad(fixture.hub, [&] { first.loadIfNeeded(); });
    ASSERT_EQ(fixture.stalled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The first download is caught mid-repository, its staging folder half filled.
    Attempt secondLoad(fixture.hub, [&] { second.loadIfNeeded(); });
    const bool waited = fixture.logs.waitFor(waitingLine(fixture.repo), downloaderCategory);
    fixture.hub.releaseStalled();
    EXPECT_EQ(firstLoad.finish(), "");
    EXPECT_EQ(secondLoad.finish(), "");
    EXPECT_TRUE(waited) << "the second download did not wait for the first";

    for (PocketTtsModelStore* store : {&first, &second}) {
        EXPECT_EQ(store->condStep().name(), "cond_step");
        EXPECT_EQ(store->mimiDecoder().name(), "mimi_decoder_v2");
        EXPECT_EQ(store->constants()->bosEmbedding, std::vector<float>(32, 0.5f));
    }
    expectWholeModel(fixture);
    // The second found the first one's files: nothing was fetched twice.
    for (const auto& [path, count] : fixture.fileRequestCounts()) EXPECT_EQ(count, 1) << path;
}

TEST(PocketTtsConcurrentDownload, TwoMimiEncoderDownloadsAtOnceBothEndWithTheWholeEncoder) {
    SlowHub fixture("mimi_encoder.mlmodelc/model.json");
    pockettest::writeRepository(fixture.repo);  // the base models are in place
    fixture.hub.clearRequests();

    fs::path firstEncoder, secondEncoder;
    Attempt firstDownload(fixture.hub, [&] { firstEncoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.base); });
    ASSERT_EQ(fixture.stalled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Attempt secondDownload(fixture.hub, [&] { secondEncoder = PocketTtsResourceDownloader::ensureMimiEncoder(fixture.base); });
    const bool waited = fixture.logs.waitFor(waitingLine(fixture.repo), downloaderCategory);
    fixture.hub.releaseStalled();
    EXPECT_EQ(firstDownload.finish(), "");
    EXPECT_EQ(secondDownload.finish(), "");
    EXPECT_TRUE(waited) << "the second download did not wait for the first";

    EXPECT_EQ(firstEncoder, fixture.repo / "mimi_encoder.mlmodelc");
    EXPECT_EQ(secondEncoder, firstEncoder);
    EXPECT_EQ(differences(treeOf(firstEncoder), fixture.publishedBelow("mimi_encoder.mlmodelc/")), std::vector<std::string>{});
    EXPECT_NO_THROW(ml::Model::load(firstEncoder));
    EXPECT_FALSE(fs::exists(fixture.repo / "mimi_encoder.mlmodelc.partial"));
    for (const auto& [path, count] : fixture.fileRequestCounts()) EXPECT_EQ(count, 1) << path;
}

// Clearing the caches while the first download runs: the clear reaches the repository folder
// and the staging folder beside it (in whatever order the folder lists them) and waits for the
// download holding them, instead of emptying the staging folder while the finished download
// moves its entries out of it. The download returns whole; nothing of it is left half.
TEST(PocketTtsConcurrentDownload, ClearingTheCachesDuringTheFirstDownloadWaitsForIt) {
    struct Case {
        const char* name;
        const char* base;
        std::function<void(const SlowHub&)> clear;
        /// Whether the downloaded repository outlives the clear.
        bool repositoryStays;
    };
    const Case cases[] = {
        // The whole synthesis cache ("~/.cache/sonvale/Models") goes once the download is done.
        {"every model cache cleared", "home/.cache/sonvale", [](const SlowHub&) { sonvale::DownloadUtils::clearAllModelCaches(); },
         false},
        // The part of that walk that met the staging folder: it leaves the finished repository.
        {"the staging folder deleted", "base",
         [](const SlowHub& fixture) {
             sonvale::DownloadUtils::removeModelFolder(fixture.base / "Models" /
                                                       PocketTtsResourceDownloader::repositoryStagingName);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SlowHub fixture("flow_decoder.mlmodelc/coremldata.bin", c.base);
        fs::path repo;
        Attempt download(fixture.hub, [&] { repo = PocketTtsResourceDownloader::ensureModels(fixture.base); });
        ASSERT_EQ(fixture.stalled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        ASSERT_TRUE(fs::exists(fixture.base / "Models/pocket-tts.partial/pocket-tts/cond_step.mlmodelc"))
            << "the download is not caught with its staging folder half filled";

        Attempt clearing(fixture.hub, [&] { c.clear(fixture); });
        const bool waited = fixture.logs.waitForStart("Another download into ", "DownloadUtils");
        EXPECT_FALSE(clearing.done()) << "the clear did not wait for the download";
        fixture.hub.releaseStalled();
        EXPECT_EQ(download.finish(), "");
        EXPECT_EQ(clearing.finish(), "");
        EXPECT_TRUE(waited) << "the clear did not wait for the download";
        EXPECT_EQ(repo, fixture.repo);
        EXPECT_FALSE(fs::exists(fixture.base / "Models/pocket-tts.partial"));

        if (c.repositoryStays) {
            expectWholeModel(fixture);
        } else {
            EXPECT_FALSE(fs::exists(fixture.base / "Models")) << "the clear left part of the cache";
            // The next use downloads the repository again, whole.
            EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(fixture.base), fixture.repo);
            expectWholeModel(fixture);
        }
    }
}

// The other process: one ensureModels from the hub named by QUILLORA_POCKETTTS_HUB_URL into
// the base folder QUILLORA_POCKETTTS_BASE.
TEST(PocketTtsConcurrentDownload, DISABLED_DownloadProcess) {
    const char* hub = std::getenv(hubVariable);
    const char* base = std::getenv(baseVariable);
    if (!hub || !base) GTEST_SKIP() << "started only by the two-process download test";
    FakeHub::EngineEnvironment environment(hub);
    EXPECT_EQ(PocketTtsResourceDownloader::ensureModels(fs::path(base)), fs::path(base) / "Models/pocket-tts");
}

TEST(PocketTtsConcurrentDownload, TwoProcessesDownloadingAtOnceBothEndWithTheWholeModel) {
    SlowHub fixture("flowlm_step.mlmodelc/coremldata.bin");
    auto other = testsupport::ChildProcess::start(
        {"/proc/self/exe", "--gtest_filter=PocketTtsConcurrentDownload.DISABLED_DownloadProcess",
         "--gtest_also_run_disabled_tests"},
        {{hubVariable, fixture.hub.baseURL()}, {baseVariable, fixture.base.string()}});
    ASSERT_TRUE(other);
    ASSERT_EQ(fixture.stalled.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the other process never reached the held file";

    fs::path repo;
    Attempt download(fixture.hub, [&] { repo = PocketTtsResourceDownloader::ensureModels(fixture.base); });
    const bool waited = fixture.logs.waitFor(waitingLine(fixture.repo), downloaderCategory);
    fixture.hub.releaseStalled();
    const auto status = other->waitForExit(std::chrono::seconds(120));
    EXPECT_EQ(download.finish(), "");
    EXPECT_TRUE(waited) << "this process did not wait for the other one's download";
    ASSERT_TRUE(status) << "the other process did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "the other process's download failed";

    EXPECT_EQ(repo, fixture.repo);
    expectWholeModel(fixture);
    for (const auto& [path, count] : fixture.fileRequestCounts()) EXPECT_EQ(count, 1) << path;
}

}  // namespace
