/*
 * Runs DownloadUtils::loadModels and the cache-deleting operations against a fake hub, with a
 * scratch folder as the cache. A typical test fills the cache, the hub or both, starts a load
 * through the fixture, and judges it by the result, the progress reports, the log lines and the
 * requests that reached the hub. The rule under test is the retry: a failed download or a missing
 * or unreadable file leads to one more attempt, while cancellation and a bundle the runtime cannot
 * run end the load at once. The later concurrency tests hold back a hub reply so that two
 * operations meet on one folder in a fixed order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <iterator>
#include <regex>
#include <stop_token>
#include <thread>

#include "HubTestSupport.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::DownloadUtils;
using sonvale::Repo;
using testsupport::FakeHub;
using Phase = DownloadUtils::DownloadPhase;
using Progress = DownloadUtils::DownloadProgress;
using FileError = DownloadUtils::FileError;

// The hub path carries the owner. The cache folder built by parakeetFolder() is the same text
// without "Veyrant/".
const std::string parakeetRepo = "Veyrant/parakeet-tdt-0.6b-v3-coreml";
// The order counts: the progress expectations below list the compile steps in the order the names
// are requested. The vocabulary is not here because it is a plain file, not a bundle to load.
const std::vector<std::string> parakeetModels{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                              "JointDecision.mlmodelc"};

// Runs the body and hands back a copy of the error, so that its code, path and text can be checked
// afterwards. Error has to be named by the caller, while Body is deduced. An exception of another
// type is not caught here and fails the test through GoogleTest.
template <typename Error, typename Body>
std::optional<Error> thrown(Body body) {
    try {
        body();
    } catch (const Error& error) {
        return error;
    }
    // A non-fatal failure, because the ASSERT macros cannot be used in a function that returns a
    // value. The test goes on with an empty optional, so callers must check it before they
    // dereference it.
    ADD_FAILURE() << "expected error not thrown";
    return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so cache, logs, reports and hub start fresh.
// Within one test they accumulate: counts of reports or log lines cover both attempts of a load,
// and earlier loads too unless the logs are cleared.
class LoadModelsTest : public ::testing::Test {
protected:
    fs::path models() const { return scratch.path() / "Models"; }
    fs::path parakeetFolder() const { return models() / "parakeet-tdt-0.6b-v3-coreml"; }

    /// The four recognition bundles and the vocabulary, straight into the cache.
    void warmCache() {
        for (const auto& name : parakeetModels) hubtest::writeBundle(parakeetFolder(), name);
        // Has to follow the bundles: an ofstream creates no folders, so this write relies on the
        // repository folder that writing the bundles left behind.
        std::ofstream(parakeetFolder() / "parakeet_vocab.json") << "{}";
    }
    /// The same repository on the hub.
    void publishParakeet(const std::string& program = hubtest::echoProgram) {
        // The program name goes into all four bundles. A name that is not registered gives a
        // repository that downloads well and then cannot be run.
        for (const auto& name : parakeetModels) hubtest::publishBundle(hub, parakeetRepo, name, scratch.path(), program);
        hub.addFile(parakeetRepo, "parakeet_vocab.json", "{\"0\":\"a\"}");
    }
    // The default stop token has no stop state behind it, so a load without an explicit token
    // cannot be cancelled.
    DownloadUtils::LoadedModels load(const std::vector<std::string>& names = parakeetModels,
                                     std::stop_token stop = {}) {
        return DownloadUtils::loadModels(Repo::parakeet, names, models(), ml::ComputeUnits::cpuAndNeuralEngine,
                                         std::nullopt, progress.handler(), stop);
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    hubtest::ProgressRecorder progress;
    FakeHub hub;
    // Must stay below hub: members are initialised in declaration order, so hub has to exist for
    // this call, and they are destroyed in reverse, which ends the environment while the hub is
    // still there.
    std::unique_ptr<FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    // Held for the whole test because the published bundles name this program by default and
    // loading them depends on it.
    testsupport::ScopedProgram echo = hubtest::registerEchoProgram();
};

// A complete cache skips the listing and the download altogether, so the load begins at the
// halfway mark.
TEST_F(LoadModelsTest, WarmCacheLoadsEveryModelWithoutTheNetwork) {
    warmCache();
    auto loaded = load();

    ASSERT_EQ(loaded.size(), 4u);
    for (const auto& name : parakeetModels) {
        ASSERT_TRUE(loaded.count(name)) << name;
        const auto& model = loaded.at(name);
        EXPECT_EQ(model.configuration(), (ml::ModelConfiguration{ml::ComputeUnits::cpuAndNeuralEngine, true}));
        EXPECT_EQ(model.bundlePath(), parakeetFolder() / name);
    }
    // Counts listings as well as files: a warm start must not even ask the hub what it has.
    EXPECT_TRUE(hub.requests().empty());
    // The download owns the first half of the range and the models share the second. With four
    // models each takes 0.5 / 4 = 0.125, and the report comes before the model is compiled: 0.5,
    // 0.625, 0.75, 0.875. The closing 1.0 carries an empty name.
    EXPECT_EQ(progress.reports(), (std::vector<Progress>{
                                      {0.5, Phase::downloading(0, 0)},
                                      {0.5, Phase::compiling("Preprocessor.mlmodelc")},
                                      {0.625, Phase::compiling("Encoder.mlmodelc")},
                                      {0.75, Phase::compiling("Decoder.mlmodelc")},
                                      {0.875, Phase::compiling("JointDecision.mlmodelc")},
                                      {1.0, Phase::compiling("")},
                                  }));
    EXPECT_TRUE(logs.has("Found parakeet-tdt-0.6b-v3-coreml locally, no download needed"));
    // regex_match has to cover the whole line, hence the open end after "arch=". The duration is
    // checked for its two decimals, not for its value.
    std::regex compiled(R"(Compiled model Encoder\.mlmodelc in \d+\.\d\d ms :: .*arch=.*)");
    auto lines = logs.messages();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const auto& m) { return std::regex_match(m, compiled); }), 1);
    EXPECT_LE(logs.countStartingWith("Host environment: "), 1u);  // once per process, whoever comes first
}

TEST_F(LoadModelsTest, ColdCacheDownloadsThenLoads) {
    publishParakeet();
    auto loaded = load();
    EXPECT_EQ(loaded.size(), 4u);
    EXPECT_TRUE(fs::exists(parakeetFolder() / "parakeet_vocab.json"));

    EXPECT_TRUE(logs.has("Models not found in cache at " + parakeetFolder().string()));
    EXPECT_FALSE(logs.has("Found parakeet-tdt-0.6b-v3-coreml locally, no download needed"));
    auto reports = progress.reports();
    // One listing report and five compile reports are the least a cold load can give. The check is
    // fatal because front() on an empty vector is undefined.
    ASSERT_GE(reports.size(), 6u);
    EXPECT_EQ(reports.front(), (Progress{0, Phase::listing()}));
    size_t firstCompiling = 0;
    // The number of download reports is not fixed, so the loop walks to the first compile report
    // instead of counting on an index. Until then the fraction may not pass the download's half.
    while (firstCompiling < reports.size() && reports[firstCompiling].phase.kind != Phase::Kind::compiling) {
        EXPECT_LE(reports[firstCompiling].fractionCompleted, 0.5);
        // This exact report is what a warm cache sends in place of a download, so it must not show
        // up when files were really fetched.
        EXPECT_NE(reports[firstCompiling], (Progress{0.5, Phase::downloading(0, 0)}));
        ++firstCompiling;
    }
    // Compares the whole tail, so a download report that arrived after the first compile step
    // would fail here too.
    EXPECT_EQ(std::vector<Progress>(reports.begin() + static_cast<long>(firstCompiling), reports.end()),
              (std::vector<Progress>{
                  {0.5, Phase::compiling("Preprocessor.mlmodelc")},
                  {0.625, Phase::compiling("Encoder.mlmodelc")},
                  {0.75, Phase::compiling("Decoder.mlmodelc")},
                  {0.875, Phase::compiling("JointDecision.mlmodelc")},
                  {1.0, Phase::compiling("")},
              }));
}

TEST_F(LoadModelsTest, EmptyRequestWithAWarmCacheReportsHalfThenWhole) {
    warmCache();
    // The braces build an empty list of names; they do not select the default argument. With no
    // models to share the second half, the reports jump from 0.5 to 1.0.
    EXPECT_TRUE(load({}).empty());
    EXPECT_EQ(progress.reports(), (std::vector<Progress>{{0.5, Phase::downloading(0, 0)}, {1.0, Phase::compiling("")}}));
}

// Whether the cache is complete depends on the repository's required names, not on the requested
// ones. "Extra.mlmodelc" is not required, so the first attempt takes the cache as it is and fails
// when it comes to load that name.
TEST_F(LoadModelsTest, RequestedNameOutsideTheRequiredSetNeverTriggersTheFirstDownload) {
    warmCache();
    publishParakeet();
    auto error = thrown<FileError>([&] { load({"Encoder.mlmodelc", "Extra.mlmodelc"}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), FileError::Code::fileNoSuchFile);
    EXPECT_EQ(error->path(), parakeetFolder() / "Extra.mlmodelc");
    EXPECT_EQ(std::string(error->what()), "Model file not found: Extra.mlmodelc");

    EXPECT_TRUE(logs.has("First load failed: Model file not found: Extra.mlmodelc"));
    EXPECT_TRUE(logs.has("Deleting cache and re-downloading\u2026"));
    // The retry removed only what failed (nothing was there) and looked for it on the hub: the
    // installed repository stays and is not fetched again.
    EXPECT_EQ(logs.countStartingWith("Models not found in cache at "), 1u);
    // The "not found in cache" line counted above comes from the retry, since the first attempt
    // had a complete cache. The retry may list the repository, but it must not fetch files that
    // are already installed.
    EXPECT_TRUE(hub.fileRequests().empty());
    EXPECT_TRUE(fs::exists(parakeetFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(LoadModelsTest, BrokenBundleHealsWithOneFreshDownload) {
    warmCache();
    publishParakeet();
    // The bundle's folder stays, so the required name still exists and the first attempt goes on
    // to load. The gap shows only when the bundle itself is checked.
    fs::remove(parakeetFolder() / "Encoder.mlmodelc" / "coremldata.bin");
    auto loaded = load();
    EXPECT_EQ(loaded.size(), 4u);

    EXPECT_EQ(logs.messagesOfType(oslog::LogType::error),
              (std::vector<std::string>{"Missing coremldata.bin in Encoder.mlmodelc",
                                        "First load failed: Missing coremldata.bin in model: Encoder.mlmodelc"}));
    EXPECT_TRUE(logs.has("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(fs::exists(parakeetFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
    // The retry reports from the beginning again.
    auto reports = progress.reports();
    // One listing although there were two attempts: the first found its cache complete and asked
    // the hub nothing.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), Progress{0, Phase::listing()}), 1);
    // Both attempts compile the preprocessor first. The first one gets past it and stops at the
    // encoder.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), Progress{0.5, Phase::compiling("Preprocessor.mlmodelc")}), 2);
}

TEST_F(LoadModelsTest, BundleChecksSayWhatIsWrong) {
    // A regular file where a bundle folder is expected, on disk and on the hub alike.
    warmCache();
    publishParakeet();
    // The retry cannot cure this one: the hub publishes the same name as a plain file, so the
    // second attempt fails too and its error reaches the caller.
    auto notFolder = thrown<FileError>([&] { load({"parakeet_vocab.json"}); });
    ASSERT_TRUE(notFolder);
    EXPECT_EQ(notFolder->code(), FileError::Code::fileReadCorruptFile);
    EXPECT_EQ(std::string(notFolder->what()), "Model path is not a directory: parakeet_vocab.json");
    EXPECT_EQ(notFolder->path(), parakeetFolder() / "parakeet_vocab.json");
    EXPECT_TRUE(logs.has("First load failed: Model path is not a directory: parakeet_vocab.json"));

    // A bundle without "coremldata.bin" that the hub serves just as broken.
    FakeHub broken;
    // Set up while the fixture's own hub is still in place. From here on downloads go to this
    // second hub, as the last check of the test confirms.
    auto brokenEnvironment = broken.useAsModelHub();
    for (const auto& name : parakeetModels) {
        hubtest::publishBundle(broken, parakeetRepo, name, scratch.path() / "broken");
    }
    fs::remove(parakeetFolder() / "Decoder.mlmodelc" / "coremldata.bin");
    // The listing names model.json alone, so a fresh download leaves the bundle without its data
    // file again. Without this override the retry would heal the cache and nothing would be
    // thrown.
    broken.setListing(parakeetRepo, "Decoder.mlmodelc",
                      "[{\"type\":\"file\",\"path\":\"Decoder.mlmodelc/model.json\"}]");
    auto missingData = thrown<FileError>([&] { load(); });
    ASSERT_TRUE(missingData);
    EXPECT_EQ(missingData->code(), FileError::Code::fileReadCorruptFile);
    EXPECT_EQ(std::string(missingData->what()), "Missing coremldata.bin in model: Decoder.mlmodelc");
    // Here the path is the missing file inside the bundle, whereas the "not a directory" error
    // above carries the path of the bundle itself.
    EXPECT_EQ(missingData->path(), parakeetFolder() / "Decoder.mlmodelc" / "coremldata.bin");
    EXPECT_FALSE(broken.fileRequests().empty());
}

// An unknown program is a fault no download can mend, as freshDownloadCanHelp() decides. Deleting
// the files would make each start fetch the whole repository again just to fail.
TEST_F(LoadModelsTest, ABundleTheRuntimeCannotRunKeepsItsFilesAndFailsWithoutASecondDownload) {
    publishParakeet("test.hub.unregistered");
    auto error = thrown<ml::ModelError>([&] { load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ml::ModelError::Code::unknownProgram);
    EXPECT_EQ(logs.countStartingWith("First load failed: "), 0u);
    EXPECT_FALSE(logs.has("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(logs.has("Load failed: " + std::string(error->what()) + " (the downloaded files are kept)"));
    EXPECT_EQ(logs.countStartingWith("Models not found in cache at "), 1u);
    // Four bundles of two files and the vocabulary make nine.
    EXPECT_EQ(hub.fileRequests().size(), 4u * 2 + 1);  // one download of every file
    for (const auto& name : parakeetModels) EXPECT_TRUE(fs::exists(parakeetFolder() / name / "model.json")) << name;

    // The next start loads from the cache and fails the same way, without the network.
    const auto requests = hub.fileRequests().size();
    auto again = thrown<ml::ModelError>([&] { load(); });
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code(), ml::ModelError::Code::unknownProgram);
    EXPECT_EQ(hub.fileRequests().size(), requests);
}

TEST_F(LoadModelsTest, AnUnreadableBundleFileIsDeletedAndFetchedAgain) {
    warmCache();
    publishParakeet();
    // The file exists but does not parse, so the checks for a folder and for coremldata.bin pass,
    // and the failure comes from reading the model.
    std::ofstream(parakeetFolder() / "Decoder.mlmodelc" / "model.json", std::ios::trunc) << "{ cut off";
    auto loaded = load();
    EXPECT_EQ(loaded.size(), 4u);
    EXPECT_EQ(logs.countStartingWith("First load failed: "), 1u);
    EXPECT_TRUE(logs.has("Deleting cache and re-downloading\u2026"));
    EXPECT_EQ(hub.fileRequests().size(), 2u);  // only the broken bundle's two files: the rest loads
}

TEST(DownloadUtilsLoading, OnlyAMissingOrUnreadableFileIsCuredByAFreshDownload) {
    using Code = ml::ModelError::Code;
    const struct {
        Code code;
        bool cured;
    } cases[] = {
        {Code::bundleNotFound, true},     {Code::invalidBundle, true},     {Code::unknownProgram, false},
        {Code::unsupportedModel, false},  {Code::compilationFailed, false}, {Code::invalidState, false},
        {Code::programFailed, false},
    };
    for (const auto& c : cases) {
        // Reason and model name are the same in all cases, so the answer can differ by the code
        // alone.
        const ml::ModelError error(c.code, "the reason", "Encoder");
        EXPECT_EQ(DownloadUtils::freshDownloadCanHelp(error), c.cured) << ml::name(c.code);
    }
    EXPECT_STREQ(ml::name(Code::unsupportedModel), "unsupportedModel");
}

TEST_F(LoadModelsTest, DownloadFailureOnTheFirstAttemptHeals) {
    publishParakeet();
    // Fails one listing request, after which the hub answers normally. The 503 is reported as a
    // rate limit, and the load's own second attempt is what recovers.
    hub.failRequests(503, 1, "/api/models/");
    EXPECT_EQ(load().size(), 4u);
    EXPECT_TRUE(logs.has("First load failed: Hugging Face rate limit encountered: Rate limited while listing files"));
}

TEST_F(LoadModelsTest, SecondFailureReachesTheCallerUnchanged) {
    publishParakeet();
    // With -1 the listing keeps failing, so both attempts are used up. Two listing requests in
    // total also show that an attempt does not repeat a refused listing by itself.
    hub.failRequests(429, -1, "/api/models/");
    auto error = thrown<DownloadUtils::HuggingFaceDownloadError>([&] { load(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DownloadUtils::HuggingFaceDownloadError::Case::rateLimited);
    EXPECT_EQ(hub.listingRequests().size(), 2u);  // no third attempt
    EXPECT_EQ(logs.countStartingWith("First load failed: "), 1u);
}

TEST_F(LoadModelsTest, RetryDeletesOnlyWhatTheAttemptFetchedOrCouldNotLoad) {
    // On the hub the files lie under "160ms/", while the cache uses
    // "parakeet-eou-streaming/160ms". The prefix must appear once in the local path, which the
    // last check of the test covers.
    const std::string eouRepo = "Veyrant/parakeet-realtime-eou-120m-coreml";
    for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
        hubtest::publishBundle(hub, eouRepo, std::string("160ms/") + name, scratch.path());
    }
    hub.addFile(eouRepo, "160ms/vocab.json", "{}");
    // Belongs to another variant under the same parent folder, so a retry that removed the parent
    // would take it along.
    auto sibling = models() / "parakeet-eou-streaming" / "320ms" / "keep.txt";
    fs::create_directories(sibling.parent_path());
    std::ofstream(sibling) << "keep";
    // Lies in the repository's own folder but was not fetched by this load, so even the folder
    // being retried must not be wiped as a whole.
    auto stale = models() / "parakeet-eou-streaming" / "160ms" / "stale.txt";
    fs::create_directories(stale.parent_path());
    std::ofstream(stale) << "stale";

    auto error = thrown<FileError>([&] {
        // Called directly because the fixture's load() is tied to Repo::parakeet. The first
        // attempt downloads the required files, then fails on the name that the repository does
        // not have.
        DownloadUtils::loadModels(Repo::parakeetEou160, {"decoder.mlmodelc", "Absent.mlmodelc"}, models(),
                                  ml::ComputeUnits::cpuOnly);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "Model file not found: Absent.mlmodelc");
    EXPECT_TRUE(fs::exists(stale));  // nothing the attempt fetched
    EXPECT_TRUE(fs::exists(sibling));
    EXPECT_EQ(hub.fileRequests().size(), 3u * 2 + 1);  // one complete download, kept by the retry
    EXPECT_TRUE(fs::exists(models() / "parakeet-eou-streaming" / "160ms" / "decoder.mlmodelc" / "coremldata.bin"));
}

// A first download creates each bundle's folder before its files arrive: while it runs, every
// required name can exist with a bundle still half written. A second load of the same models
// (another thread or process) must not take that for a cache to load, fail on it and delete
// the folder the first download is filling.
TEST_F(LoadModelsTest, ALoadDuringAnotherDownloadOfTheFolderLoadsNothingHalfWritten) {
    publishParakeet();
    // The listing ends with the preprocessor: its first file stalls the first download with all
    // four bundle folders in place.
    std::promise<void> firstStalled;
    std::atomic<int> requests{0};
    hub.route("/" + parakeetRepo + "/resolve/main/Preprocessor.mlmodelc/coremldata.bin",
              [&](const FakeHub::ReceivedRequest&) -> std::optional<FakeHub::Reply> {
                  // Only the first request for this file may stall. The second load asks for it
                  // too and gets the published file; if it stalled as well, load() below would not
                  // return, because the release comes after it.
                  if (requests++ > 0) return std::nullopt;
                  auto reply = FakeHub::Reply::of(200, "sonvale-ml compiled model\n");
                  reply.stall = true;
                  firstStalled.set_value();
                  return reply;
              });
    // An exception that leaves a thread's function terminates the process, so it is kept here and
    // checked after the join.
    std::exception_ptr firstFailure;
    size_t firstLoaded = 0;
    std::thread first([&] {
        try {
            firstLoaded = DownloadUtils::loadModels(Repo::parakeet, parakeetModels, models(), ml::ComputeUnits::cpuOnly)
                              .size();
        } catch (...) {
            firstFailure = std::current_exception();
        }
    });
    firstStalled.get_future().wait();
    for (const auto& name : parakeetModels) ASSERT_TRUE(fs::exists(parakeetFolder() / name)) << name;
    // Confirms the state the test is about: the bundle's folder is there and its data file is not.
    ASSERT_FALSE(fs::exists(parakeetFolder() / "Preprocessor.mlmodelc" / "coremldata.bin"));

    // Must finish while the first download is still held, so it can neither wait for that download
    // nor use its unfinished folder as a cache.
    EXPECT_EQ(load().size(), 4u);
    hub.releaseStalled();
    first.join();
    EXPECT_FALSE(firstFailure);
    EXPECT_EQ(firstLoaded, 4u);
    EXPECT_EQ(logs.countStartingWith("First load failed: "), 0u);
    EXPECT_EQ(logs.countStartingWith("Missing coremldata.bin"), 0u);
}

// A forced re-download or a purge deletes the repository folder. Started while another thread
// (or process) downloads into that folder, it waits for that download to end instead of pulling
// files from under it: the download completes whole, and only then does the folder go.
TEST_F(LoadModelsTest, DeletingTheFolderWaitsForTheDownloadRunningIntoIt) {
    publishParakeet();
    // The listing ends with the preprocessor: its first file stalls the download with the other
    // bundles in place.
    std::ifstream bundleFile(scratch.path() / "bundles" / "Preprocessor.mlmodelc" / "coremldata.bin", std::ios::binary);
    // Uses the real content of the published file, so that the download is complete and valid once
    // it is released.
    hubtest::StalledFile stalled(hub, parakeetRepo, "Preprocessor.mlmodelc/coremldata.bin",
                                 std::string(std::istreambuf_iterator<char>(bundleFile), {}));
    hubtest::Attempt download(hub, [&] { DownloadUtils::downloadRepo(Repo::parakeet, models()); });
    ASSERT_TRUE(stalled.waitUntilAsked());
    ASSERT_TRUE(fs::exists(parakeetFolder() / "Encoder.mlmodelc" / "coremldata.bin"));

    hubtest::Attempt deletion(hub, [&] { DownloadUtils::removeModelFolder(parakeetFolder()); });
    // Waiting for the log line, rather than for a fixed time, shows that the deletion has reached
    // the point where it blocks. The files checked next must then still be there.
    const bool waited = logs.waitFor(hubtest::deletionWaitLine(parakeetFolder()), "DownloadUtils");
    EXPECT_TRUE(fs::exists(parakeetFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
    // Has to come before both finish() calls: the download cannot end until it is released, and
    // the deletion waits behind it.
    hub.releaseStalled();
    EXPECT_EQ(download.finish(), "");
    EXPECT_EQ(deletion.finish(), "");
    EXPECT_TRUE(waited) << "the deletion did not wait for the running download";
    EXPECT_TRUE(logs.has("Downloaded all required models for parakeet-tdt-0.6b-v3-coreml"));
    EXPECT_FALSE(fs::exists(parakeetFolder()));
    EXPECT_TRUE(fs::exists(models()));
}

// Every deletion of a cache folder waits the same way for a download running into it: the
// clearing operations, and the retry of a load that removes the bundles it could not read.
TEST_F(LoadModelsTest, EveryDeletionOfACacheFolderWaitsForARunningDownload) {
    // The deletion for this row targets the parent folder, so a download running in a subfolder
    // has to hold it back too.
    const fs::path nested = models() / "parakeet-eou-streaming" / "160ms";
    // clearAllModelCaches() takes no folder and works on the default locations, which here lie
    // under the scratch folder.
    const fs::path recognitionRoot = scratch.path() / "data" / "Sonvale" / "Models";
    struct Case {
        const char* name;
        fs::path downloading;  // the repository folder a download runs into
        std::function<void()> deletion;
        std::function<void()> expectAfter;
    };
    const Case cases[] = {
        {"clearing the repository's cache", parakeetFolder(),
         [&] { DownloadUtils::clearModelCache(Repo::parakeet, models()); },
         [&] { EXPECT_FALSE(fs::exists(parakeetFolder())); }},
        {"clearing the folder around a nested repository", nested,
         [&] { DownloadUtils::removeModelFolder(models() / "parakeet-eou-streaming"); },
         [&] { EXPECT_FALSE(fs::exists(models() / "parakeet-eou-streaming")); }},
        {"clearing every cache", recognitionRoot / "parakeet-tdt-0.6b-v3-coreml",
         [] { DownloadUtils::clearAllModelCaches(); },
         [&] { EXPECT_FALSE(fs::exists(recognitionRoot)); }},
        {"a load retrying after an unreadable bundle", parakeetFolder(),
         [&] {
             // The damage is done inside the deletion step, with the download already running, so
             // that the load fails on the bundle and its retry has to delete it.
             std::ofstream(parakeetFolder() / "Decoder.mlmodelc" / "model.json", std::ios::trunc) << "{ cut off";
             EXPECT_EQ(load().size(), 4u);
         },
         [&] {
             EXPECT_TRUE(logs.has("Deleting cache and re-downloading\u2026"));
             EXPECT_NO_THROW(ml::Model::load(parakeetFolder() / "Decoder.mlmodelc"));
         }},
    };
    publishParakeet();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the waiting lines of the previous round, which could otherwise be taken for this
        // round's.
        logs.clear();
        warmCache();
        // Gives the folder some content in each round, also where warmCache() does not write: the
        // nested repository and the default location.
        hubtest::writeBundle(c.downloading, "Model.mlmodelc");
        EXPECT_EQ(hubtest::runWhileADownloadRuns(hub, logs, c.downloading, c.deletion), "");
        c.expectAfter();
    }
}

TEST_F(LoadModelsTest, CancellationKeepsTheCache) {
    warmCache();
    std::stop_source stop;
    // Stopped before the call, so even a load that needs no download has to notice it.
    // Cancellation is not a failed load: no retry, and nothing is deleted.
    stop.request_stop();
    EXPECT_THROW(load(parakeetModels, stop.get_token()), sonvale::CancellationError);
    EXPECT_TRUE(fs::exists(parakeetFolder() / "Encoder.mlmodelc" / "coremldata.bin"));
    EXPECT_EQ(logs.countStartingWith("First load failed: "), 0u);
}

TEST_F(LoadModelsTest, ClearingCaches) {
    DownloadUtils::clearModelCache(Repo::kokoro, models());  // never downloaded: nothing happens
    warmCache();
    // Another repository in the same models folder, which clearing one repository must leave
    // alone.
    auto other = models() / "silero-vad-coreml" / "x";
    fs::create_directories(other);
    DownloadUtils::clearModelCache(Repo::parakeet, models());
    EXPECT_FALSE(fs::exists(parakeetFolder()));
    EXPECT_TRUE(fs::exists(other));

    // The default locations are two separate roots, and clearing everything must remove both. Only
    // the "Models" folder goes; its parent may hold other data and stays.
    auto recognition = scratch.path() / "data" / "Sonvale" / "Models" / "silero-vad-coreml";
    auto synthesis = scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro";
    fs::create_directories(recognition);
    fs::create_directories(synthesis);
    DownloadUtils::clearAllModelCaches();
    EXPECT_FALSE(fs::exists(scratch.path() / "data" / "Sonvale" / "Models"));
    EXPECT_FALSE(fs::exists(scratch.path() / "home" / ".cache" / "sonvale" / "Models"));
    EXPECT_TRUE(fs::exists(scratch.path() / "data" / "Sonvale"));
    EXPECT_TRUE(logs.has("All model caches cleared"));
    DownloadUtils::clearAllModelCaches();  // nothing left: still fine
}

}  // namespace
