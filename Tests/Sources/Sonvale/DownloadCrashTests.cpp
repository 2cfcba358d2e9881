// A model download killed (SIGKILL) in the middle of a file, served slowly by a hub on
// 127.0.0.1: nothing half-written lies under a final name, and the next download completes.
// The downloader is this test program started again on the hidden download test.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Repo.hpp"
#include "Tests/Sources/Sonvale/HubTestSupport.hpp"
#include "Tests/Support/ChildProcess.hpp"
#include "Tests/Support/FakeHub.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace sonvale {
namespace {

namespace fs = std::filesystem;
using hubtest::filesBelow;
using testsupport::ChildProcess;
using testsupport::FakeHub;
using testsupport::readFile;
using testsupport::ScratchFolder;

constexpr const char* hubVariable = "QUILLORA_CRASH_HUB_URL";
constexpr const char* modelsVariable = "QUILLORA_CRASH_MODELS";
const std::string vadRepo = "Veyrant/silero-vad-coreml";
const std::string vadModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
constexpr size_t weightSize = 2 * 1024 * 1024;

// The downloader process: one download of the VAD repository from the hub named by
// QUILLORA_CRASH_HUB_URL into QUILLORA_CRASH_MODELS.
TEST(DownloadCrashSafety, DISABLED_DownloadProcess) {
    const char* hub = std::getenv(hubVariable);
    const char* models = std::getenv(modelsVariable);
    if (!hub || !models) GTEST_SKIP() << "started only by the crash-safety test";
    FakeHub::EngineEnvironment environment(hub);
    DownloadUtils::downloadRepo(Repo::vad, models);
}

bool isTemporary(const std::string& relative) { return fs::path(relative).filename().string().rfind(".download-", 0) == 0; }

TEST(DownloadCrashSafety, DownloadKilledMidFileLeavesNoPartialFileAndTheNextRunCompletes) {
    ScratchFolder scratch;
    const fs::path models = scratch / "Models";
    const fs::path folder = models / "silero-vad-coreml";
    FakeHub hub;
    const std::map<std::string, std::string> small = {
        {vadModel + "/coremldata.bin", "coreml-data"}, {vadModel + "/model.json", "{\"program\":\"x\"}"}, {"config.json", "{}"}};
    for (const auto& [path, contents] : small) hub.addFile(vadRepo, path, contents);
    hub.addGeneratedFile(vadRepo, vadModel + "/weights/weight.bin", weightSize);
    // The first answer for the weights sends a third of the file, then waits: the download is
    // caught mid-file until it is killed. Later answers go straight through.
    std::atomic<int> weightRequests{0};
    hub.route("/" + vadRepo + "/resolve/main/" + vadModel + "/weights/weight.bin",
              [&](const FakeHub::ReceivedRequest&) -> std::optional<FakeHub::Reply> {
                  if (weightRequests++ > 0) return std::nullopt;
                  FakeHub::Reply reply;
                  reply.generatedLength = weightSize;
                  reply.stallAfter = weightSize / 3;
                  return reply;
              });

    auto downloader = ChildProcess::start(
        {"/proc/self/exe", "--gtest_filter=DownloadCrashSafety.DISABLED_DownloadProcess", "--gtest_also_run_disabled_tests"},
        {{hubVariable, hub.baseURL()}, {modelsVariable, models.string()}});
    ASSERT_TRUE(downloader);
    ASSERT_TRUE(hub.waitForStallPoint(std::chrono::seconds(60))) << "the download never reached the weights";
    downloader->terminate(SIGKILL);
    hub.releaseStalled();

    // Every file under its final name is whole; the cut one is at most a temporary file.
    for (const auto& relative : filesBelow(folder)) {
        if (isTemporary(relative)) continue;
        ASSERT_TRUE(small.count(relative)) << relative << " lies under its final name after the kill";
        EXPECT_EQ(readFile(folder / relative), small.at(relative)) << relative;
    }

    FakeHub::EngineEnvironment environment(hub.baseURL());
    DownloadUtils::downloadRepo(Repo::vad, models);
    EXPECT_EQ(filesBelow(folder), (std::vector<std::string>{"config.json", vadModel + "/coremldata.bin",
                                                            vadModel + "/model.json", vadModel + "/weights/weight.bin"}));
    EXPECT_EQ(readFile(folder / vadModel / "weights/weight.bin"), FakeHub::generatedContents(weightSize));
}

}  // namespace
}  // namespace sonvale
