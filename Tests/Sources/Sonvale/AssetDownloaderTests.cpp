/*
 * Checks that fetching an asset leaves its destination either as it was or holding the whole new
 * body, however the transfer ends. The fixture tests share a fake hub, a session, captured logs
 * and one destination path below a scratch folder, and drive ensure in data mode, where the body
 * is held in memory and written, and in file mode, where it is streamed to a temporary and moved
 * into place. The later tests call the default writer and the movers directly, without the hub, to
 * cover leftover temporaries and full disks. Folder listings serve throughout as proof that no
 * temporary stays behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "HubTestSupport.hpp"
#include "Sonvale/AssetDownloader.hpp"
#include "Sonvale/DownloadUtils.hpp"
#include "Sonvale/ModelRegistry.hpp"
#include "Sonvale/Shared/AppLogger.hpp"
#include "Sonvale/Shared/Environment.hpp"
#include "Platform/Net/TemporaryFile.hpp"
#include "Tests/Support/FullDisk.hpp"
#include "Tests/Support/ScratchFolder.hpp"

namespace {

namespace fs = std::filesystem;
using sonvale::AssetDownloader;
using testsupport::FakeHub;
using testsupport::readFile;

// Sorted because directory iteration has no defined order. Names starting with a dot are listed
// too, which is what makes leftover temporaries visible. A missing folder throws, so a call on it
// also proves that the folder exists.
std::vector<std::string> entriesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Member order matters, since members are built top to bottom and destroyed in reverse: scratch
// must exist before destination is derived from it, and hub must outlive the environment that
// points the engine at it.
class AssetDownloaderTest : public ::testing::Test {
protected:
    // The destination is the same whatever remote file is asked for, so lexicon.bin is also saved
    // as vocab.json. No body bound is given; tests that need one set maximumBodyBytes on the
    // result.
    AssetDownloader::Descriptor descriptor(const std::string& file, bool skipIfExists,
                                           AssetDownloader::TransferMode mode = AssetDownloader::TransferMode::data()) {
        return AssetDownloader::Descriptor{"kokoro vocabulary",
                                           sonvale::ModelRegistry::resolveModel("Veyrant/kokoro-82m-coreml", file),
                                           destination, skipIfExists, std::move(mode), std::nullopt};
    }
    std::string asset(const std::string& text) {
        hub.addFile("Veyrant/kokoro-82m-coreml", "vocab.json", text);
        return text;
    }

    testsupport::ScratchFolder scratch;
    hubtest::LogCapture logs;
    FakeHub hub;
    std::unique_ptr<FakeHub::EngineEnvironment> environment = hub.useAsModelHub();
    // Set for every test, so that a request which did send the token would show it in its
    // Authorization header.
    sonvale::ScopedEnvironment token{"HF_TOKEN", "hf_secret"};
    net::Session session;
    sonvale::AppLogger logger{"KokoroAssets"};
    // Several levels below the scratch folder and not created here: tests that want an earlier
    // copy make the parent themselves, and the others leave that to ensure.
    fs::path destination = scratch.path() / "home" / ".cache" / "sonvale" / "Models" / "kokoro" / "vocab.json";
};

TEST_F(AssetDownloaderTest, ExistingFileEndsTheOperationWhenAllowed) {
    asset("{\"new\":1}");
    fs::create_directories(destination.parent_path());
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before ensure looks at it.
    std::ofstream(destination) << "partial";
    EXPECT_EQ(AssetDownloader::ensure(descriptor("vocab.json", true), session, logger), destination);
    // With skipIfExists, presence alone is enough: even cut-off content is kept. The hub does
    // offer a newer body, so any fetch would have changed the file.
    EXPECT_EQ(readFile(destination), "partial");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.messages("").empty());
}

TEST_F(AssetDownloaderTest, DataModeFetchesAndReplacesAtomically) {
    fs::create_directories(destination.parent_path());
    std::ofstream(destination) << "old";
    auto text = asset("{\"new\":1}");
    EXPECT_EQ(AssetDownloader::ensure(descriptor("vocab.json", false), session, logger), destination);
    EXPECT_EQ(readFile(destination), text);
    EXPECT_EQ(entriesIn(destination.parent_path()), std::vector<std::string>{"vocab.json"});
    // The list is compared whole, so an additional message in this category, or a different order,
    // fails the test.
    EXPECT_EQ(logs.messages("KokoroAssets"), (std::vector<std::string>{
                                                 "Downloading kokoro vocabulary\u2026",
                                                 "Cached kokoro vocabulary at " + destination.string(),
                                             }));
    // A plain request: no token, whatever the environment holds.
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(hub.requests()[0].header("Authorization").has_value());
}

TEST_F(AssetDownloaderTest, FileModeStreamsAndMovesIntoPlace) {
    // Large generated content, compared byte for byte below, shows that the streamed body arrives
    // complete and replaces the old copy.
    hub.addGeneratedFile("Veyrant/kokoro-82m-coreml", "lexicon.bin", 512 * 1024);
    fs::create_directories(destination.parent_path());
    std::ofstream(destination) << "old";
    EXPECT_EQ(AssetDownloader::ensure(descriptor("lexicon.bin", false, AssetDownloader::TransferMode::file()), session,
                                      logger),
              destination);
    EXPECT_EQ(readFile(destination), FakeHub::generatedContents(512 * 1024));
    EXPECT_EQ(entriesIn(destination.parent_path()), std::vector<std::string>{"vocab.json"});  // no temporary left
}

TEST_F(AssetDownloaderTest, RefetchedAssetReplacesTheEarlierCopyWithoutEverRemovingIt) {
    hub.addGeneratedFile("Veyrant/kokoro-82m-coreml", "lexicon.bin", 64 * 1024);
    asset("{\"new\":1}");
    const std::vector<AssetDownloader::Descriptor> descriptors = {
        descriptor("lexicon.bin", false, AssetDownloader::TransferMode::file()),
        descriptor("vocab.json", false, AssetDownloader::TransferMode::data()),
    };
    for (const auto& refetched : descriptors) {
        fs::create_directories(destination.parent_path());
        std::ofstream(destination) << "old";
        // Started after the old copy is written and before the fetch, so it covers just the
        // replacement. Renaming over an existing name never leaves that name absent, whereas
        // deleting first and then moving would.
        hubtest::RemovalWatch watch(destination.parent_path());
        ASSERT_TRUE(watch.valid());
        AssetDownloader::ensure(refetched, session, logger);
        EXPECT_NE(readFile(destination), "old") << refetched.remoteURL.string();
        // A reader of the asset finds the old copy or the new one, never no file at all.
        const auto removed = watch.removed();
        EXPECT_EQ(std::count(removed.begin(), removed.end(), "vocab.json"), 0) << refetched.remoteURL.string();
    }
}

TEST_F(AssetDownloaderTest, ErrorStatusesWriteNothing) {
    for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        try {
            AssetDownloader::ensure(descriptor("missing.json", false, mode), session, logger);
            // ADD_FAILURE does not return from the test as FAIL would, so the second mode is still
            // tried when the first one fails to throw.
            ADD_FAILURE() << "no error";
        } catch (const AssetDownloader::Error& error) {
            EXPECT_EQ(error.statusCode(), 404);
            EXPECT_EQ(error.assetDescription(), "kokoro vocabulary");
            EXPECT_EQ(std::string(error.what()), "Unexpected response (status 404) while downloading kokoro vocabulary");
        }
        // Listing the folder would throw if it were missing, so this also shows that ensure
        // creates the parent even when the download then fails.
        EXPECT_TRUE(entriesIn(destination.parent_path()).empty());
    }
    EXPECT_FALSE(logs.has("Cached kokoro vocabulary at " + destination.string(), "KokoroAssets"));
}

TEST_F(AssetDownloaderTest, ResponseWithoutHttpStatusIsRefused) {
    auto source = scratch.write("source.json", "{}");
    // A file URL is answered without any HTTP status. The transfer itself can succeed, yet ensure
    // refuses it and reports -1 in place of a status.
    AssetDownloader::Descriptor local{"local file", *net::Url::parse("file://" + source.string()), destination, false,
                                      AssetDownloader::TransferMode::data(), std::nullopt};
    try {
        AssetDownloader::ensure(local, session, logger);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), -1);
        EXPECT_EQ(std::string(error.what()), "Unexpected response (status -1) while downloading local file");
    }
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(AssetDownloaderTest, WriterAndMoverFailuresReachTheCaller) {
    asset("{}");
    // A type known only to this test: catching exactly it proves that the caller's exception comes
    // through as thrown, neither wrapped nor replaced by the downloader's own Error.
    struct WriterFailed : std::runtime_error {
        WriterFailed() : std::runtime_error("disk full") {}
    };
    auto failingWriter = AssetDownloader::TransferMode::data(
        [](const std::vector<uint8_t>&, const fs::path&) { throw WriterFailed(); });
    EXPECT_THROW(AssetDownloader::ensure(descriptor("vocab.json", false, failingWriter), session, logger), WriterFailed);
    auto failingMover = AssetDownloader::TransferMode::file([](const fs::path&, const fs::path&) { throw WriterFailed(); });
    EXPECT_THROW(AssetDownloader::ensure(descriptor("vocab.json", false, failingMover), session, logger), WriterFailed);
    EXPECT_EQ(logs.countStartingWith("Cached ", "KokoroAssets"), 0u);
    EXPECT_TRUE(entriesIn(destination.parent_path()).empty());  // the mover's temporary file went too
}

TEST_F(AssetDownloaderTest, TruncatedBodyLeavesTheDestinationAlone) {
    hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/vocab.json", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, "{\"par");
        // The reply announces 5000 bytes but carries only five, so the connection ends early. This
        // has to surface as a transport error although the status was 200.
        reply.declaredLength = 5000;
        return reply;
    });
    fs::create_directories(destination.parent_path());
    std::ofstream(destination) << "previous";
    for (auto mode : {AssetDownloader::TransferMode::data(), AssetDownloader::TransferMode::file()}) {
        EXPECT_THROW(AssetDownloader::ensure(descriptor("vocab.json", false, mode), session, logger), net::TransportError);
        EXPECT_EQ(readFile(destination), "previous");
        EXPECT_EQ(entriesIn(destination.parent_path()), std::vector<std::string>{"vocab.json"});
    }
}

// A broken server or proxy may answer with far more than any real asset, announced or not: the
// transfer ends once the body passes the caller's bound, before it is held whole, and the
// destination keeps what it had.
TEST_F(AssetDownloaderTest, BodiesPastTheBoundAreRefusedAsTheyArrive) {
    // 64 * 1024 is 65536, the number expected in the error message below; changing one means
    // changing the other.
    constexpr size_t bound = 64 * 1024;
    struct Answer {
        const char* name;
        size_t length;
        bool chunked;
    };
    // The bound is inclusive: a body of 65536 bytes passes and one of 65537 is refused. A chunked
    // reply announces no length, so there the excess can only be noticed while counting the bytes
    // that arrive.
    const Answer answers[] = {
        {"announced length at the bound", bound, false},
        {"unannounced length at the bound", bound, true},
        {"announced length one byte past", bound + 1, false},
        {"unannounced length one byte past", bound + 1, true},
        {"announced 16 MiB", size_t{16} << 20, false},
        {"unannounced 16 MiB", size_t{16} << 20, true},
    };
    // The route's handler captures this pointer by reference and reads it when a request comes in,
    // so it has to be set before each fetch.
    const Answer* current = nullptr;
    hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/vocab.json", [&](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, "");
        reply.generatedLength = current->length;
        reply.chunked = current->chunked;
        return reply;
    });
    auto url = sonvale::ModelRegistry::resolveModel("Veyrant/kokoro-82m-coreml", "vocab.json");
    const struct {
        const char* name;
        std::function<void()> fetch;
    } operations[] = {
        {"ensure, data mode",
         [&] {
             auto bounded = descriptor("vocab.json", false);
             bounded.maximumBodyBytes = bound;
             AssetDownloader::ensure(bounded, session, logger);
         }},
        {"ensure, file mode",
         [&] {
             auto bounded = descriptor("vocab.json", false, AssetDownloader::TransferMode::file());
             bounded.maximumBodyBytes = bound;
             AssetDownloader::ensure(bounded, session, logger);
         }},
        {"fetchData",
         [&] {
             // fetchData only returns the body, so the writer is called here to let the same
             // destination checks apply to all three operations. When the body is refused the
             // exception skips the writer, and the old file stays.
             auto body = AssetDownloader::fetchData(url, "vocabulary", session, logger, {}, bound);
             AssetDownloader::defaultDataWriter(body, destination);
         }},
    };
    for (const auto& answer : answers) {
        current = &answer;
        for (const auto& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + ", " + answer.name);
            fs::create_directories(destination.parent_path());
            // Rewritten for every combination, because an accepted body in an earlier round has
            // replaced the text.
            std::ofstream(destination) << "previous";
            if (answer.length <= bound) {
                operation.fetch();
                EXPECT_EQ(readFile(destination), FakeHub::generatedContents(answer.length));
            } else {
                try {
                    operation.fetch();
                    ADD_FAILURE() << "no error";
                } catch (const net::TransportError& error) {
                    EXPECT_EQ(error.code(), net::TransportError::Code::dataLengthExceedsMaximum);
                    EXPECT_EQ(std::string(error.what()), "The response is longer than 65536 bytes.");
                }
                EXPECT_EQ(readFile(destination), "previous");
            }
            // Checked after success and refusal alike: neither outcome may leave a temporary
            // beside the destination.
            EXPECT_EQ(entriesIn(destination.parent_path()), std::vector<std::string>{"vocab.json"});
        }
    }
}

// Without a bound of the caller's, a body held in memory still has one; a file streamed to disk
// has none.
TEST_F(AssetDownloaderTest, BodiesHeldInMemoryAreBoundedByDefault) {
    hub.route("/Veyrant/kokoro-82m-coreml/resolve/main/vocab.json", [](const FakeHub::ReceivedRequest&) {
        auto reply = FakeHub::Reply::of(200, "");
        // One byte past the default is the smallest body that must be refused when the caller
        // names no bound.
        reply.generatedLength = AssetDownloader::defaultMaximumBodyBytes + 1;
        return reply;
    });
    auto url = sonvale::ModelRegistry::resolveModel("Veyrant/kokoro-82m-coreml", "vocab.json");
    const std::function<void()> inMemory[] = {
        [&] { AssetDownloader::ensure(descriptor("vocab.json", false), session, logger); },
        [&] { AssetDownloader::fetchData(url, "vocabulary", session, logger); },
    };
    for (const auto& fetch : inMemory) {
        try {
            fetch();
            ADD_FAILURE() << "no error";
        } catch (const net::TransportError& error) {
            EXPECT_EQ(error.code(), net::TransportError::Code::dataLengthExceedsMaximum);
        }
    }
    // Neither call may create the file; fetchData has no destination at all, so this concerns the
    // ensure call.
    EXPECT_FALSE(fs::exists(destination));
}

TEST_F(AssetDownloaderTest, UncreatableParentFolderFailsBeforeAnyRequest) {
    asset("{}");
    fs::create_directories(destination.parent_path().parent_path());
    // A plain file now occupies the name of the parent folder, so creating that folder fails with
    // a filesystem_error.
    std::ofstream(destination.parent_path()) << "a file in the way";
    EXPECT_THROW(AssetDownloader::ensure(descriptor("vocab.json", false), session, logger), fs::filesystem_error);
    // An empty request list shows that the folder is prepared before the network is used, so a
    // hopeless save costs no download.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(AssetDownloaderTest, FetchDataReturnsTheBodyOrTheStatus) {
    auto text = asset("[\"a\"]");
    auto url = sonvale::ModelRegistry::resolveModel("Veyrant/kokoro-82m-coreml", "vocab.json");
    auto body = AssetDownloader::fetchData(url, "vocabulary", session, logger);
    EXPECT_EQ(std::string(body.begin(), body.end()), text);
    EXPECT_TRUE(logs.has("Fetching vocabulary from " + url.string(), "KokoroAssets"));

    // From here on the hub answers with 500, so the same URL that just succeeded now fails. A bad
    // status arrives as the downloader's own Error, unlike a broken transfer, which is a
    // TransportError.
    hub.failRequests(500);
    try {
        AssetDownloader::fetchData(url, "vocabulary", session, logger);
        ADD_FAILURE() << "no error";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_EQ(error.statusCode(), 500);
    }
}

}  // namespace

namespace {

// Every save of a synthesised speech file, a cloned voice or a downloaded asset goes through
// the default writer: a temporary beside the destination, renamed into place when whole.
// A save killed mid-write cannot remove its temporary; the next save into that folder does,
// leaving alone the temporaries of saves still running.
TEST(AssetDataWriter, TemporariesOfKilledSavesGoWithTheNextSaveIntoTheFolder) {
    testsupport::ScratchFolder scratch;
    const fs::path folder = scratch.path() / "Speech";
    fs::create_directories(folder);
    // What a save killed mid-write leaves: a partial temporary nobody holds.
    std::ofstream(folder / ".asset-Ab12Cd") << std::string(1000, 'x');
    std::ofstream(folder / ".asset-zzzzzz") << "";
    // It contains .asset- but does not begin with it, so a cleanup that matched the text anywhere
    // in a name would wrongly delete this file.
    std::ofstream(folder / "notes.asset-keep") << "mine";  // not a name of ours
    // A save still running in this folder.
    auto running = net::TemporaryFile::create(folder, ".asset-");
    const auto runningName = running.path().filename().string();

    AssetDownloader::defaultDataWriter({'R', 'I', 'F', 'F'}, folder / "hello.wav");
    EXPECT_EQ(readFile(folder / "hello.wav"), "RIFF");
    // The running save's name comes first because a dot sorts before letters. Both abandoned
    // temporaries are gone, the empty one included.
    EXPECT_EQ(entriesIn(folder), (std::vector<std::string>{runningName, "hello.wav", "notes.asset-keep"}));

    // Once that save is over, nothing of ours is left beside the user's files.
    running.moveTo(folder / "other.wav");
    AssetDownloader::defaultDataWriter({'R', 'I', 'F', 'F'}, folder / "hello.wav");
    EXPECT_EQ(entriesIn(folder), (std::vector<std::string>{"hello.wav", "notes.asset-keep", "other.wav"}));
}

TEST(AssetDataWriter, AFullDiskIsReportedAsSuch) {
    testsupport::ScratchFolder scratch;
    testsupport::FullDisk disk(scratch.path() / "full");
    // Without a small file system to fill, the failure cannot be provoked, so the test is skipped
    // instead of failing.
    if (!disk.available()) GTEST_SKIP() << "no small file system can be mounted here";
    try {
        AssetDownloader::defaultDataWriter(std::vector<uint8_t>(256 * 1024, 7), disk.path() / "speech.wav");
        FAIL() << "wrote to a full disk";
    } catch (const fs::filesystem_error& error) {
        // The code lets a caller recognise a full disk without parsing text; the next check makes
        // sure that the message says so as well.
        EXPECT_EQ(error.code(), std::errc::no_space_on_device) << error.what();
        EXPECT_NE(std::string(error.what()).find("No space left on device"), std::string::npos) << error.what();
    }
    // The test itself writes no .filler; it belongs to the FullDisk helper, so a list with just
    // that name means the failed save left nothing.
    EXPECT_EQ(entriesIn(disk.path()), std::vector<std::string>{".filler"});  // no temporary stays either
}

// A body streamed into a temporary file on another file system has to be copied into place.
// When the copy fails part way (a full disk here), the destination must not be left holding
// a partial file: its name alone marks an asset or a model file as present for good.
TEST(AssetFileMover, ACopyAcrossFileSystemsThatFailsLeavesNoPartialDestination) {
    const struct {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& destination)> move;
    } movers[] = {
        {"default file mover",
         [](const fs::path& folder, const fs::path& destination) {
             // The body lies in the scratch folder while the destination is on the small disk, so
             // a plain rename cannot cross over and the bytes have to be copied.
             const auto body = folder / "body";
             std::ofstream(body, std::ios::binary) << std::string(256 * 1024, 'w');
             AssetDownloader::defaultFileMover(body, destination);
         }},
        {"downloaded temporary file",
         [](const fs::path& folder, const fs::path& destination) {
             // The same move through TemporaryFile itself, which has to clean up after a failed
             // copy just as the default mover does.
             auto body = net::TemporaryFile::create(folder);
             std::ofstream(body.path(), std::ios::binary) << std::string(256 * 1024, 'w');
             body.moveTo(destination);
         }},
    };
    for (const auto& mover : movers) {
        testsupport::ScratchFolder scratch;
        // A new disk for each mover keeps one mover's leftovers out of the other's check. It is
        // declared after scratch, so it is torn down before the folder it lives in.
        testsupport::FullDisk disk(scratch.path() / "full");
        if (!disk.available()) GTEST_SKIP() << "no small file system can be mounted here";
        EXPECT_THROW(mover.move(scratch.path(), disk.path() / "weights.bin"), fs::filesystem_error) << mover.name;
        EXPECT_EQ(entriesIn(disk.path()), std::vector<std::string>{".filler"}) << mover.name;
    }
}

}  // namespace
