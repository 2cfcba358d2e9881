/*
 * Runs DownloadUtils::downloadRepo against a fake hub and compares what ends up on disk with the
 * requests the hub received, the captured log lines and the progress reports. A test first
 * publishes files or overrides a listing or a route, then downloads into a scratch folder.
 * Listings are walked first, the selected files are fetched next, and required names are checked
 * last, so an error at one stage shows in what the later stages left undone. Many tests run the
 * download twice on the same folder, because files already present are skipped and the hub's
 * request record carries over until it is cleared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "HubTestSupport.hpp"
#include "Platform/Net/TemporaryFile.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelNames.hpp"
#include "Sonvale/Shared/Cancellation.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::DownloadUtils;
using sonvale::Repo;
using sonvale::ScopedEnvironment;
using hubtest::filesBelow;
using testsupport::FakeHub;
using testsupport::readFile;
using HubError = DownloadUtils::HuggingFaceDownloadError;
using Phase = DownloadUtils::DownloadPhase;
using Progress = DownloadUtils::DownloadProgress;

const std::string vadRepo = "Veyrant/silero-vad-coreml";
const std::string vadModel = "silero-vad-unified-256ms-v6.0.0.mlmodelc";
const std::string eouRepo = "Veyrant/parakeet-realtime-eou-120m-coreml";

// Runs the body and hands back the HuggingFaceDownloadError it throws, so a test can look at kind,
// path and text. Other exception types, such as net::TransportError, pass through and fail the
// test; tests that expect those use their own try block. Without an error it records a failure and
// returns a placeholder so that the caller can go on.
template <typename Body>
HubError hubError(Body body) {
    try {
        body();
    } catch (const HubError& error) {
        return error;
    }
    ADD_FAILURE() << "no HuggingFaceDownloadError";
    return HubError::invalidResponse();
}

// Gives each test its own hub, scratch folder, log capture and progress recorder, so no request,
// file or log line carries over from another test.
class DownloadRepoTest : public ::testing::Test {
protected:
    fs::path models() const { return scratch.path() / "Models"; }
    // The local folder carries the repository's name without its owner.
    fs::path vadFolder() const { return models() / "silero-vad-coreml"; }

    /// The VAD repository: the required bundle (three files), configuration files, and
    /// things a download must leave alone.
    void publishVad() {
        hub.addFile(vadRepo, vadModel + "/coremldata.bin", "coreml-data");
        hub.addFile(vadRepo, vadModel + "/model.json", "{\"program\":\"x\"}");
        // The 300 bytes are the size the listing gives for this file; the tests about wrong body
        // lengths are built on that number.
        hub.addFile(vadRepo, vadModel + "/weights/weight.bin", std::string(300, 'w'));
        hub.addFile(vadRepo, "config.json", "{}");
        hub.addFile(vadRepo, "notes.txt", "notes");
        hub.addFile(vadRepo, "README.md", "readme");
        hub.addFile(vadRepo, "older.mlmodelc/weights/weight.bin", "never fetched");
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    hubtest::ProgressRecorder progress;
    FakeHub hub;
    // Declared after the hub because its initializer calls it. Members are destroyed in reverse
    // order, so the environment is undone while the hub still exists, and the scratch folder goes
    // last.
    std::unique_ptr<FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
};

// Five of the seven published files are wanted. README.md is passed over although notes.txt is
// taken, and the older bundle is not even listed because it is not a required name.
TEST_F(DownloadRepoTest, FetchesTheRequiredFoldersAndConfigurationFiles) {
    publishVad();
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());

    EXPECT_EQ(filesBelow(vadFolder()),
              (std::vector<std::string>{"config.json", "notes.txt", vadModel + "/coremldata.bin",
                                        vadModel + "/model.json", vadModel + "/weights/weight.bin"}));
    EXPECT_EQ(readFile(vadFolder() / vadModel / "weights/weight.bin"), std::string(300, 'w'));

    // Only folders that can hold required files are listed.
    std::vector<std::string> listings;
    for (const auto& request : hub.listingRequests()) listings.push_back(request.target);
    // Listing goes one folder at a time: the root, the required bundle, then its weights folder. A
    // request for older.mlmodelc would show up here as a fourth entry.
    EXPECT_EQ(listings, (std::vector<std::string>{
                            "/api/models/Veyrant/silero-vad-coreml/tree/main",
                            "/api/models/Veyrant/silero-vad-coreml/tree/main/" + vadModel,
                            "/api/models/Veyrant/silero-vad-coreml/tree/main/" + vadModel + "/weights",
                        }));
    auto files = hub.fileRequests();
    ASSERT_EQ(files.size(), 5u);
    // Several tests below let the first file request fail and expect the error to name the
    // weights, so they depend on this order.
    EXPECT_EQ(files[0].target, "/Veyrant/silero-vad-coreml/resolve/main/" + vadModel + "/weights/weight.bin");
    for (const auto& request : hub.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_FALSE(request.header("Authorization").has_value());  // no token configured
    }

    // The whole log is compared, so an additional line from this path fails the test as well.
    EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                   "Downloading silero-vad-coreml from HuggingFace...",
                                   "Found 5 files to download",
                                   "Downloaded 5/5 files",
                                   "Downloaded all required models for silero-vad-coreml",
                               }));

    // Progress: listing at 0, then a climb that ends at exactly half.
    auto reports = progress.reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), (Progress{0, Phase::listing()}));
    // The download takes up the first half of the progress scale, so 0.5 means that the files are
    // complete.
    EXPECT_EQ(reports.back(), (Progress{0.5, Phase::downloading(5, 5)}));
    // The climb is steady here because the listing gives a size for each file. Without a size the
    // fraction can fall back, as a later test shows.
    for (size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GE(reports[i].fractionCompleted, reports[i - 1].fractionCompleted) << hubtest::describe(reports[i]);
        EXPECT_LE(reports[i].fractionCompleted, 0.5);
    }
}

// The sizes are far apart on purpose: 100 bytes against 307200, a total of 307300. The small
// file's share ends at 100 / 307300 / 2, about 0.00016, whereas counting files would put it at
// 0.25.
TEST_F(DownloadRepoTest, ProgressCountsBytesOfFinishedAndRunningFiles) {
    hub.addFile(vadRepo, vadModel + "/a.bin", std::string(100, 'a'));
    hub.addGeneratedFile(vadRepo, vadModel + "/b.bin", 300 * 1024);
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());

    const double total = 100 + 300 * 1024;
    for (const auto& report : progress.reports()) {
        if (report.phase.kind != Phase::Kind::downloading) continue;
        // Byte reports of file i carry completedFiles i and stay within that file's share.
        if (report.phase.completedFiles == 0) {
            // The tolerance allows for rounding in the byte sums, since a report may sit right on
            // the border between the two files' shares.
            EXPECT_LE(report.fractionCompleted, 100 / total / 2 + 1e-12);
        } else {
            EXPECT_GE(report.fractionCompleted, 100 / total / 2 - 1e-12);
        }
    }
    auto reports = progress.reports();
    // Halving a double of this size is exact, so dividing by 2 before or after the division by the
    // total gives the same value.
    auto afterFirst = std::find(reports.begin(), reports.end(), Progress{100.0 / 2.0 / total, Phase::downloading(1, 2)});
    EXPECT_NE(afterFirst, reports.end());
    EXPECT_EQ(reports.back(), (Progress{0.5, Phase::downloading(2, 2)}));
    // The large file reported its bytes while it streamed in.
    EXPECT_GT(std::count_if(reports.begin(), reports.end(),
                            [](const Progress& p) { return p.phase == Phase::downloading(1, 2); }),
              2);
    EXPECT_EQ(readFile(vadFolder() / vadModel / "b.bin"), FakeHub::generatedContents(300 * 1024));
}

// With no sizes the byte total is 0 and cannot serve as a divisor, so the fraction falls back to
// finished files: 1 of 2, halved, is 0.25.
TEST_F(DownloadRepoTest, WithoutKnownSizesProgressCountsFiles) {
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    hub.addFile(vadRepo, vadModel + "/model.json", "{}");
    hub.omitSizeInListing(vadRepo, vadModel + "/coremldata.bin");
    hub.omitSizeInListing(vadRepo, vadModel + "/model.json");
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());
    // The exact list also shows that no byte reports are sent in this mode; there are just the
    // listing report and one for each finished file.
    EXPECT_EQ(progress.reports(), (std::vector<Progress>{
                                      {0, Phase::listing()},
                                      {0.25, Phase::downloading(1, 2)},
                                      {0.5, Phase::downloading(2, 2)},
                                  }));
}

// Here 307200 bytes run against a total of 100, so the fraction would pass 0.5 without the cap.
// When the file ends it is credited with its listed size, which is 0, and the fraction drops back
// to 0. The second file then brings 100 of 100 bytes and ends at 0.5.
TEST_F(DownloadRepoTest, FileWithoutSizeAddsItsRunningBytesButNothingWhenDone) {
    // The first file's size is unknown, so it counts 0 toward the total of 100 bytes.
    hub.addGeneratedFile(vadRepo, vadModel + "/a.bin", 300 * 1024);
    hub.omitSizeInListing(vadRepo, vadModel + "/a.bin");
    hub.addFile(vadRepo, vadModel + "/b.bin", std::string(100, 'b'));
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());

    auto reports = progress.reports();
    for (const auto& report : reports) EXPECT_LE(report.fractionCompleted, 0.5) << hubtest::describe(report);
    // While it streamed, its bytes moved the fraction (up to the 0.5 cap) ...
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const Progress& p) {
        return p.phase == Phase::downloading(0, 2) && p.fractionCompleted > 0;
    }));
    // ... and once done it added nothing to the finished bytes.
    EXPECT_NE(std::find(reports.begin(), reports.end(), Progress{0.0, Phase::downloading(1, 2)}), reports.end());
    EXPECT_EQ(reports.back(), (Progress{0.5, Phase::downloading(2, 2)}));
}

// The true sum would be 1.5 x 2^63, which overflows a signed 64-bit count and could make the
// fraction negative. Held at 2^63 - 1, the total stays positive and the fractions stay in range.
TEST_F(DownloadRepoTest, ClaimedSizesTooLargeToAddUpHoldTheTotalAtItsLargestValue) {
    // Two claimed sizes of 0.75 x 2^63 bytes each: their sum does not fit a 64-bit count. No
    // body can be that long, so those two are present already and count as skipped.
    const std::string huge = "6917529027641081856";
    fs::create_directories(vadFolder());
    // Just the existence of a file is checked, so two bytes on disk are enough to pass for the
    // huge listed size.
    std::ofstream(vadFolder() / "a.json") << "{}";
    std::ofstream(vadFolder() / "b.json") << "{}";
    hub.addFile(vadRepo, "c.json", "{}");
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    // The order matters: a.json is skipped and c.json fetched, which makes 2 of 4 with 0.75 of the
    // total, halved to 0.375. Then b.json is skipped and the bundle's file fetched, which makes 4
    // of 4. Skipped files count in both numbers, but send no report of their own.
    hub.setListing(vadRepo, "",
                   "[{\"type\":\"file\",\"path\":\"a.json\",\"size\":" + huge + "}," +
                       "{\"type\":\"file\",\"path\":\"c.json\",\"size\":2}," +
                       "{\"type\":\"file\",\"path\":\"b.json\",\"size\":" + huge + "}," +
                       "{\"type\":\"directory\",\"path\":\"" + vadModel + "\"}]");
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());

    // The reports after each fetched file (byte reports come in between).
    auto reports = progress.reports();
    for (const Progress& expected : {Progress{0.375, Phase::downloading(2, 4)},  // 0.75 x 2^63 of 2^63 - 1
                                     Progress{0.5, Phase::downloading(4, 4)}}) {
        EXPECT_NE(std::find(reports.begin(), reports.end(), expected), reports.end()) << hubtest::describe(expected);
    }
    for (const auto& report : reports) {
        EXPECT_GE(report.fractionCompleted, 0.0) << hubtest::describe(report);
        EXPECT_LE(report.fractionCompleted, 0.5) << hubtest::describe(report);
    }
}

TEST_F(DownloadRepoTest, ExistingFilesAreSkippedAndASecondRunOnlyLists) {
    publishVad();
    // One of the five wanted files is put in place beforehand, with contents unlike the hub's, so
    // an overwrite would be noticed and four requests remain.
    fs::create_directories(vadFolder() / vadModel);
    std::ofstream(vadFolder() / vadModel / "coremldata.bin") << "local copy";
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(readFile(vadFolder() / vadModel / "coremldata.bin"), "local copy");  // existence alone counts
    EXPECT_EQ(hub.fileRequests().size(), 4u);

    // Both records have to be emptied here, or the first run's requests and log lines would be
    // counted for the second.
    hub.clearRequests();
    logs.clear();
    DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, progress.handler());
    EXPECT_TRUE(hub.fileRequests().empty());
    EXPECT_FALSE(hub.listingRequests().empty());
    // Reports come from fetched files, so a run that skips them all stops at the listing report
    // and does not send 0.5. A caller cannot wait for the half mark to learn that the download is
    // done.
    EXPECT_EQ(progress.reports(), (std::vector<Progress>{{0, Phase::listing()}}));
    EXPECT_EQ(logs.countStartingWith("Downloaded 5/5"), 0u);
}

// A listed size of 0 already says what the file holds, so it is created locally. It still has to
// exist, because a later run or a loader looks for it by name.
TEST_F(DownloadRepoTest, EmptyFilesAreCreatedWithoutARequest) {
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "");
    hub.addFile(vadRepo, vadModel + "/model.json", "{}");
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_TRUE(fs::is_regular_file(vadFolder() / vadModel / "coremldata.bin"));
    EXPECT_EQ(fs::file_size(vadFolder() / vadModel / "coremldata.bin"), 0u);
    ASSERT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(hub.fileRequests()[0].path, "/" + vadRepo + "/resolve/main/" + vadModel + "/model.json");
}

TEST_F(DownloadRepoTest, FilePathsArePercentEncodedInRequests) {
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    // A raw '#' would begin the URL's fragment and cut the path short, and a raw '%' would be read
    // as the start of an escape. On disk the file keeps its plain name.
    hub.addFile(vadRepo, vadModel + "/we ight#1%.bin", "odd");
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(readFile(vadFolder() / vadModel / "we ight#1%.bin"), "odd");
    bool seen = false;
    for (const auto& request : hub.fileRequests()) {
        // Space, '#' and '%' become %20, %23 and %25, while the slashes between the path parts
        // stay as they are.
        if (request.target == "/" + vadRepo + "/resolve/main/" + vadModel + "/we%20ight%231%25.bin") seen = true;
    }
    EXPECT_TRUE(seen);
}

// This repository keeps several variants in folders of its own, and the model is bound to one of
// them. Listing starts at 160ms, so files beside that folder are not seen, and its name is taken
// off the remote paths before they are joined to the local folder.
TEST_F(DownloadRepoTest, SubPathRepositoriesListFromTheirFolderAndDropThePrefix) {
    for (const char* model : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc"}) {
        hub.addFile(eouRepo, std::string("160ms/") + model + "/coremldata.bin", "x");
    }
    hub.addFile(eouRepo, "160ms/vocab.json", "{\"0\":\"a\"}");
    hub.addFile(eouRepo, "160ms/tokenizer.model", "spm");
    // Below a sub-path the selection is wider than at a repository's root: the .bin file of a
    // bundle that is not required is fetched here, while its model.mil is not.
    hub.addFile(eouRepo, "160ms/unused.mlmodelc/weights/weight.bin", "bin of a model nobody needs");
    hub.addFile(eouRepo, "160ms/unused.mlmodelc/model.mil", "not selected");
    hub.addFile(eouRepo, "320ms/vocab.json", "other latency");
    hub.addFile(eouRepo, "README.txt", "outside the sub-path");

    DownloadUtils::downloadRepo(Repo::parakeetEou160, models());
    auto folder = models() / "parakeet-eou-streaming" / "160ms";
    // The local folder ends in 160ms itself. If the prefix were kept on the remote paths, the
    // files would land in 160ms/160ms.
    EXPECT_EQ(filesBelow(folder), (std::vector<std::string>{
                                      "decoder.mlmodelc/coremldata.bin",
                                      "joint_decision.mlmodelc/coremldata.bin",
                                      "streaming_encoder.mlmodelc/coremldata.bin",
                                      "tokenizer.model",
                                      "unused.mlmodelc/weights/weight.bin",
                                      "vocab.json",
                                  }));
    EXPECT_EQ(hub.listingRequests().front().target, "/api/models/" + eouRepo + "/tree/main/160ms");
    EXPECT_FALSE(fs::exists(models() / "parakeet-eou-streaming" / "320ms"));
}

TEST_F(DownloadRepoTest, FetchLoopLogsEveryTenthFileByIndex) {
    for (int i = 0; i < 25; ++i) {
        char name[16];
        // The two-digit number makes the order by name equal to the order by number, which the
        // second half of the test needs to know which files come first.
        std::snprintf(name, sizeof name, "f%02d.bin", i);
        hub.addFile(vadRepo, vadModel + "/" + name, "x");
    }
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(logs.countStartingWith("Downloaded 10/25 files"), 1u);
    EXPECT_EQ(logs.countStartingWith("Downloaded 20/25 files"), 1u);
    // The last file gets a line even though 25 is no multiple of ten.
    EXPECT_EQ(logs.countStartingWith("Downloaded 25/25 files"), 1u);
    // This prefix also matches 1/25 and 11/25 to 19/25, so a count of one means that 10/25 is the
    // single line among them.
    EXPECT_EQ(logs.countStartingWith("Downloaded 1"), 1u);

    // With files 0 to 9 present, k still counts by index: the first line is for 20.
    for (int i = 10; i < 25; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.bin", i);
        fs::remove(vadFolder() / vadModel / name);
    }
    logs.clear();
    DownloadUtils::downloadRepo(Repo::vad, models());
    // Ten of the fifteen missing files are fetched by the time file 20 is reached. A counter of
    // fetched files would have logged 10 at that point; the index of the tenth file belongs to one
    // that was skipped, so there is no line for it.
    EXPECT_EQ(logs.countStartingWith("Downloaded 10/25 files"), 0u);
    EXPECT_EQ(logs.countStartingWith("Downloaded 20/25 files"), 1u);
}

// The required bundle is missing from the hub, but the check comes after the fetch loop. The files
// that do exist are downloaded and kept, and then the error names the missing one.
TEST_F(DownloadRepoTest, MissingRequiredNameIsReportedAfterEverythingElse) {
    hub.addFile(vadRepo, "config.json", "{}");
    hub.addFile(vadRepo, "other.txt", "x");
    auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(error.kind(), HubError::Case::modelNotFound);
    EXPECT_EQ(std::string(error.what()), "Model file not found: " + vadModel);
    EXPECT_EQ(filesBelow(vadFolder()), (std::vector<std::string>{"config.json", "other.txt"}));
}

TEST_F(DownloadRepoTest, ListingErrorStatusesAreReportedAsSuch) {
    for (int status : {401, 403, 404, 500}) {
        // The fault covers a single request, so each round uses up its own. If the listing were
        // repeated after a failure, the text would no longer carry this round's status.
        hub.failRequests(status, 1, "/api/models/");
        auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(error.kind(), HubError::Case::downloadFailed) << status;
        EXPECT_EQ(std::string(error.what()),
                  "Failed to download " + vadRepo + "/tree/main: The operation couldn\u2019t be completed. (HTTP error " +
                      std::to_string(status) + ".)");
        // A failed listing leaves no entries, which could be mistaken for a repository without the
        // model. The status has to be reported before the check for required names runs.
        EXPECT_EQ(std::string(error.what()).find("Model file not found"), std::string::npos);
    }
    // The hub's own answer for an unknown repository: 404 with a JSON error object.
    auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::kokoro, models()); });
    EXPECT_EQ(error.kind(), HubError::Case::downloadFailed);
    EXPECT_NE(std::string(error.what()).find("HTTP error 404"), std::string::npos);
}

TEST_F(DownloadRepoTest, RateLimitsEndTheDownloadWithoutPartialFiles) {
    publishVad();
    // One refused listing ends the run with no second attempt. The fault is then used up, so the
    // next run gets past the listing and reaches the files.
    hub.failRequests(429, 1, "/api/models/");
    auto listing = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(listing.kind(), HubError::Case::rateLimited);
    EXPECT_EQ(listing.statusCode(), 429);
    EXPECT_EQ(std::string(listing.what()), "Hugging Face rate limit encountered: Rate limited while listing files");

    // A rate limit on files that never ends: the first file fails, nothing lands.
    hub.failRequests(503, -1, "/" + vadRepo + "/resolve/");
    auto file = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(file.kind(), HubError::Case::rateLimited);
    EXPECT_EQ(file.statusCode(), 503);
    EXPECT_EQ(std::string(file.what()),
              "Hugging Face rate limit encountered: Rate limited while downloading " + vadModel + "/weights/weight.bin");
    EXPECT_TRUE(filesBelow(vadFolder()).empty());
}

TEST_F(DownloadRepoTest, FileErrorStatusesBecomeDownloadFailed) {
    publishVad();
    hub.failRequests(500, 1, "/" + vadRepo + "/resolve/");
    auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(error.kind(), HubError::Case::downloadFailed);
    EXPECT_EQ(error.path(), vadModel + "/weights/weight.bin");
    EXPECT_EQ(std::string(error.what()), "Failed to download " + vadModel +
                                             "/weights/weight.bin: The operation couldn\u2019t be completed. (HTTP error 500.)");
    // The original status error travels inside as an exception pointer and is read by throwing it
    // again. If another type were stored, it would escape this handler and fail the test.
    try {
        std::rethrow_exception(error.underlying());
    } catch (const DownloadUtils::HTTPStatusError& underlying) {
        EXPECT_EQ(underlying.statusCode(), 500);
    }
    EXPECT_TRUE(filesBelow(vadFolder()).empty());
}

TEST_F(DownloadRepoTest, ABodyOfAnotherSizeThanListedNeverTakesTheFilesName) {
    publishVad();  // weights/weight.bin is listed with 300 bytes and fetched first
    const std::string weights = vadModel + "/weights/weight.bin";
    // The route reads this variable through a reference. While it holds a reply that reply is
    // sent; when it is empty, the hub serves the stored file.
    std::optional<FakeHub::Reply> answer;
    hub.route("/" + vadRepo + "/resolve/main/" + weights, [&](const FakeHub::ReceivedRequest&) { return answer; });

    struct Case {
        const char* what;
        FakeHub::Reply reply;
        size_t sent;
    };
    const std::string page = "<html><body>Please sign in to continue</body></html>";
    // The first case answers with status 200, so the status says nothing about the wrong content
    // and the length has to reveal it. The other two sit below and just above 300; at 301 the body
    // is still received to its end and its length reported, unlike the far longer bodies of the
    // next test.
    const Case cases[] = {
        {"a portal's page answered with 200", FakeHub::Reply::of(200, page, "text/html"), page.size()},
        {"a body that ended early", FakeHub::Reply::of(200, std::string(120, 'w')), 120},
        {"a body longer than listed", FakeHub::Reply::of(200, std::string(301, 'w')), 301},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The round before ended with a complete download. Without removing it, the weights would
        // be skipped and the wrong answer would not be requested at all.
        fs::remove_all(vadFolder());
        answer = c.reply;
        auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(error.kind(), HubError::Case::downloadFailed);
        EXPECT_EQ(error.path(), weights);
        // The error gives both lengths, for example 120 received where 300 are listed.
        EXPECT_EQ(std::string(error.what()), "Failed to download " + weights + ": the server sent " +
                                                 std::to_string(c.sent) + " bytes where the listing gives 300");
        EXPECT_TRUE(filesBelow(vadFolder()).empty());

        // The next run fetches the file again instead of taking a wrong one for complete.
        answer.reset();
        // Had the wrong body been stored under the final name, existence alone would make this run
        // skip it, and the mistake would stay for good.
        DownloadUtils::downloadRepo(Repo::vad, models());
        EXPECT_EQ(readFile(vadFolder() / weights), std::string(300, 'w'));
    }
}

// A file answered with far more than its listed size (a broken proxy streaming without end)
// is cut off as it arrives instead of filling the disk; an error page for a small file still
// reports its status.
TEST_F(DownloadRepoTest, AnAnswerPastTheListedSizeIsCutOffAsItArrives) {
    publishVad();  // weights/weight.bin is listed with 300 bytes and fetched first
    const std::string weights = vadModel + "/weights/weight.bin";
    std::optional<FakeHub::Reply> answer;
    hub.route("/" + vadRepo + "/resolve/main/" + weights, [&](const FakeHub::ReceivedRequest&) { return answer; });
    // Generated bodies are described by a length, so the test does not hold 16 MiB in a string. A
    // chunked one has no length in its headers.
    const auto generated = [](size_t length, bool chunked) {
        auto reply = FakeHub::Reply::of(200, "");
        reply.generatedLength = length;
        reply.chunked = chunked;
        return reply;
    };
    const struct {
        const char* what;
        FakeHub::Reply reply;
    } cutOff[] = {
        {"announced 16 MiB", generated(size_t{16} << 20, false)},
        {"unannounced 16 MiB", generated(size_t{16} << 20, true)},
    };
    for (const auto& c : cutOff) {
        SCOPED_TRACE(c.what);
        fs::remove_all(vadFolder());
        answer = c.reply;
        try {
            DownloadUtils::downloadRepo(Repo::vad, models());
            ADD_FAILURE() << "no error";
        } catch (const net::TransportError& error) {
            // Being cut off is a transport error and is not wrapped in a HuggingFaceDownloadError,
            // so hubError would not catch it. Callers of downloadRepo have to expect both types.
            EXPECT_EQ(error.code(), net::TransportError::Code::dataLengthExceedsMaximum);
            EXPECT_STREQ(error.what(), "the server sent more than the 300 bytes the listing gives");
        }
        EXPECT_TRUE(filesBelow(vadFolder()).empty());
    }

    // The page has 2048 bytes, well over the listed 300, yet it must arrive as a rate limit. The
    // bound on the body may not hide the status of an answer that is no file at all.
    auto page = FakeHub::Reply::of(429, std::string(2048, 'p'), "text/html");
    answer = page;
    fs::remove_all(vadFolder());
    EXPECT_EQ(hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }).kind(), HubError::Case::rateLimited);
    EXPECT_TRUE(filesBelow(vadFolder()).empty());
}

TEST_F(DownloadRepoTest, ConnectionClosedMidFileLeavesNoFileUnderItsName) {
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    hub.addGeneratedFile(vadRepo, vadModel + "/weights.bin", 1 << 20);  // listed with the size it announces
    hub.route("/" + vadRepo + "/resolve/main/" + vadModel + "/weights.bin", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, std::string(4096, 'w'));
        // The listing and the header both say 1 MiB, but 4096 bytes are sent. The sizes agree with
        // each other, so it is the broken connection that is reported and not a difference from
        // the listing.
        reply.declaredLength = 1 << 20;
        return reply;
    });
    try {
        DownloadUtils::downloadRepo(Repo::vad, models());
        ADD_FAILURE() << "no error";
    } catch (const net::TransportError& error) {
        EXPECT_EQ(error.code(), net::TransportError::Code::networkConnectionLost);
    }
    // The file before it stays; the cut file is neither under its name nor lying around.
    EXPECT_EQ(filesBelow(vadFolder()), std::vector<std::string>{vadModel + "/coremldata.bin"});
}

TEST_F(DownloadRepoTest, TemporaryFilesOfADeadDownloadGoWhenTheRepositoryIsFetchedAgain) {
    publishVad();
    // What a download killed mid-file leaves: its temporary files beside their destinations.
    const std::vector<std::string> dead = {".download-a1B2c3", vadModel + "/.download-Zz9Yy8",
                                           vadModel + "/weights/.download-Q0q0Q0"};
    for (const auto& name : dead) {
        fs::create_directories((vadFolder() / name).parent_path());
        std::ofstream(vadFolder() / name) << std::string(1000, 'p');
    }
    // Its name lacks the leading dot of the temporary files. A looser match on the word alone
    // would delete a file that belongs to the folder.
    std::ofstream(vadFolder() / "download-notes.txt") << "kept";  // not a temporary file
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(filesBelow(vadFolder()),
              (std::vector<std::string>{"config.json", "download-notes.txt", "notes.txt", vadModel + "/coremldata.bin",
                                        vadModel + "/model.json", vadModel + "/weights/weight.bin"}));
    for (const auto& name : dead)
        EXPECT_TRUE(logs.has("Removed a temporary file of an interrupted download: " + (vadFolder() / name).string()))
            << name;
}

TEST_F(DownloadRepoTest, ATemporaryFileAnotherWriterIsStillFillingIsLeftAlone) {
    publishVad();
    // A single-file download streaming into the repository's folder: it holds no lock on the
    // folder, only the one on its own temporary file.
    fs::create_directories(vadFolder() / vadModel);
    // The object stays in scope until the checks are done. Its lock is what tells this file from
    // those of the test before, since the names follow the same pattern; were it released earlier,
    // the file would count as left over.
    auto live = net::TemporaryFile::create(vadFolder() / vadModel);
    std::ofstream(live.path()) << "half an asset";
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_TRUE(fs::exists(live.path()));
    EXPECT_EQ(logs.countStartingWith("Removed a temporary file"), 0u);
}

TEST_F(DownloadRepoTest, ARunningDownloadKeepsItsTemporaryFileAndReplacesWhatAnotherPlacedMeanwhile) {
    publishVad();
    // The first request of the weights stalls until released; later ones are answered.
    std::promise<void> firstArrived;
    std::atomic<int> weightRequests{0};
    hub.route("/" + vadRepo + "/resolve/main/" + vadModel + "/weights/weight.bin",
              [&](const FakeHub::ReceivedRequest&) -> std::optional<FakeHub::Reply> {
                  auto reply = FakeHub::Reply::of(200, std::string(300, 'w'));
                  // The counter is atomic because the two downloads may reach this handler from
                  // different threads. The test for the first request also keeps set_value to one
                  // call; a second would throw.
                  if (weightRequests++ == 0) {
                      reply.stall = true;
                      firstArrived.set_value();
                  }
                  return reply;
              });
    // An exception that leaves a thread's function ends the whole program, so it is kept here and
    // checked after the join.
    std::exception_ptr firstFailure;
    std::thread first([&] {
        try {
            DownloadUtils::downloadRepo(Repo::vad, models());
        } catch (...) {
            firstFailure = std::current_exception();
        }
    });
    firstArrived.get_future().wait();
    auto temporaryFiles = [&] {
        std::vector<std::string> found;
        for (const auto& name : filesBelow(vadFolder()))
            if (fs::path(name).filename().string().rfind(".download-", 0) == 0) found.push_back(name);
        return found;
    };
    const auto running = temporaryFiles();
    // The first download is waiting for its answer and already has its temporary file, so the file
    // is created before the body arrives.
    ASSERT_EQ(running.size(), 1u);

    // This call returns while the first download is still stalled, so the two do not wait for each
    // other. It fetches the weights itself, because the stalled file has not reached its final
    // name.
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(temporaryFiles(), running);  // the second download left the first one's file alone
    ASSERT_TRUE(fs::is_regular_file(vadFolder() / vadModel / "weights" / "weight.bin"));

    // The watch starts after the second download has placed its files and before the first is
    // released, so what it records comes from the first one's final step.
    hubtest::RemovalWatch watch(vadFolder() / vadModel / "weights");
    ASSERT_TRUE(watch.valid());
    hub.releaseStalled();
    // The join has to come before the checks: it makes the other thread's exception visible here
    // and ensures that the final move is over.
    first.join();
    EXPECT_FALSE(firstFailure);  // its file was still there to move into place
    EXPECT_TRUE(temporaryFiles().empty());
    // The second download's loader may be reading the weights the first one now puts in place:
    // they are replaced, never removed first.
    EXPECT_EQ(watch.removed(), std::vector<std::string>{});
    EXPECT_EQ(readFile(vadFolder() / vadModel / "weights" / "weight.bin"), std::string(300, 'w'));
}

// Two outcomes are kept apart. Text that cannot be parsed is an invalid response, while valid JSON
// without usable entries counts as an empty repository and ends at the required name that was not
// found.
TEST_F(DownloadRepoTest, MalformedListingsGiveClearErrors) {
    struct Case {
        std::string body;
        HubError::Case expected;
    };
    for (const auto& c : {
             Case{"[{\"type\":\"file\",\"path\":", HubError::Case::invalidResponse},     // cut JSON
             Case{"<html>busy</html>", HubError::Case::invalidResponse},                  // not JSON
             Case{"{\"error\":\"odd\"}", HubError::Case::modelNotFound},                  // not an array: no entries
             Case{"[1, 2, 3]", HubError::Case::modelNotFound},                            // not objects: no entries
             Case{"[{\"type\":\"file\"},{\"path\":\"a.json\"},{\"type\":7,\"path\":\"b.json\"}]",
                  HubError::Case::modelNotFound},                                         // incomplete entries ignored
         }) {
        hub.setListing(vadRepo, "", c.body);
        auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
        EXPECT_EQ(error.kind(), c.expected) << c.body;
        // In none of these cases is a file requested, although two of the incomplete entries carry
        // one half of what a file entry needs.
        EXPECT_TRUE(hub.fileRequests().empty()) << c.body;
    }
    EXPECT_EQ(std::string(hubError([&] {
                  hub.setListing(vadRepo, "", "not json");
                  DownloadUtils::downloadRepo(Repo::vad, models());
              }).what()),
              "Received an invalid response from Hugging Face.");
}

// Paths in a listing decide where files are written, so each must lie below the folder that was
// asked for. The root listing mixes six bad entries with the bundle, and the good one must still
// be followed.
TEST_F(DownloadRepoTest, ListingEntriesOutsideTheListedFolderAreRefused) {
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    hub.setListing(vadRepo, "",
                   "[{\"type\":\"file\",\"path\":\"../../escaped.json\",\"size\":1},"
                   "{\"type\":\"file\",\"path\":\"/tmp/absolute.json\",\"size\":1},"
                   "{\"type\":\"file\",\"path\":\"" + vadModel + "/../../up.json\",\"size\":1},"
                   "{\"type\":\"file\",\"path\":\"a//b.json\",\"size\":1},"
                   "{\"type\":\"file\",\"path\":\"./dot.json\",\"size\":1},"
                   "{\"type\":\"directory\",\"path\":\"..\"},"
                   "{\"type\":\"directory\",\"path\":\"" + vadModel + "\"}]");
    // A folder listing that names its parent, itself and a sibling instead of its children.
    hub.setListing(vadRepo, vadModel,
                   "[{\"type\":\"directory\",\"path\":\"" + vadModel + "\"},"
                   "{\"type\":\"file\",\"path\":\"config.json\",\"size\":1},"
                   "{\"type\":\"file\",\"path\":\"" + vadModel + "x/y.json\",\"size\":1},"
                   "{\"type\":\"file\",\"path\":\"" + vadModel + "/coremldata.bin\",\"size\":1}]");

    DownloadUtils::downloadRepo(Repo::vad, models());
    // The whole Models folder is searched and not just the repository's, since up.json would land
    // one level above it.
    EXPECT_EQ(filesBelow(scratch.path() / "Models"),
              std::vector<std::string>{"silero-vad-coreml/" + vadModel + "/coremldata.bin"});
    EXPECT_FALSE(fs::exists(scratch.path() / "escaped.json"));
    EXPECT_FALSE(fs::exists("/tmp/absolute.json"));
    ASSERT_EQ(hub.fileRequests().size(), 1u);
    EXPECT_EQ(hub.listingRequests().size(), 2u);  // the root and the bundle folder, once each
    // One line per listing that refused entries, counting them.
    EXPECT_EQ(logs.countStartingWith("Skipping 6 listing entries outside the repository (the first: ../../escaped.json)"),
              1u);
    EXPECT_EQ(logs.countStartingWith("Skipping 3 listing entries outside " + vadModel + " (the first: " + vadModel + ")"),
              1u);
    EXPECT_EQ(logs.countStartingWith("Skipping "), 2u);
}

// A listing of hundreds of thousands of entries outside the repository once logged a warning for
// each and grew memory by hundreds of megabytes before failing. Entries outside are counted in one
// line; a listing past the entry or byte bound is refused whole, the byte bound while it arrives.
// Only the listing's own entries count: commas and brackets in their strings and nested values
// do not.
TEST_F(DownloadRepoTest, HugeListingsAreBoundedAndTheirRefusedEntriesReportedOnce) {
    auto listingOf = [&](size_t outside, bool withModel) {
        std::string body = "[";
        for (size_t i = 0; i < outside; ++i) {
            // The note holds a comma, brackets and an escaped quote, and the sizes hold a nested
            // array and object. A counter that looked at characters without following strings and
            // depth would find several entries where there is one.
            body += "{\"type\":\"file\",\"note\":\"a, b] }, \\\", [\",\"sizes\":[1,2,{\"x\":[3,4]}],\"path\":\"../o" +
                    std::to_string(i) + "\"},";
        }
        body += withModel ? "{\"type\":\"directory\",\"path\":\"" + vadModel + "\"}]" : "{}]";
        return body;
    };
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    // The bundle is the last entry and brings the count to exactly the maximum, which is still
    // accepted. It is also followed, so the refused entries before it did not stop the walk.
    hub.setListing(vadRepo, "", listingOf(DownloadUtils::maximumListingEntries - 1, true));
    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(readFile(vadFolder() / vadModel / "coremldata.bin"), "x");
    EXPECT_EQ(logs.countStartingWith("Skipping "), 1u);
    EXPECT_EQ(logs.countStartingWith("Skipping " + std::to_string(DownloadUtils::maximumListingEntries - 1) +
                                     " listing entries outside the repository (the first: ../o0)"),
              1u);

    // With the folder gone, the next run would have to fetch again if its listing were accepted.
    fs::remove_all(vadFolder());
    hub.setListing(vadRepo, "", listingOf(DownloadUtils::maximumListingEntries, true));  // one entry too many
    EXPECT_EQ(hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); }).kind(),
              HubError::Case::invalidResponse);
    EXPECT_EQ(logs.countStartingWith("The listing of the repository holds more than " +
                                     std::to_string(DownloadUtils::maximumListingEntries) + " entries"),
              1u);

    // An answer longer than the byte bound ends its transfer there, before it is held or parsed.
    std::string padded = listingOf(0, true);
    // Spaces after the opening bracket are valid JSON and add no entries. The listing would pass
    // the entry bound, so the byte bound is what refuses it.
    padded.insert(1, std::string(DownloadUtils::maximumListingBytes, ' '));
    hub.setListing(vadRepo, "", padded);
    try {
        DownloadUtils::downloadRepo(Repo::vad, models());
        ADD_FAILURE() << "a listing past the byte bound was read";
    } catch (const net::TransportError& error) {
        EXPECT_EQ(error.code(), net::TransportError::Code::dataLengthExceedsMaximum);
    }
    // The log was not cleared between the three runs, so this is a count over all of them. The two
    // refused listings were given up before their entries were looked at one by one.
    EXPECT_EQ(logs.countStartingWith("Skipping "), 1u);  // still only the first run's line
}

TEST_F(DownloadRepoTest, EndlesslyNestedListingsStopAtTheDepthBound) {
    // Every folder claims one more folder inside it.
    hub.route("/api/models/" + vadRepo + "/tree/main/*", [](const FakeHub::ReceivedRequest& request) {
        // The 11 is the length of "/tree/main/", so what remains is the folder that was asked for.
        // Adding /d to it gives a child that passes the check on paths, which leaves the depth as
        // the one thing that can end the walk.
        std::string folder = request.path.substr(request.path.find("/tree/main/") + 11);
        return FakeHub::Reply::of(200, "[{\"type\":\"directory\",\"path\":\"" + folder + "/d\"}]", "application/json");
    });
    hub.setListing(vadRepo, "", "[{\"type\":\"directory\",\"path\":\"" + vadModel + "\"}]");
    auto error = hubError([&] { DownloadUtils::downloadRepo(Repo::vad, models()); });
    EXPECT_EQ(error.kind(), HubError::Case::invalidResponse);
    // The root's listing has depth 0 and each level adds one request, so depths 0 to the maximum
    // make one more than the maximum.
    EXPECT_EQ(hub.listingRequests().size(), static_cast<size_t>(DownloadUtils::maximumListingDepth + 1));
}

TEST_F(DownloadRepoTest, TokenReachesTheHubButNeitherOtherHostsNorTheLog) {
    // Set for the length of this test and put back when it goes out of scope, so the tests that
    // expect no Authorization header are not disturbed.
    ScopedEnvironment token("HF_TOKEN", "hf_Sup3rSecret");
    FakeHub cdn;
    hub.addFile(vadRepo, vadModel + "/coremldata.bin", "x");
    // The stored body serves for the listing alone. Its 20 bytes match the 20 characters of the
    // text the storage host sends, as the size check applies to a redirected file too.
    hub.addFile(vadRepo, vadModel + "/weights.bin", std::string(20, 'p'));  // listed as long as the stored body
    // The hub sends the weights to a storage host, as real hubs do.
    hub.route("/" + vadRepo + "/resolve/main/" + vadModel + "/weights.bin", [&cdn](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(302, "");
        reply.headers.emplace_back("Location", cdn.baseURL() + "/blobs/abc");
        return reply;
    });
    cdn.route("/blobs/abc", [](const FakeHub::ReceivedRequest&) { return FakeHub::Reply::of(200, "weights from storage"); });

    DownloadUtils::downloadRepo(Repo::vad, models());
    EXPECT_EQ(readFile(vadFolder() / vadModel / "weights.bin"), "weights from storage");
    for (const auto& request : hub.requests()) EXPECT_EQ(request.header("Authorization"), "Bearer hf_Sup3rSecret");
    ASSERT_EQ(cdn.requests().size(), 1u);
    // The client follows the redirect itself and has to drop the header on the way, since the
    // first request for the same file did carry it.
    EXPECT_FALSE(cdn.requests()[0].header("Authorization").has_value());
    // The search is for the inner part of the token, so a log line that shows it without its usual
    // beginning is found as well.
    EXPECT_EQ(logs.everything().find("Sup3rSecret"), std::string::npos);
}

TEST_F(DownloadRepoTest, CancelledDownloadStopsBeforeTheNextRequest) {
    publishVad();
    std::stop_source stop;
    stop.request_stop();
    // Stop is requested before the call, so the token has to be looked at ahead of the first
    // listing. The progress handler is passed empty, which is allowed.
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models(), std::nullopt, {}, stop.get_token()),
                 sonvale::CancellationError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(DownloadRepoTest, UncreatableCacheFolderFailsBeforeAnyRequest) {
    // A regular file takes the place of the folder, so creating anything below it fails. The file
    // system's own exception comes through unchanged, before time is spent on listings whose files
    // could not be stored.
    std::ofstream(scratch.path() / "Models") << "a file where the cache folder should be";
    EXPECT_THROW(DownloadUtils::downloadRepo(Repo::vad, models()), fs::filesystem_error);
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
